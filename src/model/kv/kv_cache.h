// The per-request key/value cache of the attention layers and the other per-layer state of a
// request (MLA latents, DeepSeek V4 compressors, linear-attention recurrent states).
//
//   MlxKVCache cache(n_layers);
//   KvPair view = cache.append_with_retained_window(layer, k, v, false, 0);  // per layer
//   cache.advance(tokens);                                                   // commit the chunk
//
// Keys and values are [1, n_kv_heads, tokens, head_dim] arrays; the token axis is axis 2.
// Appends write at the committed length (`seq_len`) and never change it; `advance` commits.
// Dense buffers grow in steps of 256 tokens and new tokens are written with a slice update,
// which the array runtime performs in place when the cache holds the only reference to the
// buffer, so a decode loop does not copy the cache per token.
//
// Attention layers are stored contiguous (dense buffers, rotating sliding-window rings or
// protected-prefix rings), affine-quantised (per-layer quantisation table) or paged: a cache
// bound to a block pool (kv_block_pool.h) keeps its full-attention layers in pool blocks that
// clones share by reference and copy on write (paged_fa_layer.h). A paged layer falls back to
// contiguous storage when the pool runs out of blocks.
//
// Thread rules: one thread at a time owns a cache; it has no lock. Contract violations by the
// calling forward pass stop the operation with a zo::base::CheckFailure carrying a fixed text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/blob/kv_blob_format.h"
#include "model/kv/kv_block_pool.h"
#include "model/kv/kv_family_state.h"
#include "model/kv/kv_states.h"
#include "model/kv/paged_fa_layer.h"
#include "model/kv/quantized_kv.h"

namespace zo::model {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

// Buffer capacities grow in multiples of this many tokens.
inline constexpr uint64_t kKvGrowthStep = 256;

// Tokens [0, prefix_len) stay in place; a ring of `window` slots follows them.
struct ProtectedPrefix {
  uint64_t prefix_len = 0;
  uint64_t window = 0;
};

// Dense per-layer buffers. At most one of `rotating_window` and `protected_prefix` is set.
struct ContiguousLayer {
  std::optional<MlxArray> k_view;  // view returned by the last append; dropped on any change
  std::optional<MlxArray> v_view;
  std::optional<uint64_t> rotating_window;  // set when the buffers are a sliding-window ring
  std::optional<ProtectedPrefix> protected_prefix;
  MlxArray k;
  MlxArray v;
  uint64_t capacity = 0;  // token slots allocated in k and v
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;

  bool is_ring() const { return rotating_window.has_value() || protected_prefix.has_value(); }
  void drop_views() {
    k_view.reset();
    v_view.reset();
  }
  // Bytes one token of K plus V takes.
  uint64_t bytes_per_token() const;
};

// Storage of one attention layer: contiguous (possibly a ring), affine-quantised or paged.
using FaLayerStorage = std::variant<ContiguousLayer, QuantizedLayer, PagedFaLayer>;

// What attention receives from the decode append: dense keys and values, or a view of pool
// blocks for the paged decode kernel.
class MlxAttentionKv {
 public:
  explicit MlxAttentionKv(KvPair dense) : kv_(std::move(dense)) {}
  explicit MlxAttentionKv(PagedAttentionView paged) : kv_(std::move(paged)) {}
  bool is_dense() const { return std::holds_alternative<KvPair>(kv_); }
  // Stored key length: the view's length, or axis 2 of K.
  uint64_t key_len() const;
  // REQUIRES: is_dense() / !is_dense().
  const KvPair& dense() const { return std::get<KvPair>(kv_); }
  const PagedAttentionView& paged() const { return std::get<PagedAttentionView>(kv_); }
  // The dense pair; a paged view is gathered from its slab.
  KvPair into_dense() &&;

