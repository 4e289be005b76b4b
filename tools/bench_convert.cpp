// bench_convert: time of converting a 28-layer hub checkpoint (Qwen3 0.6B geometry, MLX 4-bit:
// 704 safetensors entries in two shards, a tokenizer.json of real size) into a manifest. Only the
// configuration, the headers and tokenizer.json are read; the shards are sparse files.
//
//   bench_convert [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/convert/convert.h"
#include "core/convert/convert_test_util.h"
#include "tool_usage.h"

namespace {

namespace fs = std::filesystem;
using zo::core::convert_testing::StTensor;

// The tensor shapes and config.json are both built from these values, so the two agree.
constexpr std::uint32_t kLayers = 28, kHidden = 1024, kHeads = 16, kKvHeads = 8, kHeadDim = 128;
constexpr std::uint32_t kIntermediate = 3072, kVocab = 151936;

// Adds the three entries of one 4-bit weight. Eight 4-bit values fit in a U32, hence cols / 8, and
// each group of 64 columns has one scale and one bias, hence cols / 64. With 1024 columns a row
// has 128 words, 16 scales and 16 biases. The name must end in ".weight", since its last 7
// characters are cut off.
void add_quantized(std::vector<StTensor>& out, const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  const std::string base = name.substr(0, name.size() - 7);  // without ".weight"
  out.push_back({name, "U32", {rows, cols / 8}});
  out.push_back({base + ".scales", "BF16", {rows, cols / 64}});
  out.push_back({base + ".biases", "BF16", {rows, cols / 64}});
}

// Writes the two shards, config.json and tokenizer.json into dir. Each layer gives 4 norms and 7
// quantized weights of 3 entries, 25 in all; 28 layers make 700, and the embedding's 3 and the
// final norm bring the total to the 704 that main prints.
void write_checkpoint(const fs::path& dir) {
  std::vector<StTensor> first, second;
  add_quantized(first, "model.embed_tokens.weight", kVocab, kHidden);
  for (std::uint32_t k = 0; k < kLayers; ++k) {
    // Layers 0 to 13 go to the first shard with the embedding, 14 to 27 to the second with the
    // final norm.
    std::vector<StTensor>& t = k < kLayers / 2 ? first : second;
    const std::string p = "model.layers." + std::to_string(k) + ".";
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight"})
      t.push_back({p + n, "BF16", {kHidden}});
    for (const char* n : {"self_attn.q_norm.weight", "self_attn.k_norm.weight"})
      t.push_back({p + n, "BF16", {kHeadDim}});
    add_quantized(t, p + "self_attn.q_proj.weight", kHeads * kHeadDim, kHidden);
    add_quantized(t, p + "self_attn.k_proj.weight", kKvHeads * kHeadDim, kHidden);
    add_quantized(t, p + "self_attn.v_proj.weight", kKvHeads * kHeadDim, kHidden);
    // Rows are the output width and columns the input width, so this one is the transpose of
    // q_proj's shape: 1024 by 2048 against 2048 by 1024.
    add_quantized(t, p + "self_attn.o_proj.weight", kHidden, kHeads * kHeadDim);
    add_quantized(t, p + "mlp.gate_proj.weight", kIntermediate, kHidden);
    add_quantized(t, p + "mlp.up_proj.weight", kIntermediate, kHidden);
    add_quantized(t, p + "mlp.down_proj.weight", kHidden, kIntermediate);
  }
  second.push_back({"model.norm.weight", "BF16", {kHidden}});
  zo::core::convert_testing::write_safetensors(dir / "model-00001-of-00002.safetensors", first);
  zo::core::convert_testing::write_safetensors(dir / "model-00002-of-00002.safetensors", second);
  std::FILE* f = std::fopen((dir / "config.json").c_str(), "w");
  // The embeddings are declared tied, which matches the shards: they hold no lm_head entry.
  std::fprintf(f,
               R"({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": %u,
  "intermediate_size": %u, "num_hidden_layers": %u, "num_attention_heads": %u, "num_key_value_heads": %u,
  "head_dim": %u, "vocab_size": %u, "rms_norm_eps": 1e-06, "rope_theta": 1000000, "rope_scaling": null,
  "tie_word_embeddings": true, "quantization": {"group_size": 64, "bits": 4},
  "quantization_config": {"group_size": 64, "bits": 4}})",
               kHidden, kIntermediate, kLayers, kHeads, kKvHeads, kHeadDim, kVocab);
  std::fclose(f);
  // A byte-level BPE tokenizer.json of the real size: 151643 tokens, 151387 merges.
  std::string tok = R"({"version": "1.0", "added_tokens": [)";
  // The added tokens take the ids right after the vocabulary, 151643 to 151668.
  for (std::uint32_t i = 0; i < 26; ++i) {
    const std::string content = i == 24 ? "<think>" : i == 25 ? "</think>" : "<|special_" + std::to_string(i) + "|>";
    tok += (i ? ", " : "") + std::string(R"({"id": )") + std::to_string(151643 + i) + R"(, "content": ")" + content +
           R"(", "special": true})";
  }
  tok += R"(], "model": {"type": "BPE", "vocab": {)";
  for (std::uint32_t i = 0; i < 151643; ++i)
    tok += (i ? ", \"" : "\"") + std::string("tok") + std::to_string(i) + "\": " + std::to_string(i);
  tok += R"(}, "merges": [)";
  // The merges are filler such as "t0 ok", whose halves are not vocabulary entries. They give the
  // file its size and valid JSON but could not drive real encoding.
  for (std::uint32_t i = 0; i < 151387; ++i)
    tok += (i ? ", \"" : "\"") + std::string("t") + std::to_string(i) + " ok\"";
  tok += "]}}";
  f = std::fopen((dir / "tokenizer.json").c_str(), "w");
  std::fwrite(tok.data(), 1, tok.size(), f);
  std::fclose(f);
}

// Converts dir runs times and returns the median in milliseconds. The first run counts like the
// others, and a failed conversion ends the program. runs must be at least 1, or the final index
// would read an empty vector.
double median_ms(const fs::path& dir, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = zo::core::convert_hf_model_dir(dir);
    // The clock stops before the result is checked or destroyed, so neither is timed.
    const auto t1 = std::chrono::steady_clock::now();
    if (!m.ok()) {
      std::fprintf(stderr, "bench_convert: %s\n", m.error().message().c_str());
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: with 20 runs, the eleventh
  // smallest.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      // Text that is not a number parses as 0 and is raised to 1.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      return zo::tools::print_usage("usage: bench_convert [--runs 20]\n", a == "--help" || a == "-h");
    }
  }
  // Stays in force until main returns, so both measurements run under the same setting.
  zo::base::ScopedEnvOverride quiet(zo::core::kConvertDroppedTensorReportVariable, "0");
  zo::core::convert_testing::TempDir dir;
  write_checkpoint(dir.path());
  const double with_tokenizer = median_ms(dir.path(), runs);
  // The second measurement uses the same checkpoint without this file, so the gap between the two
  // medians shows what tokenizer.json costs. The order matters, because the file is gone
  // afterwards.
  fs::remove(dir.path() / "tokenizer.json");
  const double headers_only = median_ms(dir.path(), runs);
  std::printf(
      "convert 28-layer checkpoint (704 entries, 2 shards): %.2f ms median of %d; without tokenizer.json "
      "%.2f ms\n",
      with_tokenizer, runs, headers_only);
  return 0;
}
