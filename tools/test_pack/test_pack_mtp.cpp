// The draft-head sidecars of a synthetic pack: the Qwen-style "mtp.safetensors" with its
// "korve_runtime.json", and the GLM "glm_mtp.safetensors" with its "glm_mtp_runtime.json". The
// heads have the pack's geometry, quantisation and pseudo-random values (norms near 1, so the
// norms are declared multipliers), and a dense SwiGLU feed-forward.
#include <cmath>
#include <fstream>
#include <optional>

#include "array/array.h"
#include "array/eval.h"
#include "array/half.h"
#include "array/quantized.h"
#include "base/json.h"
#include "core/convert/deepseek_v4_repack.h"
#include "test_pack/test_pack.h"
#include "test_pack/test_pack_internal.h"

namespace zo::tools {
namespace {

namespace json = zo::base::json;

struct SidecarTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::string bytes;
};

struct SidecarRng {
  std::uint64_t s;
  float uniform() {  // [0, 1)
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) / static_cast<float>(1 << 24);
  }
};

class SidecarWriter {
 public:
  SidecarWriter(const TestPackOptions& o, std::uint64_t salt) : o_(o), rng_{o.seed * 0x2545F4914F6CDD1Dull + salt} {}

  // A norm vector near 1 (exactly `fixed` when given), bf16.
  void norm(const std::string& name, std::uint64_t n, std::optional<float> fixed = std::nullopt) {
    std::string bytes;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float r = rng_.uniform() * 2.0f - 1.0f;
      append_bf16(bytes, fixed ? *fixed : 1.0f + r * 0.1f);
    }
    out_.push_back({name, "BF16", {n}, std::move(bytes)});
  }

  // A dense bf16 tensor of any shape, never quantised, scaled by 1/sqrt(its last dimension).
  void dense(const std::string& name, std::vector<std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (std::uint64_t d : shape) n *= d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.back()));
    std::string bytes;
    for (std::uint64_t i = 0; i < n; ++i) append_bf16(bytes, (rng_.uniform() * 2.0f - 1.0f) * scale);
    out_.push_back({name, "BF16", std::move(shape), std::move(bytes)});
  }

  enum class Fill : std::uint8_t { Random, Zero, IdentityLeft };

  // A projection [rows, cols] under `base` + ".weight", quantised like the pack's projections.
  // IdentityLeft: 1 at (i, i), else 0.
  void matrix(const std::string& base, std::uint64_t rows, std::uint64_t cols, Fill fill = Fill::Random) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    std::vector<std::uint16_t> v(rows * cols);
    for (std::uint64_t i = 0; i < v.size(); ++i) {
      const float r = (rng_.uniform() * 2.0f - 1.0f) * scale;
      const float x = fill == Fill::Random ? r : fill == Fill::IdentityLeft && i / cols == i % cols ? 1.0f : 0.0f;
      v[i] = array::float_to_bf16_bits(x);
    }
    if (o_.bits == 16) {
      out_.push_back(
          {base + ".weight", "BF16", {rows, cols}, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2)});
      return;
    }
    auto w = array::Array::from_data(v.data(), {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)},
                                     array::Dtype::Bfloat16);
    std::vector<array::Array> q = array::quantize(w, static_cast<int>(o_.group_size), static_cast<int>(o_.bits));
    array::eval(q);
    const std::uint64_t words = cols * o_.bits / 32, groups = cols / o_.group_size;
    out_.push_back({base + ".weight", "U32", {rows, words}, bytes_of(q[0])});
    out_.push_back({base + ".scales", "BF16", {rows, groups}, bytes_of(q[1])});
    out_.push_back({base + ".biases", "BF16", {rows, groups}, bytes_of(q[2])});
  }

  // Values uniform in +-`scale` (bf16), any shape.
  void plain(const std::string& name, std::vector<std::uint64_t> shape, float scale) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::string bytes;
    for (std::uint64_t i = 0; i < n; ++i) append_bf16(bytes, (rng_.uniform() * 2.0f - 1.0f) * scale);
    out_.push_back({name, "BF16", std::move(shape), std::move(bytes)});
  }

  // A block-scaled FP8 projection [rows, cols]: `base`.weight as E4M3 bytes and `base`.scale as
  // one E8M0 byte per block of (rows / r) x (cols / c), r and c the block counts. Block (i, j)
  // takes the exponent 2^(-4 + (i + j) % 3); the stored values are the nearest E4M3 codes of
  // the wanted ones divided by it (identity and zero fills use exponent 0).
  void fp8(const std::string& base, std::uint64_t rows, std::uint64_t cols, Fill fill = Fill::Random) {
    const std::uint64_t r = block_count(rows), c = block_count(cols);
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    std::string codes(rows * cols, '\0'), scales(r * c, '\0');
    for (std::uint64_t bi = 0; bi < r; ++bi) {
      for (std::uint64_t bj = 0; bj < c; ++bj) {
        scales[bi * c + bj] = static_cast<char>(fill == Fill::Random ? 127 - 4 + (bi + bj) % 3 : 127);
      }
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < cols; ++j) {
        const float x = fill == Fill::Random         ? (rng_.uniform() * 2.0f - 1.0f) * scale
                        : fill == Fill::IdentityLeft ? (i == j ? 1.0f : 0.0f)
                                                     : 0.0f;
        const int e = static_cast<unsigned char>(scales[(i / (rows / r)) * c + j / (cols / c)]) - 127;
        codes[i * cols + j] = static_cast<char>(nearest_e4m3(std::ldexp(x, -e)));
      }
    }
    out_.push_back({base + ".weight", "U8", {rows, cols}, std::move(codes)});
    out_.push_back({base + ".scale", "U8", {r, c}, std::move(scales)});
  }

  // One expert projection [rows, cols] in MXFP4: `base`.weight as the packed bytes [rows, cols / 2]
  // and `base`.scale as E8M0 bytes [rows, cols / 32].
  void mxfp4(const std::string& base, std::uint64_t rows, std::uint64_t cols, Fill fill = Fill::Random) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    std::vector<std::uint16_t> v(rows * cols);
    for (auto& x : v) x = array::float_to_bf16_bits(fill == Fill::Random ? (rng_.uniform() * 2.0f - 1.0f) * scale : 0);
    auto w = array::Array::from_data(v.data(), {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)},
                                     array::Dtype::Bfloat16);
    std::vector<array::Array> q = array::quantize(w, 32, 4, "mxfp4");
    array::eval(q);
    out_.push_back({base + ".weight", "U8", {rows, cols / 2}, bytes_of(q[0])});
    out_.push_back({base + ".scale", "U8", {rows, cols / 32}, bytes_of(q[1])});
  }

  base::Status write(const std::filesystem::path& path) const {
    json::Value header = json::Value::object();
    std::uint64_t offset = 0;
    for (const SidecarTensor& t : out_) {
      json::Value e = json::Value::object();
      e.set("dtype", t.dtype);
      json::Value shape = json::Value::array();
      for (auto d : t.shape) shape.items().push_back(json::Value(d));
      e.set("shape", std::move(shape));
      json::Value range = json::Value::array();
      range.items().push_back(json::Value(offset));
      range.items().push_back(json::Value(offset + t.bytes.size()));
      e.set("data_offsets", std::move(range));
      header.set(t.name, std::move(e));
      offset += t.bytes.size();
    }
    std::string text = json::write(header);
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t len = text.size();
    for (int b = 0; b < 8; ++b) f.put(static_cast<char>(len >> (8 * b)));
    f << text;
    for (const SidecarTensor& t : out_) f.write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    f.close();
    if (!f) return base::err("failed to write " + path.string());
    return {};
  }

 private:
  static void append_bf16(std::string& out, float x) {
    const std::uint16_t b = array::float_to_bf16_bits(x);
    out.append(reinterpret_cast<const char*>(&b), 2);
  }
  // Blocks along an axis: 4 when the size allows, else 2, else 1.
  static std::uint64_t block_count(std::uint64_t n) { return n % 4 == 0 ? 4 : n % 2 == 0 ? 2 : 1; }
  static std::uint8_t nearest_e4m3(float x) {
    std::uint8_t best = 0;
    float best_err = INFINITY;
    for (int code = 0; code < 256; ++code) {
      const float v = core::decode_fp8_e4m3(static_cast<std::uint8_t>(code));
      if (!std::isfinite(v)) continue;
      const float err = std::fabs(v - x);
      if (err < best_err) best = static_cast<std::uint8_t>(code), best_err = err;
    }
    return best;
  }
  static std::string bytes_of(const array::Array& a) {
    return std::string(static_cast<const char*>(a.raw_data()), a.nbytes());
  }

  const TestPackOptions& o_;
  SidecarRng rng_;
  std::vector<SidecarTensor> out_;
};

