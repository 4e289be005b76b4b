// Tensor shapes implied by the manifest's geometry. Quantised tensors stored packed into 32-bit
// words (source_quantized with dtype u32) keep their row count but hold ceil(cols * bits / 32)
// words per row.
//
// Lookups take the first entry of a role (per layer, or without a layer for global roles); later
// duplicates are never looked at. Expected dimensions are computed in 64 bits; products of two
// manifest numbers fit, longer products saturate (a saturated value never matches a real shape).

#include <map>
#include <utility>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/validate_internal.h"

namespace zo::core::validate_internal {

using Shape = std::vector<std::uint64_t>;

// Both conditions must hold. A u32 tensor without the source_quantized flag, or a quantized tensor
// of another dtype, is compared with its plain element dimensions.
bool is_packed(const NativeTensorSpec& e) { return e.source_quantized && e.dtype == NativeTensorDataType::U32; }

// Turns a column count in elements into the number of 32-bit words in one packed row. For example,
// 4096 columns at 4 bits give 16384 bits, so 512 words. 100 columns at 3 bits give 300 bits, which
// is 9 full words and a remainder, so 10.
base::Result<std::uint64_t, NativeModelError> expected_packed_cols(std::uint64_t n, const NativeTensorSpec& e) {
  // A packed tensor that carries no quantization record is measured at 4 bits.
  const std::uint32_t bits = e.quantization ? e.quantization->bits : 4;
  std::uint64_t total = 0;
  // n can come straight from the manifest or be a saturated product, so the multiplication is
  // checked and reported as an error. A wrapped total could otherwise equal a real word count.
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(bits), &total)) {
    return invalid("tensor " + e.name + " quantized column count overflowed for " + num(n) + " columns at " +
                   num(bits) + " bits");
  }
  // Rounding up through the remainder avoids adding 31 first, which could wrap when total is close
  // to the 64-bit limit.
  return total / 32 + (total % 32 != 0 ? 1 : 0);
}

// Callers pass rows and cols in elements whatever the storage. Packing is resolved here, so a
// caller must not convert the columns itself.
Status expect_matrix_shape(const NativeTensorSpec& e, std::uint64_t rows, std::uint64_t cols,
                           const std::string& label) {
  if (is_packed(e)) {
    if (e.shape.size() != 2) return invalid("tensor " + label + " must be a rank-2 quantized matrix");
    ZO_TRY(const std::uint64_t pc, expected_packed_cols(cols, e));
    if (e.shape == Shape{rows, pc}) return {};
    return invalid("tensor " + label + " must have packed quantized shape [" + num(rows) + ", " + num(pc) + "], got " +
                   format_shape(e.shape));
  }
  // Comparing whole vectors also compares their lengths, so a wrong rank fails here without a
  // separate test.
  if (e.shape == Shape{rows, cols}) return {};
  return invalid("tensor " + label + " must have shape [" + num(rows) + ", " + num(cols) + "], got " +
                 format_shape(e.shape));
}

// There is no packed branch for vectors: n is compared as it stands, even when the tensor is
// flagged as quantized u32.
Status expect_vector_shape(const NativeTensorSpec& e, std::uint64_t n, const std::string& label) {
  if (e.shape == Shape{n}) return {};
  return invalid("tensor " + label + " must have shape [" + num(n) + "], got " + format_shape(e.shape));
}

// Only the last dimension c is converted to words for packed tensors; a and b stay in elements.
// With 4-bit storage, an expected [8, 1024, 4096] becomes [8, 1024, 512].
Status expect_tensor_shape(const NativeTensorSpec& e, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                           const std::string& label) {
  if (is_packed(e)) {
    if (e.shape.size() != 3) {
      return invalid("tensor " + label + " must have rank 3 for quantized shape, got " + format_shape(e.shape));
    }
    ZO_TRY(const std::uint64_t pc, expected_packed_cols(c, e));
    const Shape expected{a, b, pc};
    if (e.shape == expected) return {};
    return invalid("tensor " + label + " must have packed quantized shape " + format_shape(expected) + ", got " +
                   format_shape(e.shape));
  }
  const Shape expected{a, b, c};
  if (e.shape == expected) return {};
  return invalid("tensor " + label + " must have shape " + format_shape(expected) + ", got " + format_shape(e.shape));
}

namespace {

using R = Role;
// Stands in for the layer index of tensors that have none. Layer lookups in this class start from
// a 32-bit index, so they can never land on this key.
constexpr std::uint64_t kGlobal = UINT64_MAX;

std::string lbl(Role role) { return std::string(role_spelling(role)); }

// Holds one manifest and an index of its tensors for a single run of checks. The helpers return
// the first failure as a Status, and the ZO_ macros pass it up to run(). Nothing is written after
// construction, so the checks share only read-only data. Some of them still depend on an earlier
// one having passed, as noted where that happens.
class ShapeCheck {
 public:
  explicit ShapeCheck(const NativeModelManifest& m)
      : m_(m),
        h_(m.hidden_size),
        v_(m.vocab_size),
        nq_(m.attention_head_count),
        nkv_(m.kv_head_count),
        dh_(m.attention_head_dim) {
    for (const NativeTensorSpec& t : m.tensors) {
      // emplace leaves an existing key alone, which is what makes the first entry win; assigning
      // through operator[] would let the last one win. The index stores addresses of elements of
      // m.tensors, so that container must not change while this object is in use.
      index_.emplace(std::make_pair(t.layer_index ? *t.layer_index : kGlobal, t.role), &t);
    }
  }

  Status run() {
    // The zero case is split off first because the modulo would divide by zero. Zero KV heads are
    // accepted only together with zero attention heads. 32 heads with 8 KV heads pass, 32 with 6
    // fail.
    if (nkv_ == 0 ? nq_ != 0 : nq_ % nkv_ != 0) {
      return invalid("attention_head_count " + num(nq_) + " must be divisible by kv_head_count " + num(nkv_));
    }
    ZO_RETURN_IF_ERROR(globals());
    ZO_RETURN_IF_ERROR(validate_per_layer_input_tensor_shapes());
    // The route belongs to the model family, so all layers of a manifest go through the same
    // checker. hybrid_layer() covers far fewer roles than layer().
    for (std::uint32_t i = 0; i < m_.layer_count; ++i) {
      ZO_RETURN_IF_ERROR(family_traits(m_.model_family).layer_forward_route == LayerForwardRoute::NemotronH
                             ? hybrid_layer(i)
                             : layer(i));
    }
    return {};
  }

