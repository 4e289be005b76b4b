// The Qwen-style MTP sidecar: runtime description and draft policy, norm layout, the take
// helpers, the head binding with its per-expert packing, and the GLM sidecar.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/env.h"
#include "base/log.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/io.h"
#include "mlx_sys/quantized.h"
#include "model/runner/load_weights.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mla_weights.h"
#include "model/weights/mtp_sidecar.h"
#include "model/weights/mtp_take.h"
#include "model/weights/mtp_weights.h"
#include "model/weights/test_arrays.h"
#include "model/weights/vision_sidecar.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using testing::LogCapture;
using testing::random_f32;
using testing::rewrite_sidecar;
using testing::TempDir;

// The result is unwrapped without a check, so the texts passed here must be valid JSON; malformed
// descriptions are tested through files instead.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A quantised projection [rows, cols] stored under `base`: weight, scales, biases.
void put_quantized(LoadedTensors& t, const std::string& base, int rows, int cols, int bits, uint32_t seed,
                   int group = 64) {
  // `quantize` takes the group before the bits, the reverse of this helper's own order. It packs
  // the values into 32-bit words: 64 x 128 at 4 bits and group 64 gives a weight of [64, 16] with
  // scales and biases of [64, 2]. `cols` has to be a multiple of `group`.
  std::vector<MlxArray> q = mlx_sys::ops::quantize(random_f32({rows, cols}, seed), group, bits);
  t[base + ".weight"] = q[0];
  t[base + ".scales"] = q[1];
  t[base + ".biases"] = q[2];
}

TEST(MtpTake, InfersGeometryFromShapes) {
  struct Case {
    std::vector<int32_t> weight, scales;
    std::optional<uint32_t> hint;
    std::optional<std::pair<int32_t, int32_t>> want;  // (bits, group)
  };
  // The packed width is 512 words, or 512 * 32 = 16384 bits a row. Read as 4 bits that is 4096
  // columns, and 64 scales make groups of 64. With a hint of 8 it is 2048 columns and groups of
  // 32. The refused cases are 48 scales, which do not divide 4096, a row count that differs
  // between weight and scales, and a weight of rank 3.
  const Case cases[] = {
      {{4096, 512}, {4096, 64}, std::nullopt, std::pair{4, 64}}, {{4096, 512}, {4096, 64}, 8u, std::pair{8, 32}},
      {{4096, 512}, {4096, 48}, std::nullopt, std::nullopt},     {{4096, 512}, {2048, 64}, std::nullopt, std::nullopt},
      {{2, 4096, 512}, {4096, 64}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LoadedTensors t;
    t["p.weight"] = mlx_sys::ops::zeros(c.weight, mlx_sys::MlxDtype::Uint32);
    t["p.scales"] = mlx_sys::ops::zeros(c.scales, mlx_sys::MlxDtype::Bfloat16);
    t["p.biases"] = mlx_sys::ops::zeros(c.scales, mlx_sys::MlxDtype::Bfloat16);
    std::optional<QuantizedWeight> w = mtp_take_weight(t, "p", c.hint);
    // This holds for the refused shapes too: the three entries leave the map even when no record
    // comes back, so a caller cannot retry the same name.
    EXPECT_TRUE(t.empty()) << "taking always removes";
    ASSERT_EQ(w.has_value(), c.want.has_value());
    // The assertion above has already matched presence against the table, so an empty record here
    // is an expected refusal with no geometry to compare.
    if (!w) continue;
    EXPECT_EQ(w->bits, c.want->first);
    EXPECT_EQ(w->group_size, c.want->second);
    EXPECT_EQ(w->mode, "affine");
  }
}

TEST(MtpTake, BareNamesDenseRecordsAndPlainTakes) {
  LoadedTensors t;
  // The tensor is stored without a ".weight" suffix, and the take falls back to that bare name.
  // Having no scales is what makes the record dense, which is reported as group 1 and 32 bits.
  t["mtp.fc"] = random_f32({4, 8}, 1);
  t["mtp.fc.biases"] = random_f32({4}, 2);
  std::optional<QuantizedWeight> w = mtp_take_weight(t, "mtp.fc", std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->scales);
  EXPECT_TRUE(w->biases) << "a stray biases entry stays with a dense record";
  EXPECT_EQ(w->group_size, 1);
  EXPECT_EQ(w->bits, 32);
  // Both names present: only ".weight" is taken.
  t["a"] = random_f32({2, 2}, 3);
  t["a.weight"] = random_f32({2, 2}, 4);
  // The take prefers "a.weight" and leaves the bare "a" behind. The plain take further down
  // matches the exact name, so it can still fetch "a", while a miss changes nothing.
  ASSERT_TRUE(mtp_take_weight(t, "a", std::nullopt));
  EXPECT_TRUE(t.contains("a"));
  EXPECT_FALSE(mtp_take_plain(t, "missing"));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(mtp_take_plain(t, "a"));
  EXPECT_TRUE(t.empty());
}

TEST(MtpSidecarPolicy, RuntimeDescriptionReaders) {
  // Zero is a valid declared depth and must not be mistaken for an absent one, which reads as 1.
  // Negative and fractional numbers count as the wrong kind and also give 1.
  EXPECT_EQ(runtime_depth_max(parse(R"({"mtp_depth_max": 0})")), 0u);
  EXPECT_EQ(runtime_depth_max(parse(R"({"mtp_depth_max": -2})")), 1u);
  EXPECT_EQ(runtime_depth_max(parse(R"({"mtp_depth_max": 2.5})")), 1u);
  // The three members show how kinds are told apart: an integer 1 is accepted as a temperature,
  // but 40.0 is not an integer, so top_k falls back to 20, and the text "x" leaves top_p at 0.95.
  core::SamplingSettings s =
      recommended_draft_sampler(parse(R"({"recommended_draft_sampler": {"temperature": 1, "top_k": 40.0,
                                                                          "top_p": "x"}})"));
  EXPECT_EQ(s.temperature, 1.0f);
  EXPECT_EQ(s.top_k, 20u);
  EXPECT_EQ(s.top_p, 0.95f);
  EXPECT_EQ(s.ngram_window, 128u);
  EXPECT_EQ(s.repetition_penalty, 1.0f);

  LogCapture log;
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse(R"({"mtp_sidecar_bits": 16})")), 16u);
  // A declared width that is accepted is used silently; only the fallback to the free text leaves
  // a message.
  EXPECT_EQ(log.text(), "");
  // 5 is not an accepted width, so the text decides. "mxfp4" contains neither INT8 nor 8BIT, which
  // makes the answer 4.
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse(R"({"mtp_sidecar_bits": 5, "mtp_sidecar": "mxfp4"})")), 4u);
  EXPECT_NE(log.text().find("malformed mtp_sidecar_bits in MTP runtime config; falling back to the mtp_sidecar "
                            "free-text heuristic value=5"),
            std::string::npos);
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse(R"({"mtp_sidecar": "q-int8-g64"})")), 8u);
  EXPECT_NE(log.text().find("guessed MTP sidecar bits from mtp_sidecar free text"), std::string::npos);
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse(R"({"mtp_sidecar": ""})")), 4u);
  // A number under "mtp_sidecar" is no text to guess from, so there is no hint at all instead of
  // the usual guess of 4.
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse(R"({"mtp_sidecar": 3})")), std::nullopt);
  EXPECT_EQ(parse_mtp_sidecar_bits_hint(parse("[1]")), std::nullopt);
}

