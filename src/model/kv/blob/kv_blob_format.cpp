/*
 * Appends KV cache records as little-endian bytes and parses them back into records that own their
 * tensor data. Reading starts at read_blob, which checks the header and picks a record reader by
 * kind byte; those build on read_tensor, and the first failure is handed up as an Error. The
 * writer and read_tensor share validate_tensor_byte_count, so both hold a tensor to the same size
 * rule, but a bad tensor trips ZO_CHECK when written and is an ordinary Error when read. Field
 * order is the format: changing one side alone makes existing blobs misread unless kVersion
 * changes too.
 */
#include "model/kv/blob/kv_blob_format.h"

#include <algorithm>
#include <limits>

#include "base/check.h"

namespace zo::model {

std::string MlxKVCacheSerializeError::to_string() const {
  switch (kind) {
    case Kind::WrongMagic: return "kv-cache payload has wrong magic";
    case Kind::UnsupportedVersion: return "kv-cache payload version " + std::to_string(first) + " unsupported";
    case Kind::Truncated: return "kv-cache payload truncated";
    case Kind::UnknownDtypeTag: return "kv-cache payload has unknown dtype tag " + std::to_string(first);
    case Kind::UnknownLayerKind: return "kv-cache payload has unknown layer kind " + std::to_string(first);
    // The number is not always a rank: a header claiming 4097 layers or a history of 1025 tokens
    // reports through this kind as well.
    case Kind::BadTensorRank: return "kv-cache payload has bad tensor rank " + std::to_string(first);
    case Kind::LayerCountMismatch:
      return "kv-cache payload has " + std::to_string(first) + " layers but the model has " + std::to_string(second);
    case Kind::TokenCountMismatch:
      return "kv-cache payload holds " + std::to_string(first) + " tokens but " + std::to_string(second) +
             " were requested";
    case Kind::AllLayersEmpty: return "kv-cache payload claims tokens but every layer is empty";
    case Kind::MissingLinearState:
      return "kv-cache payload is missing linear conv/recurrent state for layer " + std::to_string(first);
    case Kind::FlashNext: return "Deraz Ariz cache: " + message;
  }
  // Reached only if kind holds a value outside the enumerators, since each enumerator returns
  // above.
  return "kv-cache payload error";
}

namespace kv_blob {

namespace {

// Element sizes in the runtime's dtype order: bool u8 u16 u32 u64 i8 i16 i32 i64 f16 f32 f64
// bf16 c64.
constexpr std::array<std::uint8_t, kMaxDtypeTag + 1> kDtypeSizes = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 8};

// Sources that cannot tell their length are read in pieces of at most this size, so a record
// claiming a huge size fails at the first short read instead of allocating the claim.
constexpr std::size_t kUnboundedReadChunk = std::size_t(64) << 20;

using base::err;

// Assembles the value by shifts, so the result does not depend on the host's byte order: E8 03 00
// 00 gives 0xE8 + (0x03 << 8) = 1000. Each byte is widened to T before the shift; as a plain int,
// the upper bytes of a u64 would be shifted out of range.
template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
base::Result<T, Error> read_le(ByteSource& in) {
  std::array<std::uint8_t, sizeof(T)> b{};
  if (!in.read_exact(b)) return err(Error::truncated());
  return load_le<T>(b.data());
}

// Discards n bytes without looking at their values, so nonzero padding is accepted. It reads
// through an 8-byte scratch buffer because ByteSource has no seek.
ReadStatus skip_bytes(ByteSource& in, std::size_t n) {
  std::array<std::uint8_t, 8> scratch{};
  while (n > 0) {
    const std::size_t step = std::min(n, scratch.size());
    if (!in.read_exact(std::span<std::uint8_t>(scratch.data(), step))) return err(Error::truncated());
    n -= step;
  }
  return {};
}

base::Result<std::vector<std::uint8_t>, Error> read_owned_bytes(ByteSource& in, std::uint64_t n) {
  // Can only be true where size_t is narrower than 64 bits; it keeps the casts below from cutting
  // n down to a smaller, wrong size.
  if (n > std::numeric_limits<std::size_t>::max()) return err(Error::truncated());
  std::vector<std::uint8_t> out;
  if (std::optional<std::uint64_t> left = in.remaining()) {
    // Must come before the resize: this comparison is what stops a corrupt count from allocating
    // memory the source could never fill.
    if (n > *left) return err(Error::truncated());
    out.resize(static_cast<std::size_t>(n));
    if (!in.read_exact(out)) return err(Error::truncated());
    return out;
  }
  std::size_t done = 0;
  while (done < n) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kUnboundedReadChunk));
    // The buffer grows one step ahead of the data received, so a 150 MiB tensor is read as 64, 64
    // and 22 MiB.
    out.resize(done + step);
    if (!in.read_exact(std::span<std::uint8_t>(out.data() + done, step))) return err(Error::truncated());
    done += step;
  }
  return out;
}

