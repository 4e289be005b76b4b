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
  }
  return {};
}

}  // namespace zo::tools
