// Writing a KV cache into a KV blob and reading one back (the byte level is kv/blob/).
#include <algorithm>
#include <atomic>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using namespace kv_internal;

namespace {

// Full-attention layers are prepared and evaluated this many at a time, so a long model does
// not build one huge lazy graph.
constexpr size_t kBlobPrepareBatch = 8;

// Logical K and V of a full-attention layer as the blob stores them, with its ring window.
struct PreparedFaLayer {
  MlxArray k;
  MlxArray v;
  uint64_t window = 0;
};

// A full-attention record's bytes besides its tensors' data: the kind header, the window and
// two tensor headers (at most 40 bytes each).
constexpr uint64_t kFaRecordHeaderBytes = kv_blob::kKindHeaderBytes + 8 + 2 * 40;

// The data bytes of an array from its shape and element type (no evaluation).
uint64_t tensor_data_bytes(const MlxArray& a) {
  uint64_t n = kv_blob::dtype_tag_size(static_cast<uint8_t>(a.dtype()));
  for (const int32_t d : a.shape()) n *= static_cast<uint64_t>(std::max(d, 0));
  return n;
}

PreparedFaLayer prepare_fa_layer_for_blob(const FaLayerStorage& storage, uint64_t seq_len,
                                          const std::optional<SharedFaBlockPool>& pool) {
  if (const PagedFaLayer* p = std::get_if<PagedFaLayer>(&storage)) {
    if (!pool) ZO_FATAL(kKvCacheCheck, "paged FA serialization requires pool");
    KvPair kv = p->materialize(&*pool, seq_len);
    return {std::move(kv.k), std::move(kv.v), 0};
  }
  if (const QuantizedLayer* q = std::get_if<QuantizedLayer>(&storage)) {
    const uint64_t n = std::min(seq_len, q->kv.capacity);
    return {q->dequantize_k(0, n), q->dequantize_v(0, n), 0};
  }
  const ContiguousLayer& c = std::get<ContiguousLayer>(storage);
  if (c.protected_prefix) ZO_FATAL(kKvCacheCheck, "protected-prefix decode caches are not portable prefix snapshots");
  if (c.rotating_window) return {c.k, c.v, *c.rotating_window};
  return {MlxKVCache::logical_tensor_for_serialize(c.k, true, seq_len),
          MlxKVCache::logical_tensor_for_serialize(c.v, true, seq_len), 0};
}

// A DeepSeek V4 compressor cache has no record in the blob.
template <class Layers>
void refuse_deepseek_v4_layers(const Layers& layers) {
  for (const auto& dsv4 : layers) {
    if (dsv4) ZO_FATAL(kKvCacheCheck, "cannot serialize a cache with DeepSeek V4 compressor layers");
  }
}

std::atomic<KvFamilyStateReader> g_family_state_reader{nullptr};

}  // namespace

void install_kv_family_state_reader(KvFamilyStateReader reader) {
  g_family_state_reader.store(reader, std::memory_order_release);
}

KvFamilyStateReader kv_family_state_reader() { return g_family_state_reader.load(std::memory_order_acquire); }

namespace {

// `array` made contiguous and evaluated, with the shape a tensor record may hold.
MlxArray contiguous_for_blob(const MlxArray& array) {
  MlxArray c = ops::contiguous(array);
  mlx_sys::eval({&c});
  const std::vector<int32_t> shape = c.shape();
  if (shape.empty() || shape.size() > kv_blob::kMaxRank) {
    ZO_FATAL(kKvCacheCheck, "cannot serialize a tensor of rank " + num(shape.size()) + " into a KV blob");
  }
  return c;
}

// Writes a blob into a sink: record headers and small records gather in `pending`, and each
// tensor's elements go to the sink straight from the array's storage, so that a blob is copied
// once, into wherever the sink keeps it.
class BlobWriter {
 public:
  explicit BlobWriter(kv_blob::ByteSink& sink) : sink_(sink) {}
  std::vector<uint8_t>& pending() { return pending_; }
  void tensor(const MlxArray& array) {
    const MlxArray c = contiguous_for_blob(array);
    const std::span<const uint8_t> data = c.data_bytes();
    kv_blob::put_tensor_header(pending_, static_cast<uint8_t>(c.dtype()), c.shape(), data.size());
    flush();
    sink_.write(data);
  }
  void flush() {
    if (pending_.empty()) return;
    sink_.write(pending_);
    pending_.clear();
  }