 private:
  std::variant<KvPair, PagedAttentionView> kv_;
};

// Process-wide append behaviours; the cache starts from the runtime switches
// ZO_MLX_EXACT_SIZE_FIRST_KV, ZO_MLX_EXACT_SIZE_KV_GROW and ZO_MLX_SKIP_UNUSED_FULL_KV_VIEW_SLICE.
struct KvAppendSwitches {
  bool exact_size_first = true;       // a first append at length 0 stores exactly its tokens
  bool exact_size_grow = false;       // a full buffer growing to a 256 multiple concatenates
  bool skip_full_view_slice = false;  // a view covering the whole buffer is the buffer itself

  // The switches as the process environment sets them (read once per process).
  static KvAppendSwitches from_runtime();
};

// Validated geometry of an append input.
struct AppendGeometry {
  uint64_t tokens = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  MlxDtype dtype = MlxDtype::Float32;
};

// Usage snapshot of a cache; all counters saturate.
struct KvCacheUsage {
  uint64_t logical_tokens = 0;
  uint64_t capacity_tokens = 0;
  uint64_t logical_bytes = 0;
  uint64_t capacity_bytes = 0;
  uint64_t full_attention_layers = 0;
  uint64_t sliding_window_layers = 0;
  uint64_t sliding_retained_tokens = 0;
  uint64_t sliding_reclaimable_capacity_tokens = 0;
  uint64_t sliding_reclaimable_capacity_bytes = 0;
  uint64_t rotated_ring_layers = 0;
  uint64_t rotating_ring_slack = 0;
  uint64_t quantized_layers = 0;
  uint64_t linear_state_layers = 0;
  uint64_t linear_state_bytes = 0;
  uint64_t growth_count = 0;
  uint64_t paged_materialize_us = 0;
  uint64_t paged_pool_exhaustion_fallbacks = 0;
  uint64_t paged_cow_copies = 0;
  uint64_t paged_pool_slab_bytes = 0;
  uint64_t paged_pool_slab_grow_events = 0;
  uint64_t paged_attention_calls = 0;
  uint64_t paged_attention_fallbacks = 0;
  uint32_t paged_pool_blocks_used = 0;
  uint32_t paged_pool_shared_blocks = 0;
  uint32_t paged_pool_slabs = 0;

  bool operator==(const KvCacheUsage&) const = default;
};

// Borrowed live states of one linear-attention layer.
struct LinearStateRef {
  const std::optional<MlxArray>& conv;
  const std::optional<MlxArray>& recurrent;
};

// Three arrays of a multi-token-prediction projection stash.
struct LinearProjectionStash {
  MlxArray a;
  MlxArray b;
  MlxArray c;
};

// Checks the inputs of an append; a violation stops the operation with a fixed message.
AppendGeometry validate_append_inputs(size_t layer, size_t layer_count, const MlxArray& k, const MlxArray& v);

// Returns `ring` with logical tokens [first, end) of `source` written to their slots
// (token i at slot i mod capacity). REQUIRES: end - first <= capacity and source holds
// tokens [first, end).
MlxArray copy_token_range_to_rotating(const MlxArray& source, MlxArray ring, uint64_t first, uint64_t end,
                                      uint64_t capacity);

class MlxKVCache {
 public:
  // An empty cache for `layer_count` layers: every layer slot empty, every linear state empty,
  // counters zero, append switches from the runtime.
  explicit MlxKVCache(size_t layer_count);
  // An empty cache bound to `pool` (none: never pages).
  static MlxKVCache new_with_fa_pool(size_t layer_count, std::optional<SharedFaBlockPool> pool);
  // An empty cache with a private pool of `config` without slab storage. An invalid config
  // stops with "FA block pool config must be non-zero: ...".
  static MlxKVCache new_with_fa_block_pool(size_t layer_count, FaBlockPoolConfig config);
  MlxKVCache(MlxKVCache&&) noexcept = default;
  // Returns this cache's paged blocks to its pool first.
  MlxKVCache& operator=(MlxKVCache&& other) noexcept;
  // Returns the paged blocks to the pool (a failure is logged).
  ~MlxKVCache();

