/*
 * Checks map_tensors, parse_quantization_value and the DeepSeek gate remap on small hand-made
 * header entries. Most cases go through map_ok, which parses a config text, builds the profile for
 * a model type and maps the entries, so they exercise the real name rules as well as the list
 * assembly. The expected names, roles and counts therefore depend on the mapping tables too, and a
 * changed rule can fail a test here.
 */
#include "core/convert/tensor_list.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

using R = NativeTensorRole;

// Shape, file and offset are fixed; length varies because the ledger sums it. The BF16 default
// makes an entry unpacked unless a test asks for "U32".
SafetensorEntry entry(std::string name, std::string dtype = "BF16", std::uint64_t length = 8) {
  return SafetensorEntry{std::move(name), std::move(dtype), {2, 2}, "model.safetensors", 100, length};
}

MappedTensors map_ok(std::string_view config, const std::vector<SafetensorEntry>& entries,
                     std::string_view model_type = "llama") {
  const ConfigDoc doc = base::json::parse(config).value();
  // The profile is dereferenced unchecked, so model_type has to be one that tensor_mapping_profile
  // knows.
  auto mapped = map_tensors(doc, entries, *tensor_mapping_profile(doc, model_type));
  ZO_CHECK(mapped.ok());
  return std::move(mapped).value();
}

TEST(TensorList, ElementTypesAndQuantisation) {
  // The entries come in the order q_proj, k_proj, norm and are expected back reversed, so the
  // checks by index below also prove the sort.
  const auto plain =
      map_ok("{}", {entry("model.layers.0.self_attn.q_proj.weight", "U32"),
                    entry("model.layers.0.self_attn.k_proj.weight", "I32"), entry("model.norm.weight", "F32")});
  ASSERT_EQ(plain.tensors.size(), 3u);
  EXPECT_EQ(plain.tensors[0].name, "model.norm.weight");  // layerless first
  EXPECT_EQ(plain.tensors[0].dtype, NativeTensorDataType::F32);
  EXPECT_EQ(plain.tensors[1].role, R::AttentionK);  // "AttentionK" < "AttentionQ"
  EXPECT_EQ(plain.tensors[1].dtype, NativeTensorDataType::U32);
  EXPECT_FALSE(plain.tensors[1].source_quantized);
  EXPECT_FALSE(plain.tensors[1].quantization);
  EXPECT_TRUE(plain.tensors[2].source_quantized);
  EXPECT_EQ(plain.tensors[2].quantization, (NativeTensorQuantization{"affine", 64, 4}));
  EXPECT_EQ(plain.tensors[2].file, "model.safetensors");
  EXPECT_EQ(plain.tensors[2].offset_bytes, 100u);

  // Each tensor takes a different route to its descriptor: a member found without ".weight", an
  // empty member under the full name, a member that is not an object, and no member at all.
  const auto over = map_ok(
      R"({"quantization": {"group_size": 32, "bits": 8,
                                "model.layers.0.self_attn.q_proj": {"bits": 4},
                                "model.layers.0.self_attn.k_proj.weight": {},
                                "model.layers.0.self_attn.v_proj": 7}})",
      {entry("model.layers.0.self_attn.q_proj.weight", "U32"), entry("model.layers.0.self_attn.k_proj.weight", "U32"),
       entry("model.layers.0.self_attn.v_proj.weight", "U32"), entry("model.layers.0.self_attn.o_proj.weight", "U32")});
  std::map<std::string, NativeTensorQuantization> q;
  // The dereference relies on each of these entries being "U32", which is what gives a spec its
  // descriptor.
  for (const auto& t : over.tensors) q[t.name] = *t.quantization;
  // Group size is 64, not the section's 32: the member {"bits": 4} is parsed from fresh defaults
  // and inherits nothing.
  EXPECT_EQ(q["model.layers.0.self_attn.q_proj.weight"], (NativeTensorQuantization{"affine", 64, 4}));
  // The empty member is found but names no key, so the section's 32/8 stays.
  EXPECT_EQ(q["model.layers.0.self_attn.k_proj.weight"], (NativeTensorQuantization{"affine", 32, 8}));
  EXPECT_EQ(q["model.layers.0.self_attn.v_proj.weight"], (NativeTensorQuantization{"affine", 32, 8}));
  EXPECT_EQ(q["model.layers.0.self_attn.o_proj.weight"], (NativeTensorQuantization{"affine", 32, 8}));

  const auto router = [](std::string_view config) {
    return map_ok(config, {entry("model.language_model.layers.0.router.proj.weight", "U32")}, "gemma4")
        .tensors[0]
        .quantization;
  };
  // The explicit 4 gives way to the router rule, which the gemma4 profile turns on; the group size
  // keeps its default.
  EXPECT_EQ(router(R"({"quantization": {"bits": 4}})"), (NativeTensorQuantization{"affine", 64, 8}));
  // The same tensor keeps 4 bits here because the router rule is limited to the "affine" mode.
  EXPECT_EQ(router(R"({"quantization": {"mode": "mxfp4"}})"), (NativeTensorQuantization{"mxfp4", 32, 4}));
}