 private:
  // Returns null when the role is absent. Callers use that both to skip optional tensors and to
  // tell which variant of a layer they are looking at.
  const NativeTensorSpec* find(std::uint64_t layer, Role role) const {
    auto it = index_.find({layer, role});
    return it == index_.end() ? nullptr : it->second;
  }
  base::Result<const NativeTensorSpec*, NativeModelError> required_global_tensor_spec(Role role,
                                                                                      const std::string& label) const {
    if (const NativeTensorSpec* e = find(kGlobal, role)) return e;
    return invalid("manifest is missing required global tensor role " + label);
  }
  // Turns absence into an error, so a successful result is never null and callers can dereference
  // it directly.
  base::Result<const NativeTensorSpec*, NativeModelError> required_layer_tensor_spec(std::uint32_t i, Role role,
                                                                                     const std::string& label) const {
    if (const NativeTensorSpec* e = find(i, role)) return e;
    return invalid("layer " + num(i) + " is missing required tensor role " + label);
  }
  // matrix(), vector() and tensor3() require the tensor to exist and use the role's spelling as
  // the label in messages. Use find() or optional_vector() for a tensor that may be missing.
  Status matrix(std::uint32_t i, Role role, std::uint64_t rows, std::uint64_t cols) const {
    ZO_TRY(const NativeTensorSpec* e, required_layer_tensor_spec(i, role, lbl(role)));
    return expect_matrix_shape(*e, rows, cols, lbl(role));
  }
  Status vector(std::uint32_t i, Role role, std::uint64_t n) const {
    ZO_TRY(const NativeTensorSpec* e, required_layer_tensor_spec(i, role, lbl(role)));
    return expect_vector_shape(*e, n, lbl(role));
  }
  Status tensor3(std::uint32_t i, Role role, std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    ZO_TRY(const NativeTensorSpec* e, required_layer_tensor_spec(i, role, lbl(role)));
    return expect_tensor_shape(*e, a, b, c, lbl(role));
  }
  // Absence counts as success; a tensor that is present must match exactly.
  Status optional_vector(std::uint32_t i, Role role, std::uint64_t n, const std::string& label) {
    const NativeTensorSpec* e = find(i, role);
    return e ? expect_vector_shape(*e, n, label) : Status{};
  }

  // A layer_types list that is empty or shorter than the layer count is allowed. Layers past its
  // end count as not full attention, and the bounds test must come first to keep the access valid.
  bool is_full_attention(std::uint32_t i) const {
    return i < m_.layer_types.size() && m_.layer_types[i] == "full_attention";
  }
  // global_head_dim replaces the common head size only on full attention layers, so two layers of
  // one model can expect different projection widths.
  std::uint64_t configured_attention_head_dim(std::uint32_t i) const {
    return is_full_attention(i) && m_.global_head_dim ? *m_.global_head_dim : dh_;
  }
  // With attn_output_gate the query projection yields twice the rows, the second half being for
  // the gate. A width of 4096 becomes 8192. Widths returned by
  // configured_attention_projection_dims() are not doubled yet.
  std::uint64_t doubled_if_gated(std::uint64_t q) const { return m_.attn_output_gate ? mul_sat(q, 2) : q; }
  // (Q(i), K(i)): the configured query and key/value projection widths of layer i.
  std::pair<std::uint64_t, std::uint64_t> configured_attention_projection_dims(std::uint32_t i) const {
    // The query width uses the layer's own head size, while the fallback KV width keeps the common
    // one. Full attention layers try more specific sources before the fallback: the configured
    // global KV head count, then the rows of attention_k, then the packed QKV tensor.
    const std::uint64_t hd = configured_attention_head_dim(i);
    const std::uint64_t q = nq_ * hd;
    const std::uint64_t fallback = nkv_ * dh_;
    if (!is_full_attention(i)) return {q, fallback};
    if (m_.global_kv_head_count) return {q, *m_.global_kv_head_count * hd};
    // Here the width is taken from the tensor itself, so a later comparison of attention_k rows
    // with this value holds by construction. What still constrains such a layer is divisibility by
    // the head size, the head count rules and the column check.
    if (const NativeTensorSpec* k = find(i, R::AttentionK)) {
      return {q, k->shape.size() == 2 ? k->shape[0] : fallback};
    }
    if (const NativeTensorSpec* p = find(i, R::AttentionQkvPacked); p && p->shape.size() == 2) {
      // Solves rows = Q + 2 * K for K, with Q already doubled if gated. With Q at 4096 and 6144
      // rows, K is 1024. The first test keeps the unsigned subtraction from wrapping, and the
      // others demand an even remainder that gives K of at least 1. Otherwise the fallback width
      // is used.
      const std::uint64_t r = p->shape[0];
      const std::uint64_t qq = doubled_if_gated(q);
      if (r >= qq && (r - qq) % 2 == 0 && r - qq >= 2) return {q, (r - qq) / 2};
    }
    return {q, fallback};
  }