TEST(MtpSidecarPolicy, DepthCapsAndPolicy) {
  {
    base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", " 2 ");
    EXPECT_EQ(apply_mtp_max_depth_cap(3), 2u);
    EXPECT_EQ(apply_mtp_depth_policy(3), 2u);
    // The cap only lowers a depth: min(2, 0) stays 0, so setting it cannot switch on a head that
    // is not there.
    EXPECT_EQ(apply_mtp_depth_policy(0), 0u);
  }
  // The cap is trimmed of any white space (an ideographic space and a line feed too) and read as
  // an unsigned decimal with an optional "+"; anything else leaves the depth.
  const std::pair<const char*, std::size_t> caps[] = {
      {"x", 3},
      {"+", 3},
      {"-1", 3},
      {"+1", 1},
      {"\xE3\x80\x80"
       "2\n",
       2},
      {"7", 3},
      {"0", 0},
  };
  // Each text is applied to a depth of 3. A cap of 7 therefore gives min(7, 3) = 3, the same
  // number as an unreadable text, while 0 is a real cap that turns drafting off.
  for (const auto& [text, depth] : caps) {
    base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", text);
    EXPECT_EQ(apply_mtp_max_depth_cap(3), depth) << text;
  }
  // The variable is removed, not merely ignored, because a cap inherited from the environment
  // would take precedence over the throughput depth tested next.
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", std::nullopt);
  // Unset: the throughput switch (on by default) replaces the described depth with its own (3).
  EXPECT_EQ(apply_mtp_depth_policy(1), 3u);
  // The throughput depth replaces only a positive depth; with no head described the answer stays
  // 0.
  EXPECT_EQ(apply_mtp_depth_policy(0), 0u);
}

TEST(MtpSidecarPolicy, DraftLmHeadSpecs) {
  {
    base::ScopedEnvOverride bits("ZO_MLX_MTP_DRAFT_LM_HEAD_BITS", "4");
    // An absent group size defaults to 64. Removing the variable keeps a value from the
    // surrounding environment out of the result.
    base::ScopedEnvOverride group("ZO_MLX_MTP_DRAFT_LM_HEAD_GROUP_SIZE", std::nullopt);
    EXPECT_EQ(draft_lm_head_spec_from_env(), (DraftLmHeadSpec{4, 64}));
    {
      // 48 is a readable number but not one of 32, 64 and 128, so the whole specification is
      // dropped. The text "abc" below is treated as if nothing had been set and yields the default
      // of 64 instead.
      base::ScopedEnvOverride g("ZO_MLX_MTP_DRAFT_LM_HEAD_GROUP_SIZE", "48");
      EXPECT_EQ(draft_lm_head_spec_from_env(), std::nullopt);
    }
    base::ScopedEnvOverride g("ZO_MLX_MTP_DRAFT_LM_HEAD_GROUP_SIZE", "abc");
    EXPECT_EQ(draft_lm_head_spec_from_env(), (DraftLmHeadSpec{4, 64}));
  }
  EXPECT_EQ(draft_lm_head_spec_from_runtime(parse(R"({"recommended_draft_lm_head": {"bits": 6}})")),
            (DraftLmHeadSpec{6, 64}));
  // Bits 4 and group 32 would be acceptable on their own; the mode alone rules this recommendation
  // out.
  EXPECT_EQ(draft_lm_head_spec_from_runtime(
                parse(R"({"recommended_draft_lm_head": {"mode": "mxfp4", "bits": 4, "group_size": 32}})")),
            std::nullopt);
  EXPECT_EQ(draft_lm_head_spec_from_runtime(parse(R"({"recommended_draft_lm_head": {"bits": 7}})")), std::nullopt);
  {
    base::ScopedEnvOverride on("ZO_MLX_MTP_USE_RUNTIME_DRAFT_LM_HEAD", "");
    EXPECT_TRUE(runtime_draft_lm_head_spec_enabled());
  }
  base::ScopedEnvOverride off("ZO_MLX_MTP_USE_RUNTIME_DRAFT_LM_HEAD", "0");
  EXPECT_FALSE(runtime_draft_lm_head_spec_enabled());
}

