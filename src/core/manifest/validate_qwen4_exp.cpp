// The Deraz Ariz (qwen4_exp) manifest contract. The family's trunk loads a fixed set of tensors:
// hyper-connection mixers around every layer, gated-delta (GDN) or query-sparse attention (QSA)
// mixers, experts with exactly one shared expert, and per-layer n-gram embeddings on some GDN
// layers. The contract checks the configuration the trunk reads and that every tensor it loads
// is there with its shape and nothing of another family's layout is. The first violation wins.
//
// Every size the trunk uses must fit a signed 32-bit integer; products are taken in 64 bits with
// overflow detection before they are range-checked.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "core/manifest/validate_internal.h"

namespace zo::core::validate_internal {
namespace {

using R = Role;
// Sizes are held in 64 bits and compared with this bound, so a product such as 65536 * 65536 is
// reported as too large instead of wrapping to a small number.
constexpr std::uint64_t kI32Max = 2147483647;
// Key for tensors that belong to no layer. Layer indexes are 32-bit, so no real layer can collide
// with this 64-bit value in the index.
constexpr std::uint64_t kNoLayer = UINT64_MAX;

// Prefix for the violations of this family's own rules. The missing-tensor and shape messages
// further down are built without it, so the two kinds of text differ.
std::string qwen4_exp_message(const std::string& tail) { return "qwen4_exp " + tail; }

// Reports overflow as a violation that names the quantity, so callers pass a readable label.
// Success only means the product fits 64 bits; the caller still has to compare it with kI32Max.
base::Result<std::uint64_t, NativeModelError> checked_mul(std::uint64_t a, std::uint64_t b, const std::string& name) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return invalid(qwen4_exp_message(name + " overflow"));
  return out;
}

// Absent and zero are separate errors. A value that gets through is nonzero and widened to 64
// bits, which is what lets later code use it as a divisor or subtract one from it. The signed
// 32-bit limit is not checked here; require_i32 does that.
base::Result<std::uint64_t, NativeModelError> require_u32(const std::optional<std::uint32_t>& v,
                                                          const std::string& name) {
  if (!v) return invalid(qwen4_exp_message(name + " is required"));
  if (*v == 0) return invalid(qwen4_exp_message(name + " must be > 0"));
  return *v;
}

// Checks the upper bound only, so zero passes. Callers pair it with require_u32 or a zero test of
// their own.
Status require_i32(std::uint64_t v, const std::string& name) {
  if (v > kI32Max) return invalid(qwen4_exp_message(name + " " + num(v) + " exceeds i32::MAX"));
  return {};
}

// Renders an optional as Some("silu") or None, so an error tells a missing value from an empty
// string.
std::string debug_optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + base::debug_quote(*v) + ")" : "None";
}
// The same rendering for numbers, without quotes: Some(2) or None.
std::string debug_optional_u32(const std::optional<std::uint32_t>& v) { return v ? "Some(" + num(*v) + ")" : "None"; }

// The enumeration names of the three generic roles the family must not carry.
const char* generic_role_name(Role r) {
  // A null result means the role is not one of the three, and no_generic_roles() uses that as its
  // test. Adding a case here is enough to forbid another role throughout the manifest.
  switch (r) {
    case R::AttentionNorm: return "AttentionNorm";
    case R::FfnNorm: return "FfnNorm";
    case R::FinalNorm: return "FinalNorm";
    default: return nullptr;
  }
}

// The shard index of an n-gram table name: none for an unsharded table; an error for a bad name.
struct ShardName {
  // When this is false the other two fields keep their defaults and carry no meaning.
  bool sharded = false;
  bool dotted = false;  // "shards.N" (else "shard_N")
  std::uint64_t index = 0;
};

// Strips the .weight suffix, then looks for a shard marker in the remaining stem and reads
// everything after it as a decimal index. For example "a.shards.12.weight" gives the stem
// "a.shards.12", the index text "12", and a result that is sharded, dotted and has index 12.
base::Result<ShardName, NativeModelError> parse_ngram_table_name(const std::string& name) {
  const std::string quoted = base::debug_quote(name);
  // Tested before the general suffix rule, which would also reject this name but with a less
  // helpful message.
  if (name.ends_with(".weight_scale")) {
    return invalid(qwen4_exp_message("ngram table " + quoted + " uses unsupported weight_scale layout"));
  }
  if (!name.ends_with(".weight")) return invalid(qwen4_exp_message("ngram table " + quoted + " must end with .weight"));
  // 7 is the length of ".weight"; the test above guarantees the name is at least that long.
  const std::string stem = name.substr(0, name.size() - 7);
  ShardName out;
  std::string index_text;
  // The search takes the last marker, so an earlier "shards." in the path does not matter.
  // Everything after the marker must be digits: "shards.3.extra" is rejected below because its
  // index text is "3.extra".
  if (const auto at = stem.rfind("shards."); at != std::string::npos) {
    out.sharded = true;
    out.dotted = true;
    index_text = stem.substr(at + 7);
  } else if (const auto at2 = stem.rfind("shard_"); at2 != std::string::npos) {
    out.sharded = true;
    index_text = stem.substr(at2 + 6);
  } else {
    // An unsharded table must be named ngram_embedding exactly or as the last dotted component.
    // The dot in the suffix test keeps a name such as "my_ngram_embedding" from matching.
    if (stem == "ngram_embedding" || stem.ends_with(".ngram_embedding")) return out;
    return invalid(qwen4_exp_message("ngram table name " + quoted + " is invalid"));
  }
  // The empty test is needed because all_of is true for an empty range, so "shard_.weight" would
  // otherwise be read as index 0.
  if (index_text.empty() ||
      !std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid(qwen4_exp_message("ngram shard name " + quoted + " is invalid"));
  }
  // Builds the index digit by digit, checking both the multiplication and the addition: "12" goes
  // 0, 1, 12. Leading zeros are accepted, so "shard_0" and "shard_00" both give 0, and the
  // contiguity check in validate_ngram_shards() then rejects the pair as a duplicate.
  for (char c : index_text) {
    if (__builtin_mul_overflow(out.index, std::uint64_t{10}, &out.index) ||
        __builtin_add_overflow(out.index, static_cast<std::uint64_t>(c - '0'), &out.index)) {
      return invalid(qwen4_exp_message("ngram shard index overflow in " + quoted));
    }
  }
  return out;
}