  // ---- quantisation table ----
  // Installs one optional spec per layer. A table whose length differs from the layer count is
  // ignored; ZO_KV_QUANT set to exactly "0" (read on every call) removes the installed table;
  // unsupported specs (see is_supported_kv_quant_spec) and specs for ring layers are cleared,
  // and no table is installed when no spec remains. Never fails; problems are logged. Layers
  // convert on their next append (a dense layer keeps its tokens); a layer whose head_dim the
  // group size does not divide stays dense and its entry is cleared at that append.
  void set_kv_quant_table(std::vector<std::optional<KvQuantSpec>> table);
  const std::optional<std::vector<std::optional<KvQuantSpec>>>& kv_quant_table() const { return kv_quant_table_; }

  // ---- appends (never change seq_len) ----
  // Appends T tokens to `layer` at seq_len and returns the keys and values to attend over:
  // the tokens from 0 (or the last `window` when `retain_window`), or, for a rotating ring,
  // the whole ring in slot order.
  KvPair append_with_retained_window(size_t layer, const MlxArray& k, const MlxArray& v, bool retain_window,
                                     uint64_t window);
  // The decode entry: the same append, as the view attention takes.
  MlxAttentionKv append_with_retained_window_for_attention(size_t layer, const MlxArray& k, const MlxArray& v,
                                                           bool retain_window, uint64_t window);
  // One decode token of a sliding layer whose prefill stays protected; returns the prefix
  // plus the ring slots filled so far, in slot order.
  KvPair append_with_protected_prefix_window_for_attention(size_t layer, const MlxArray& k, const MlxArray& v,
                                                           uint64_t window);
  // Converts a quantised layer back to contiguous storage of its first seq_len tokens; no
  // effect on other kinds.
  void demote_quantized_layer_to_dense(size_t layer);

  // ---- paged layers ----
  // Appends positions [start, start + T) to a paged (or empty) layer; new_len is the layer's
  // length afterwards. Allocates blocks, copies shared blocks before writing them and writes.
  // With want_native_view (one-token decode over a native pool) the result may be a Paged view.
  // An exhausted pool demotes the layer to contiguous storage of its first `start` tokens and
  // appends densely. Other failures stop the operation (base::CheckFailure).
  MlxAttentionKv append_paged_fa(size_t layer, const MlxArray& k, const MlxArray& v, uint64_t start, uint64_t new_len,
                                 const AppendGeometry& g, bool want_native_view);
  // Converts a paged layer into contiguous storage of its first len tokens (capacity rounded up
  // to 256) and returns its blocks to the pool.
  void demote_paged_layer_to_contiguous(size_t layer, uint64_t len);
  // Makes the empty slot `layer` a paged layer over `ids` (logical order) holding K and V
  // [1, H, len, D]: with slab storage the rows go into the blocks' slab rows, without it each
  // block gets its own K and V arrays, the last one zero-padded to a full block. The layer owns
  // the ids from the call on, also when writing them fails (the error text is the result).
  // REQUIRES: a bound pool, an empty slot, ids.size() == ceil(len / block size), len >= 1.
  base::Result<void, std::string> install_paged_fa_layer(size_t layer, std::vector<PhysicalBlockId> ids,
                                                         const MlxArray& k, const MlxArray& v, uint64_t len);
  // Tokens [0, len) of any attention layer as dense arrays (nullopt for an empty slot).
  std::optional<KvPair> layer_tokens(size_t layer, uint64_t len) const;
  // Counts a use of the paged decode kernel (true) or a dense fallback for a paged view.
  void record_paged_attention(bool kernel_used);
  const std::optional<SharedFaBlockPool>& fa_pool() const { return fa_pool_; }
  const PagedFaLayer* paged_layer(size_t i) const;
  // Pool blocks the attention layers need to append `tokens` more tokens (L = seq_len + tokens,
  // blocks of the pool's size b): a layer without storage ceil(L / b), unless the KV
  // quantisation table marks it quantised; a paged layer the blocks it lacks for L plus one for
  // each held block it will write (indices seq_len / b .. (L - 1) / b) that another owner
  // shares (copied on write); other storage none. REQUIRES: a bound pool (its block size 0 is
  // a broken invariant).
  uint64_t fa_blocks_needed_to_append(uint64_t tokens) const;
  // Set when a paged append met an exhausted pool whose size is an explicit limit.
  bool pool_exhausted_under_explicit_cap() const { return pool_exhausted_under_explicit_cap_; }