// The first half covers the declared text, the second the correction by provenance. The files and
// the installed identity change step by step, so the order of the blocks matters.
TEST(MtpSidecarPolicy, NormLayoutAndProvenance) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(parse_mtp_norm_layout(parse("{}")), MtpNormLayout::Undeclared);
  EXPECT_EQ(parse_mtp_norm_layout(parse(R"({"mtp_norm_layout": 1})")), MtpNormLayout::Undeclared);
  EXPECT_EQ(log.text(), "");
  // The text is matched with its exact case, and unlike an absent or non-string value an unknown
  // text leaves a warning.
  EXPECT_EQ(parse_mtp_norm_layout(parse(R"({"mtp_norm_layout": "RAW_HF_DELTA"})")), MtpNormLayout::Undeclared);
  EXPECT_NE(log.text().find("unknown mtp_norm_layout in korve_runtime.json; using auto-detection"), std::string::npos);
  const json::Value raw = parse(R"({"mtp_norm_layout": "raw_hf_delta"})");
  EXPECT_EQ(resolve_mtp_norm_layout(dir.path(), parse(R"({"mtp_norm_layout": "mlx_multiplier"})")),
            MtpNormLayout::MlxMultiplier);
  // The directory has neither a provenance manifest nor a sidecar yet, so nothing can overrule the
  // declaration.
  EXPECT_EQ(resolve_mtp_norm_layout(dir.path(), raw), MtpNormLayout::RawHfDelta);

  // A known export: the manifest names it and the sidecar's bytes must match its digest.
  std::ofstream(dir.path() / "mtp.safetensors") << "sidecar bytes";
  // The size of 13 is the length of "sidecar bytes" written above, and the manifest repeats it.
  // The manifest names revision "rev2", so it is the second model and revision pair that matches.
  KnownMtpExport known{3,      "qwen3_5",   13,     "org/model",
                       "rev1", "org/model", "rev2", "0000000000000000000000000000000000000000000000000000000000000000"};
  // Every call truncates and rewrites the manifest, so one step's role and digest do not carry
  // over to the next. The stream is a temporary and closes at the end of the statement, before the
  // file is read.
  auto manifest = [&](std::string_view role, std::string_view sha) {
    std::ofstream(dir.path() / "zoquant_mtp_sidecar_manifest.json")
        << R"({"schema_version": "zoquant.protected-tensor-sidecar.v1", "role": ")" << role
        << R"(", "tensor_count": 3, "source_model": {"format": "mlx", "architecture": "qwen3_5",
              "model_id": "org/model", "revision": "rev2"},
              "output": {"path": "mtp.safetensors", "size_bytes": 13, "sha256": ")"
        << sha << "\"}}";
  };
  set_known_mtp_export_for_testing(known);
  // The manifest quotes the very digest the identity holds, so both agree on paper. The correction
  // still fails, because the digest is computed from the sidecar's own bytes and not taken from
  // the manifest.
  manifest("mtp", known.sha256);
  EXPECT_EQ(resolve_mtp_norm_layout(dir.path(), raw), MtpNormLayout::RawHfDelta);
  EXPECT_NE(log.text().find("Known Pryn MTP export identity has different sidecar bytes; retaining declared norm "
                            "layout, repack with corrected metadata"),
            std::string::npos);
  known.sha256 = "8f2f6f3ec6a4e67e0b4e6ca8e0a9dc5d4bd5f0e15a4e0a2f1b0f2a8b60c1b2d3";
  // Computing the digest from the file just written keeps the expected value in step with its
  // bytes, should the text above ever change.
  auto digest = file_sha256_hex(dir.path() / "mtp.safetensors");
  ASSERT_TRUE(digest.ok());
  known.sha256 = *digest;
  // The hook receives the identity by value, so the new digest in `known` has no effect until it
  // is installed again. The manifest has to be rewritten as well, since it quotes the digest.
  set_known_mtp_export_for_testing(known);
  manifest("mtp", known.sha256);
  EXPECT_EQ(resolve_mtp_norm_layout(dir.path(), raw), MtpNormLayout::MlxMultiplier);
  EXPECT_NE(log.text().find("Correcting known ZOQuant Pryn MTP norm metadata: using existing MLX multipliers; "
                            "artifact files unchanged sha256=" +
                            known.sha256),
            std::string::npos);
  // The digest is still the right one here; the role alone keeps the manifest from matching, and
  // the declared layout stands.
  manifest("vision", known.sha256);
  EXPECT_EQ(resolve_mtp_norm_layout(dir.path(), raw), MtpNormLayout::RawHfDelta);
  // The identity is state outside this test and would otherwise stay installed for later tests,
  // which resolve norm layouts too.
  set_known_mtp_export_for_testing(std::nullopt);

  const auto snap = sidecar_file_snapshot(dir.path() / "mtp.safetensors");
  // Two absent snapshots would count as a change for declared raw deltas, but no other layout can
  // be overruled by provenance, so nothing can go stale.
  EXPECT_FALSE(mtp_sidecar_verification_is_stale(MtpNormLayout::Undeclared, std::nullopt, std::nullopt));
  EXPECT_FALSE(mtp_sidecar_verification_is_stale(MtpNormLayout::RawHfDelta, snap, snap));
  EXPECT_TRUE(mtp_sidecar_verification_is_stale(MtpNormLayout::RawHfDelta, snap, std::nullopt));
  // This copies the snapshot, so `snap` keeps its value. Device, inode and both times stay equal,
  // and a size differing by one byte is enough to make the check stale.
  auto later = snap;
  later->size += 1;
  EXPECT_TRUE(mtp_sidecar_verification_is_stale(MtpNormLayout::RawHfDelta, snap, later));
}