TEST(TensorList, QuantizationValues) {
  auto parse = [](std::string_view text, bool require_key) {
    const auto v = base::json::parse(text).value();
    return parse_quantization_value(&v, require_key);
  };
  EXPECT_EQ(parse(R"({"mode": "mxfp4"})", false), (NativeTensorQuantization{"mxfp4", 32, 4}));
  EXPECT_EQ(parse(R"({"mode": "nvfp4"})", false), (NativeTensorQuantization{"nvfp4", 16, 4}));
  EXPECT_EQ(parse(R"({"mode": "mxfp8"})", false), (NativeTensorQuantization{"mxfp8", 32, 8}));
  EXPECT_EQ(parse(R"({"mode": 5})", false), (NativeTensorQuantization{"affine", 64, 4}));
  // A negative number is not usable as bits, so the mode's default of 4 remains.
  EXPECT_EQ(parse(R"({"bits": -1})", false), (NativeTensorQuantization{"affine", 64, 4}));
  EXPECT_EQ(parse(R"({})", true), std::nullopt);
  // The null mode satisfies require_key because the key is there, yet it is no string, so "affine"
  // applies. The empty object above fails the same requirement.
  EXPECT_EQ(parse(R"({"mode": null})", true), (NativeTensorQuantization{"affine", 64, 4}));
  EXPECT_EQ(parse("3", false), std::nullopt);
}