 private:
  kv_blob::ByteSink& sink_;
  std::vector<uint8_t> pending_;
};

}  // namespace

void MlxKVCache::serialize_tensor(std::vector<uint8_t>& buffer, const MlxArray& array) {
  const MlxArray c = contiguous_for_blob(array);
  kv_blob::put_tensor(buffer, static_cast<uint8_t>(c.dtype()), c.shape(), c.data_bytes());
}

std::vector<uint8_t> MlxKVCache::serialize_qwen4_exp_draft_cursor(const KvFamilyState& state, uint64_t position,
                                                                  std::size_t layer_count, const MlxArray& tensor) {
  std::vector<uint8_t> out = {'Z', 'O', 'M', 'C'};
  kv_blob::put_u32(out, 1);
  kv_blob::put_u64(out, position);
  kv_blob::put_u32(out, static_cast<uint32_t>(layer_count));
  for (std::size_t i = 0; i < layer_count; ++i) state.write_layer(i, out);
  serialize_tensor(out, tensor);
  return out;
}

MlxArray MlxKVCache::logical_tensor_for_serialize(const MlxArray& array, bool trim, uint64_t seq_len) {
  if (trim) {
    const std::vector<int32_t> s = array.shape();
    if (s.size() == 4 && static_cast<uint64_t>(s[2]) > seq_len) {
      return ops::contiguous(slice_tokens(array, 0, seq_len));
    }
  }
  return array;
}

std::vector<uint8_t> MlxKVCache::serialize_to_bytes() const {
  // Reserved once, from the shapes of the layers' prepared (not yet evaluated) tensors: grown by
  // doubling it copied a snapshot's bytes about twice over, into fresh heap memory each time.
  // Records of other kinds are small beside these.
  std::vector<uint8_t> out;
  // The DeepSeek V4 refusal comes first, as in the writer itself: the reservation below
  // prepares the full-attention layers, whose own refusals must not be reported for a cache
  // that is refused for its compressor layers.
  refuse_deepseek_v4_layers(deepseek_v4_layers_);
  if (!family_state_) {
    uint64_t reserve = kv_blob::kHeaderBytes;
    for (size_t i = 0; i < layer_count(); ++i) {
      if (!fa_layers_[i]) continue;
      const PreparedFaLayer p = prepare_fa_layer_for_blob(*fa_layers_[i], seq_len_, fa_pool_);
      reserve += kFaRecordHeaderBytes + tensor_data_bytes(p.k) + tensor_data_bytes(p.v);
    }
    out.reserve(static_cast<size_t>(reserve));
  }
  kv_blob::VectorSink sink(out);
  serialize_to(sink);
  return out;
}