  // The embedding and the final norm are required for every family. The other global tensors
  // depend on family traits and on whether the output head shares the embedding.
  Status globals() {
    ZO_TRY(const NativeTensorSpec* emb, required_global_tensor_spec(R::TokenEmbedding, "token_embedding"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*emb, v_, h_, "token_embedding"));
    ZO_TRY(const NativeTensorSpec* norm, required_global_tensor_spec(R::FinalNorm, "final_norm"));
    ZO_RETURN_IF_ERROR(expect_vector_shape(*norm, h_, "final_norm"));
    const FamilyTraits& traits = family_traits(m_.model_family);
    if (traits.embedding_dense_projections) {
      ZO_TRY(const NativeTensorSpec* d0, required_global_tensor_spec(R::EmbeddingDense0, "embedding_dense0"));
      // The two dense projections mirror each other: the first widens hidden_size by four, the
      // second brings it back. A hidden_size of 768 needs [3072, 768] and then [768, 3072].
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*d0, 4 * h_, h_, "embedding_dense0"));
      ZO_TRY(const NativeTensorSpec* d1, required_global_tensor_spec(R::EmbeddingDense1, "embedding_dense1"));
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*d1, h_, 4 * h_, "embedding_dense1"));
    }
    // A tied model reuses the token embedding and an embedding model has no output head, so
    // lm_head is neither required nor inspected in those two cases.
    if (!m_.tie_word_embeddings && !traits.embedding_model) {
      ZO_TRY(const NativeTensorSpec* head, required_global_tensor_spec(R::LmHead, "lm_head"));
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*head, v_, h_, "lm_head"));
    }
    if (traits.shares_target_kv) ZO_RETURN_IF_ERROR(assistant_projections());
    return {};
  }

  // The backbone's hidden size is not read from the manifest; it is taken from the rows of the
  // post projection and then used to check the pre projection. With hidden_size 256 and a post
  // projection of [1536, 256], the pre projection must be [256, 3072].
  Status assistant_projections() {
    ZO_TRY(const NativeTensorSpec* pre,
           required_global_tensor_spec(R::AssistantPreProjection, "assistant_pre_projection"));
    ZO_TRY(const NativeTensorSpec* post,
           required_global_tensor_spec(R::AssistantPostProjection, "assistant_post_projection"));
    // Rank is tested before the next condition because that one indexes shape[0] and shape[1].
    if (pre->shape.size() != 2) return invalid("assistant_pre_projection must be a rank-2 matrix");
    if (pre->shape[1] == 0 || pre->shape[1] % 2 != 0 || pre->shape[0] != h_) {
      return invalid("assistant_pre_projection must have shape [" + num(h_) + ", 2 * backbone_hidden_size], got " +
                     format_shape(pre->shape));
    }
    if (post->shape.size() != 2) return invalid("assistant_post_projection must be a rank-2 matrix");
    const std::uint64_t b = post->shape[0];
    if (b == 0) {
      return invalid("assistant_post_projection must have shape [backbone_hidden_size, " + num(h_) + "], got " +
                     format_shape(post->shape));
    }
    // The row count passed in is the tensor's own, so this call really tests the columns,
    // including their packed form.
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*post, b, h_, "assistant_post_projection"));
    // Bounds b before it is doubled below, so 2 * b cannot wrap and the cross-check compares a
    // true product.
    if (b > static_cast<std::uint64_t>(INT64_MAX / 2)) {
      return invalid("assistant_post_projection row count " + num(b) +
                     " overflowed doubling for assistant_pre_projection cross-check");
    }
    return expect_matrix_shape(*pre, h_, 2 * b, "assistant_pre_projection");
  }

  // Covers an optional feature that is switched on by a non-zero hidden_size_per_layer_input. Once
  // it is on, all three global tensors and three more on every layer become mandatory.
  Status validate_per_layer_input_tensor_shapes() {
    const std::uint64_t p = m_.hidden_size_per_layer_input;
    if (p == 0) return {};
    // The per-layer embedding may have a vocabulary of its own and falls back to the main one when
    // none is configured. An explicit zero is an error rather than a request for the fallback.
    std::uint64_t vp = v_;
    if (m_.vocab_size_per_layer_input) {
      if (*m_.vocab_size_per_layer_input == 0) {
        return invalid("vocab_size_per_layer_input must be > 0 when configured");
      }
      vp = *m_.vocab_size_per_layer_input;
    }
    // One table row holds the inputs of all layers side by side. With 30 layers of 256 values the
    // embedding has 7680 columns, and the model projection has 7680 rows.
    const std::uint64_t lp = m_.layer_count * p;
    ZO_TRY(const NativeTensorSpec* embed, required_global_tensor_spec(R::PerLayerEmbedding, "per_layer_embed"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*embed, vp, lp, "per_layer_embed"));
    ZO_TRY(const NativeTensorSpec* proj,
           required_global_tensor_spec(R::PerLayerModelProjection, "per_layer_model_proj"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*proj, lp, h_, "per_layer_model_proj"));
    ZO_TRY(const NativeTensorSpec* norm, required_global_tensor_spec(R::PerLayerProjectionNorm, "per_layer_proj_norm"));
    ZO_RETURN_IF_ERROR(expect_vector_shape(*norm, p, "per_layer_proj_norm"));
    // The gate maps hidden_size down to p and the projection maps it back, so their shapes are
    // transposes of each other: [p, h_] and [h_, p].
    for (std::uint32_t i = 0; i < m_.layer_count; ++i) {
      ZO_TRY(const NativeTensorSpec* gate, required_layer_tensor_spec(i, R::PerLayerInputGate, "per_layer_input_gate"));
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*gate, p, h_, "per_layer_input_gate"));
      ZO_TRY(const NativeTensorSpec* pr,
             required_layer_tensor_spec(i, R::PerLayerInputProjection, "per_layer_projection"));
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*pr, h_, p, "per_layer_projection"));
      ZO_TRY(const NativeTensorSpec* post,
             required_layer_tensor_spec(i, R::PerLayerInputPostNorm, "post_per_layer_input_norm"));
      ZO_RETURN_IF_ERROR(expect_vector_shape(*post, h_, "post_per_layer_input_norm"));
    }
    return {};
  }

  // In this family a layer may have no attention at all, so only the norm is required everywhere.
  // The presence of attention_q decides the rest: with it, K, V and O become mandatory; without
  // it, the layer passes on its norm alone. The Q width is used without gate doubling.
  Status hybrid_layer(std::uint32_t i) {
    ZO_RETURN_IF_ERROR(vector(i, R::AttentionNorm, h_));
    const NativeTensorSpec* q = find(i, R::AttentionQ);
    if (q == nullptr) return {};
    const auto [qd, kd] = configured_attention_projection_dims(i);
    ZO_TRY(const NativeTensorSpec* k, required_layer_tensor_spec(i, R::AttentionK, "attention_k"));
    ZO_TRY(const NativeTensorSpec* v, required_layer_tensor_spec(i, R::AttentionV, "attention_v"));
    ZO_TRY(const NativeTensorSpec* o, required_layer_tensor_spec(i, R::AttentionO, "attention_o"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*q, qd, h_, "attention_q"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*k, kd, h_, "attention_k"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*v, kd, h_, "attention_v"));
    return expect_matrix_shape(*o, h_, qd, "attention_o");
  }

  Status layer(std::uint32_t i);
  Status attention_projections(std::uint32_t i);
  Status validate_q_only_attention_tensor(std::uint32_t i, const NativeTensorSpec& q);
  base::Result<std::pair<std::uint64_t, std::uint64_t>, NativeModelError> resolved_split_attention_dims(
      std::uint32_t i);
  Status validate_glm_mla_attention_tensor_shapes(std::uint32_t i);
  Status validate_deepseek_v4_attention_tensor_shapes(std::uint32_t i);
  Status linear_attention(std::uint32_t i);
  // resolved_moe_dims() fills this by position, so the order of the fields matters.
  struct MoeDims {
    std::uint64_t expert_count, experts_per_token, intermediate;
  };
  base::Result<MoeDims, NativeModelError> resolved_moe_dims() const;
  // Also filled by position: the first three members come from the configuration, and the last
  // three start at zero and are computed afterwards.
  struct LinearAttentionDims {
    std::uint64_t num_value_heads, value_head_dim, conv_kernel_dim, key_dim, value_dim, conv_dim;
  };
  base::Result<LinearAttentionDims, NativeModelError> resolved_linear_attention_dims() const;
  Status experts(std::uint32_t i);
  Status validate_gpt_oss_mxfp4_tensor_shapes(std::uint32_t i);
  Status dense_ffn(std::uint32_t i);
  Status shared_expert(std::uint32_t i);

  const NativeModelManifest& m_;
  // Held as 64-bit values so that expressions such as nq_ * d are multiplied in 64 bits without a
  // cast at each use. They are initialised in declaration order.
  const std::uint64_t h_, v_, nq_, nkv_, dh_;
  // Keyed by layer, or kGlobal, and role. The values point into the manifest's tensor list and are
  // not owned.
  std::map<std::pair<std::uint64_t, Role>, const NativeTensorSpec*> index_;
};