  // ---- request lifecycle ----
  // Commits n appended tokens. Stops with "KV token count overflow" on overflow.
  void advance(uint64_t n);
  // True when the cache now holds `target` tokens; false (unchanged) when it refuses: a
  // target beyond seq_len, a protected-prefix layer, a ring without the slack to roll back.
  bool trim_to(uint64_t target);
  // Empties every layer and state; keeps the quant table, rotating settings and switches.
  void reset();
  // An independent copy: array storage is shared by handle and later appends to either copy
  // replace arrays rather than write into the shared ones. Linear checkpoints and stashes are
  // not copied and the copy has no open capture.
  MlxKVCache clone() const;
  // Whether `other` has the same layer count and, layer by layer, the same attention storage:
  // both slots empty, or the same kind with the same head geometry and element type (the same
  // ring settings for contiguous buffers, the same quantisation, or blocks of the same size and
  // arrangement in the same pool for paged layers), and both caches bound to the same pool or
  // to none.
  bool has_same_layer_structure(const MlxKVCache& other) const;
  // Replaces every attention layer storage with a copy of `source`'s, as clone copies them
  // (array storage shared by handle, paged blocks by reference), so that this cache holds the
  // rows source's layers hold, also those past this cache's length; the length and every other
  // state stay. The copies carry no views. False, with nothing changed, when the structures
  // differ or a layer is a ring (whose slots past a length hold the only copy of older
  // positions) or source is shorter than this cache.
  bool copy_attention_layers_from(const MlxKVCache& source);
  // Drops the attention layers' views and returns the paged blocks wholly past the length to
  // the pool; contiguous rows past the length stay, as after a trim, for later appends to
  // overwrite.
  void drop_rows_past_length();

  // ---- attention layer views ----
  // The current attention view of a layer without changing the cache; nullopt for an empty
  // slot or an index out of range.
  std::optional<KvPair> peek_layer_kv(size_t layer) const;
  // Keys and values from token 0 up to seq_len (a ring is not unrolled: its first slots). A
  // paged layer is materialised from the pool (fatal without one).
  std::optional<KvPair> logical_layer_kv(size_t layer) const;
  // The full logical view, tokens 0..seq_len of the layer in token order, for a forward that
  // attends over the whole cached prompt: as logical_layer_kv, except that a layer with a
  // protected prefix before its ring has none (fatal: its ring slots are out of token order).
  std::optional<KvPair> full_logical_layer_kv(size_t layer) const;
  // Whole buffers with at least `needed_tokens` slots, for a verify graph that writes at fixed
  // positions; nullopt for rings, quantised and empty layers.
  std::optional<KvPair> prepare_whole_verify_layer_kv(size_t layer, uint64_t needed_tokens);
  // Replaces the layer with contiguous K and V (their token count is the capacity) and sets
  // the cache's seq_len.
  void set_layer_kv_logical(size_t layer, const MlxArray& k, const MlxArray& v, uint64_t new_seq_len);