TEST(TensorList, DroppedLedgerAndSkippedNames) {
  // The last two names are skipped before matching, so they reach neither the specs nor the
  // ledger. The scales entry has no weight beside it and is dropped like the rest.
  std::vector<SafetensorEntry> entries = {
      entry("model.layers.0.self_attn.q_proj.scales", "BF16", 3), entry("model.gravity_stats", "F8_E4M3", 5),
      entry("encoder.bn.num_batches_tracked", "I64"), entry("alignment_heads", "I64")};
  for (int i = 0; i < 18; ++i) entries.push_back(entry("junk." + std::to_string(i), "BF16", 1));
  const auto mapped = map_ok("{}", entries);
  EXPECT_TRUE(mapped.tensors.empty());
  // Two named entries plus 18 junk ones make 20; their lengths give 3 + 5 + 18 = 26 bytes.
  EXPECT_EQ(mapped.dropped.count, 20u);
  EXPECT_EQ(mapped.dropped.bytes, 26u);
  EXPECT_EQ(mapped.dropped.media_role_hits, 1u);  // "gravity" contains "vit"
  // The sample stops at 16 names while the count and byte sums go on to cover all 20.
  ASSERT_EQ(mapped.dropped.names_sample.size(), 16u);
  EXPECT_EQ(mapped.dropped.names_sample[0], "model.layers.0.self_attn.q_proj.scales");

  const ConfigDoc doc = base::json::Value::object();
  // The element type is the one "model.gravity_stats" carried above without harm. It is an error
  // here because the name has a rule, so the tensor would have to be listed.
  auto bad = map_tensors(doc, {entry("model.norm.weight", "F8_E4M3")}, *tensor_mapping_profile(doc, "llama"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported tensor dtype F8_E4M3 for tensor model.norm.weight");
}

// An MLX-quantised checkpoint stores "<base>.scales" and "<base>.biases" beside each packed
// "<base>.weight"; the runtime reads them with the weight, so they are companions, not drops.
// Beside a plain weight, or with no weight at all, they remain unrecognised.
TEST(TensorList, QuantizationCompanionsOfPackedWeightsAreNotDropped) {
  // `dropped` serves twice, as the expected count and as the exact sample in entry order, so a
  // case must stay within the 16 names the sample holds.
  struct Case {
    const char* label;
    std::vector<SafetensorEntry> entries;
    std::uint64_t companions;
    std::vector<std::string> dropped;
  };
  // Companions are paired by name alone, so entry order is enough to imitate shards: in the second
  // case two layers of names interleave before either weight appears. In the fourth case the
  // weight is "U32" but has no rule, so it never joins the packed set and is dropped along with
  // its scales.
  const Case cases[] = {
      {"companions sort before their packed weight",
       {entry("model.layers.0.self_attn.q_proj.biases"), entry("model.layers.0.self_attn.q_proj.scales"),
        entry("model.layers.0.self_attn.q_proj.weight", "U32")},
       2,
       {}},
      {"companions in another shard than the weight",
       {entry("model.embed_tokens.biases"), entry("model.embed_tokens.scales"),
        entry("model.layers.1.mlp.down_proj.scales"), entry("model.embed_tokens.weight", "U32"),
        entry("model.layers.1.mlp.down_proj.weight", "U32")},
       3,
       {}},
      {"beside a plain weight",
       {entry("model.layers.0.self_attn.q_proj.scales"), entry("model.layers.0.self_attn.q_proj.weight", "BF16")},
       0,
       {"model.layers.0.self_attn.q_proj.scales"}},
      {"beside an unplaced packed weight",
       {entry("extra.proj.scales"), entry("extra.proj.weight", "U32")},
       0,
       {"extra.proj.scales", "extra.proj.weight"}},
      {"no weight, or another suffix",
       {entry("model.layers.0.self_attn.k_proj.scales"), entry("model.layers.0.self_attn.q_proj.absmax"),
        entry(".scales"), entry("model.layers.0.self_attn.q_proj.weight", "U32")},
       0,
       {"model.layers.0.self_attn.k_proj.scales", "model.layers.0.self_attn.q_proj.absmax", ".scales"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto mapped = map_ok("{}", c.entries);
    EXPECT_EQ(mapped.quantization_companions, c.companions);
    EXPECT_EQ(mapped.dropped.count, c.dropped.size());
    EXPECT_EQ(mapped.dropped.names_sample, c.dropped);
    // Guards against a mapping rule that would place a companion as a tensor of its own.
    for (const auto& t : mapped.tensors) EXPECT_FALSE(t.name.ends_with(".scales") || t.name.ends_with(".biases"));
  }
}

// The media-role tally tells the server whether a model's media weights came through whole; the
// scales and biases of a packed vision projection are read with it and must not count there.
TEST(TensorList, CompanionsOfAPackedMediaWeightAreNoMediaHits) {
  // Both companion names contain "vision", so counting them as dropped would raise the media hits
  // from 1 to 3.
  const auto mapped =
      map_ok("{}",
             {entry("embed_vision.embedding_projection.biases"), entry("embed_vision.embedding_projection.scales"),
              entry("embed_vision.embedding_projection.weight", "U32"), entry("vision_tower.unplaced.weight")},
             "gemma4_unified");
  EXPECT_EQ(mapped.quantization_companions, 2u);
  EXPECT_EQ(mapped.dropped.count, 1u);
  EXPECT_EQ(mapped.dropped.media_role_hits, 1u);
  EXPECT_EQ(mapped.dropped.names_sample, std::vector<std::string>{"vision_tower.unplaced.weight"});
}

TEST(TensorList, StableOrderAndDeepseekSplitGate) {
  // Whisper names all get the role `other` and no layer, so their sort keys are equal and a sort
  // that was not stable could put "a" first.
  const auto whisper = map_ok("{}", {entry("b"), entry("a")}, "whisper");
  EXPECT_EQ(whisper.tensors[0].name, "b");  // equal keys keep their entry order
  // The packed gate of layer 5 comes before the up projection that changes it, so a single forward
  // pass would miss it. Layer 6 has no separate up projection and keeps its packed role.
  std::vector<NativeTensorSpec> list(3);
  list[0].role = R::FfnGateUpExpsPacked, list[0].layer_index = 5;
  list[1].role = R::FfnUpExps, list[1].layer_index = 5;
  list[2].role = R::FfnGateUpExpsPacked, list[2].layer_index = 6;
  remap_deepseek_v4_split_switch_mlp(list);
  EXPECT_EQ(list[0].role, R::FfnGateExps);
  EXPECT_EQ(list[2].role, R::FfnGateUpExpsPacked);
}

}  // namespace
}  // namespace zo::core