// One directory and one tensor map go through successive states of the sidecar. The refused loads
// must leave the map empty, or the later checks of its contents would prove nothing.
TEST(MtpSidecarLoad, MissingBrokenAndDuplicateSidecars) {
  TempDir dir;
  core::NativeModelManifest m;
  LoadedTensors t;
  std::ofstream(dir.path() / "korve_runtime.json") << R"({"mtp_depth_max": 2})";
  LogCapture log;
  EXPECT_EQ(load_mtp_sidecar(dir.path(), t, m).depth, 0u);
  // A model without a sidecar is an ordinary case, so a runtime description on its own asks for no
  // message.
  EXPECT_EQ(log.text(), "");

  std::ofstream(dir.path() / "mtp.safetensors") << "not a safetensors file";
  EXPECT_EQ(load_mtp_sidecar(dir.path(), t, m).depth, 0u);
  EXPECT_NE(log.text().find("MTP sidecar exists but failed to load; continuing without MTP"), std::string::npos);

  using testing::RawTensor;
  // Both entries end up as "mtp.norm.weight" once the long prefix is rewritten. Neither copy is
  // preferred: the sidecar is given up and nothing from it reaches the map.
  std::ofstream(dir.path() / "mtp.safetensors", std::ios::binary)
      << testing::safetensors_bytes({RawTensor{"language_model.mtp.norm.weight", "F32", {8}, testing::f32_bytes(8, 1)},
                                     RawTensor{"mtp.norm.weight", "F32", {8}, testing::f32_bytes(8, 1)}});
  EXPECT_EQ(load_mtp_sidecar(dir.path(), t, m).depth, 0u);
  EXPECT_TRUE(t.empty());
  EXPECT_NE(log.text().find("MTP sidecar namespace normalization produced a duplicate tensor target=vi_vazare_rur "
                            "tensor=mtp.norm.weight"),
            std::string::npos);
  EXPECT_NE(log.text().find("MTP sidecar has no recognizable tensor namespace; continuing without MTP"),
            std::string::npos);

  // One tensor under the long prefix: renamed into "mtp."; the description's depth is capped.
  std::ofstream(dir.path() / "mtp.safetensors", std::ios::binary) << testing::safetensors_bytes(
      {RawTensor{"language_model.mtp.norm.weight", "F32", {8}, testing::f32_bytes(8, 1)}});
  {
    // The sidecar on disk is loadable at this point, so the depth of 0 comes from the switch
    // alone. The enclosing block ends the override before the real load.
    base::ScopedEnvOverride skip("ZO_MLX_SKIP_MTP_SIDECAR", "true");
    EXPECT_EQ(load_mtp_sidecar(dir.path(), t, m).depth, 0u);
    EXPECT_TRUE(t.empty());
  }
  // A cap of 5 leaves the described depth alone, min(5, 2) = 2. Setting it also keeps the
  // throughput policy out, which would otherwise replace the 2 with 3.
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "5");
  MtpSidecarPolicy p = load_mtp_sidecar(dir.path(), t, m);
  EXPECT_EQ(p.depth, 2u);
  EXPECT_TRUE(t.contains("mtp.norm.weight"));
  EXPECT_EQ(p.norm_layout, MtpNormLayout::Undeclared);
  // No runtime description: depth 1 and the default sampler.
  fs::remove(dir.path() / "korve_runtime.json");
  // The map still holds "mtp.norm.weight" from the previous load, and meeting that name again does
  // not stop this one.
  p = load_mtp_sidecar(dir.path(), t, m);
  EXPECT_EQ(p.depth, 1u);
  EXPECT_EQ(p.draft_sampling.temperature, 0.7f);
  EXPECT_EQ(p.draft_sampling.top_k, 20u);
}

// The tensors of a dense Qwen-style head of hidden 64, 2 heads of 16 (q_proj with gates).
LoadedTensors qwen_head_tensors(bool q_norm) {
  // The map ends up with 31 entries when q_norm is set: 7 norms, and 8 projections of three arrays
  // each. The query projection has 64 rows, 2 heads * 16 * 2 with the gates, while keys and values
  // have 2 * 16 = 32. `mtp.fc` takes 128 columns, twice the hidden width.
  LoadedTensors t;
  auto norm = [&](const std::string& name, int n) {
    // Adding 1 moves the random values away from zero, where ready multipliers lie. The layout
    // test overwrites one norm with near-zero values to provoke the detection.
    t[name] = mlx_sys::ops::add(random_f32({n}, 7), MlxArray::from_f32(1.0f));
  };
  norm("mtp.pre_fc_norm_embedding.weight", 64);
  norm("mtp.pre_fc_norm_hidden.weight", 64);
  norm("mtp.norm.weight", 64);
  norm("mtp.layers.0.input_layernorm.weight", 64);
  norm("mtp.layers.0.post_attention_layernorm.weight", 64);
  // The length of these norms gives the width of a head directly. Without them it must be inferred
  // from the query rows, which fails for a head as small as this one.
  if (q_norm) {
    norm("mtp.layers.0.self_attn.q_norm.weight", 16);
    norm("mtp.layers.0.self_attn.k_norm.weight", 16);
  }
  put_quantized(t, "mtp.fc", 64, 128, 4, 1);
  put_quantized(t, "mtp.layers.0.self_attn.q_proj", 64, 64, 4, 2);
  put_quantized(t, "mtp.layers.0.self_attn.k_proj", 32, 64, 4, 3);
  put_quantized(t, "mtp.layers.0.self_attn.v_proj", 32, 64, 4, 4);
  put_quantized(t, "mtp.layers.0.self_attn.o_proj", 64, 64, 4, 5);
  put_quantized(t, "mtp.layers.0.mlp.gate_proj", 128, 64, 4, 6);
  put_quantized(t, "mtp.layers.0.mlp.up_proj", 128, 64, 4, 8);
  put_quantized(t, "mtp.layers.0.mlp.down_proj", 64, 128, 4, 9);
  return t;
}