// The geometry the contract derives from the configuration (names follow the checks below).
struct Geometry {
  // Copied by geometry() from the layer count, hidden size, attention heads, head dimension,
  // key/value heads and vocabulary size, in that order.
  std::uint64_t l = 0, h = 0, nq = 0, dh = 0, nkv = 0, v = 0;
  // Attention projection rows: q = nq * dh, kv = nkv * dh, and gq = 2 * q for the query matrix
  // that also holds the output gate.
  std::uint64_t q = 0, kv = 0, gq = 0;
  // Hyper-connection count, low rank, and the packed width w = hc * h that the mixer tensors
  // share.
  std::uint64_t hc = 0, r = 0, w = 0;
  // Indexer head dimension, and the rows of its joint query/key projection, (indexer_n_heads + 1)
  // * di.
  std::uint64_t di = 0, ip = 0;
  // GDN sizes: value heads, total key and value widths, the convolution width c = 2 * kd + vd, the
  // width of one value head, and the convolution kernel.
  std::uint64_t nvh = 0, kd = 0, vd = 0, c = 0, vhd = 0, kernel = 0;
  // Expert count and the intermediate size of one expert; the shared expert's tensors use the same
  // i.
  std::uint64_t e = 0, i = 0;
  // N-gram embedding sizes: embedding width p, convolution kernel kp, n-gram size n, head count hp
  // = (n - 1) * heads_per_ngram, and width per head dp = p / hp.
  std::uint64_t p = 0, kp = 0, n = 0, hp = 0, dp = 0;
};

// Holds one validation run. The configuration checks fill g_ and ple_, and the tensor checks then
// read them. It keeps references and pointers into the manifest, so the manifest must outlive the
// object and its tensor list must not change meanwhile.
class Qwen4ExpContract {
 public:
  explicit Qwen4ExpContract(const NativeModelManifest& m) : m_(m), x_(m.qwen4_exp) {
    for (const NativeTensorSpec& t : m.tensors) {
      // emplace leaves an existing key alone, so of several tensors with the same layer and role
      // the index sees just the first. N-gram shards legitimately repeat a role within a layer,
      // which is why they are checked against the full tensor list instead.
      index_.emplace(std::make_pair(t.layer_index ? std::uint64_t{*t.layer_index} : kNoLayer, t.role), &t);
    }
  }

  // The order matters beyond which error is reported first. rotary() needs the indexer head
  // dimension set by indexer(), ple_layers() indexes layer_types after layer_plan() has checked
  // its length, and the tensor checks need the whole geometry. Call it once per object:
  // ple_layers() inserts into ple_, so a second run would report duplicates.
  Status run() {
    ZO_RETURN_IF_ERROR(switches());
    ZO_RETURN_IF_ERROR(geometry());
    ZO_RETURN_IF_ERROR(hyper_connections());
    ZO_RETURN_IF_ERROR(indexer());
    ZO_RETURN_IF_ERROR(rotary());
    ZO_RETURN_IF_ERROR(linear_attention());
    ZO_RETURN_IF_ERROR(experts());
    ZO_RETURN_IF_ERROR(ple_config());
    ZO_RETURN_IF_ERROR(layer_plan());
    ZO_RETURN_IF_ERROR(ple_layers());
    ZO_RETURN_IF_ERROR(no_generic_roles());
    ZO_RETURN_IF_ERROR(global_tensors());
    // layer_plan() has already matched layer_types to layer_count, so each i is a valid index
    // there.
    for (std::uint32_t i = 0; i < m_.layer_count; ++i) ZO_RETURN_IF_ERROR(layer(i));
    return {};
  }

 private:
  Status switches() {
    // Comes first so that a manifest of another family is reported as such, not as a list of
    // missing qwen4_exp settings.
    if (m_.model_family != "qwen4_exp") {
      return invalid(
          qwen4_exp_message("validator requires model_family qwen4_exp, got " + base::debug_quote(m_.model_family)));
    }
    const auto& gate = x_.output_gate_type;
    // An absent gate type is accepted; a present one must match one of the two spellings exactly,
    // including case.
    if (gate && *gate != "sigmoid" && *gate != "silu") {
      return invalid(qwen4_exp_message("output_gate_type must be None, Some(\"sigmoid\"), or Some(\"silu\"), got " +
                                       debug_optional_text(gate)));
    }
    if (!x_.never_eval_ngram_at_load) return invalid(qwen4_exp_message("never_eval_ngram_at_load must be true"));
    // The query projection is expected to hold the gate rows too. geometry() doubles its row count
    // without a condition, so the switch has to be on for that shape to be right.
    if (!m_.attn_output_gate) return invalid(qwen4_exp_message("requires attn_output_gate=true (Q includes gate)"));
    return {};
  }

  // Copies the basic sizes into g_ and derives the attention rows. With 8 heads, 2 key/value heads
  // and head dimension 64, q is 512, kv is 128 and the gated query matrix has 1024 rows.
  Status geometry() {
    const std::pair<const char*, std::uint32_t> fields[] = {
        {"layer_count", m_.layer_count},
        {"hidden_size", m_.hidden_size},
        {"attention_head_count", m_.attention_head_count},
        {"attention_head_dim", m_.attention_head_dim},
        {"kv_head_count", m_.kv_head_count},
        {"vocab_size", m_.vocab_size},
    };
    for (const auto& [name, value] : fields) {
      // Zero is refused before anything is derived, which keeps the modulo by kv_head_count below
      // from dividing by zero.
      if (value == 0) return invalid(qwen4_exp_message(std::string(name) + " must be > 0"));
      ZO_RETURN_IF_ERROR(require_i32(value, name));
    }
    g_.l = m_.layer_count;
    g_.h = m_.hidden_size;
    g_.nq = m_.attention_head_count;
    g_.dh = m_.attention_head_dim;
    g_.nkv = m_.kv_head_count;
    g_.v = m_.vocab_size;
    // Each key/value head must serve a whole number of query heads: 8 with 2 gives groups of 4,
    // while 8 with 3 is refused.
    if (g_.nq % g_.nkv != 0) {
      return invalid(qwen4_exp_message("attention_head_count " + num(g_.nq) + " must be divisible by kv_head_count " +
                                       num(g_.nkv)));
    }
    ZO_TRY(g_.q, checked_mul(g_.nq, g_.dh, "attention q rows"));
    ZO_RETURN_IF_ERROR(in_i32(g_.q, "q_rows"));
    ZO_TRY(g_.kv, checked_mul(g_.nkv, g_.dh, "attention kv rows"));
    ZO_RETURN_IF_ERROR(in_i32(g_.kv, "kv_rows"));
    ZO_TRY(g_.gq, checked_mul(g_.q, 2, "gated attention q rows"));
    return in_i32(g_.gq, "gated_q_rows");
  }

