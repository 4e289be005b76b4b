// The Deraz Ariz n-gram path against plain references: the row ids of the hashing layout
// (per-order hashes, head ranges, the history carried between chunks and reset by the
// end-of-sequence token), the layout's boundary checks, the shard names a table accepts, and the
// values a table gather returns from dense and affine tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "base/temp_dir.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/ngram_table.h"
#include "model/families/qwen4_exp/trunk_types.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using mlx_sys::MlxDtype;

// The row ids of `tokens` after `history` (newest first), computed the long way: for every token
// and every order k + 1, the exclusive-or of token x m0 and the k tokens before it times their
// multipliers, reduced into each head of that order. Returns the rows and the history after.
std::pair<std::vector<uint64_t>, std::vector<uint32_t>> reference_rows(const std::vector<int64_t>& mult,
                                                                       uint64_t heads_per_order,
                                                                       const std::vector<uint64_t>& sizes,
                                                                       const std::vector<uint64_t>& offsets,
                                                                       uint32_t eos, std::vector<uint32_t> history,
                                                                       const std::vector<uint32_t>& tokens) {
  const size_t n = mult.size();
  std::vector<uint64_t> rows;
  for (uint32_t t : tokens) {
    // The tokens of the longest n-gram ending at t: t itself, then the history.
    std::vector<int64_t> gram{static_cast<int64_t>(t)};
    for (uint32_t h : history) gram.push_back(static_cast<int64_t>(h));
    for (size_t order = 2; order <= n; ++order) {
      int64_t hash = 0;
      for (size_t k = 0; k < order; ++k) hash ^= gram[k] * mult[k];
      EXPECT_GE(hash, 0);
      for (uint64_t j = (order - 2) * heads_per_order; j < (order - 1) * heads_per_order; ++j) {
        rows.push_back(offsets[j] + static_cast<uint64_t>(hash) % sizes[j]);
      }
    }
    if (t == eos) {
      history.assign(n - 1, eos);
    } else {
      history.insert(history.begin(), t);
      history.pop_back();
    }
  }
  return {rows, history};
}

// Random layouts of orders 2 to 4 and 1 to 3 heads per order: the rows of a whole prompt, of the
// same prompt in chunks with the history carried over, and of the reference agree; a fresh
// history is end-of-sequence tokens, and after an end-of-sequence token the history is fresh.
TEST(Qwen4ExpNgramLayout, RowsMatchTheReferenceAcrossChunks) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    const uint64_t vocab = 50 + rng() % 5000;
    const auto eos = static_cast<uint32_t>(rng() % vocab);
    const size_t n = 2 + rng() % 3;
    const uint64_t h = 1 + rng() % 3;
    std::vector<uint64_t> mult;
    for (size_t k = 0; k < n; ++k) mult.push_back(1 + rng() % (uint64_t{1} << 40));
    std::vector<uint64_t> sizes, offsets;
    uint64_t end = 0;
    for (uint64_t j = 0; j < h * (n - 1); ++j) {
      offsets.push_back(end);
      sizes.push_back(1 + rng() % 1000);
      end += sizes.back();
    }
    const uint64_t table_rows = end + rng() % 3;
    auto layout = NgramLayout::create(vocab, eos, mult, h, sizes, offsets, table_rows);
    ASSERT_TRUE(layout.ok()) << layout.error();
    std::vector<uint32_t> tokens(1 + rng() % 40);
    for (uint32_t& t : tokens) t = rng() % 6 == 0 ? eos : static_cast<uint32_t>(rng() % vocab);
    const std::vector<uint32_t> fresh = NgramLayout::initial_history(n, eos);
    ASSERT_EQ(fresh, std::vector<uint32_t>(n - 1, eos));

    const std::vector<int64_t> signed_mult(mult.begin(), mult.end());
    const auto want = reference_rows(signed_mult, h, sizes, offsets, eos, fresh, tokens);
    auto whole = layout->lookup_rows(fresh, tokens);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->first, want.first) << "round " << round;
    EXPECT_EQ(whole->second, want.second) << "round " << round;
    for (uint64_t row : whole->first) EXPECT_LT(row, end);

    const size_t cut = rng() % (tokens.size() + 1);
    auto head = layout->lookup_rows(fresh, std::span<const uint32_t>(tokens).first(cut));
    ASSERT_TRUE(head.ok());
    auto tail = layout->lookup_rows(head->second, std::span<const uint32_t>(tokens).subspan(cut));
    ASSERT_TRUE(tail.ok());
    std::vector<uint64_t> joined = head->first;
    joined.insert(joined.end(), tail->first.begin(), tail->first.end());
    EXPECT_EQ(joined, whole->first) << "round " << round << " cut " << cut;
    EXPECT_EQ(tail->second, whole->second);

    // The tokens after an end-of-sequence token hash as at the start of a prompt.
    const std::vector<uint32_t> after{eos, tokens[0]};
    auto reset = layout->lookup_rows(std::vector<uint32_t>(n - 1, static_cast<uint32_t>(vocab - 1)), after);
    auto start = layout->lookup_rows(fresh, std::span<const uint32_t>(tokens).first(1));
    ASSERT_TRUE(reset.ok() && start.ok());
    const size_t heads = h * (n - 1);
    EXPECT_EQ(std::vector<uint64_t>(reset->first.begin() + static_cast<std::ptrdiff_t>(heads), reset->first.end()),
              start->first);
  }
}