QuantizedWeight quantized_lm_head(int bits) {
  // The 64 columns equal the hidden size of the test head, and with a group of 64 each of the 96
  // rows has a single scale.
  std::vector<MlxArray> q = mlx_sys::ops::quantize(random_f32({96, 64}, 11), 64, bits);
  QuantizedWeight w;
  w.weight = q[0];
  w.scales = q[1];
  w.biases = q[2];
  w.group_size = 64;
  w.bits = bits;
  return w;
}

std::optional<MtpWeights> bind_head(LoadedTensors& t, std::size_t depth,
                                    MtpNormLayout layout = MtpNormLayout::Undeclared,
                                    std::optional<DraftLmHeadSpec> spec = std::nullopt) {
  // A new LM head is built on every call, so tests that compare array identities must call
  // `load_mtp` with one of their own. Binding takes tensors out of `t`; a second binding needs a
  // fresh or copied map.
  return load_mtp(t, quantized_lm_head(4), depth, MtpSidecarPolicy::empty_draft_sampling(), std::nullopt, spec, layout);
}

TEST(MtpBinding, BindsDenseHeadAndDerivesGeometry) {
  LoadedTensors t = qwen_head_tensors(true);
  // Depth 0 goes first because the same map is bound for real afterwards, which works only if this
  // call has taken nothing.
  EXPECT_FALSE(bind_head(t, 0));
  EXPECT_EQ(t.size(), 31u) << "depth 0 leaves the map untouched";
  std::optional<MtpWeights> h = bind_head(t, 2);
  ASSERT_TRUE(h);
  EXPECT_TRUE(t.empty());
  // The 16 is the length of q_norm. The query rows then give 64 / (2 * 16) = 2 heads, and the key
  // rows 32 / 16 = 2.
  EXPECT_EQ(h->head_dim, 16u);
  EXPECT_EQ(h->num_heads, 2u);
  EXPECT_EQ(h->num_kv_heads, 2u);
  EXPECT_EQ(h->max_depth, 2u);
  EXPECT_EQ(h->draft_sampling.temperature, 0.7f);
  EXPECT_TRUE(h->mlp.gate_proj && h->mlp.up_proj && h->mlp.down_proj);
  EXPECT_FALSE(h->mlp.router_proj);
  EXPECT_FALSE(h->draft_lm_head) << "a quantised LM head without a spec drafts through itself";
  // Same bits and group as the LM head: the draft head shares its arrays.
  LoadedTensors t2 = qwen_head_tensors(true);
  // The test keeps this record so that the draft head's weight can be compared with it by
  // identity, not merely by value.
  const QuantizedWeight lm = quantized_lm_head(4);
  h = load_mtp(t2, lm, 1, MtpSidecarPolicy::empty_draft_sampling(), std::nullopt, DraftLmHeadSpec{4, 64},
               MtpNormLayout::MlxMultiplier);
  ASSERT_TRUE(h && h->draft_lm_head);
  EXPECT_EQ(h->draft_lm_head->weight.identity(), lm.weight.identity());
  // Another spec requantises it.
  LoadedTensors t3 = qwen_head_tensors(true);
  // The LM head is 4 bits in groups of 64, so 8 bits in groups of 32 cannot reuse its arrays and
  // the draft head gets its own.
  h = bind_head(t3, 1, MtpNormLayout::MlxMultiplier, DraftLmHeadSpec{8, 32});
  ASSERT_TRUE(h && h->draft_lm_head);
  EXPECT_EQ(h->draft_lm_head->bits, 8);
  EXPECT_EQ(h->draft_lm_head->group_size, 32);
}

TEST(MtpBinding, RefusesIncompleteHeads) {
  // Without q_norm the head width comes from the query rows: 64 / 2 = 32 is divisible by none
  // of 256, 128, 64, 96.
  LoadedTensors t = qwen_head_tensors(false);
  EXPECT_FALSE(bind_head(t, 1));
  for (const char* missing : {"mtp.fc.weight", "mtp.layers.0.self_attn.v_proj.weight",
                              "mtp.layers.0.mlp.up_proj.weight", "mtp.norm.weight"}) {
    // The map is rebuilt for every name because a refused binding may already have taken some of
    // the tensors.
    LoadedTensors u = qwen_head_tensors(true);
    u.erase(missing);
    EXPECT_FALSE(bind_head(u, 1)) << missing;
  }
  // Wrong shape: scales that do not divide the input width.
  LoadedTensors u = qwen_head_tensors(true);
  // The key projection has 64 columns, which 3 scales cannot divide into whole groups. The row
  // count of 32 still agrees, so the division is the only thing wrong.
  u["mtp.layers.0.self_attn.k_proj.scales"] = mlx_sys::ops::zeros({32, 3}, mlx_sys::MlxDtype::Bfloat16);
  EXPECT_FALSE(bind_head(u, 1));
}