void MlxKVCache::serialize_to(kv_blob::ByteSink& sink) const {
  refuse_deepseek_v4_layers(deepseek_v4_layers_);
  // The reader refuses a blob of more than kMaxLayers layers: writing one would store a
  // snapshot that can never be restored.
  if (layer_count() > kv_blob::kMaxLayers)
    ZO_FATAL(kKvCacheCheck, "cannot serialize a cache of " + num(layer_count()) + " layers");
  BlobWriter w(sink);
  std::vector<uint8_t>& out = w.pending();
  kv_blob::put_header(
      out, {seq_len_, growth_count_, position_offset_, static_cast<uint32_t>(layer_count()), mrope_position_delta_});
  if (family_state_) {
    // A cache with a family state holds nothing but that state.
    const KvFamilyState& state = *family_state_;
    const std::string family(state.family_label());
    if (auto valid = state.validate_snapshot(layer_count(), seq_len_); !valid.ok()) {
      ZO_FATAL(kKvCacheCheck, "cannot serialize " + family + " cache: " + valid.error());
    }
    // The blob holds the state's records only; any other layer state would be lost.
    const bool other_state =
        std::any_of(fa_layers_.begin(), fa_layers_.end(), [](const auto& l) { return l.has_value(); }) ||
        std::any_of(mla_layers_.begin(), mla_layers_.end(), [](const auto& l) { return l.has_value(); }) ||
        std::any_of(linear_states_.begin(), linear_states_.end(), [](const auto& l) { return l.has_live_state(); });
    if (other_state) ZO_FATAL(kKvCacheCheck, family + " cannot serialize mixed-family cache state");
    std::vector<const MlxArray*> arrays = state.arrays();
    if (!arrays.empty()) mlx_sys::eval(arrays);
    for (size_t i = 0; i < layer_count(); ++i) {
      kv_blob::put_layer_kind(out, kv_blob::LayerKind::DerazAriz);  // the record kind the reader takes
      state.write_layer(i, out);
      w.flush();
    }
    return;
  }
  std::vector<std::optional<PreparedFaLayer>> prepared(kBlobPrepareBatch);
  for (size_t i = 0; i < layer_count(); ++i) {
    if (i % kBlobPrepareBatch == 0) {
      std::vector<const MlxArray*> refs;
      for (size_t j = 0; j < kBlobPrepareBatch; ++j) {
        prepared[j].reset();
        const size_t layer = i + j;
        if (layer >= layer_count() || !fa_layers_[layer]) continue;
        prepared[j] = prepare_fa_layer_for_blob(*fa_layers_[layer], seq_len_, fa_pool_);
        refs.push_back(&prepared[j]->k);
        refs.push_back(&prepared[j]->v);
      }
      if (!refs.empty()) mlx_sys::eval(refs);
    }
    if (fa_layers_[i]) {
      const std::optional<PreparedFaLayer>& p = prepared[i % kBlobPrepareBatch];
      if (!p) ZO_FATAL(kKvCacheCheck, "FA layer tensors prepared for serialization");
      kv_blob::put_layer_kind(out, kv_blob::LayerKind::FullAttention);
      kv_blob::put_u64(out, p->window);
      w.tensor(p->k);
      w.tensor(p->v);
    } else if (mla_layers_[i]) {
      kv_blob::put_layer_kind(out, kv_blob::LayerKind::Mla);
      w.tensor(logical_tensor_for_serialize(mla_layers_[i]->latent, true, seq_len_));
      w.tensor(logical_tensor_for_serialize(mla_layers_[i]->rope_k, true, seq_len_));
    } else {
      const LinearLayerState& state = linear_states_[i];
      if (!state.has_live_state()) {
        kv_blob::put_layer_kind(out, kv_blob::LayerKind::Empty);
        continue;
      }
      kv_blob::put_layer_kind(out, kv_blob::LayerKind::Linear);
      for (const std::optional<MlxArray>* s : {&state.conv_state(), &state.recurrent_state()}) {
        kv_blob::put_u8(out, *s ? 1 : 0);
        if (*s) w.tensor(**s);
      }
    }
  }
  w.flush();
}

MlxArray MlxKVCache::mlx_array_from_owned_bytes(std::vector<uint8_t> bytes, const std::vector<int32_t>& dims,
                                                uint8_t dtype_tag) {
  const auto dtype = static_cast<MlxDtype>(dtype_tag);
  // Any non-zero byte is true. The runtime reads bool elements as C++ bool, for which a byte
  // other than 0 or 1 is undefined behaviour, so a blob's raw bytes are not handed over as
  // they are (unsafe input handling).
  if (dtype == MlxDtype::Bool) {
    for (uint8_t& b : bytes) b = b != 0 ? 1 : 0;
  }
  return MlxArray::from_owned_bytes(std::move(bytes), dims, dtype);
}