TEST(Qwen4ExpNgramLayout, BoundariesOfTheConstruction) {
  auto make = [](uint64_t vocab, std::vector<uint64_t> mult, std::vector<uint64_t> sizes, std::vector<uint64_t> offsets,
                 uint64_t rows) {
    const uint64_t h = sizes.size() / (mult.size() - 1);
    auto r = NgramLayout::create(vocab, 0, std::move(mult), h, std::move(sizes), std::move(offsets), rows);
    return r.ok() ? std::string("ok") : r.error();
  };
  const uint64_t max = std::numeric_limits<int64_t>::max();
  // m x (V - 1) may reach the largest signed value, not one past it.
  EXPECT_EQ(make(2, {1, max}, {4}, {0}, 4), "ok");
  EXPECT_EQ(make(2, {1, max + 1}, {4}, {0}, 4), "n-gram multiplier exceeds the signed hash domain");
  EXPECT_EQ(make(3, {1, uint64_t{1} << 62}, {4}, {0}, 4), "n-gram multiplier exceeds the signed hash domain");
  EXPECT_EQ(make(3, {1, (uint64_t{1} << 62) - 1}, {4}, {0}, 4), "ok");
  // Head ranges: below the table's end is fine; overlaps, gaps, empty heads and an end past the
  // table are not.
  EXPECT_EQ(make(10, {1, 3}, {2, 3}, {0, 2}, 9), "ok");
  EXPECT_EQ(make(10, {1, 3}, {2, 3}, {0, 1}, 9), "n-gram head ranges must be nonempty and contiguous");
  EXPECT_EQ(make(10, {1, 3}, {2, 3}, {0, 3}, 9), "n-gram head ranges must be nonempty and contiguous");
  EXPECT_EQ(make(10, {1, 3}, {2, 3}, {1, 3}, 9), "n-gram head ranges must be nonempty and contiguous");
  EXPECT_EQ(make(10, {1, 3}, {2, 3}, {0, 2}, 4), "n-gram head range exceeds table rows");
  EXPECT_EQ(make(10, {1, 3}, {std::numeric_limits<uint64_t>::max(), 3}, {0, std::numeric_limits<uint64_t>::max()},
                 std::numeric_limits<uint64_t>::max()),
            "n-gram head range overflow");
  EXPECT_EQ(NgramLayout::create(10, 0, {1, 3}, 0, {}, {}, 9).error(),
            "invalid Deraz Ariz n-gram vocabulary, EOS or order");
  EXPECT_EQ(NgramLayout::create(10, 0, {1}, 1, {}, {}, 9).error(),
            "invalid Deraz Ariz n-gram vocabulary, EOS or order");
}

// One safetensors entry with its bytes.
struct TableTensor {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;
};

