/*
 * Checks, on real files in temporary directories, how scales and biases that the manifest leaves
 * out are accepted beside a streamed affine expert weight. A table of cases gives the tensors
 * written to the file, the shape the manifest declares and the expected error text. Each case goes
 * through the small safetensors writer, then a single weight spec is passed to the admission call
 * with an empty index. Success must leave the weight and both sidecars in the index, and failure
 * must give the exact message and leave the index empty.
 */
#include "model/families/qwen4_exp/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace zo::model::qwen4_exp {
namespace {

namespace fs = std::filesystem;

struct HeaderEntry {
  std::string name;
  std::string dtype;  // safetensors spelling
  std::vector<std::uint64_t> shape;
};

// Any dtype not named here counts as 4 bytes, which fits the U32 and F32 used below; an 8-byte
// type would need its own branch or its offsets would be wrong.
std::uint64_t element_bytes(const std::string& dtype) {
  if (dtype == "U8") return 1;
  if (dtype == "F16" || dtype == "BF16") return 2;
  return 4;
}

// A safetensors file holding `entries` back to back, all zero.
void write_safetensors(const fs::path& path, const std::vector<HeaderEntry>& entries) {
  std::string header = "{";
  // Offsets count from the end of the header, so they start at 0. For the whole case the weight
  // takes 0 to 256 (64 x 4 bytes), the scales 256 to 272 and the biases 272 to 288.
  std::uint64_t offset = 0;
  for (const HeaderEntry& e : entries) {
    std::uint64_t bytes = element_bytes(e.dtype);
    std::string shape;
    for (std::uint64_t d : e.shape) {
      bytes *= d;
      shape += (shape.empty() ? "" : ",") + std::to_string(d);
    }
    // The opening brace is already there, so a size above 1 means an earlier entry needs a
    // separator.
    if (header.size() > 1) header += ",";
    header += "\"" + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
              std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
    offset += bytes;
  }
  header += "}";
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t n = header.size();
  // The format starts with the header length as 8 little-endian bytes; shifting writes them in
  // that order on any host.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
  out << header << std::string(offset, '\0');
}

// A streamed affine expert projection (4 bits, groups of 64) of shape [2, 4, 8]: width 256, so
// its scales and group biases are [2, 4, 1]. Neither sidecar is declared: both must be found in
// the weight's own file with matching headers.
TEST(TargetSchedule, ImplicitAffineSidecarsAreCheckedFromOneHeaderPerFile) {
  const std::string weight = "model.layers.0.mlp.experts.gate_proj.weight";
  const std::string base = "model.layers.0.mlp.experts.gate_proj";
  struct Case {
    const char* what;
    std::vector<HeaderEntry> file;
    std::vector<std::uint64_t> declared_shape;
    std::string error;  // empty: admitted
  };
  const HeaderEntry good_weight{weight, "U32", {2, 4, 8}};
  // Eight U32 words hold 8 x 32 / 4 = 64 values per row, one group of 64, hence the last dimension
  // of 1.
  const HeaderEntry scales{base + ".scales", "F16", {2, 4, 1}};
  const HeaderEntry biases{base + ".biases", "F16", {2, 4, 1}};
  // The malformed weights are declared with the same bad shape, so the shape check itself fails
  // and not the comparison with the manifest. The integer case makes both sidecars U8, so their
  // types agree and only the integer type can be refused.
  const std::vector<Case> cases = {
      {"whole", {good_weight, scales, biases}, {2, 4, 8}, ""},
      {"no group biases", {good_weight, scales}, {2, 4, 8}, "missing affine expert header " + base + ".biases"},
      {"no scales", {good_weight, biases}, {2, 4, 8}, "missing affine expert header " + base + ".scales"},
      {"rank-2 weight",
       {{weight, "U32", {8, 8}}, scales, biases},
       {8, 8},
       "tensor entry " + weight + ": expected rank-3 shape, got rank 2"},
      {"zero-length dimension",
       {{weight, "U32", {2, 0, 8}}, scales, biases},
       {2, 0, 8},
       "tensor entry " + weight + ": shape dim 1 must be positive, got 0"},
      {"weight shape unlike the manifest's",
       {good_weight, scales, biases},
       {2, 4, 16},
       weight + " has a discordant affine expert header"},
      {"rank-2 scales",
       {good_weight, {base + ".scales", "F16", {8, 1}}, biases},
       {2, 4, 8},
       "tensor entry " + base + ".scales: expected rank-3 shape, got rank 2"},
      {"scales of another row count",
       {good_weight, {base + ".scales", "F16", {2, 2, 1}}, biases},
       {2, 4, 8},
       weight + " has discordant affine scales/group biases"},
      {"integer scales",
       {good_weight, {base + ".scales", "U8", {2, 4, 1}}, {base + ".biases", "U8", {2, 4, 1}}},
       {2, 4, 8},
       weight + " has discordant affine scales/group biases"},
      {"scales and biases of two types",
       {good_weight, scales, {base + ".biases", "F32", {2, 4, 1}}},
       {2, 4, 8},
       weight + " has discordant affine scales/group biases"},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    write_safetensors(dir.path() / "experts.safetensors", c.file);
    core::NativeTensorSpec spec;
    spec.name = weight;
    spec.role = core::NativeTensorRole::FfnGateExps;
    spec.layer_index = 0;
    spec.quantization = core::NativeTensorQuantization{"affine", 64, 4};
    spec.shape = c.declared_shape;
    spec.file = "experts.safetensors";
    const std::vector<core::NativeTensorSpec> specs = {spec};
    const ProjectionModes modes = {{weight, mlx_sys::QuantMode::Affine}};
    WeightIndex index;
    // The layer set and the mode map must name this spec's layer and weight, or it would not count
    // as a streamed affine projection.
    const auto admitted = admit_implicit_affine_sidecars(dir.path(), dir.path(), specs, {0}, modes, index);
    if (c.error.empty()) {
      ASSERT_TRUE(admitted.ok()) << c.what << ": " << admitted.error();
      EXPECT_EQ(index.size(), 3u) << c.what;
      EXPECT_TRUE(index.contains(base + ".scales") && index.contains(base + ".biases")) << c.what;
    } else {
      ASSERT_FALSE(admitted.ok()) << c.what;
      EXPECT_EQ(admitted.error(), c.error) << c.what;
      // Nothing may be left behind, even when the weight and one sidecar were valid.
      EXPECT_TRUE(index.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace zo::model::qwen4_exp