// Checks one layer outside the hybrid route. Simple norms and shared roles come first, then the
// helpers for each kind of attention and feed-forward block. Each helper returns success when the
// tensors that mark its variant are absent, so all of them can be called for every layer.
Status ShapeCheck::layer(std::uint32_t i) {
  const std::uint64_t d = configured_attention_head_dim(i);
  ZO_RETURN_IF_ERROR(vector(i, R::AttentionNorm, h_));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::AttentionPostNorm, h_, "attention_post_norm"));
  // Query and key norms act on single heads, so they have head_dim entries, not the full
  // projection width.
  ZO_RETURN_IF_ERROR(optional_vector(i, R::AttentionQNorm, d, "attention_q_norm"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::AttentionKNorm, d, "attention_k_norm"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::AttnSink, nq_, "attn_sink"));
  if (const NativeTensorSpec* gate = find(i, R::AttentionOutputGate)) {
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*gate, nq_ * d, h_, "attn_out_gate"));
  }
  // When attention_qa is present the output projection does not follow nq_ * d, so it is left out
  // here. The GLM check measures it against its own value head size instead.
  if (const NativeTensorSpec* o = find(i, R::AttentionO); o && !find(i, R::AttentionQa)) {
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*o, h_, nq_ * d, "attention_o"));
  }
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnNorm, h_, "ffn_norm"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnNorm2, h_, "ffn_norm_2"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnPostNorm, h_, "ffn_post_norm"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnPostNorm1, h_, "ffn_post_norm_1"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnPostNorm2, h_, "ffn_post_norm_2"));
  // Fixes the rank and rows of ffn_down before dense_ffn() runs, because that method reads
  // shape[1] without testing the rank again. The column count stays open here, as it depends on
  // the gate and up tensors.
  if (const NativeTensorSpec* down = find(i, R::FfnDown)) {
    if (down->shape.size() != 2) {
      return invalid("layer " + num(i) + " tensor ffn_down must be a rank-2 matrix");
    }
    if (down->shape[0] != h_) {
      return invalid("layer " + num(i) + " tensor ffn_down must have shape [" + num(h_) + ", intermediate_dim], got " +
                     format_shape(down->shape));
    }
  }
  ZO_RETURN_IF_ERROR(attention_projections(i));
  ZO_RETURN_IF_ERROR(linear_attention(i));
  ZO_RETURN_IF_ERROR(experts(i));
  ZO_RETURN_IF_ERROR(dense_ffn(i));
  return shared_expert(i);
}

// Picks the attention form from the tensors present, in a fixed order: packed QKV, then split Q,
// then low-rank attention_qa. The first match decides and the later forms are not examined.
Status ShapeCheck::attention_projections(std::uint32_t i) {
  if (const NativeTensorSpec* packed = find(i, R::AttentionQkvPacked)) {
    const auto [q, k] = configured_attention_projection_dims(i);
    // The packed matrix stacks Q, K and V by rows. With Q at 4096 and K at 1024 it needs 6144
    // rows, or 10240 when the output gate doubles Q.
    return expect_matrix_shape(*packed, add_sat(doubled_if_gated(q), mul_sat(k, 2)), h_, "attention_qkv_packed");
  }
  if (const NativeTensorSpec* q = find(i, R::AttentionQ)) {
    // These layers take keys and values from elsewhere, so attention_k is not demanded. Sending
    // them to the split check would reject them for the missing tensor.
    if (family_traits(m_.model_family).shares_target_kv || m_.kv_shared_source_layers.count(i) != 0) {
      return validate_q_only_attention_tensor(i, *q);
    }
    // The resolver must succeed first: it proves that attention_k exists, which makes the
    // unchecked dereference of find() below valid. It returns the tensors' own row counts and lets
    // packed columns through, so the calls that follow are what verify packed column counts.
    ZO_TRY(const auto dims, resolved_split_attention_dims(i));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*q, dims.first, h_, "attention_q"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*find(i, R::AttentionK), dims.second, h_, "attention_k"));
    if (const NativeTensorSpec* v = find(i, R::AttentionV)) {
      ZO_RETURN_IF_ERROR(expect_matrix_shape(*v, dims.second, h_, "attention_v"));
    }
    return {};
  }
  if (find(i, R::AttentionQa)) {
    return family_traits(m_.model_family).layer_forward_route == LayerForwardRoute::DeepseekV4
               ? validate_deepseek_v4_attention_tensor_shapes(i)
               : validate_glm_mla_attention_tensor_shapes(i);
  }
  // A layer with none of the three leading tensors passes here; linear_attention() looks at its
  // own roles next.
  return {};
}