// `tensors` written to `path` as one safetensors file, back to back in the given order.
void write_tensors(const fs::path& path, const std::vector<TableTensor>& tensors) {
  std::string header = "{";
  std::string data;
  for (const TableTensor& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
              std::to_string(data.size() + t.bytes.size()) + "]}";
    data.append(t.bytes.begin(), t.bytes.end());
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(header.size() >> (8 * i));
  std::ofstream(path, std::ios::binary) << out + header + data;
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The manifest entry of an n-gram table tensor of `layer` in t.safetensors (plain unless `q` is given).
core::NativeTensorSpec table_spec(std::string name, core::NativeTensorDataType dtype, uint32_t layer,
                                  std::optional<core::NativeTensorQuantization> q = std::nullopt) {
  core::NativeTensorSpec s;
  s.name = std::move(name);
  s.role = core::NativeTensorRole::NgramEmbedding;
  s.layer_index = layer;
  s.dtype = dtype;
  s.quantization = std::move(q);
  s.source_quantized = s.quantization.has_value();
  s.file = "t.safetensors";
  return s;
}

std::vector<float> values_of(const mlx_sys::MlxArray& a) {
  mlx_sys::MlxArray f = a;
  mlx_sys::eval({&f});
  const std::span<const float> v = f.data_f32();
  return {v.begin(), v.end()};
}

// A name is sharded only when it ends in the shard marker and its digits: the markers elsewhere
// in a name leave an unsharded table name unsharded.
TEST(Qwen4ExpNgramTable, ShardMarkersOnlyCountAtTheEndOfTheName) {
  base::TempDir dir("zo-ngram-names");
  using DT = core::NativeTensorDataType;
  const std::vector<std::string> unsharded{"shard_2/ngram_embedding.weight", "x.shards.ngram_embedding.weight",
                                           "shards.3.ngram_embedding.weight", "ngram_embedding.weight"};
  std::vector<TableTensor> tensors;
  for (const std::string& name : unsharded) tensors.push_back({name, "F32", {3, 4}, bytes_of(std::vector<float>(12))});
  tensors.push_back({"a.shards.01.weight", "F32", {3, 4}, bytes_of(std::vector<float>(12))});
  tensors.push_back({"a.shards.1.weight", "F32", {3, 4}, bytes_of(std::vector<float>(12))});
  tensors.push_back({"p.shard_9.shard_0.weight", "F32", {3, 4}, bytes_of(std::vector<float>(12))});
  write_tensors(dir.path() / "t.safetensors", tensors);
  for (const std::string& name : unsharded) {
    const std::vector<core::NativeTensorSpec> specs{table_spec(name, DT::F32, 0)};
    auto table = ngram_table::NgramTable::open_inner(dir.path(), specs, 0, 1, 4);
    ASSERT_TRUE(table.ok()) << name << ": " << table.error();
    EXPECT_EQ(table->total_rows(), 3u) << name;
  }
  const std::vector<core::NativeTensorSpec> last_marker{table_spec("p.shard_9.shard_0.weight", DT::F32, 0)};
  EXPECT_TRUE(ngram_table::NgramTable::open_inner(dir.path(), last_marker, 0, 1, 4).ok());
  const std::vector<core::NativeTensorSpec> twice{table_spec("a.shards.01.weight", DT::F32, 0),
                                                  table_spec("a.shards.1.weight", DT::F32, 0)};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), twice, 0, 2, 4).error(),
            "ngram table: duplicate shard index 1");
  const std::vector<core::NativeTensorSpec> neither{table_spec("x.shards.embedding.weight", DT::F32, 0)};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), neither, 0, 1, 4).error(),
            "ngram table: invalid tensor name \"x.shards.embedding.weight\"");
}

// A model directory that cannot be resolved names the io error as the system writes it.
TEST(Qwen4ExpNgramTable, UnresolvableRootNamesTheOsError) {
  base::TempDir dir("zo-ngram-root");
  const fs::path missing = dir.path() / "absent";
  const std::vector<core::NativeTensorSpec> specs{
      table_spec("ngram_embedding.weight", core::NativeTensorDataType::F32, 0)};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(missing, specs, 0, 1, 4).error(),
            "ngram table: path invalid: cannot resolve root " + missing.string() +
                ": No such file or directory (os error 2)");
}