  // Unlike require_i32 this also rejects zero; it is meant for derived sizes rather than
  // configuration fields.
  static Status in_i32(std::uint64_t v, const std::string& name) {
    if (v == 0 || v > kI32Max) return invalid(qwen4_exp_message(name + " " + num(v) + " invalid or exceeds i32"));
    return {};
  }

  Status hyper_connections() {
    ZO_TRY(g_.hc, require_u32(x_.hc_count, "hc_count"));
    ZO_TRY(g_.r, require_u32(x_.hc_lowrank, "hc_lowrank"));
    // At least two connections are required; a count of 1 passes require_u32 and is stopped here.
    if (g_.hc < 2) return invalid(qwen4_exp_message("hc_count must be > 1, got " + num(g_.hc)));
    ZO_RETURN_IF_ERROR(require_i32(g_.hc, "hc_count"));
    ZO_RETURN_IF_ERROR(require_i32(g_.r, "hc_lowrank"));
    // The connections are packed side by side in one axis, so 4 connections of hidden size 1024
    // give a width of 4096. The mixer matrices, their norms and the n-gram key and convolution
    // tensors are all sized by it.
    ZO_TRY(g_.w, checked_mul(g_.hc, g_.h, "hc packed width"));
    if (g_.w == 0 || g_.w > kI32Max) return invalid(qwen4_exp_message("hc packed width " + num(g_.w) + " invalid"));
    return {};
  }