// Works back from the rows of attention_q to a head count and compares it with the manifest. With
// head_dim 128 and 32 heads, 4096 rows are expected, or 8192 when gated, which are halved before
// the division.
Status ShapeCheck::validate_q_only_attention_tensor(std::uint32_t i, const NativeTensorSpec& q) {
  const std::string at = "layer " + num(i);
  if (q.shape.size() != 2) return invalid(at + " tensor attention_q must be a rank-2 matrix");
  const std::uint64_t r = q.shape[0];
  // Packed columns are counted in words and cannot be compared with hidden_size directly, so they
  // are left to the final expect_matrix_shape call.
  if (q.shape[1] != h_ && !is_packed(q)) {
    return invalid(at + " tensor attention_q must have shape [q_rows, " + num(h_) + "], got " + format_shape(q.shape));
  }
  std::uint64_t d = configured_attention_head_dim(i);
  if (const NativeTensorSpec* qn = find(i, R::AttentionQNorm)) {
    if (qn->shape.size() != 1) return invalid(at + " tensor attention_q_norm must be a rank-1 vector");
    d = qn->shape[0];
  }
  // Guards the modulo and the division below against a zero divisor.
  if (d == 0) return invalid(at + " resolved attention head_dim must be > 0");
  std::uint64_t e = r;
  if (m_.attn_output_gate) {
    if (r % 2 != 0) {
      return invalid(at + " attention_q rows " + num(r) + " must be even when attn_output_gate is enabled");
    }
    e = r / 2;
  }
  // Zero rows are divisible by anything, so they are refused explicitly.
  if (e == 0 || e % d != 0) {
    return invalid(at + " attention_q rows " + num(r) + " (effective " + num(e) + ") must be divisible by head_dim " +
                   num(d));
  }
  if (e / d != nq_) {
    return invalid(at + " Q-only attention head count must match manifest q_heads=" + num(nq_) +
                   ", resolved q_heads=" + num(e / d));
  }
  return expect_matrix_shape(q, r, h_, "attention_q");
}

// Derives the head counts from the row counts of Q and K and requires them to agree with the
// configuration. With head_dim 128, Q at 4096 rows and K at 1024 rows give 32 and 8 heads. The
// result is the pair of raw row counts, so a gated Q comes back still doubled.
base::Result<std::pair<std::uint64_t, std::uint64_t>, NativeModelError> ShapeCheck::resolved_split_attention_dims(
    std::uint32_t i) {
  const std::string at = "layer " + num(i);
  ZO_TRY(const NativeTensorSpec* q, required_layer_tensor_spec(i, R::AttentionQ, "attention_q"));
  ZO_TRY(const NativeTensorSpec* k, required_layer_tensor_spec(i, R::AttentionK, "attention_k"));
  if (q->shape.size() != 2) return invalid(at + " tensor attention_q must be a rank-2 matrix");
  if (k->shape.size() != 2) return invalid(at + " tensor attention_k must be a rank-2 matrix");
  const std::uint64_t rq = q->shape[0];
  const std::uint64_t rk = k->shape[0];
  if (q->shape[1] != h_ && !is_packed(*q)) {
    return invalid(at + " tensor attention_q must have shape [q_rows, " + num(h_) + "], got " + format_shape(q->shape));
  }
  if (k->shape[1] != h_ && !is_packed(*k)) {
    return invalid(at + " tensor attention_k must have shape [kv_rows, " + num(h_) + "], got " +
                   format_shape(k->shape));
  }
  const NativeTensorSpec* qn = find(i, R::AttentionQNorm);
  const NativeTensorSpec* kn = find(i, R::AttentionKNorm);
  if (qn && qn->shape.size() != 1) {
    return invalid(at + " tensor attention_q_norm must be a rank-1 vector");
  }
  if (kn && kn->shape.size() != 1) {
    return invalid(at + " tensor attention_k_norm must be a rank-1 vector");
  }
  // Both norms work on the same head size, so when both are present they must agree before either
  // is used as the divisor.
  if (qn && kn && qn->shape[0] != kn->shape[0]) {
    return invalid(at + " attention_q_norm and attention_k_norm must agree on head_dim, got " + num(qn->shape[0]) +
                   " vs " + num(kn->shape[0]));
  }
  // The query norm is preferred, then the key norm, then the configuration. On the path from
  // layer() the norms have already been matched with the configured size.
  const std::uint64_t d = qn ? qn->shape[0] : kn ? kn->shape[0] : configured_attention_head_dim(i);
  if (d == 0) return invalid(at + " resolved attention head_dim must be > 0");
  std::uint64_t e = rq;
  if (m_.attn_output_gate) {
    if (rq % 2 != 0) {
      return invalid(at + " attention_q rows " + num(rq) + " must be even when attn_output_gate is enabled");
    }
    e = rq / 2;
  }
  if (e % d != 0) {
    return invalid(at + " attention_q rows " + num(rq) + " (effective " + num(e) + ") must be divisible by head_dim " +
                   num(d));
  }
  if (rk % d != 0) {
    return invalid(at + " attention_k rows " + num(rk) + " must be divisible by head_dim " + num(d));
  }
  // This is the expected KV width of the layer, which may differ from the common one on full
  // attention layers. It must be a whole number of heads, or the kw / d comparison below would
  // silently round down.
  const std::uint64_t kw = configured_attention_projection_dims(i).second;
  if (kw % d != 0) {
    return invalid(at + " configured KV projection width " + num(kw) + " must be divisible by head_dim " + num(d));
  }
  const std::uint64_t q_heads = e / d;
  const std::uint64_t kv_heads = rk / d;
  if (q_heads != nq_ || kv_heads != kw / d) {
    return invalid(at + " split attention head counts must match manifest q_heads=" + num(nq_) +
                   " kv_heads=" + num(kw / d) + ", resolved q_heads=" + num(q_heads) + " kv_heads=" + num(kv_heads));
  }
  const auto q32 = static_cast<std::uint32_t>(q_heads);
  const auto kv32 = static_cast<std::uint32_t>(kv_heads);
  // The zero case avoids a modulo by zero. Grouped attention shares each KV head among a whole
  // number of query heads: 32 over 8 is accepted, 32 over 12 is not. This is tested per layer
  // because the check in run() only sees the common KV head count.
  const bool divisible = kv32 == 0 ? q32 == 0 : q32 % kv32 == 0;
  if (kv_heads > q_heads || !divisible) {
    return invalid(at + " requires q_heads >= kv_heads and divisible; resolved q_heads=" + num(q_heads) +
                   " kv_heads=" + num(kv_heads));
  }
  if (const NativeTensorSpec* v = find(i, R::AttentionV)) {
    if (v->shape.size() != 2) return invalid(at + " tensor attention_v must be a rank-2 matrix");
    if (v->shape[1] != h_ && !is_packed(*v)) {
      return invalid(at + " tensor attention_v must have shape [kv_rows, " + num(h_) + "], got " +
                     format_shape(v->shape));
    }
    if (v->shape[0] != rk) {
      return invalid(at + " attention_k and attention_v must agree on row count, got " + num(rk) + " vs " +
                     num(v->shape[0]));
    }
  } else {
    bool listed = false;
    // A missing attention_v is tolerated only for layers that the manifest explicitly lists as
    // taking values from the key projection.
    for (std::uint32_t l : m_.attention_value_from_key_layers) listed |= l == i;
    if (!listed) {
      return invalid(at +
                     " must provide attention_v or be listed in "
                     "attention_value_from_key_layers");
    }
  }
  return std::make_pair(rq, rk);
}