// Gathered rows carry the table's values: a dense table in two shards (repeats and shard order
// mixed in the ids) and an affine 4-bit table dequantised as scale x q + bias per group.
TEST(Qwen4ExpNgramTable, GatherReturnsTheStoredRows) {
  base::TempDir dir("zo-ngram-gather");
  using DT = core::NativeTensorDataType;
  const int width = 32;
  auto dense_value = [](uint64_t row, int col) { return static_cast<float>(row) * 100.0f + static_cast<float>(col); };
  std::vector<float> s0, s1;
  for (uint64_t r = 0; r < 5; ++r)
    for (int c = 0; c < width; ++c) s0.push_back(dense_value(r, c));
  for (uint64_t r = 5; r < 8; ++r)
    for (int c = 0; c < width; ++c) s1.push_back(dense_value(r, c));
  // Affine rows: q = (row + col) mod 16 packed eight to a word, low bits first; one group per row.
  const int rows4 = 3;
  std::vector<uint32_t> packed;
  std::vector<float> scales, biases;
  for (int r = 0; r < rows4; ++r) {
    for (int w = 0; w < width / 8; ++w) {
      uint32_t word = 0;
      for (int k = 0; k < 8; ++k) word |= static_cast<uint32_t>((r + w * 8 + k) % 16) << (4 * k);
      packed.push_back(word);
    }
    scales.push_back(0.5f + static_cast<float>(r));
    biases.push_back(-1.0f * static_cast<float>(r));
  }
  write_tensors(dir.path() / "t.safetensors",
                {{"d.shards.0.weight", "F32", {5, width}, bytes_of(s0)},
                 {"d.shards.1.weight", "F32", {3, width}, bytes_of(s1)},
                 {"q.ngram_embedding.weight", "U32", {rows4, width / 8}, bytes_of(packed)},
                 {"q.ngram_embedding.scales", "F32", {rows4, 1}, bytes_of(scales)},
                 {"q.ngram_embedding.biases", "F32", {rows4, 1}, bytes_of(biases)}});
  const std::vector<core::NativeTensorSpec> dense{table_spec("d.shards.1.weight", DT::F32, 0),
                                                  table_spec("d.shards.0.weight", DT::F32, 0)};
  auto table = ngram_table::NgramTable::open_inner(dir.path(), dense, 0, 2, width);
  ASSERT_TRUE(table.ok()) << table.error();
  const std::vector<uint64_t> ids{7, 0, 5, 7, 4};
  auto got = table->gather_inner(ids);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->shape(), (std::vector<int32_t>{5, width}));
  std::vector<float> want;
  for (uint64_t id : ids)
    for (int c = 0; c < width; ++c) want.push_back(dense_value(id, c));
  EXPECT_EQ(values_of(*got), want);
  EXPECT_EQ(table->gather_inner({0, 8}).error(), "ngram table: row 8 at position 1 out of bounds (rows 8)");

  const std::vector<core::NativeTensorSpec> affine{
      table_spec("q.ngram_embedding.weight", DT::U32, 0, core::NativeTensorQuantization{"affine", 32, 4})};
  auto quantized = ngram_table::NgramTable::open_inner(dir.path(), affine, 0, 1, width);
  ASSERT_TRUE(quantized.ok()) << quantized.error();
  auto deq = quantized->gather_inner({2, 0, 2});
  ASSERT_TRUE(deq.ok()) << deq.error();
  std::vector<float> want4;
  for (int r : {2, 0, 2})
    for (int c = 0; c < width; ++c) want4.push_back(scales[r] * static_cast<float>((r + c) % 16) + biases[r]);
  EXPECT_EQ(values_of(*deq), want4);
}