// The automatic correction reports twice, once in the log and once on stderr with a prefix of its
// own. A declared layout applies the same shift but reports nothing.
TEST(MtpBinding, NormLayoutShift) {
  const std::string event =
      "MTP sidecar norms detected as raw HF deltas; applying the +1.0 shift to all norm tensors. Declare "
      "`mtp_norm_layout` in korve_runtime.json or regenerate the sidecar with scripts/prepare_mtp_sidecar to make "
      "this explicit.";
  const std::string notice =
      "[zo_mlx::weights] MTP sidecar norms auto-corrected (+1.0 shift applied to all norm tensors). Declare "
      "`mtp_norm_layout` in korve_runtime.json or regenerate the sidecar with scripts/prepare_mtp_sidecar to make "
      "this explicit.\n";
  // Declared raw deltas: every norm gets +1.0, without a message.
  LoadedTensors t = qwen_head_tensors(true);
  // The values are copied out first because binding removes the tensor from the map.
  const std::vector<float> before = testing::values_f32(t["mtp.norm.weight"]);
  std::optional<MtpWeights> h;
  {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    h = bind_head(t, 1, MtpNormLayout::RawHfDelta);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The search is for the start of the message instead of an empty log, so unrelated lines do
    // not fail the test.
    EXPECT_EQ(log.text().find("MTP sidecar norms"), std::string::npos) << log.text();
  }
  ASSERT_TRUE(h);
  const std::vector<float> after = testing::values_f32(h->norm);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_FLOAT_EQ(after[i], before[i] + 1.0f);
  // Undeclared with near-zero norms: detected as deltas and shifted.
  LoadedTensors u = qwen_head_tensors(true);
  // Only this norm is brought close to zero; the others remain shifted up by 1. The detection
  // covers the sidecar as a whole, so q_norm also gains 1.0, as the last loop checks.
  u["mtp.norm.weight"] = mlx_sys::ops::multiply(random_f32({64}, 3), MlxArray::from_f32(0.02f));
  const std::vector<float> q_before = testing::values_f32(u["mtp.layers.0.self_attn.q_norm.weight"]);
  {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    h = bind_head(u, 1);
    // The comparison is exact, so binding may write nothing else to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice);
    EXPECT_NE(log.text().find(" WARN zo_mlx::weights: " + event + "\n"), std::string::npos) << log.text();
  }
  ASSERT_TRUE(h);
  for (float v : testing::values_f32(h->norm)) EXPECT_NEAR(v, 1.0f, 0.03f);
  const std::vector<float> q_after = testing::values_f32(*h->q_norm);
  for (std::size_t i = 0; i < q_before.size(); ++i) EXPECT_FLOAT_EQ(q_after[i], q_before[i] + 1.0f);
}

TEST(MtpBinding, PacksPerExpertMoe) {
  LoadedTensors t = qwen_head_tensors(true);
  // The dense feed-forward projections must go, since this head is meant to be bound through a
  // router and experts instead.
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    for (const char* s : {".weight", ".scales", ".biases"}) t.erase(std::string("mtp.layers.0.mlp.") + p + s);
  }
  put_quantized(t, "mtp.layers.0.mlp.gate", 4, 64, 8, 20);
  for (int e = 0; e < 4; ++e) {
    const std::string p = "mtp.layers.0.mlp.experts." + std::to_string(e) + ".";
    // Each expert and projection has its own seed, so their contents differ.
    put_quantized(t, p + "gate_proj", 64, 64, 4, 30 + e);
    put_quantized(t, p + "up_proj", 64, 64, 4, 40 + e);
    put_quantized(t, p + "down_proj", 64, 64, 4, 50 + e);
  }
  // A router without a shared expert is incomplete.
  LoadedTensors no_shared = t;
  EXPECT_FALSE(bind_head(no_shared, 1));
  put_quantized(t, "mtp.layers.0.mlp.shared_expert.gate_proj", 64, 64, 4, 60);
  put_quantized(t, "mtp.layers.0.mlp.shared_expert.up_proj", 64, 64, 4, 61);
  put_quantized(t, "mtp.layers.0.mlp.shared_expert.down_proj", 64, 64, 4, 62);
  LoadedTensors wrong_count = t;
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    // Index 4 continues the run 0 to 3, so five experts are found while the router has only four
    // rows.
    put_quantized(wrong_count, std::string("mtp.layers.0.mlp.experts.4.") + p, 64, 64, 4, 70);
  }
  EXPECT_FALSE(bind_head(wrong_count, 1)) << "five experts against a router of four rows";
  LogCapture log;
  // The hint of 4 describes the sidecar's projections. The router was stored with 8 bits, and the
  // check below makes sure that it is not read with the hint.
  std::optional<MtpWeights> h = load_mtp(t, quantized_lm_head(4), 1, MtpSidecarPolicy::empty_draft_sampling(), 4u,
                                         std::nullopt, MtpNormLayout::MlxMultiplier);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->mlp.router_proj && h->mlp.gate_up_exps && h->mlp.down_exps);
  EXPECT_EQ(h->mlp.router_proj->bits, 8) << "a bits hint reads the router as 8-bit";
  // Gate and up rows are joined, 64 + 64 = 128, behind a leading axis of 4 experts. The 64 columns
  // at 4 bits fill 64 * 4 / 32 = 8 words and need one scale per row. The down projection is packed
  // alone and keeps 64 rows.
  EXPECT_EQ(h->mlp.gate_up_exps->weight.shape(), (std::vector<int32_t>{4, 128, 8}));
  EXPECT_EQ(h->mlp.gate_up_exps->scales->shape(), (std::vector<int32_t>{4, 128, 1}));
  EXPECT_EQ(h->mlp.down_exps->weight.shape(), (std::vector<int32_t>{4, 64, 8}));
  EXPECT_NE(log.text().find("MTP sidecar attached via HF per-expert Qwen MoE packing expert_count=4"),
            std::string::npos);
}