base::Status write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return base::err("failed to write " + path.string());
  return {};
}

json::Value draft_sampler() {
  json::Value s = json::Value::object();
  s.set("temperature", json::Value::number_from_text("0.7"));
  s.set("top_k", 20);
  s.set("top_p", json::Value::number_from_text("0.95"));
  return s;
}

base::Status write_qwen_mtp(const std::filesystem::path& dir, const TestPackOptions& o) {
  using Fill = SidecarWriter::Fill;
  const bool copy = copies_tokens(o.mtp);
  const std::optional<float> unit = copy ? std::optional<float>(1.0f) : std::nullopt;
  SidecarWriter w(o, 0x51);
  const std::uint64_t h = o.hidden, qd = std::uint64_t{o.heads} * o.head_dim;
  const std::uint64_t kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  const std::string p = "mtp.layers.0.";
  w.norm("mtp.pre_fc_norm_embedding.weight", h, unit);
  w.norm("mtp.pre_fc_norm_hidden.weight", h);
  w.norm("mtp.norm.weight", h, o.mtp == TestPackMtp::QwenMiss ? std::optional<float>(-1.0f) : unit);
  w.matrix("mtp.fc", h, 2 * h, copy ? Fill::IdentityLeft : Fill::Random);
  w.norm(p + "input_layernorm.weight", h);
  w.norm(p + "post_attention_layernorm.weight", h);
  w.norm(p + "self_attn.q_norm.weight", o.head_dim);
  w.norm(p + "self_attn.k_norm.weight", o.head_dim);
  w.matrix(p + "self_attn.q_proj", 2 * qd, h);  // per head: the query, then its output gate
  w.matrix(p + "self_attn.k_proj", kvd, h);
  w.matrix(p + "self_attn.v_proj", kvd, h);
  w.matrix(p + "self_attn.o_proj", h, qd, copy ? Fill::Zero : Fill::Random);
  w.matrix(p + "mlp.gate_proj", o.intermediate, h);
  w.matrix(p + "mlp.up_proj", o.intermediate, h);
  w.matrix(p + "mlp.down_proj", h, o.intermediate, copy ? Fill::Zero : Fill::Random);
  ZO_RETURN_IF_ERROR(w.write(dir / "mtp.safetensors"));
  json::Value rt = json::Value::object();
  rt.set("mtp_depth_max", o.mtp_depth);
  rt.set("mtp_norm_layout", "mlx_multiplier");
  if (o.bits != 16) rt.set("mtp_sidecar_bits", o.bits);
  rt.set("recommended_draft_sampler", draft_sampler());
  return write_text(dir / "korve_runtime.json", json::write_pretty(rt));
}