TEST(Qwen4ExpNgramTable, OpenChecksHeadersAndNames) {
  base::TempDir dir("zo-ngram");
  using DT = core::NativeTensorDataType;
  write_tensors(dir.path() / "t.safetensors", {{"a.shards.0.weight", "BF16", {5, 8}, std::vector<uint8_t>(80)},
                                               {"a.shards.1.weight", "BF16", {3, 8}, std::vector<uint8_t>(48)},
                                               {"q.ngram_embedding.weight", "U32", {4, 2}, std::vector<uint8_t>(32)},
                                               {"q.ngram_embedding.scales", "F16", {4, 1}, std::vector<uint8_t>(8)},
                                               {"q.ngram_embedding.biases", "F16", {4, 1}, std::vector<uint8_t>(8)}});
  const std::vector<core::NativeTensorSpec> sharded{table_spec("a.shards.1.weight", DT::Bf16, 1),
                                                    table_spec("a.shards.0.weight", DT::Bf16, 1)};
  auto table = ngram_table::NgramTable::open_inner(dir.path(), sharded, 1, 2, 8);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->total_rows(), 8u);
  EXPECT_EQ(table->shards()[1].first_row, 5u);
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), sharded, 1, 2, 16).error(),
            "ngram table: tensor \"a.shards.0.weight\" width 8 != expected 16");
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), sharded, 1, 3, 8).error(),
            "ngram table: expected 3 shards, found 2");
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), sharded, 2, 2, 8).error(),
            "ngram table: no NgramEmbedding specs for layer 2");
  // Gathers: empty, repeated rows across both shards, and a row past the end.
  auto none = table->gather_inner({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->shape(), (std::vector<int32_t>{0, 8}));
  auto rows = table->gather_inner({7, 0, 7});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->shape(), (std::vector<int32_t>{3, 8}));
  EXPECT_EQ(rows->dtype(), mlx_sys::MlxDtype::Float32);
  EXPECT_EQ(table->shard_for_row(5), std::optional<size_t>(1));
  EXPECT_EQ(table->gather_inner({1, 8}).error(), "ngram table: row 8 at position 1 out of bounds (rows 8)");
  const std::vector<core::NativeTensorSpec> gap{table_spec("a.shards.1.weight", DT::Bf16, 1)};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), gap, 1, 1, 8).error(),
            "ngram table: missing shard indexes [0]");
  const std::vector<core::NativeTensorSpec> styles{table_spec("a.shards.0.weight", DT::Bf16, 1),
                                                   table_spec("a.shard_1.weight", DT::Bf16, 1)};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), styles, 1, 2, 8).error(),
            "ngram table: mixed layouts: shard_N.weight and shards.N.weight styles");

  const std::vector<core::NativeTensorSpec> affine{
      table_spec("q.ngram_embedding.weight", DT::U32, 1, core::NativeTensorQuantization{"AFFINE", 32, 8})};
  auto quantized = ngram_table::NgramTable::open_inner(dir.path(), affine, 1, 1, 8);
  EXPECT_FALSE(quantized.ok());  // 8 columns at 8 bits is 2 words, but one group of 32 needs 32 columns
  const std::vector<core::NativeTensorSpec> mx{
      table_spec("q.ngram_embedding.weight", DT::U32, 1, core::NativeTensorQuantization{"mxfp4", 32, 4})};
  EXPECT_EQ(
      ngram_table::NgramTable::open_inner(dir.path(), mx, 1, 1, 16).error(),
      "ngram table: tensor \"q.ngram_embedding.weight\" uses unsupported encoding (mode \"mxfp4\"); table encodings "
      "outside dense BF16/F16/F32 and affine U32 2/4/6/8-bit are rejected, and Deraz Ariz model support remains "
      "incomplete");
  const std::vector<core::NativeTensorSpec> gptq{
      table_spec("q.ngram_embedding.weight", DT::U32, 1, core::NativeTensorQuantization{"gptq", 32, 4})};
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), gptq, 1, 1, 16).error(),
            "ngram table: tensor \"q.ngram_embedding.weight\" has unsupported mode \"gptq\" (need affine)");
  // An index whose weight_map maps a name to something other than a file name; the name is quoted.
  std::ofstream(dir.path() / "model.safetensors.index.json") << R"({"weight_map": {"a \"b\"": 1}})";
  EXPECT_EQ(ngram_table::NgramTable::open_inner(dir.path(), sharded, 1, 2, 8).error(),
            "ngram table: index invalid: weight_map entry \"a \\\"b\\\"\" is not a string");
}

}  // namespace
}  // namespace zo::model