// An optional tensor behind a presence byte; only the byte 1 means present.
base::Result<std::optional<Tensor>, Error> read_flagged_tensor(ByteSource& in) {
  ZO_TRY(const std::uint8_t flag, read_le<std::uint8_t>(in));
  if (flag != 1) return std::optional<Tensor>();
  ZO_TRY(Tensor t, read_tensor(in));
  return std::optional<Tensor>(std::move(t));
}

// Reads both tensors before judging either, so input that ends inside V is Truncated even when K's
// shape is already unacceptable. The rank check comes first because the later checks index all
// four dimensions.
base::Result<FullAttentionRecord, Error> read_full_attention(ByteSource& in, std::uint64_t seq_len) {
  FullAttentionRecord r;
  ZO_TRY(r.window, read_le<std::uint64_t>(in));
  ZO_TRY(r.k, read_tensor(in));
  ZO_TRY(r.v, read_tensor(in));
  if (r.k.rank < 4) return err(Error::bad_tensor_rank(r.k.rank));
  if (!r.v.same_layout(r.k)) return err(Error::bad_tensor_rank(r.v.rank));
  // The cache stores one request: batch 1 and at least one head of positive width. The layer
  // built from the record is read as [1, heads, tokens, width]; a blob claiming more batch rows
  // or an empty head would be indexed outside its buffers, so it is refused as a bad shape.
  if (r.k.dims[0] != 1 || r.k.dims[1] <= 0 || r.k.dims[3] <= 0) return err(Error::bad_tensor_rank(r.k.rank));
  const auto capacity = static_cast<std::uint64_t>(r.k.dims[2]);
  // A ring only has to hold its window, while a dense layer has to hold the whole sequence.
  // Capacity 3 passes with window 2, fails with window 4, and fails with window 0 when seq_len is
  // 4. The cast above cannot wrap, because read_tensor has already refused negative dimensions.
  if (r.window != 0 ? capacity < r.window : capacity < seq_len) return err(Error::bad_tensor_rank(r.k.rank));
  return r;
}

base::Result<MlaRecord, Error> read_mla(ByteSource& in, std::uint64_t seq_len) {
  MlaRecord r;
  ZO_TRY(r.latent, read_tensor(in));
  ZO_TRY(r.rope_k, read_tensor(in));
  if (r.latent.rank < 4 || r.rope_k.rank < 4) return err(Error::bad_tensor_rank(r.latent.rank));
  // The two tensors describe the same tokens, so their third dimensions must agree as well as
  // cover seq_len: 3 tokens in both are refused for a seq_len of 5.
  if (r.latent.dims[2] != r.rope_k.dims[2] || static_cast<std::uint64_t>(r.latent.dims[2]) < seq_len) {
    return err(Error::bad_tensor_rank(r.rope_k.rank));
  }
  return r;
}

// Either state may be absent and no shape is checked here; a caller that needs both, or a certain
// rank, has to test for it.
base::Result<LinearRecord, Error> read_linear(ByteSource& in) {
  LinearRecord r;
  ZO_TRY(r.conv, read_flagged_tensor(in));
  ZO_TRY(r.recurrent, read_flagged_tensor(in));
  return r;
}