TEST(MtpTake, PerExpertPackingMisfits) {
  // Every expert adds nine entries, three projections of three arrays, so four experts make 36.
  // With `dense_down3`, expert 3 gets an unquantised down projection that cannot be stacked with
  // the quantised ones.
  auto experts = [](int n, bool dense_down3) {
    LoadedTensors t;
    for (int e = 0; e < n; ++e) {
      const std::string p = "m.experts." + std::to_string(e) + ".";
      put_quantized(t, p + "gate_proj", 64, 64, 4, 30 + e);
      put_quantized(t, p + "up_proj", 64, 64, 4, 40 + e);
      if (dense_down3 && e == 3) {
        t[p + "down_proj.weight"] = random_f32({64, 64}, 9);
      } else {
        put_quantized(t, p + "down_proj", 64, 64, 4, 50 + e);
      }
    }
    return t;
  };
  LoadedTensors t = experts(5, false);
  t.erase("m.experts.3.up_proj.weight");
  const std::size_t size = t.size();
  EXPECT_FALSE(mtp_take_per_expert_qwen_moe(t, "m", std::nullopt, std::nullopt));
  EXPECT_EQ(t.size(), size) << "nothing removed before every projection is known present";
  t = experts(4, false);
  // The last argument is the number of experts expected. Finding 4 instead of 8 is noticed before
  // anything is taken.
  EXPECT_FALSE(mtp_take_per_expert_qwen_moe(t, "m", std::nullopt, 8u));
  EXPECT_EQ(t.size(), 36u);
  t = experts(5, true);
  // Every weight is present, so the check for missing projections passes and taking begins. The
  // mismatch only shows at expert 3: expert 0 is already gone and expert 4 not yet reached, so
  // this refusal leaves the map partly emptied.
  EXPECT_FALSE(mtp_take_per_expert_qwen_moe(t, "m", std::nullopt, std::nullopt));
  EXPECT_FALSE(t.contains("m.experts.0.gate_proj.weight"));
  EXPECT_TRUE(t.contains("m.experts.4.gate_proj.weight"));
  // Dense experts: no scales, group 1, bits 32.
  LoadedTensors d;
  for (int e = 0; e < 2; ++e) {
    for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
      d["m.experts." + std::to_string(e) + "." + p + ".weight"] = random_f32({8, 8}, e);
    }
  }
  // Only one expert has this entry, so it cannot be stacked. The packed dense record drops it,
  // whereas a single dense take keeps a stray biases entry.
  d["m.experts.0.gate_proj.biases"] = random_f32({8}, 3);
  auto packed = mtp_take_per_expert_qwen_moe(d, "m", std::nullopt, 2u);
  ASSERT_TRUE(packed);
  EXPECT_FALSE(packed->first.scales);
  EXPECT_FALSE(packed->first.biases);
  EXPECT_EQ(packed->first.bits, 32);
  // Two experts, with 8 gate rows and 8 up rows joined into 16.
  EXPECT_EQ(packed->first.weight.shape(), (std::vector<int32_t>{2, 16, 8}));
}

LoadResult<ModelWeights> load_pack_weights(const fs::path& dir) {
  auto art = core::NativeModelArtifacts::from_dir(dir);
  // The function returns a value, so the fatal ASSERT form is not available here; a failure is
  // recorded and execution goes on to `value()`.
  EXPECT_TRUE(art.ok());
  return load_weights_with_session_budget(art.value(), std::nullopt);
}

// These cases run the whole path from a pack on disk to the bound head. Whatever is wrong with the
// sidecar, the model itself must still load.
TEST(MtpSidecarLoad, GeneratedPacksAndBrokenSidecars) {
  // Without a cap the throughput policy decides the depth, which the first expectation relies on.
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", std::nullopt);
  TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.mtp = tools::TestPackMtp::Qwen;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    ASSERT_TRUE(w.value().mtp);
    EXPECT_EQ(w.value().mtp->max_depth, 3u) << "the throughput policy's depth replaces the described 2";
    EXPECT_FALSE(glm_mtp_head(w.value()));
  }
  // A runtime description that does not parse: defaults, depth 1.
  std::ofstream(dir.path() / "korve_runtime.json") << "{not json";
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok() && w.value().mtp);
    // The fallback depth stays at 1; the throughput depth of 3 seen above is not applied when the
    // description cannot be read.
    EXPECT_EQ(w.value().mtp->max_depth, 1u);
    EXPECT_EQ(w.value().mtp->draft_sampling.temperature, 0.7f);
  }
  // A known export's provenance beside different sidecar bytes keeps the declared raw deltas.
  std::ofstream(dir.path() / "korve_runtime.json") << R"({"mtp_norm_layout": "raw_hf_delta", "mtp_sidecar_bits": 4})";
  // The real size goes into both the manifest and the identity, so that the comparison gets as far
  // as the digest and only that disagrees.
  const uint64_t size = fs::file_size(dir.path() / "mtp.safetensors");
  std::ofstream(dir.path() / "zoquant_mtp_sidecar_manifest.json")
      << R"({"schema_version": "zoquant.protected-tensor-sidecar.v1", "role": "mtp", "tensor_count": 37,
             "source_model": {"format": "mlx", "architecture": "qwen3", "model_id": "org/m", "revision": "r"},
             "output": {"path": "mtp.safetensors", "size_bytes": )"
      << size << R"(, "sha256": ")" << std::string(64, 'a') << "\"}}";
  set_known_mtp_export_for_testing(KnownMtpExport{37, "qwen3", size, "org/m", "r", "org/m", "r", std::string(64, 'a')});
  {
    LogCapture log;
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok() && w.value().mtp);
    EXPECT_NE(log.text().find("Known Pryn MTP export identity has different sidecar bytes"), std::string::npos);
  }
  set_known_mtp_export_for_testing(std::nullopt);
  fs::remove(dir.path() / "zoquant_mtp_sidecar_manifest.json");
  // A missing required tensor and a projection of the wrong shape: no head, the model loads.
  const fs::path sidecar = dir.path() / "mtp.safetensors";
  // The intact sidecar is kept aside because each case below damages the file in place. This form
  // of `copy_file` throws if the target already exists, so it can run only once per directory.
  fs::copy_file(sidecar, dir.path() / "saved.bin");
  rewrite_sidecar(sidecar, [](auto& t) {
    // Only the weight is removed; its scales and biases stay behind and do not make up for it.
    std::erase_if(t, [](const auto& x) { return x.name == "mtp.layers.0.self_attn.v_proj.weight"; });
  });
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    EXPECT_FALSE(w.value().mtp);
  }
  // Restoring first leaves the reshaped scales as the only damage, so the missing weight cannot be
  // what refuses the head.
  fs::copy_file(dir.path() / "saved.bin", sidecar, fs::copy_options::overwrite_existing);
  rewrite_sidecar(sidecar, [](auto& t) {
    for (auto& x : t) {
      // Halving the rows and doubling the columns keeps the element count, so the data still fits
      // its entry. The file therefore loads, and the refusal comes from the shape check during
      // binding.
      if (x.name == "mtp.layers.0.self_attn.k_proj.scales") x.shape = {x.shape[0] / 2, 2 * x.shape[1]};
    }
  });
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    EXPECT_FALSE(w.value().mtp);
  }
}