// Checks attention whose Q and KV projections go through low-rank bottlenecks. The A matrices map
// hidden_size down to the rank, and the B matrices map the rank up to all heads. Each head's query
// is made of a nope and a rope part.
Status ShapeCheck::validate_glm_mla_attention_tensor_shapes(std::uint32_t i) {
  const NativeMlaAttentionConfig& c = m_.mla_attention;
  // Pointers to the optionals let one loop report the missing field by name. The loop must finish
  // before the values are dereferenced below.
  const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
      {"q_lora_rank", &c.q_lora_rank},           {"kv_lora_rank", &c.kv_lora_rank},
      {"qk_nope_head_dim", &c.qk_nope_head_dim}, {"qk_rope_head_dim", &c.qk_rope_head_dim},
      {"value_head_dim", &c.value_head_dim},
  };
  for (const auto& [name, value] : fields) {
    if (!*value) return invalid(std::string("mla_attention.") + name + " must be configured");
  }
  const std::uint64_t qr = *c.q_lora_rank, kr = *c.kv_lora_rank, n = *c.qk_nope_head_dim, p = *c.qk_rope_head_dim,
                      v = *c.value_head_dim;
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionQa, qr, h_));
  ZO_RETURN_IF_ERROR(vector(i, R::AttentionQaNorm, qr));
  // With nope 192, rope 64 and 20 heads, Qb needs (192 + 64) * 20 = 5120 rows.
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionQb, mul_sat(n + p, nq_), qr));
  // The rope part of the key is produced here together with the compressed KV, hence kr + p rows.
  // The norm covers only the compressed part, so with kr 512 and p 64 the matrix has 576 rows and
  // the norm 512 entries.
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionKvA, kr + p, h_));
  ZO_RETURN_IF_ERROR(vector(i, R::AttentionKvANorm, kr));
  // The up-projection comes either as one matrix or as two rank-3 tensors with a separate head
  // dimension. In the second form the key part is stored as [heads, kr, n] and the value part as
  // [heads, v, kr], so the rank sits on a different axis in each.
  if (find(i, R::AttentionKvB)) {
    ZO_RETURN_IF_ERROR(matrix(i, R::AttentionKvB, mul_sat(n + v, nq_), kr));
  } else {
    ZO_RETURN_IF_ERROR(tensor3(i, R::AttentionEmbedQ, nq_, kr, n));
    ZO_RETURN_IF_ERROR(tensor3(i, R::AttentionUnembedOut, nq_, v, kr));
  }
  return matrix(i, R::AttentionO, h_, v * nq_);
}

// Queries pass through a low-rank pair as in the GLM form, but keys and values share one
// projection with a single head's width. The output goes through a grouped low-rank pair, out_a
// and out_b, in place of attention_o.
Status ShapeCheck::validate_deepseek_v4_attention_tensor_shapes(std::uint32_t i) {
  const NativeDeepseekV4AttentionConfig& c = m_.deepseek_v4.attention;
  const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
      {"head_dim", &c.head_dim},
      {"q_lora_rank", &c.q_lora_rank},
      {"o_lora_rank", &c.o_lora_rank},
      {"o_groups", &c.o_groups},
  };
  for (const auto& [name, value] : fields) {
    if (!*value) {
      return invalid(std::string("deepseek_v4.attention.") + name + " must be configured");
    }
  }
  const std::uint64_t hd = *c.head_dim, qr = *c.q_lora_rank, orank = *c.o_lora_rank, g = *c.o_groups;
  const std::uint64_t w = nq_ * hd;
  // Each group receives an equal slice of the joined heads. 64 heads of 512 make 32768, which 8
  // groups split into 4096 each. The zero test must come first to protect the modulo.
  if (g == 0 || w % g != 0) {
    return invalid("deepseek_v4 num_heads * head_dim (" + num(w) + ") must be divisible by o_groups (" + num(g) + ")");
  }
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionQa, qr, h_));
  ZO_RETURN_IF_ERROR(vector(i, R::AttentionQaNorm, qr));
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionQb, w, qr));
  ZO_RETURN_IF_ERROR(matrix(i, R::AttentionKv, hd, h_));
  ZO_RETURN_IF_ERROR(vector(i, R::AttentionKvNorm, hd));
  ZO_TRY(const NativeTensorSpec* out_a, required_layer_tensor_spec(i, R::AttentionOutA, "attention_out_a"));
  // An unpacked tensor of rank 3 keeps the groups as a separate axis. Everything else must be the
  // flattened matrix, with groups and rank merged into the rows. With 8 groups, rank 1024 and
  // slices of 4096, these are [8, 1024, 4096] and [8192, 4096]. A packed tensor is accepted only
  // in the flattened form.
  if (out_a->shape.size() == 3 && !is_packed(*out_a)) {
    const Shape expected{g, orank, w / g};
    if (out_a->shape != expected) {
      return invalid("tensor attention_out_a must have shape " + format_shape(expected) + ", got " +
                     format_shape(out_a->shape));
    }
  } else {
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*out_a, orank * g, w / g, "attention_out_a"));
  }
  return matrix(i, R::AttentionOutB, h_, orank * g);
}

// Kd, Vd and C = 2 * Kd + Vd from the linear_attention block.
base::Result<ShapeCheck::LinearAttentionDims, NativeModelError> ShapeCheck::resolved_linear_attention_dims() const {
  const NativeLinearAttentionConfig& c = m_.linear_attention;
  const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
      {"num_value_heads", &c.num_value_heads}, {"num_key_heads", &c.num_key_heads},
      {"key_head_dim", &c.key_head_dim},       {"value_head_dim", &c.value_head_dim},
      {"conv_kernel_dim", &c.conv_kernel_dim},
  };
  for (const auto& [name, value] : fields) {
    if (!*value) return invalid(std::string("linear_attention.") + name + " must be configured");
  }
  LinearAttentionDims d{*c.num_value_heads, *c.value_head_dim, *c.conv_kernel_dim, 0, 0, 0};
  // The cast widens the product to 64 bits before multiplying. With 16 key heads of 128 and 32
  // value heads of 128, key_dim is 2048, value_dim is 4096 and conv_dim is 8192.
  d.key_dim = static_cast<std::uint64_t>(*c.num_key_heads) * *c.key_head_dim;
  d.value_dim = d.num_value_heads * d.value_head_dim;
  // The sum is built in two checked steps, and the || ensures that the addition runs only on a
  // doubled key_dim that did not overflow.
  if (__builtin_mul_overflow(d.key_dim, std::uint64_t{2}, &d.conv_dim) ||
      __builtin_add_overflow(d.conv_dim, d.value_dim, &d.conv_dim)) {
    return invalid("linear attention conv_dim overflowed");
  }
  return d;
}