  // ---- linear-attention states ----
  // REQUIRES for all: layer < layer_count() (else the operation stops).
  // Stores the live states; without an open capture the layer's checkpoint is emptied.
  void set_linear_state(size_t layer, MlxArray conv, MlxArray recurrent);
  LinearStateRef linear_state(size_t layer) const;
  // All eleven slots, for the linear-attention forward that writes checkpoints directly.
  LinearLayerState& linear_layer_state_mut(size_t layer);
  const LinearLayerState& linear_layer_state(size_t layer) const;
  // Empties every checkpoint and stash and opens the capture.
  void begin_linear_prefix_capture();
  // Rolls live states back to the checkpoint; false (nothing changed) without an open capture
  // or when a live layer lacks a checkpoint slot. On success stashes are emptied and the
  // capture closes.
  bool restore_linear_prefix_checkpoint();
  // Empties every checkpoint and stash and closes the capture.
  void clear_linear_prefix_checkpoint();
  bool linear_capture_active() const { return linear_capture_active_; }
  // REQUIRES an open capture ("linear MTP tape stash requires an active capture").
  void set_linear_mtp_tape_stash(size_t layer, MlxArray a, MlxArray b, MlxArray c);
  // REQUIRES an open capture ("linear MTP projection stash requires an active capture").
  void set_linear_mtp_projection_stash(size_t layer, MlxArray a, MlxArray b, MlxArray c);
  // The projection stash when all three slots hold arrays (nullopt also out of range).
  std::optional<LinearProjectionStash> linear_mtp_projection_stash(size_t layer) const;

  // ---- MLA and DeepSeek V4 layers (written by their forward passes) ----
  std::optional<GlmMlaLayerCache>& mla_layer_mut(size_t layer);
  const std::optional<GlmMlaLayerCache>& mla_layer(size_t layer) const;
  // Writes latent [1, 1, L, R] and k_pe [1, 1, L, Dr] at the cache's length into the layer's
  // latent slot (created on first use, grown by 256 tokens) and returns the views of every
  // row so far. Bad shapes or a changed width or type stop with the "GLM MLA cache ..." texts.
  std::pair<MlxArray, MlxArray> append_mla(size_t layer, const MlxArray& latent, const MlxArray& k_pe);
  std::optional<DeepseekV4LayerCache>& deepseek_v4_layer_mut(size_t layer);
  const std::optional<DeepseekV4LayerCache>& deepseek_v4_layer(size_t layer) const;
  // The first comp_count rows of the chosen compressor's comp_k; nullopt when the layer,
  // compressor or comp_k is absent or comp_count is 0.
  std::optional<MlxArray> deepseek_v4_comp_k(size_t layer, bool indexer) const;
  // Writes the rotated keys kv [1, 1, L, width] of a DeepSeek V4 layer at the cache's length
  // (the slot is created on first use, grown by 256 tokens) and returns the view of every row
  // so far, [1, 1, seq_len + L, width]. Bad shapes or a changed width or type stop with the
  // "DeepSeek V4 cache ..." texts.
  MlxArray append_deepseek_v4(size_t layer, const MlxArray& kv);
  // Creates the chosen compressor of a DeepSeek V4 layer when missing: nothing pending,
  // no rows, the given ratio and overlap. REQUIRES: the layer's slot exists.
  DeepseekV4CompressorCache& ensure_deepseek_v4_compressor(size_t layer, bool indexer, uint64_t ratio, bool overlap);
  // Appends compressed rows [1, 1, n, width] to the chosen compressor's store (created or
  // grown by 256 rows) and adds n to its row count. REQUIRES: the compressor exists.
  void append_deepseek_v4_comp_rows(size_t layer, bool indexer, const MlxArray& rows);
  // Replaces the buffered states and their base position. REQUIRES: the compressor exists
  // ("DeepSeek V4 compressor state must be ensured before state replace").
  void deepseek_v4_comp_replace_states(size_t layer, bool indexer, uint64_t base, std::optional<MlxArray> kv_state,
                                       std::optional<MlxArray> score_state);

  // ---- a family's own request state (kv_family_state.h) ----
  // Replaced whole by every forward of the family's trunk; advance() then requires the new
  // length to equal the tokens it has absorbed ("<family> cache advancement must match staged
  // state"). Each replacement also sets the states trim_to can go back to: those of the
  // positions the last forward passed through (the one before it, and after each token of a
  // token-by-token verification), so a decode step in flight or the rejected tail of a verified
  // window can be taken back; no other trim of a cache holding such a state is possible.
  const std::shared_ptr<const KvFamilyState>& family_state() const { return family_state_; }
  void set_family_state(std::shared_ptr<const KvFamilyState> state,
                        std::vector<std::shared_ptr<const KvFamilyState>> rollback) {
    family_state_ = std::move(state);
    family_rollback_ = std::move(rollback);
  }