base::Result<MlxArray, MlxKVCacheSerializeError> MlxKVCache::read_tensor_from_reader(kv_blob::ByteSource& reader) {
  ZO_TRY(kv_blob::Tensor t, kv_blob::read_tensor(reader));
  return mlx_array_from_owned_bytes(std::move(t.bytes), t.shape(), t.dtype_tag);
}

base::Result<MlxKVCache, MlxKVCacheSerializeError> MlxKVCache::try_deserialize_from_reader(
    kv_blob::ByteSource& reader) {
  ZO_TRY(kv_blob::Contents blob, kv_blob::read_blob(reader));
  const kv_blob::Header& h = blob.header;
  MlxKVCache cache(h.layer_count);
  cache.seq_len_ = h.seq_len;
  cache.growth_count_ = h.growth_count;
  cache.position_offset_ = h.position_offset;
  cache.mrope_position_delta_ = h.mrope_position_delta;
  auto to_array = [](kv_blob::Tensor& t) {
    return mlx_array_from_owned_bytes(std::move(t.bytes), t.shape(), t.dtype_tag);
  };
  if (!blob.layers.empty() && std::holds_alternative<kv_blob::DerazArizRecord>(blob.layers.front())) {
    // Family records make the family's state, read by the reader its module installed. The KV
    // cache does not depend on the family modules; before any of them is loaded there is no way
    // to build the state, and a cache restored without it would hold none of the blob's tokens,
    // so the blob is refused as a layer kind this process cannot read yet.
    const KvFamilyStateReader read_state = kv_family_state_reader();
    if (read_state == nullptr) {
      return base::err(
          MlxKVCacheSerializeError::unknown_layer_kind(static_cast<uint8_t>(kv_blob::LayerKind::DerazAriz)));
    }
    std::vector<kv_blob::DerazArizRecord> records;
    for (kv_blob::LayerRecord& r : blob.layers) records.push_back(std::move(std::get<kv_blob::DerazArizRecord>(r)));
    ZO_TRY(cache.family_state_, read_state(std::move(records), h.seq_len));
    return cache;
  }
  for (size_t i = 0; i < blob.layers.size(); ++i) {
    kv_blob::LayerRecord& record = blob.layers[i];
    if (auto* fa = std::get_if<kv_blob::FullAttentionRecord>(&record)) {
      ContiguousLayer s;
      s.capacity = static_cast<uint64_t>(fa->k.dims[2]);
      s.n_kv_heads = fa->k.dims[1];
      s.head_dim = fa->k.dims[3];
      s.dtype = static_cast<MlxDtype>(fa->k.dtype_tag);
      s.k = to_array(fa->k);
      s.v = to_array(fa->v);
      if (fa->window != 0) {
        s.rotating_window = fa->window;
        cache.set_rotating(true, s.capacity - fa->window);
      }
      cache.fa_layers_[i] = std::move(s);
    } else if (auto* mla = std::get_if<kv_blob::MlaRecord>(&record)) {
      GlmMlaLayerCache m;
      m.token_slots = static_cast<uint64_t>(mla->latent.dims[2]);
      m.kv_lora_rank = mla->latent.dims[3];
      m.qk_rope_head_dim = mla->rope_k.dims[3];
      m.dtype = static_cast<MlxDtype>(mla->latent.dtype_tag);
      m.latent = to_array(mla->latent);
      m.rope_k = to_array(mla->rope_k);
      cache.mla_layers_[i] = std::move(m);
    } else if (auto* lin = std::get_if<kv_blob::LinearRecord>(&record)) {
      LinearLayerState& state = cache.linear_states_[i];
      if (lin->conv) state.conv_state() = to_array(*lin->conv);
      if (lin->recurrent) state.recurrent_state() = to_array(*lin->recurrent);
    }
  }
  return cache;
}

}  // namespace zo::model