  Status indexer() {
    const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
        {"indexer_budget", &x_.indexer_budget},     {"indexer_compress_ratio", &x_.indexer_compress_ratio},
        {"indexer_head_dim", &x_.indexer_head_dim}, {"indexer_n_heads", &x_.indexer_n_heads},
        {"indexer_kv_heads", &x_.indexer_kv_heads},
    };
    // Two passes, so a missing or zero field is reported before an oversized one. The first pass
    // also proves that every optional has a value, which the double dereference in the second pass
    // and the uses below depend on.
    for (const auto& [name, value] : fields) ZO_RETURN_IF_ERROR(require_u32(*value, name));
    for (const auto& [name, value] : fields) ZO_RETURN_IF_ERROR(require_i32(**value, name));
    // The projection size in rotary() counts one key head beside the query heads, so any other
    // number would not match that formula.
    if (*x_.indexer_kv_heads != 1)
      return invalid(qwen4_exp_message("indexer_kv_heads must be 1, got " + num(*x_.indexer_kv_heads)));
    // The budget must be a whole number of compressed units: 1024 with ratio 16 passes, 1000 with
    // ratio 16 does not. The ratio is known to be nonzero here.
    if (*x_.indexer_budget % *x_.indexer_compress_ratio != 0) {
      return invalid(qwen4_exp_message("indexer_budget " + num(*x_.indexer_budget) +
                                       " must be divisible by indexer_compress_ratio " +
                                       num(*x_.indexer_compress_ratio)));
    }
    // Read by rotary(), which therefore has to run after this method.
    g_.di = *x_.indexer_head_dim;
    return {};
  }

  Status rotary() {
    if (!m_.partial_rotary_factor) return invalid(qwen4_exp_message("partial_rotary_factor is required"));
    const float factor = *m_.partial_rotary_factor;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(factor > 0.0f && factor <= 1.0f)) {
      return invalid(qwen4_exp_message("partial_rotary_factor must be in (0, 1], got " + base::float_display(factor)));
    }
    // The product is taken in single precision and then truncated towards zero. A factor of 0.25
    // with head dimension 128 gives 32; 0.5 with 6 gives 3, which the parity check refuses. A
    // small factor can truncate to 0, which is refused too.
    const float product = factor * static_cast<float>(m_.attention_head_dim);
    const std::uint64_t rd = static_cast<std::uint64_t>(product);  // in range: factor <= 1
    if (rd == 0 || rd % 2 != 0) return invalid(qwen4_exp_message("rotary_dim " + num(rd) + " must be even and > 0"));
    // The rotary part must also fit inside an indexer head, not just inside an attention head.
    if (rd > g_.di) {
      return invalid(qwen4_exp_message("rotary_dim " + num(rd) + " must be <= indexer_head_dim " + num(g_.di)));
    }
    // One matrix projects all indexer query heads plus the single key head. With 4 query heads of
    // dimension 64 that is (4 + 1) * 64 = 320 rows, the size qsa_layer() expects for
    // indexer_qk_proj.
    ZO_TRY(g_.ip, checked_mul(std::uint64_t{*x_.indexer_n_heads} + 1, g_.di, "indexer proj rows"));
    if (g_.ip > kI32Max) return invalid(qwen4_exp_message("indexer proj rows " + num(g_.ip) + " exceed i32"));
    return {};
  }

  // Derives the GDN widths. With 16 key heads of 128 and 32 value heads of 128, kd is 2048, vd is
  // 4096 and the convolution width is 2 * 2048 + 4096 = 8192.
  Status linear_attention() {
    const NativeLinearAttentionConfig& la = m_.linear_attention;
    ZO_TRY(g_.nvh, require_u32(la.num_value_heads, "linear_attention.num_value_heads"));
    ZO_TRY(const std::uint64_t nkh, require_u32(la.num_key_heads, "linear_attention.num_key_heads"));
    ZO_TRY(const std::uint64_t khd, require_u32(la.key_head_dim, "linear_attention.key_head_dim"));
    ZO_TRY(g_.vhd, require_u32(la.value_head_dim, "linear_attention.value_head_dim"));
    ZO_TRY(g_.kernel, require_u32(la.conv_kernel_dim, "linear_attention.conv_kernel_dim"));
    // The interval is resolved with the family name and must be present and nonzero, but it does
    // not decide the layer kinds here; layer_types does.
    const std::optional<std::uint32_t> interval = la.resolved_full_attention_interval(m_.model_family);
    if (!interval || *interval == 0)
      return invalid(qwen4_exp_message("linear_attention.full_attention_interval is required"));
    const std::pair<const char*, std::uint64_t> values[] = {
        {"num_value_heads", g_.nvh}, {"num_key_heads", nkh},         {"key_head_dim", khd},
        {"value_head_dim", g_.vhd},  {"conv_kernel_dim", g_.kernel}, {"full_attention_interval", *interval},
    };
    for (const auto& [name, value] : values) ZO_RETURN_IF_ERROR(require_i32(value, name));
    // Value heads must split evenly over key heads: 32 over 16 passes, 32 over 12 does not.
    if (g_.nvh % nkh != 0) {
      return invalid(qwen4_exp_message("linear num_value_heads " + num(g_.nvh) +
                                       " must be divisible by num_key_heads " + num(nkh)));
    }
    ZO_TRY(g_.kd, checked_mul(nkh, khd, "gdn key_dim"));
    ZO_TRY(g_.vd, checked_mul(g_.nvh, g_.vhd, "gdn value_dim"));
    // Query and key each take kd columns and the value takes vd. The joint in_proj_qkv matrix and
    // the convolution both use this sum, so it is range-checked together with its parts below.
    ZO_TRY(const std::uint64_t two_kd, checked_mul(g_.kd, 2, "gdn conv_dim"));
    if (__builtin_add_overflow(two_kd, g_.vd, &g_.c)) return invalid(qwen4_exp_message("gdn conv_dim overflow"));
    for (const auto& [name, value] :
         {std::pair<const char*, std::uint64_t>{"key_dim", g_.kd}, {"value_dim", g_.vd}, {"conv_dim", g_.c}}) {
      if (value == 0 || value > kI32Max)
        return invalid(qwen4_exp_message(std::string(name) + " " + num(value) + " invalid"));
    }
    return {};
  }

  Status experts() {
    const NativeMoeConfig& moe = m_.moe;
    ZO_TRY(g_.e, require_u32(moe.expert_count, "moe.expert_count"));
    ZO_TRY(const std::uint64_t k, require_u32(moe.experts_per_token, "moe.experts_per_token"));
    ZO_TRY(g_.i, require_u32(moe.expert_intermediate_size, "moe.expert_intermediate_size"));
    ZO_RETURN_IF_ERROR(require_i32(g_.e, "moe.expert_count"));
    ZO_RETURN_IF_ERROR(require_i32(k, "moe.experts_per_token"));
    ZO_RETURN_IF_ERROR(require_i32(g_.i, "moe.expert_intermediate_size"));
    // Routing cannot select more experts than exist; equality, meaning every expert is used, is
    // allowed.
    if (k > g_.e) {
      return invalid(qwen4_exp_message("moe.experts_per_token " + num(k) + " must be <= expert_count " + num(g_.e)));
    }
    // Comparing whole optionals makes an absent count fail as well, reported as None.
    // expert_tensors() relies on this when it requires one set of shared-expert tensors in each
    // layer.
    if (moe.shared_expert_count != std::optional<std::uint32_t>(1)) {
      return invalid(qwen4_exp_message("moe.shared_expert_count must be Some(1), got " +
                                       debug_optional_u32(moe.shared_expert_count)));
    }
    return {};
  }

  Status ple_config() {
    const std::pair<const char*, const std::optional<std::uint32_t>*> fields[] = {
        {"ple_embed_dim", &x_.ple_embed_dim},
        {"ple_conv_kernel_size", &x_.ple_conv_kernel_size},
        {"ngram_size", &x_.ngram_size},
        {"heads_per_ngram", &x_.heads_per_ngram},
        {"ngram_vocab_divisor", &x_.ngram_vocab_divisor},
        {"ngram_vocab_size_base", &x_.ngram_vocab_size_base},
        {"split_ngram_parts", &x_.split_ngram_parts},
    };
    // As in indexer(), the first pass establishes that the values exist before the second
    // dereferences them.
    for (const auto& [name, value] : fields) ZO_RETURN_IF_ERROR(require_u32(*value, name));
    for (const auto& [name, value] : fields) ZO_RETURN_IF_ERROR(require_i32(**value, name));
    if (!x_.ngram_seed) return invalid(qwen4_exp_message("ngram_seed is required"));
    g_.p = *x_.ple_embed_dim;
    g_.kp = *x_.ple_conv_kernel_size;
    g_.n = *x_.ngram_size;
    // Must precede the subtraction below: a size of 1 would give zero heads, and the modulo by hp
    // needs a nonzero divisor.
    if (g_.n < 2) return invalid(qwen4_exp_message("ngram_size must be >= 2, got " + num(g_.n)));
    // Each n-gram length from 2 up to n has its own group of heads. With n = 3 and 4 heads per
    // n-gram, hp is 8; an embedding width of 256 then leaves dp = 32 columns for each table row.
    ZO_TRY(g_.hp, checked_mul(g_.n - 1, *x_.heads_per_ngram, "ple head count"));
    if (g_.hp == 0 || g_.hp > kI32Max) return invalid(qwen4_exp_message("ple head count " + num(g_.hp) + " invalid"));
    if (g_.p % g_.hp != 0) {
      return invalid(qwen4_exp_message("ple_embed_dim " + num(g_.p) +
                                       " must be divisible by (ngram_size-1)*heads_per_ngram " + num(g_.hp)));
    }
    g_.dp = g_.p / g_.hp;
    // (Kp - 1) and N are below 2^31, so the product fits 64 bits.
    const std::uint64_t state = (g_.kp - 1) * g_.n;
    if (state > kI32Max) return invalid(qwen4_exp_message("ple conv state " + num(state) + " exceeds i32"));
    return {};
  }

  Status layer_plan() {
    const auto& types = m_.layer_types;
    // This equality is what allows ple_layers() and layer() to index layer_types without bounds
    // checks of their own.
    if (types.size() != g_.l) {
      return invalid(qwen4_exp_message("layer_types must contain one entry per layer, got " + num(types.size()) +
                                       " for " + num(g_.l)));
    }
    bool any_gdn = false;
    bool any_qsa = false;
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string& t = types[i];
      if (t == "linear_attention") {
        any_gdn = true;
      } else if (t == "full_attention" || t == "qwen_sparse_attention") {
        any_qsa = true;
      } else {
        return invalid(qwen4_exp_message("layer_types[" + num(i) +
                                         "] must be linear_attention, full_attention, or qwen_sparse_attention, got " +
                                         base::debug_quote(t)));
      }
    }
    // A plan made of a single kind is refused, even if each entry is valid by itself.
    if (!any_gdn || !any_qsa) {
      return invalid(qwen4_exp_message("requires at least one linear_attention and one full_attention layer"));
    }
    return {};
  }

  // Turns the configured ids, which count from 1, into layer indexes from 0: id 1 is stored as 0
  // and, with 48 layers, id 48 as 47. Messages keep the configured numbering.
  Status ple_layers() {
    if (x_.ple_layer_ids.empty()) return invalid(qwen4_exp_message("ple_layer_ids must not be empty"));
    for (const std::uint32_t e : x_.ple_layer_ids) {
      // Must come before the subtraction, since an id of 0 would wrap to a huge index.
      if (e < 1 || e > g_.l)
        return invalid(qwen4_exp_message("ple_layer_ids entry " + num(e) + " out of range 1..=" + num(g_.l)));
      if (!ple_.insert(e - 1).second) return invalid(qwen4_exp_message("ple_layer_ids duplicate " + num(e)));
      if (m_.layer_types[e - 1] != "linear_attention") {
        return invalid(qwen4_exp_message("ple_layer_ids entry " + num(e) + " must reference a linear_attention layer"));
      }
    }
    return {};
  }

  // Walks the tensor list itself rather than the index, so it covers tensors with and without a
  // layer, and repeated entries too.
  Status no_generic_roles() const {
    for (const NativeTensorSpec& t : m_.tensors) {
      if (const char* name = generic_role_name(t.role)) {
        return invalid(qwen4_exp_message("must not provide generic role " + std::string(name) + " (" + t.name + ")"));
      }
    }
    return {};
  }

  // Returns null when there is no such tensor, which the callers use both for required and for
  // forbidden roles. Pass kNoLayer for tensors outside the layers. If a role repeats, the result
  // is the first in manifest order.
  const NativeTensorSpec* find(std::uint64_t layer, Role role) const {
    auto it = index_.find({layer, role});
    return it == index_.end() ? nullptr : it->second;
  }
  base::Result<const NativeTensorSpec*, NativeModelError> global(Role role, const std::string& label) const {
    if (const NativeTensorSpec* e = find(kNoLayer, role)) return e;
    return invalid("manifest is missing required global tensor role " + label);
  }
  base::Result<const NativeTensorSpec*, NativeModelError> required(std::uint32_t i, Role role,
                                                                   const std::string& label) const {
    if (const NativeTensorSpec* e = find(i, role)) return e;
    return invalid("layer " + num(i) + " is missing required tensor role " + label);
  }
  // Combines presence and shape, so a missing tensor is reported before its shape is looked at.
  // Rows come first, then columns.
  Status matrix(std::uint32_t i, Role role, const std::string& label, std::uint64_t rows, std::uint64_t cols) const {
    ZO_TRY(const NativeTensorSpec* e, required(i, role, label));
    return expect_matrix_shape(*e, rows, cols, label);
  }
  Status vector(std::uint32_t i, Role role, const std::string& label, std::uint64_t n) const {
    ZO_TRY(const NativeTensorSpec* e, required(i, role, label));
    return expect_vector_shape(*e, n, label);
  }
  static std::string spelled(Role r) { return std::string(role_spelling(r)); }

  Status global_tensors() const {
    ZO_TRY(const NativeTensorSpec* emb, global(R::TokenEmbedding, "token_embedding"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*emb, g_.v, g_.h, "token_embedding"));
    // The output head may be absent only when the embeddings are tied. If it is present its shape
    // is checked either way, tied or not.
    const NativeTensorSpec* head = find(kNoLayer, R::LmHead);
    if (head == nullptr && !m_.tie_word_embeddings)
      return invalid("manifest is missing required global tensor role lm_head");
    if (head != nullptr) ZO_RETURN_IF_ERROR(expect_matrix_shape(*head, g_.v, g_.h, "lm_head"));
    ZO_TRY(const NativeTensorSpec* norm, global(R::Qwen4ExpHcMixerNorm, "hc_mixer_norm"));
    ZO_RETURN_IF_ERROR(expect_vector_shape(*norm, g_.w, "hc_mixer_norm"));
    ZO_TRY(const NativeTensorSpec* down, global(R::Qwen4ExpHcMixerMixDown, "hc_mixer_mix_down"));
    // Mixing goes down to the low rank and back up, so the two matrices have mirrored shapes: [r,
    // w] here and [w, r] for mix_up.
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*down, g_.r, g_.w, "hc_mixer_mix_down"));
    ZO_TRY(const NativeTensorSpec* up, global(R::Qwen4ExpHcMixerMixUp, "hc_mixer_mix_up"));
    return expect_matrix_shape(*up, g_.w, g_.r, "hc_mixer_mix_up");
  }

  // Convolution weights: [width, 1, kernel] in the checkpoint's axis order (hf_to_mlx), else
  // [width, kernel, 1] as the array library convolves. No packed-column rule applies.
  static Status expect_conv(const NativeTensorSpec& e, const char* label, std::uint64_t width, std::uint64_t kernel,
                            bool hf_to_mlx) {
    // For width 8192 and kernel 4 this expects [8192, 1, 4] under hf_to_mlx and [8192, 4, 1]
    // otherwise. The whole shape is compared, so a different rank fails as well.
    const std::vector<std::uint64_t> expected =
        hf_to_mlx ? std::vector<std::uint64_t>{width, 1, kernel} : std::vector<std::uint64_t>{width, kernel, 1};
    if (e.shape == expected) return {};
    return invalid("tensor " + std::string(label) + " must have shape " + format_shape(expected) + ", got " +
                   format_shape(e.shape));
  }
  static Status expect_gdn_conv(const NativeTensorSpec& e, std::uint64_t c, std::uint64_t kernel, bool hf_to_mlx) {
    return expect_conv(e, "linear_attention_conv1d", c, kernel, hf_to_mlx);
  }
  static Status expect_ple_conv(const NativeTensorSpec& e, std::uint64_t w, std::uint64_t kp, bool hf_to_mlx) {
    return expect_conv(e, "ple_conv1d", w, kp, hf_to_mlx);
  }
  bool hf_to_mlx() const { return m_.weight_sanitize == WeightSanitize::HfToMlx; }

  // The buffers hold integers used for hashing, so the type must be exactly i64 and no form of
  // quantization is accepted, whether marked on the source or described on the tensor.
  static Status expect_hash_buffer(const NativeTensorSpec& e, std::uint64_t n, const std::string& label) {
    if (e.dtype != NativeTensorDataType::I64) {
      return invalid("tensor " + label + " must use i64, got " + dtype_display_name(e.dtype));
    }
    if (e.source_quantized || e.quantization) return invalid("tensor " + label + " must not be quantized");
    if (e.shape != std::vector<std::uint64_t>{n}) {
      return invalid("tensor " + label + " must have shape [" + num(n) + "], got " + format_shape(e.shape));
    }
    return {};
  }

  // Checks the mixers that every layer has, then the tensors of its attention kind, the experts,
  // the roles no layer may have, and finally the n-gram part. Last comes either the full set or
  // the demand that none of it is present.
  Status layer(std::uint32_t i) const {
    const std::uint64_t w = g_.w;
    const std::uint64_t r = g_.r;
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpAttnHcMixDown, "attn_hc_mix_down", r, w));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpAttnHcMixUp, "attn_hc_mix_up", w, r));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpMlpHcMixDown, "mlp_hc_mix_down", r, w));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpMlpHcMixUp, "mlp_hc_mix_up", w, r));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpAttnHcNorm, "attn_hc_norm", w));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpMlpHcNorm, "mlp_hc_norm", w));
    // One row per connection over the packed width, unlike the low-rank mixers above.
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpAttnHcInject, "attn_hc_inject", g_.hc, w));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpMlpHcInject, "mlp_hc_inject", g_.hc, w));
    ZO_RETURN_IF_ERROR(m_.layer_types[i] == "linear_attention" ? gdn_layer(i) : qsa_layer(i));
    ZO_RETURN_IF_ERROR(expert_tensors(i));
    ZO_RETURN_IF_ERROR(foreign_roles(i));
    return ple_.contains(i) ? ple_layer(i) : no_stray_ple(i);
  }

  // Requires the split input projections (qkv, z, a, b) and then refuses the joint variants along
  // with all ordinary attention and indexer tensors.
  Status gdn_layer(std::uint32_t i) const {
    const std::uint64_t h = g_.h;
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjQkv, "linear_attention_in_proj_qkv", g_.c, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjZ, "linear_attention_in_proj_z", g_.vd, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjA, "linear_attention_in_proj_a", g_.nvh, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionInProjB, "linear_attention_in_proj_b", g_.nvh, h));
    ZO_TRY(const NativeTensorSpec* conv, required(i, R::LinearAttentionConv1d, "linear_attention_conv1d"));
    ZO_RETURN_IF_ERROR(expect_gdn_conv(*conv, g_.c, g_.kernel, hf_to_mlx()));
    ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionDtBias, "linear_attention_dt_bias", g_.nvh));
    ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionALog, "linear_attention_a_log", g_.nvh));
    ZO_RETURN_IF_ERROR(vector(i, R::LinearAttentionNorm, "linear_attention_norm", g_.vhd));
    // Maps the value width back to the hidden size, so the axes are the reverse of in_proj_z.
    ZO_RETURN_IF_ERROR(matrix(i, R::LinearAttentionOutProj, "linear_attention_out_proj", h, g_.vd));
    // A null label means the role's standard spelling is printed; the others give the shorter name
    // used in messages. Keep a label wherever the message should differ from that spelling.
    const std::pair<Role, const char*> forbidden[] = {
        {R::LinearAttentionInProjQkvz, nullptr},
        {R::LinearAttentionInProjBa, nullptr},
        {R::AttentionQ, nullptr},
        {R::AttentionK, nullptr},
        {R::AttentionV, nullptr},
        {R::AttentionO, nullptr},
        {R::AttentionQNorm, nullptr},
        {R::AttentionKNorm, nullptr},
        {R::AttentionQkvPacked, nullptr},
        {R::Qwen4ExpIndexerQkProj, "indexer_qk_proj"},
        {R::Qwen4ExpIndexerQNorm, "indexer_q_norm"},
        {R::Qwen4ExpIndexerKNorm, "indexer_k_norm"},
    };
    for (const auto& [role, label] : forbidden) {
      if (find(i, role)) {
        return invalid(
            qwen4_exp_message("GDN layer " + num(i) + " must not provide " + (label ? label : spelled(role))));
      }
    }
    return {};
  }

  Status qsa_layer(std::uint32_t i) const {
    const std::uint64_t h = g_.h;
    // The query matrix has the doubled row count because it carries the gate, while attention_o
    // below takes just q columns. With the 8 * 64 example that is 1024 rows here and 512 columns
    // there.
    ZO_RETURN_IF_ERROR(matrix(i, R::AttentionQ, "attention_q", g_.gq, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::AttentionK, "attention_k", g_.kv, h));
    // Looked up directly instead of through matrix(), so that a missing value projection gets its
    // own message naming the QSA layer.
    const NativeTensorSpec* v = find(i, R::AttentionV);
    if (v == nullptr) return invalid(qwen4_exp_message("QSA layer " + num(i) + " requires attention_v"));
    ZO_RETURN_IF_ERROR(expect_matrix_shape(*v, g_.kv, h, "attention_v"));
    ZO_RETURN_IF_ERROR(matrix(i, R::AttentionO, "attention_o", h, g_.q));
    ZO_RETURN_IF_ERROR(vector(i, R::AttentionQNorm, "attention_q_norm", g_.dh));
    ZO_RETURN_IF_ERROR(vector(i, R::AttentionKNorm, "attention_k_norm", g_.dh));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpIndexerQkProj, "indexer_qk_proj", g_.ip, h));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpIndexerQNorm, "indexer_q_norm", g_.di));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpIndexerKNorm, "indexer_k_norm", g_.di));
    // Mirror of the GDN list: every linear-attention tensor is refused, and so is the packed
    // attention matrix, because q, k and v must be separate.
    for (Role role : {R::LinearAttentionInProjQkv, R::LinearAttentionInProjQkvz, R::LinearAttentionInProjZ,
                      R::LinearAttentionInProjA, R::LinearAttentionInProjB, R::LinearAttentionInProjBa,
                      R::LinearAttentionConv1d, R::LinearAttentionDtBias, R::LinearAttentionALog,
                      R::LinearAttentionNorm, R::LinearAttentionOutProj, R::AttentionQkvPacked}) {
      if (find(i, role))
        return invalid(qwen4_exp_message("QSA layer " + num(i) + " must not provide " + spelled(role)));
    }
    return {};
  }

  Status expert_tensors(std::uint32_t i) const {
    const std::uint64_t h = g_.h;
    ZO_RETURN_IF_ERROR(matrix(i, R::FfnGateInp, "ffn_gate_inp", g_.e, h));
    const NativeTensorSpec* packed = find(i, R::FfnGateUpExpsPacked);
    const NativeTensorSpec* gate = find(i, R::FfnGateExps);
    const NativeTensorSpec* up = find(i, R::FfnUpExps);
    const bool split = gate != nullptr && up != nullptr;
    // With a packed tensor, neither split tensor may exist; without one, both must. So packed
    // alone or gate plus up pass, while gate alone, up alone, packed plus gate, or nothing at all
    // fail.
    if (packed != nullptr ? (gate != nullptr || up != nullptr) : !split) {
      return invalid(
          qwen4_exp_message("layer " + num(i) +
                            " must provide exactly one expert layout: ffn_gate_up_exps_packed or ffn_gate_exps plus "
                            "ffn_up_exps"));
    }
    if (packed != nullptr) {
      // The packed form stacks gate and up along the middle axis: an intermediate size of 512
      // gives [e, 1024, h], against two tensors of [e, 512, h] in the split form.
      ZO_RETURN_IF_ERROR(expect_tensor_shape(*packed, g_.e, mul_sat(2, g_.i), h, "ffn_gate_up_exps_packed"));
    } else {
      ZO_RETURN_IF_ERROR(expect_tensor_shape(*gate, g_.e, g_.i, h, "ffn_gate_exps"));
      ZO_RETURN_IF_ERROR(expect_tensor_shape(*up, g_.e, g_.i, h, "ffn_up_exps"));
    }
    ZO_TRY(const NativeTensorSpec* down, required(i, R::FfnDownExps, "ffn_down_exps"));
    // The down projection returns to the hidden size, so its last two axes are swapped relative to
    // gate and up.
    ZO_RETURN_IF_ERROR(expect_tensor_shape(*down, g_.e, h, g_.i, "ffn_down_exps"));
    // A single row: one gate value for the one shared expert.
    ZO_RETURN_IF_ERROR(matrix(i, R::FfnSharedExpertGateInp, "ffn_shared_expert_gate_inp", 1, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::FfnSharedExpertGate, "ffn_shared_expert_gate", g_.i, h));
    ZO_RETURN_IF_ERROR(matrix(i, R::FfnSharedExpertUp, "ffn_shared_expert_up", g_.i, h));
    return matrix(i, R::FfnSharedExpertDown, "ffn_shared_expert_down", h, g_.i);
  }

  Status foreign_roles(std::uint32_t i) const {
    // Refused in both GDN and QSA layers: dense feed-forward tensors, router and expert scales,
    // extra norms and the Mxfp4 block layouts. A null label prints the role's standard spelling.
    const std::pair<Role, const char*> forbidden[] = {
        {R::FfnGate, nullptr},
        {R::FfnUp, nullptr},
        {R::FfnDown, nullptr},
        {R::FfnGateUpPacked, nullptr},
        {R::FfnGateInpScale, nullptr},
        {R::FfnGateInpCorrectionBias, nullptr},
        {R::FfnGateInpExpertScale, nullptr},
        {R::FfnDownExpsScale, nullptr},
        {R::FfnNorm2, "ffn_norm_2"},
        {R::FfnPostNorm, nullptr},
        {R::FfnPostNorm1, "ffn_post_norm_1"},
        {R::FfnPostNorm2, "ffn_post_norm_2"},
        {R::AttentionPostNorm, nullptr},
        {R::FfnGateUpExpsMxfp4Blocks, nullptr},
        {R::FfnGateUpExpsMxfp4Scales, nullptr},
        {R::FfnDownExpsMxfp4Blocks, nullptr},
        {R::FfnDownExpsMxfp4Scales, nullptr},
    };
    for (const auto& [role, label] : forbidden) {
      if (find(i, role)) {
        return invalid(qwen4_exp_message("layer " + num(i) + " must not provide " + (label ? label : spelled(role))));
      }
    }
    return {};
  }

  // Checks the full n-gram set for a layer listed in ple_layer_ids. Keys are projected to the
  // packed width w and values to the plain hidden size h, both from the embedding width p.
  Status ple_layer(std::uint32_t i) const {
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpPleKeyProj, "ple_key_proj", g_.w, g_.p));
    ZO_RETURN_IF_ERROR(matrix(i, R::Qwen4ExpPleValueProj, "ple_value_proj", g_.h, g_.p));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpPleNormQuery, "ple_norm_query", g_.w));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpPleNormKey, "ple_norm_key", g_.w));
    ZO_RETURN_IF_ERROR(vector(i, R::Qwen4ExpPleNormConv, "ple_norm_conv", g_.w));
    ZO_TRY(const NativeTensorSpec* conv, required(i, R::Qwen4ExpPleConv1d, "ple_conv1d"));
    ZO_RETURN_IF_ERROR(expect_ple_conv(*conv, g_.w, g_.kp, hf_to_mlx()));
    const std::pair<Role, const char*> buffers[] = {
        {R::Qwen4ExpPleMultipliers, "ple_multipliers"},
        {R::Qwen4ExpPleHeadOffsets, "ple_head_offsets"},
        {R::Qwen4ExpPleHeadVocabSizes, "ple_head_vocab_sizes"},
    };
    // Runs parallel to buffers, so the two must keep the same order: one multiplier per n-gram
    // position, then one offset and one vocabulary size per head. With n = 3 and 8 heads the
    // lengths are 3, 8 and 8.
    const std::uint64_t lengths[] = {g_.n, g_.hp, g_.hp};
    for (std::size_t k = 0; k < 3; ++k) {
      ZO_TRY(const NativeTensorSpec* e, required(i, buffers[k].first, buffers[k].second));
      ZO_RETURN_IF_ERROR(expect_hash_buffer(*e, lengths[k], buffers[k].second));
    }
    return validate_ngram_shards(m_.tensors, i, g_.dp);
  }

  // Counterpart of ple_layer(): the roles it requires must be absent here. When ple_layer() gains
  // a role, add it to this list too.
  Status no_stray_ple(std::uint32_t i) const {
    const std::pair<Role, const char*> roles[] = {
        {R::Qwen4ExpPleKeyProj, "ple_key_proj"},
        {R::Qwen4ExpPleValueProj, "ple_value_proj"},
        {R::Qwen4ExpPleConv1d, "ple_conv1d"},
        {R::Qwen4ExpPleNormQuery, "ple_norm_query"},
        {R::Qwen4ExpPleNormKey, "ple_norm_key"},
        {R::Qwen4ExpPleNormConv, "ple_norm_conv"},
        {R::Qwen4ExpPleHeadOffsets, "ple_head_offsets"},
        {R::Qwen4ExpPleHeadVocabSizes, "ple_head_vocab_sizes"},
        {R::Qwen4ExpPleMultipliers, "ple_multipliers"},
    };
    for (const auto& [role, label] : roles) {
      if (find(i, role)) return invalid(qwen4_exp_message("layer " + num(i) + " must not provide stray " + label));
    }
    // The index holds one table per layer at most, which is enough to show that a stray one
    // exists.
    if (find(i, R::NgramEmbedding))
      return invalid(qwen4_exp_message("layer " + num(i) + " must not provide stray ngram_embedding"));
    return {};
  }

  // Reads the tensor list because a layer may have many tables under one role. It checks each
  // table's shape and name, then the set as a whole: either one unsharded table, or shards of one
  // naming style numbered 0, 1, 2 and so on without gaps.
  static Status validate_ngram_shards(const std::vector<NativeTensorSpec>& tensors, std::uint32_t i, std::uint64_t dp) {
    const std::string layer = num(i);
    std::vector<ShardName> names;
    for (const NativeTensorSpec& t : tensors) {
      if (t.role != R::NgramEmbedding || t.layer_index != std::optional<std::uint32_t>(i)) continue;
      const std::string quoted = base::debug_quote(t.name);
      // Rank and row count are tested first because the code below reads shape[0] and shape[1].
      if (t.shape.size() != 2 || t.shape[0] == 0) {
        return invalid(
            qwen4_exp_message("PLE layer " + layer + " ngram table " + quoted + " must be [rows>0, " + num(dp) + "]"));
      }
      // Packed tables store a different number of columns than the logical width, so the expected
      // width is computed from dp and the tensor's own description.
      if (is_packed(t)) {
        ZO_TRY(const std::uint64_t pc, expected_packed_cols(dp, t));
        if (t.shape[1] != pc) {
          return invalid(qwen4_exp_message("PLE layer " + layer + " ngram table " + quoted +
                                           " must have packed width " + num(pc) + ", got " + format_shape(t.shape)));
        }
      } else if (t.shape[1] != dp) {
        return invalid(qwen4_exp_message("PLE layer " + layer + " ngram table " + quoted + " must have row width " +
                                         num(dp) + ", got " + format_shape(t.shape)));
      }
      if (t.shape[0] > kI32Max) return invalid(qwen4_exp_message("PLE layer " + layer + " ngram rows exceed i32"));
      ZO_TRY(ShardName parsed, parse_ngram_table_name(t.name));
      names.push_back(parsed);
    }
    // Has to precede the all_of test, which is true for an empty list and would let a layer
    // without any table pass.
    if (names.empty()) return invalid(qwen4_exp_message("PLE layer " + layer + " is missing ngram_embedding"));
    const bool all_sharded = std::all_of(names.begin(), names.end(), [](const ShardName& s) { return s.sharded; });
    if (all_sharded) {
      std::vector<std::uint64_t> indexes;
      for (const ShardName& s : names) {
        // Comparing each name with the first is enough to find a mixture, whichever style comes
        // first.
        if (s.dotted != names.front().dotted) {
          return invalid(qwen4_exp_message("PLE layer " + layer + " must not mix shard_N and shards.N styles"));
        }
        indexes.push_back(s.index);
      }
      // Sorting makes manifest order irrelevant. Afterwards position k must hold index k, which
      // catches gaps, duplicates and a wrong start in one pass: [0, 2] fails at k = 1, [0, 0]
      // fails at k = 1, and [1] fails at k = 0.
      std::sort(indexes.begin(), indexes.end());
      for (std::size_t k = 0; k < indexes.size(); ++k) {
        if (indexes[k] != k) {
          std::string list = "[";
          for (std::size_t j = 0; j < indexes.size(); ++j) list += (j ? ", " : "") + num(indexes[j]);
          return invalid(
              qwen4_exp_message("PLE layer " + layer + " ngram shards must be contiguous from 0, got " + list + "]"));
        }
      }
      return {};
    }
    // Reached when at least one table is unsharded, so any sharded one means a mixture.
    if (std::any_of(names.begin(), names.end(), [](const ShardName& s) { return s.sharded; })) {
      return invalid(qwen4_exp_message("PLE layer " + layer + " must not mix sharded and unsharded ngram tables"));
    }
    // All tables are unsharded here. Two of them would have no index to tell them apart.
    if (names.size() > 1)
      return invalid(qwen4_exp_message("PLE layer " + layer + " unsharded ngram table must be exactly one tensor"));
    return {};
  }

  const NativeModelManifest& m_;
  const NativeQwen4ExpConfig& x_;
  std::map<std::pair<std::uint64_t, Role>, const NativeTensorSpec*> index_;  // first entry wins
  // Starts at zero and is filled step by step by the configuration checks; the const tensor checks
  // only read it.
  Geometry g_;
  std::set<std::uint32_t> ple_;  // layers (from 0) that carry per-layer embeddings
};

}  // namespace

// Builds a fresh contract for each call, so no state carries over from one manifest to the next.
Status qwen4_exp::validate(const NativeModelManifest& m) { return Qwen4ExpContract(m).run(); }

}  // namespace zo::core::validate_internal