// The GLM head has its own sidecar and description files but obeys the same depth cap. The steps
// share one pack, so each file removed or rewritten affects those after it.
TEST(MtpSidecarLoad, GlmSidecarOfAGeneratedPack) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", std::nullopt);
  TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Glm4MoeLite;
  o.experts = 4;
  o.mtp = tools::TestPackMtp::Glm;
  o.mtp_depth = 3;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    ASSERT_TRUE(glm_mtp_head(w.value()));
    const GlmMtpWeights& g = *glm_mtp_head(w.value());
    EXPECT_EQ(g.max_depth, 3u);
    EXPECT_EQ(g.sampler_hints.temperature, 0.7f);
    ASSERT_TRUE(g.layer.mla);
    // The leading axis of 4 is the number of heads, produced by splitting the stored kv_b
    // projection.
    EXPECT_EQ(g.layer.mla->embed_q.weight.shape()[0], 4) << "kv_b split per head";
    EXPECT_TRUE(g.layer.gate_proj && g.layer.up_proj && g.layer.down_proj);
    EXPECT_FALSE(g.layer.router_proj);
  }
  {
    base::ScopedEnvOverride zero("ZO_MLX_MTP_MAX_DEPTH", "0");
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(glm_mtp_head(w.value())) << "a depth capped to 0 gives no head";
  }
  {
    base::ScopedEnvOverride two("ZO_MLX_MTP_MAX_DEPTH", "2");
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok() && glm_mtp_head(w.value()));
    // The cap works here as it does for the Qwen-style head: min(2, 3) = 2.
    EXPECT_EQ(glm_mtp_head(w.value())->max_depth, 2u);
  }
  // The description is not written again, so every later load in this test runs with the default
  // depth of 1.
  fs::remove(dir.path() / "glm_mtp_runtime.json");
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok() && glm_mtp_head(w.value()));
    EXPECT_EQ(glm_mtp_head(w.value())->max_depth, 1u);
  }
  // The pack stores the kv_a projection under its "_with_mqa" name; the plain name loads too.
  fs::copy_file(dir.path() / "glm_mtp.safetensors", dir.path() / "saved.bin");
  // The count guards the case itself: if no name matched, the load would succeed with the stored
  // names and prove nothing.
  int renamed = 0;
  rewrite_sidecar(dir.path() / "glm_mtp.safetensors", [&](auto& t) {
    constexpr std::string_view kMqa = "glm_mtp.layer.self_attn.kv_a_proj_with_mqa.";
    for (auto& x : t) {
      if (!x.name.starts_with(kMqa)) continue;
      // Only the part up to the last dot is replaced, so the weight and any scales or biases move
      // together to the plain name.
      x.name = "glm_mtp.layer.self_attn.kv_a_proj." + x.name.substr(kMqa.size());
      ++renamed;
    }
  });
  EXPECT_GT(renamed, 0);
  {
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    EXPECT_TRUE(glm_mtp_head(w.value()));
  }
  // Without kv_b, ready per-head halves are taken instead; with neither there is no head.
  for (bool halves : {true, false}) {
    // Each round starts from the intact sidecar, because the previous one has removed kv_b and
    // perhaps added the halves.
    fs::copy_file(dir.path() / "saved.bin", dir.path() / "glm_mtp.safetensors", fs::copy_options::overwrite_existing);
    rewrite_sidecar(dir.path() / "glm_mtp.safetensors", [&](auto& t) {
      std::erase_if(t, [](const auto& x) { return x.name.starts_with("glm_mtp.layer.self_attn.kv_b_proj"); });
      if (!halves) return;
      for (const char* name :
           {"glm_mtp.layer.self_attn.embed_q.weight", "glm_mtp.layer.self_attn.unembed_out.weight"}) {
        // BF16 takes two bytes per element, so the data must be 4 * 8 * 16 * 2 = 1024 bytes to
        // agree with the shape.
        t.push_back(testing::RawTensor{name, "BF16", {4, 8, 16}, std::string(4 * 8 * 16 * 2, '\0')});
      }
    });
    auto w = load_pack_weights(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    ASSERT_EQ(glm_mtp_head(w.value()) != nullptr, halves);
    // Ready halves are used in the shape they were stored in, with no split applied. The condition
    // also keeps the round without a head from dereferencing a null pointer.
    if (halves) EXPECT_EQ(glm_mtp_head(w.value())->layer.mla->embed_q.weight.shape(), (std::vector<int32_t>{4, 8, 16}));
  }
  // The last round left the sidecar without any form of kv_b, which would refuse the head on its
  // own and hide the router case.
  fs::copy_file(dir.path() / "saved.bin", dir.path() / "glm_mtp.safetensors", fs::copy_options::overwrite_existing);
  // A router without its experts: the warning and no head.
  rewrite_sidecar(dir.path() / "glm_mtp.safetensors", [](auto& t) {
    testing::RawTensor router{"glm_mtp.layer.mlp.gate.weight", "BF16", {4, 64}, std::string(4 * 64 * 2, '\0')};
    t.push_back(router);
  });
  LogCapture log;
  auto w = load_pack_weights(dir.path());
  ASSERT_TRUE(w.ok());
  // The sidecar still has its dense projections, but the router makes it a mixture of experts, and
  // there is no fallback to the dense form.
  EXPECT_FALSE(glm_mtp_head(w.value()));
  EXPECT_NE(log.text().find("GLM MTP sidecar: found router but missing MoE expert tensors — skipping MTP"),
            std::string::npos);
}

}  // namespace
}  // namespace zo::model