// The convolution weight starts with the C channels; the remaining dimensions multiply to the
// kernel size, so [C, k], [C, 1, k] and [C, k, 1] all pass.
Status validate_linear_attention_conv_tensor(const NativeTensorSpec& e, std::uint64_t conv, std::uint64_t k) {
  // The empty test protects shape[0], since a tensor without dimensions could reach this point.
  if (e.shape.empty() || e.shape[0] != conv) {
    return invalid("tensor linear_attention_conv1d must start with channel dimension " + num(conv) + ", got " +
                   format_shape(e.shape));
  }
  // Starting from 1 means that a tensor with only the channel dimension passes only for a kernel
  // size of 1.
  std::uint64_t product = 1;
  for (std::size_t d = 1; d < e.shape.size(); ++d) {
    if (__builtin_mul_overflow(product, e.shape[d], &product)) {
      return invalid("linear_attention_conv1d shape overflowed");
    }
  }
  if (product != k) {
    return invalid("tensor linear_attention_conv1d must encode kernel size " + num(k) + ", got " +
                   format_shape(e.shape));
  }
  return {};
}

// One of the two input projections marks a linear attention layer. If both exist, the fused QKVZ
// form is checked and the split one is ignored. Without either, the other linear attention roles
// are not looked at and the configuration need not be filled in.
Status ShapeCheck::linear_attention(std::uint32_t i) {
  const bool packed = find(i, R::LinearAttentionInProjQkvz) != nullptr;
  const bool split = !packed && find(i, R::LinearAttentionInProjQkv) != nullptr;
  if (!packed && !split) return {};
  ZO_TRY(const LinearAttentionDims d, resolved_linear_attention_dims());
  const std::uint64_t nv = d.num_value_heads, vd = d.value_dim, conv = d.conv_dim;
  // The split form holds QKV, Z, A and B separately, while the fused form joins Z to QKV and B to
  // A. With conv_dim 8192 and value_dim 4096, the fused matrix has 12288 rows and the joined BA
  // matrix has two rows per value head.
  if (split) {
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjQkv, conv, h_));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjZ, vd, h_));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjA, nv, h_));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjB, nv, h_));
  } else {
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjQkvz, add_sat(conv, vd), h_));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjBa, 2 * nv, h_));
  }
  ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionDtBias, nv));
  ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionALog, nv));
  // This norm is applied per head, so its length is value_head_dim and not value_dim.
  ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionNorm, d.value_head_dim));
  ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionOutProj, h_, vd));
  ZO_TRY(const NativeTensorSpec* c1,
         required_layer_tensor_spec(i, R::LinearAttentionConv1d, "linear_attention_conv1d"));
  return validate_linear_attention_conv_tensor(*c1, conv, d.conv_kernel_dim);
}

// (E, experts_per_token, I) from the moe block.
base::Result<ShapeCheck::MoeDims, NativeModelError> ShapeCheck::resolved_moe_dims() const {
  // Absent fields are reported only when a tensor needs them, because this is called after such a
  // tensor has been found. Models without experts can leave the moe block empty.
  if (!m_.moe.expert_count) return invalid("moe.expert_count must be configured");
  if (!m_.moe.experts_per_token) return invalid("moe.experts_per_token must be configured");
  if (!m_.moe.expert_intermediate_size) {
    return invalid("moe.expert_intermediate_size must be configured");
  }
  return MoeDims{*m_.moe.expert_count, *m_.moe.experts_per_token, *m_.moe.expert_intermediate_size};
}

Status ShapeCheck::experts(std::uint32_t i) {
  // These two vectors are checked before the router test, so they are held to the expert count
  // even on a layer without ffn_gate_inp.
  for (Role r : {R::FfnGateInpCorrectionBias, R::FfnGateInpExpertScale}) {
    if (const NativeTensorSpec* e = find(i, r)) {
      ZO_TRY(const auto dims, resolved_moe_dims());
      ZO_RETURN_IF_ERROR(expect_vector_shape(*e, dims.expert_count, lbl(r)));
    }
  }
  // The router marks a layer as having experts. Once it is present, the moe block must be
  // configured and one of the expert weight layouts below must be complete.
  const NativeTensorSpec* router = find(i, R::FfnGateInp);
  if (router == nullptr) return {};
  ZO_TRY(const MoeDims dims, resolved_moe_dims());
  const std::uint64_t e = dims.expert_count, inter = dims.intermediate;
  ZO_RETURN_IF_ERROR(expect_matrix_shape(*router, e, h_, "ffn_gate_inp"));
  ZO_RETURN_IF_ERROR(optional_vector(i, R::FfnGateInpScale, h_, "ffn_gate_inp_scale"));
  // The MXFP4 layout returns at once because its check covers both gate/up and down. The ordinary
  // down tensor and its scale are not required in that case.
  if (find(i, R::FfnGateUpExpsMxfp4Blocks)) return validate_gpt_oss_mxfp4_tensor_shapes(i);
  if (find(i, R::FfnGateUpExpsPacked)) {
    // Gate and up are joined along the middle axis, so each expert has 2 * inter rows there, while
    // the separate layout has inter rows in each tensor.
    ZO_RETURN_IF_ERROR(tensor3(i, R::FfnGateUpExpsPacked, e, 2 * inter, h_));
  } else {
    ZO_RETURN_IF_ERROR(tensor3(i, R::FfnGateExps, e, inter, h_));
    ZO_RETURN_IF_ERROR(tensor3(i, R::FfnUpExps, e, inter, h_));
  }
  ZO_RETURN_IF_ERROR(tensor3(i, R::FfnDownExps, e, h_, inter));
  return optional_vector(i, R::FfnDownExpsScale, e, "ffn_down_exps_scale");
}