// The Deraz Ariz head: one sparse-attention layer with experts, its own stream mixer and input
// projections, all dense bf16 as the family's contract requires.
base::Status write_qwen4_exp_mtp(const std::filesystem::path& dir, const TestPackOptions& o) {
  const test_pack_internal::Qwen4ExpPackShape g = test_pack_internal::qwen4_exp_pack_shape();
  SidecarWriter w(o, 0x71);
  const std::uint64_t h = o.hidden, wd = std::uint64_t{g.streams} * o.hidden, r = g.low_rank;
  const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  w.norm("mtp.pre_fc_norm_embedding.weight", h);
  w.norm("mtp.pre_fc_norm_hidden.weight", wd);
  w.dense("mtp.fc_embedding.weight", {h, h});
  w.dense("mtp.fc_hidden.weight", {h, h});
  auto tap = [&](const std::string& p, bool inject) {
    w.norm(p + "hc_norm.weight", wd);
    w.dense(p + "input_mix_weight_down.weight", {r, wd});
    w.dense(p + "input_mix_weight_up.weight", {wd, r});
    if (inject) w.dense(p + "block_inject_weight.weight", {g.streams, wd});
  };
  tap("mtp.hyper_connection_mixer.", false);
  const std::string p = "mtp.layers.0.";
  tap(p + "attn_hyper_connection.", true);
  tap(p + "mlp_hyper_connection.", true);
  w.dense(p + "self_attn.q_proj.weight", {2 * qd, h});
  w.dense(p + "self_attn.k_proj.weight", {kvd, h});
  w.dense(p + "self_attn.v_proj.weight", {kvd, h});
  w.dense(p + "self_attn.o_proj.weight", {h, qd});
  w.norm(p + "self_attn.q_norm.weight", o.head_dim);
  w.norm(p + "self_attn.k_norm.weight", o.head_dim);
  w.dense(p + "self_attn.indexer.index_qk_proj.weight", {std::uint64_t{g.indexer_heads + 1} * g.indexer_head_dim, h});
  w.norm(p + "self_attn.indexer.q_layernorm.weight", g.indexer_head_dim);
  w.norm(p + "self_attn.indexer.k_layernorm.weight", g.indexer_head_dim);
  w.dense(p + "mlp.gate.weight", {e, h});
  w.dense(p + "mlp.experts.gate_up_proj", {e, 2 * ei, h});
  w.dense(p + "mlp.experts.down_proj", {e, h, ei});
  w.dense(p + "mlp.shared_expert.gate_proj.weight", {ei, h});
  w.dense(p + "mlp.shared_expert.up_proj.weight", {ei, h});
  w.dense(p + "mlp.shared_expert.down_proj.weight", {h, ei});
  w.dense(p + "mlp.shared_expert_gate.weight", {1, h});
  ZO_RETURN_IF_ERROR(w.write(dir / "mtp.safetensors"));
  json::Value rt = json::Value::object();
  rt.set("mtp_norm_layout", "mlx_multiplier");
  return write_text(dir / "korve_runtime.json", json::write_pretty(rt));
}