// A Deraz Ariz layer record. Every flag and form byte is 0 or 1 (else UnknownLayerKind with the
// byte); a history longer than 1024 tokens is BadTensorRank with its length. The writer only
// writes 0 or 1 and histories of at most 1024 tokens, so anything else is not a blob of ours;
// the length bound also keeps a corrupt count from reserving up to 16 GiB before the first read.
base::Result<DerazArizRecord, Error> read_deraz_ariz_layer(ByteSource& in) {
  DerazArizRecord r;
  ZO_TRY(r.binding, read_le<std::uint64_t>(in));
  auto flag = [&in]() -> base::Result<bool, Error> {
    ZO_TRY(const std::uint8_t b, read_le<std::uint8_t>(in));
    if (b > 1) return err(Error::unknown_layer_kind(b));
    return b == 1;
  };
  // This flag decides where the next pair goes: keys and values for an attention layer, conv and
  // recurrent otherwise. The pair has a single presence flag, so one half cannot appear without
  // the other.
  ZO_TRY(r.attention, flag());
  ZO_TRY(const bool first_pair, flag());
  if (first_pair) {
    ZO_TRY(Tensor a, read_tensor(in));
    ZO_TRY(Tensor b, read_tensor(in));
    (r.attention ? r.keys : r.conv) = std::move(a);
    (r.attention ? r.values : r.recurrent) = std::move(b);
  }
  // Only attention layers carry the index flag. For other layers the next byte is already the
  // has_ple flag, so reading one here would shift every later field.
  if (r.attention) {
    ZO_TRY(const bool has_index, flag());
    if (has_index) {
      ZO_TRY(r.index_keys, read_tensor(in));
    }
  }
  ZO_TRY(r.has_ple, flag());
  // Without this flag the record ends here: no conv flag and no history count follow, and the next
  // byte belongs to whatever comes after the record.
  if (!r.has_ple) return r;
  ZO_TRY(const bool has_conv, flag());
  if (has_conv) {
    ZO_TRY(r.ple_conv, read_tensor(in));
  }
  ZO_TRY(const std::uint32_t n, read_le<std::uint32_t>(in));
  if (n > 1024) return err(Error::bad_tensor_rank(n));
  r.history.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    ZO_TRY(const std::uint32_t t, read_le<std::uint32_t>(in));
    r.history.push_back(t);
  }
  return r;
}

}  // namespace

// Gives callers outside this translation unit the same parser read_blob uses, so a record read on
// its own obeys the same limits.
base::Result<DerazArizRecord, Error> read_deraz_ariz_record(ByteSource& in) { return read_deraz_ariz_layer(in); }

std::uint64_t dtype_tag_size(std::uint8_t tag) {
  // A tag beyond the table is a caller's mistake here, not a read error, so code handling input
  // must compare the tag with kMaxDtypeTag first, as read_tensor does.
  ZO_CHECK(tag <= kMaxDtypeTag);
  return kDtypeSizes[tag];
}

bool SliceSource::read_exact(std::span<std::uint8_t> out) {
  // Compares with the bytes left instead of adding to pos_, which could wrap for a huge request.
  // pos_ never exceeds the size, so the subtraction cannot go below zero.
  if (out.size() > bytes_.size() - pos_) {
    // Moving to the end makes the source spent: remaining() then reports 0 and a later smaller
    // read cannot resume in the middle of a field.
    pos_ = bytes_.size();
    return false;
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return true;
}

// Learns the length by seeking to the end and back. It counts from the current position, so a
// 100-byte stream already at byte 40 has 60 left. If the position cannot be told, remaining_ stays
// empty and tensor data is read in chunks.
StreamSource::StreamSource(std::istream& in) : in_(in) {
  const std::istream::pos_type here = in_.tellg();
  if (here == std::istream::pos_type(-1)) {
    in_.clear();
    return;
  }
  in_.seekg(0, std::ios::end);
  const std::istream::pos_type end = in_.tellg();
  // A failed seek to the end leaves the fail flag set, and seekg does nothing on a failed stream,
  // so the flags are cleared before going back.
  in_.clear();
  in_.seekg(here);
  if (end != std::istream::pos_type(-1) && end >= here) remaining_ = static_cast<std::uint64_t>(end - here);
}

bool StreamSource::read_exact(std::span<std::uint8_t> out) {
  // Refuses an oversized request without touching the stream; remaining_ is set to 0 so that later
  // non-empty reads fail too.
  if (remaining_ && out.size() > *remaining_) {
    remaining_ = 0;
    return false;
  }
  in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Judged by the count delivered, because a short read may still have filled part of the buffer.
  const bool ok = in_.gcount() == static_cast<std::streamsize>(out.size());
  if (remaining_) *remaining_ = ok ? *remaining_ - out.size() : 0;
  return ok;
}

std::optional<std::uint64_t> StreamSource::remaining() const { return remaining_; }

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes 4 + 4 + 8 + 8 + 8 + 4 + 4 = 40 bytes, which is kHeaderBytes. The caller must follow it
// with exactly h.layer_count records, as the reader relies on that count alone to know where the
// blob ends.
void put_header(std::vector<std::uint8_t>& out, const Header& h) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  put_u32(out, kVersion);
  put_u64(out, h.seq_len);
  put_u64(out, h.growth_count);
  put_u64(out, h.position_offset);
  put_u32(out, h.layer_count);
  // The signed delta travels as its two's complement bits, so -1 becomes FF FF FF FF; read_blob
  // casts it back.
  put_u32(out, static_cast<std::uint32_t>(h.mrope_position_delta));
}