  // ---- accounting and sharing checks ----
  // `windows` holds one optional sliding window per layer (shorter lists leave the rest
  // unwindowed).
  KvCacheUsage usage_snapshot_with_layer_windows(std::span<const std::optional<uint64_t>> windows) const;
  // True when some contiguous layer is a rotating or protected-prefix ring.
  bool has_rotated_sliding_layers() const;
  // Whether the cache can be kept in a prefix cache by sharing its pool blocks: a pool is
  // bound, tokens are held and every attention layer is paged with consistent block storage.
  bool is_native_fa_shareable() const;
  // Blocks of `pool` needed to re-page this dense cache, or the refusal.
  base::Result<uint64_t, std::string> fa_blocks_required_for_repage(const SharedFaBlockPool& pool) const;

  // ---- KV blob (format: kv/blob/kv_blob_format.h) ----
  // Writes the cache: full-attention layers as their logical tokens [0, seq_len) (a rotating
  // ring as its whole buffer with its window; quantised layers dequantised), MLA caches
  // trimmed to seq_len, linear states as stored. Evaluates the arrays it writes, eight layers
  // at a time. Internal errors (base::CheckFailure) for caches that are no portable snapshot:
  // DeepSeek V4 layers, protected-prefix rings.
  std::vector<uint8_t> serialize_to_bytes() const;
  // The same bytes written into `sink` piece by piece (record headers, then each tensor's
  // elements straight from the array's storage), so that a blob as large as a whole cache is
  // copied once, into storage of the sink's choosing.
  void serialize_to(kv_blob::ByteSink& sink) const;
  // A new cache from a blob: the header's counters, dense (never paged or quantised)
  // full-attention layers, rings with rotating decode on and the slack their capacity leaves,
  // MLA caches and linear states. The first error of the blob is returned and nothing of the
  // partly read cache escapes.
  static base::Result<MlxKVCache, MlxKVCacheSerializeError> try_deserialize_from_reader(kv_blob::ByteSource& reader);
  // Appends one tensor record of `array` (made contiguous and evaluated). Internal error for
  // rank 0 or above 4.
  static void serialize_tensor(std::vector<uint8_t>& buffer, const MlxArray& array);
  // The "ZOMC" payload of a Deraz Ariz MTP draft cursor: magic, version 1, the head state's
  // position, its layer count as u32, each layer's record, then `tensor` (the pending row) as one
  // tensor record. The cache knows a family state only through KvFamilyState, so the caller
  // passes the head state's position and layer count with it. Its reader is the draft cursor's.
  static std::vector<uint8_t> serialize_qwen4_exp_draft_cursor(const KvFamilyState& state, uint64_t position,
                                                               std::size_t layer_count, const MlxArray& tensor);
  // With `trim`, a rank-4 array with more than seq_len positions on axis 2 is cut to a
  // contiguous copy of its first seq_len; otherwise the array itself.
  static MlxArray logical_tensor_for_serialize(const MlxArray& array, bool trim, uint64_t seq_len);
  static base::Result<MlxArray, MlxKVCacheSerializeError> read_tensor_from_reader(kv_blob::ByteSource& reader);
  // The array that owns `bytes` as its storage (bool bytes are normalised to 0 and 1).
  static MlxArray mlx_array_from_owned_bytes(std::vector<uint8_t> bytes, const std::vector<int32_t>& dims,
                                             uint8_t dtype_tag);

  // Every live buffer of the cache, for one combined evaluation.
  std::vector<const MlxArray*> collect_eval_refs() const;
  // Bytes held by the live attention buffers (allocated capacity, not only committed tokens).
  uint64_t kv_bytes() const;