base::Status write_glm_mtp(const std::filesystem::path& dir, const TestPackOptions& o) {
  SidecarWriter w(o, 0x61);
  const std::uint64_t h = o.hidden, heads = o.heads;
  const std::uint64_t dn = o.qk_nope_head_dim, dr = o.qk_rope_head_dim, dv = o.value_head_dim;
  const std::string p = "glm_mtp";
  w.norm(p + ".enorm.weight", h);
  w.norm(p + ".hnorm.weight", h);
  w.norm(p + ".shared_head.norm.weight", h);
  w.matrix(p + ".eh_proj", h, 2 * h);
  w.matrix(p + ".shared_head.head", o.vocab, h);
  w.norm(p + ".layer.input_layernorm.weight", h);
  w.norm(p + ".layer.post_attention_layernorm.weight", h);
  w.matrix(p + ".layer.self_attn.q_a_proj", o.q_lora_rank, h);
  w.matrix(p + ".layer.self_attn.kv_a_proj_with_mqa", o.kv_lora_rank + dr, h);
  w.norm(p + ".layer.self_attn.q_a_layernorm.weight", o.q_lora_rank);
  w.norm(p + ".layer.self_attn.kv_a_layernorm.weight", o.kv_lora_rank);
  w.matrix(p + ".layer.self_attn.q_b_proj", heads * (dn + dr), o.q_lora_rank);
  w.matrix(p + ".layer.self_attn.kv_b_proj", heads * (dn + dv), o.kv_lora_rank);
  w.matrix(p + ".layer.self_attn.o_proj", h, heads * dv);
  w.matrix(p + ".layer.mlp.gate_proj", o.intermediate, h);
  w.matrix(p + ".layer.mlp.up_proj", o.intermediate, h);
  w.matrix(p + ".layer.mlp.down_proj", h, o.intermediate);
  ZO_RETURN_IF_ERROR(w.write(dir / "glm_mtp.safetensors"));
  json::Value rt = json::Value::object();
  rt.set("mtp_depth_max", o.mtp_depth);
  if (o.bits != 16) rt.set("mtp_sidecar_bits", o.bits);
  rt.set("recommended_draft_sampler", draft_sampler());
  return write_text(dir / "glm_mtp_runtime.json", json::write_pretty(rt));
}