void put_layer_kind(std::vector<std::uint8_t>& out, LayerKind kind) {
  put_u8(out, static_cast<std::uint8_t>(kind));
  out.insert(out.end(), kKindHeaderBytes - 1, 0);
}

void put_tensor(std::vector<std::uint8_t>& out, std::uint8_t dtype_tag, std::span<const std::int32_t> shape,
                std::span<const std::uint8_t> data) {
  put_tensor_header(out, dtype_tag, shape, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void put_tensor_header(std::vector<std::uint8_t>& out, std::uint8_t dtype_tag, std::span<const std::int32_t> shape,
                       std::uint64_t byte_count) {
  // All checks run before the first byte is appended, so a refused tensor leaves out unchanged.
  // This one also keeps the copy below within dims and the rank within one byte.
  ZO_CHECK_MSG(!shape.empty() && shape.size() <= kMaxRank,
               "cannot serialize a tensor of rank " + std::to_string(shape.size()) + " into a KV blob");
  std::array<std::int32_t, kMaxRank> dims{};
  std::copy(shape.begin(), shape.end(), dims.begin());
  const auto rank = static_cast<std::uint8_t>(shape.size());
  ZO_CHECK(dtype_tag <= kMaxDtypeTag);
  ZO_CHECK_MSG(validate_tensor_byte_count(rank, dims, dtype_tag, byte_count).ok(),
               "KV blob tensor data does not match its shape");
  put_u8(out, dtype_tag);
  put_u8(out, rank);
  out.insert(out.end(), 6, 0);
  // All four dimensions are written whatever the rank, which fixes the header at 1 + 1 + 6 + 16 +
  // 8 = 32 bytes.
  for (std::int32_t d : dims) put_u32(out, static_cast<std::uint32_t>(d));
  put_u64(out, byte_count);
}

// Multiplies the element size by each dimension in turn: tag 12 with shape [2, 1] gives 2 * 2 * 1
// = 4 bytes. A zero dimension is allowed and requires a byte count of 0.
ReadStatus validate_tensor_byte_count(std::uint8_t rank, const std::array<std::int32_t, kMaxRank>& dims,
                                      std::uint8_t dtype_tag, std::uint64_t byte_count) {
  std::uint64_t total = dtype_tag_size(dtype_tag);
  for (std::size_t i = 0; i < rank && i < kMaxRank; ++i) {
    if (dims[i] < 0) return err(Error::bad_tensor_rank(rank));
    const auto d = static_cast<std::uint64_t>(dims[i]);
    // Tests by division before multiplying, since a wrapped product could match a small byte
    // count. With 8-byte elements and dimensions of 2^30, the total reaches 2^63 after two and is
    // refused at the third. The d != 0 test prevents a division by zero.
    if (d != 0 && total > std::numeric_limits<std::uint64_t>::max() / d) return err(Error::bad_tensor_rank(rank));
    total *= d;
  }
  if (total != byte_count) return err(Error::bad_tensor_rank(rank));
  return {};
}

base::Result<Tensor, Error> read_tensor(ByteSource& in) {
  Tensor t;
  ZO_TRY(t.dtype_tag, read_le<std::uint8_t>(in));
  ZO_TRY(t.rank, read_le<std::uint8_t>(in));
  // Later code trusts this range: the fill below and Tensor::shape() both use rank as an offset
  // into dims.
  if (t.rank == 0 || t.rank > kMaxRank) return err(Error::bad_tensor_rank(t.rank));
  ZO_RETURN_IF_ERROR(skip_bytes(in, 6));
  for (std::int32_t& d : t.dims) {
    ZO_TRY(const std::uint32_t raw, read_le<std::uint32_t>(in));
    d = static_cast<std::int32_t>(raw);
  }
  // Has to precede the size validation, which looks the tag up and would raise a check failure
  // instead of returning an error.
  if (t.dtype_tag > kMaxDtypeTag) return err(Error::unknown_dtype_tag(t.dtype_tag));
  ZO_TRY(const std::uint64_t byte_count, read_le<std::uint64_t>(in));
  ZO_RETURN_IF_ERROR(validate_tensor_byte_count(t.rank, t.dims, t.dtype_tag, byte_count));
  // Dimensions beyond the rank carry no meaning; keep them zero so equal shapes compare equal.
  std::fill(t.dims.begin() + t.rank, t.dims.end(), 0);
  ZO_TRY(t.bytes, read_owned_bytes(in, byte_count));
  return t;
}

base::Result<Contents, Error> read_blob(ByteSource& in) {
  std::array<std::uint8_t, 4> magic{};
  if (!in.read_exact(magic)) return err(Error::truncated());
  if (magic != kMagic) return err(Error::wrong_magic());
  ZO_TRY(const std::uint32_t version, read_le<std::uint32_t>(in));
  if (version != kVersion) return err(Error::unsupported_version(version));
  Contents c;
  ZO_TRY(c.header.seq_len, read_le<std::uint64_t>(in));
  ZO_TRY(c.header.growth_count, read_le<std::uint64_t>(in));
  ZO_TRY(c.header.position_offset, read_le<std::uint64_t>(in));
  ZO_TRY(c.header.layer_count, read_le<std::uint32_t>(in));
  ZO_TRY(const std::uint32_t delta, read_le<std::uint32_t>(in));
  c.header.mrope_position_delta = static_cast<std::int32_t>(delta);
  // Checked before the reserve below, so a corrupt count cannot ask for a huge vector.
  if (c.header.layer_count > kMaxLayers) return err(Error::bad_tensor_rank(c.header.layer_count));

  std::size_t deraz_ariz_layers = 0;
  c.layers.reserve(c.header.layer_count);
  for (std::uint32_t i = 0; i < c.header.layer_count; ++i) {
    ZO_TRY(const std::uint8_t kind, read_le<std::uint8_t>(in));
    // The padding is consumed before the kind is judged, so an unknown kind is reported only if
    // its 8-byte header is complete.
    ZO_RETURN_IF_ERROR(skip_bytes(in, kKindHeaderBytes - 1));
    // Any byte value may be cast, because the enum has a fixed underlying type; values without an
    // enumerator reach default.
    switch (static_cast<LayerKind>(kind)) {
      case LayerKind::Empty: c.layers.emplace_back(EmptyRecord{}); break;
      case LayerKind::FullAttention: {
        ZO_TRY(FullAttentionRecord r, read_full_attention(in, c.header.seq_len));
        c.layers.emplace_back(std::move(r));
        break;
      }
      case LayerKind::Mla: {
        ZO_TRY(MlaRecord r, read_mla(in, c.header.seq_len));
        c.layers.emplace_back(std::move(r));
        break;
      }
      case LayerKind::Linear: {
        ZO_TRY(LinearRecord r, read_linear(in));
        c.layers.emplace_back(std::move(r));
        break;
      }
      case LayerKind::DerazAriz: {
        // The family's own reader (Qwen4ExpState::read_layer) is this same function; the blob
        // library sits below the family libraries, so it reads the record here directly.
        ZO_TRY(DerazArizRecord r, read_deraz_ariz_layer(in));
        c.layers.emplace_back(std::move(r));
        ++deraz_ariz_layers;
        break;
      }
      default: return err(Error::unknown_layer_kind(kind));
    }
  }
  // Whether kinds are mixed is known only after the last record, so a malformed record is reported
  // ahead of this error. Blobs with no such layer may carry any offset and delta.
  if (deraz_ariz_layers > 0) {
    if (deraz_ariz_layers != c.layers.size() || c.header.position_offset != 0 || c.header.mrope_position_delta != 0) {
      return err(Error::flash_next("mixed layer kinds or unsupported position offsets"));
    }
  }
  return c;
}

}  // namespace kv_blob
}  // namespace zo::model