// Each weight is stored as two u8 tensors: one scale per group of 32 elements, and 16 block bytes
// for the same group. For 32 experts with hidden_size and intermediate size 2880, the gate/up
// scales are [32, 5760, 90] and the blocks [32, 5760, 90, 16].
Status ShapeCheck::validate_gpt_oss_mxfp4_tensor_shapes(std::uint32_t i) {
  ZO_TRY(const MoeDims dims, resolved_moe_dims());
  const std::uint64_t e = dims.expert_count, inter = dims.intermediate;
  // Must come before the shapes are built: the divisions by 32 would otherwise truncate and
  // describe a smaller weight.
  if (inter % 32 != 0 || h_ % 32 != 0) {
    return invalid("layer " + num(i) + " GPT-OSS MXFP4 dimensions must be divisible by group size 32");
  }
  struct Pair {
    const char* prefix;
    Role blocks, scales;
    Shape scale_shape;
  };
  const Pair pairs[] = {
      {"ffn_gate_up_exps_mxfp4", R::FfnGateUpExpsMxfp4Blocks, R::FfnGateUpExpsMxfp4Scales, {e, 2 * inter, h_ / 32}},
      {"ffn_down_exps_mxfp4", R::FfnDownExpsMxfp4Blocks, R::FfnDownExpsMxfp4Scales, {e, h_, inter / 32}},
  };
  for (const Pair& p : pairs) {
    const std::string prefix = p.prefix;
    ZO_TRY(const NativeTensorSpec* blocks, required_layer_tensor_spec(i, p.blocks, prefix + "_blocks"));
    ZO_TRY(const NativeTensorSpec* scales, required_layer_tensor_spec(i, p.scales, prefix + "_scales"));
    if (blocks->dtype != NativeTensorDataType::U8 || scales->dtype != NativeTensorDataType::U8) {
      return invalid("layer " + num(i) + " " + prefix + " blocks and scales must use u8");
    }
    // The block shape is derived from the scale shape, so the two cannot drift apart when a
    // dimension is changed.
    Shape block_shape = p.scale_shape;
    block_shape.push_back(16);
    if (blocks->shape != block_shape || scales->shape != p.scale_shape) {
      return invalid("layer " + num(i) + " " + prefix + " must have block shape " + format_shape(block_shape) +
                     " and scale shape " + format_shape(p.scale_shape) + ", got " + format_shape(blocks->shape) +
                     " and " + format_shape(scales->shape));
    }
  }
  return {};
}

// The intermediate size is not read from the configuration. It is derived from the gate and up
// tensors and then used to check the columns of ffn_down.
Status ShapeCheck::dense_ffn(std::uint32_t i) {
  const std::string at = "layer " + num(i);
  // Columns of a gate/up matrix: hidden_size, or its packed count when packed-quantised.
  const auto check_cols = [&](const NativeTensorSpec& t, const char* name) -> Status {
    // Reads shape[1] directly, so the caller must have established rank 2 first. Rows are left to
    // the caller.
    if (is_packed(t)) {
      ZO_TRY(const std::uint64_t pc, expected_packed_cols(h_, t));
      if (t.shape[1] == pc) return {};
      return invalid(at + " tensor " + name + " must have packed quantized shape [rows, " + num(pc) + "], got " +
                     format_shape(t.shape));
    }
    if (t.shape[1] == h_) return {};
    return invalid(at + " tensor " + name + " must have hidden_size " + num(h_) + " columns, got " +
                   format_shape(t.shape));
  };
  // Stays 0 when neither gate layout is present. An ffn_down with a non-zero column count is then
  // rejected.
  std::uint64_t f = 0;
  if (const NativeTensorSpec* gu = find(i, R::FfnGateUpPacked)) {
    if (gu->shape.size() != 2) {
      return invalid(at + " tensor ffn_gate_up_packed must be a rank-2 matrix");
    }
    ZO_RETURN_IF_ERROR(check_cols(*gu, "ffn_gate_up_packed"));
    // Gate and up are stacked by rows in equal halves, so 8192 rows mean an intermediate size of
    // 4096.
    if (gu->shape[0] % 2 != 0) {
      return invalid(at + " tensor ffn_gate_up_packed row count must be even, got " + num(gu->shape[0]));
    }
    f = gu->shape[0] / 2;
  } else if (const NativeTensorSpec* gate = find(i, R::FfnGate)) {
    if (gate->shape.size() != 2) return invalid(at + " tensor ffn_gate must be a rank-2 matrix");
    ZO_TRY(const NativeTensorSpec* up, required_layer_tensor_spec(i, R::FfnUp, "ffn_up"));
    if (up->shape.size() != 2) return invalid(at + " tensor ffn_up must be a rank-2 matrix");
    ZO_RETURN_IF_ERROR(check_cols(*gate, "ffn_gate"));
    ZO_RETURN_IF_ERROR(check_cols(*up, "ffn_up"));
    if (gate->shape[0] != up->shape[0]) {
      return invalid(at + " tensors ffn_gate and ffn_up must agree on intermediate rows, got " +
                     format_shape(gate->shape) + " and " + format_shape(up->shape));
    }
    f = gate->shape[0];
  }
  // A present ffn_down already has rank 2 and hidden_size rows.
  const NativeTensorSpec* down = find(i, R::FfnDown);
  if (down == nullptr) return {};
  if (is_packed(*down)) {
    // For a packed tensor the element count f must be converted with the bit width of ffn_down
    // itself, which may differ from that of the gate. At 4 bits, 4096 becomes 512 words.
    ZO_TRY(const std::uint64_t pc, expected_packed_cols(f, *down));
    if (down->shape[1] == pc) return {};
    return invalid(at + " tensor ffn_down must have packed quantized shape [rows, " + num(pc) + "], got " +
                   format_shape(down->shape));
  }
  if (down->shape[1] == f) return {};
  return invalid(at + " tensor ffn_down must have intermediate_dim " + num(f) + " columns, got " +
                 format_shape(down->shape));
}

// Runs only when the shared expert has its own gate input, a single row over hidden_size. Gate, up
// and down are then all required, and they use the same intermediate size as the ordinary experts.
Status ShapeCheck::shared_expert(std::uint32_t i) {
  const NativeTensorSpec* gate_inp = find(i, R::FfnSharedExpertGateInp);
  if (gate_inp == nullptr) return {};
  ZO_TRY(const auto dims, resolved_moe_dims());
  const std::uint64_t s = dims.intermediate;
  ZO_RETURN_IF_ERROR(expect_matrix_shape(*gate_inp, 1, h_, "ffn_shared_expert_gate_inp"));
  ZO_RETURN_IF_ERROR(matrix(i, R::FfnSharedExpertGate, s, h_));
  ZO_RETURN_IF_ERROR(matrix(i, R::FfnSharedExpertUp, s, h_));
  return matrix(i, R::FfnSharedExpertDown, h_, s);
}

}  // namespace

// The temporary checker lives until run() has returned, which keeps its reference to m and its
// index valid throughout. The manifest is only read.
Status validate_native_model_tensor_shapes(const NativeModelManifest& m) { return ShapeCheck(m).run(); }

}  // namespace zo::core::validate_internal