// The DeepSeek V4 next-token block under "mtp.0" (head and layer share the namespace).
base::Status write_deepseek_v4_mtp(const std::filesystem::path& dir, const TestPackOptions& o) {
  using Fill = SidecarWriter::Fill;
  namespace tp = test_pack_internal;
  const bool copy = o.mtp == TestPackMtp::DeepseekV4Copy;
  const Fill out_fill = copy ? Fill::Zero : Fill::Random;
  SidecarWriter w(o, 0x71);
  const std::uint64_t d = o.hidden, hc = tp::kDsv4HcMult, mixes = (2 + hc) * hc;
  const std::uint64_t width = std::uint64_t{o.heads} * o.head_dim, groups = tp::kDsv4OGroups;
  const std::string p = "mtp.0";
  w.norm(p + ".enorm.weight", d, copy ? std::optional<float>(1.0f) : std::nullopt);
  w.norm(p + ".hnorm.weight", d);
  w.fp8(p + ".e_proj", d, d, copy ? Fill::IdentityLeft : Fill::Random);
  w.fp8(p + ".h_proj", d, d, copy ? Fill::Zero : Fill::Random);
  w.norm(p + ".norm.weight", d, copy ? std::optional<float>(1.0f) : std::nullopt);
  w.plain(p + ".hc_head_fn", {hc, hc * d}, 1.0f / std::sqrt(static_cast<float>(hc * d)));
  w.plain(p + ".hc_head_base", {hc}, 0.1f);
  w.norm(p + ".hc_head_scale", 1);
  w.norm(p + ".attn_norm.weight", d);
  w.norm(p + ".ffn_norm.weight", d);
  w.fp8(p + ".attn.wq_a", o.q_lora_rank, d);
  w.norm(p + ".attn.q_norm.weight", o.q_lora_rank);
  w.fp8(p + ".attn.wq_b", width, o.q_lora_rank);
  w.fp8(p + ".attn.wkv", o.head_dim, d);
  w.norm(p + ".attn.kv_norm.weight", o.head_dim);
  w.fp8(p + ".attn.wo_a", tp::kDsv4OLoraRank * groups, width / groups);
  w.fp8(p + ".attn.wo_b", d, tp::kDsv4OLoraRank * groups, out_fill);
  w.plain(p + ".attn.attn_sink", {o.heads}, 1.0f);
  for (const char* side : {"attn", "ffn"}) {
    w.plain(p + ".hc_" + side + "_fn", {mixes, hc * d}, 1.0f / std::sqrt(static_cast<float>(hc * d)));
    w.plain(p + ".hc_" + side + "_base", {mixes}, 0.1f);
    w.norm(p + ".hc_" + side + "_scale", 3);
  }
  w.plain(p + ".ffn.gate.weight", {o.experts, d}, 1.0f / std::sqrt(static_cast<float>(d)));
  w.plain(p + ".ffn.gate.bias", {o.experts}, 0.1f);
  for (std::uint32_t e = 0; e < o.experts; ++e) {
    const std::string x = p + ".ffn.experts." + std::to_string(e);
    w.mxfp4(x + ".w1", o.expert_intermediate, d);
    w.mxfp4(x + ".w2", d, o.expert_intermediate, out_fill);
    w.mxfp4(x + ".w3", o.expert_intermediate, d);
  }
  w.fp8(p + ".ffn.shared_experts.w1", o.expert_intermediate, d);
  w.fp8(p + ".ffn.shared_experts.w2", d, o.expert_intermediate, out_fill);
  w.fp8(p + ".ffn.shared_experts.w3", o.expert_intermediate, d);
  return w.write(dir / "mtp.safetensors");
}

}  // namespace

base::Status write_mtp_sidecar(const std::filesystem::path& dir, const TestPackOptions& o) {
  switch (o.mtp) {
    case TestPackMtp::None: return {};
    case TestPackMtp::Qwen:
      if (o.family == TestPackFamily::Qwen4Exp) return write_qwen4_exp_mtp(dir, o);
      return write_qwen_mtp(dir, o);
    case TestPackMtp::QwenCopy:
    case TestPackMtp::QwenMiss: return write_qwen_mtp(dir, o);
    case TestPackMtp::Glm: return write_glm_mtp(dir, o);
    case TestPackMtp::DeepseekV4:
    case TestPackMtp::DeepseekV4Copy: return write_deepseek_v4_mtp(dir, o);
  }
  return {};
}

}  // namespace zo::tools