  // ---- state ----
  size_t layer_count() const { return fa_layers_.size(); }
  const std::optional<FaLayerStorage>& layer(size_t i) const { return fa_layers_.at(i); }
  // The layer's storage when it is of that kind, else nullptr.
  const ContiguousLayer* contiguous_layer(size_t i) const;
  const QuantizedLayer* quantized_layer(size_t i) const;
  uint64_t seq_len() const { return seq_len_; }
  uint64_t position_offset() const { return position_offset_; }
  uint64_t growth_count() const { return growth_count_; }
  uint64_t rotating_slack() const { return rotating_slack_; }
  bool rotating_decode() const { return rotating_decode_; }
  int32_t mrope_position_delta() const { return mrope_position_delta_; }
  void set_rotating(bool rotating_decode, uint64_t slack) {
    rotating_decode_ = rotating_decode;
    rotating_slack_ = slack;
  }
  void set_mrope_position_delta(int32_t delta) { mrope_position_delta_ = delta; }
  void set_position_offset(uint64_t offset) { position_offset_ = offset; }
  void set_append_switches(const KvAppendSwitches& s) { switches_ = s; }

 private:
  MlxKVCache(const MlxKVCache&) = default;
  MlxKVCache& operator=(const MlxKVCache&) = delete;

  // Returns every paged layer's blocks to the pool and empties their tables; `what` names the
  // occasion in the log line of a failure.
  void release_paged_blocks(const char* what);
  // Takes one more pool reference to every paged block of this cache, all or none; a failure
  // stops with `what` followed by the pool's error.
  void retain_paged_blocks(const char* what) const;
  // The blocks beyond a new length; used by trim_to.
  void trim_paged_layers(uint64_t target);
  KvPair materialize_paged(const PagedFaLayer& p, uint64_t len) const;
  // The paged route of append_with_retained_window: a pool is bound, no window is retained and
  // the slot is empty or paged.
  bool takes_paged_route(size_t layer, bool retain_window) const;

  bool ring_eligible(uint64_t start, uint64_t t, bool retain_window, uint64_t window) const;
  KvPair append_rotating(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g, uint64_t window);
  KvPair append_dense(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g, bool retain_window,
                      uint64_t window);
  KvPair append_quantized(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g,
                          const KvQuantSpec& spec, bool retain_window, uint64_t window);
  // The layer's quantisation spec, when the table holds one.
  std::optional<KvQuantSpec> quant_spec_for(size_t layer) const;
  void grow_to(ContiguousLayer& s, uint64_t new_capacity);
  void count_growth();
  void check_layer_index(size_t layer) const;

  std::vector<std::optional<FaLayerStorage>> fa_layers_;
  std::vector<std::optional<GlmMlaLayerCache>> mla_layers_;
  std::vector<std::optional<DeepseekV4LayerCache>> deepseek_v4_layers_;
  std::vector<LinearLayerState> linear_states_;
  std::shared_ptr<const KvFamilyState> family_state_;
  std::vector<std::shared_ptr<const KvFamilyState>> family_rollback_;  // positions below the state's
  std::optional<std::vector<std::optional<KvQuantSpec>>> kv_quant_table_;
  std::optional<SharedFaBlockPool> fa_pool_;
  uint64_t seq_len_ = 0;
  uint64_t position_offset_ = 0;
  uint64_t growth_count_ = 0;
  uint64_t rotating_slack_ = 0;
  int32_t mrope_position_delta_ = 0;
  bool rotating_decode_ = false;
  bool linear_capture_active_ = false;
  bool pool_exhausted_under_explicit_cap_ = false;
  uint64_t paged_materialize_us_ = 0;
  uint64_t paged_pool_exhaustion_fallbacks_ = 0;
  uint64_t paged_cow_copies_ = 0;
  uint64_t paged_attention_calls_ = 0;
  uint64_t paged_attention_fallbacks_ = 0;
  KvAppendSwitches switches_;
};

}  // namespace zo::model
