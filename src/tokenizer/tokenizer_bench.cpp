// Encoding speed: 1 MB of English text with the Qwen3 tokenizer (labelled "bench", not in CI).
// The text is the plain-text licence files of /usr/share/common-licenses, concatenated in a
// fixed order and repeated up to 1,000,000 bytes; tools/tokenizer_goldens/bench_reference.py
// builds the same text for the reference library's Python binding.
//   zo_tokenizer_bench [path/to/tokenizer.json]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "tokenizer/tokenizer.h"

namespace {

constexpr const char* kLicenses[] = {"Apache-2.0", "Artistic", "BSD",    "CC0-1.0",  "GFDL-1.2", "GFDL-1.3", "GPL-1",
                                     "GPL-2",      "GPL-3",    "LGPL-2", "LGPL-2.1", "LGPL-3",   "MPL-1.1",  "MPL-2.0"};
constexpr size_t kBytes = 1000000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : std::string(ZO_TOKENIZER_DATA) + "/qwen3/tokenizer.json";
  if (std::optional<std::string> env = zo::base::env_bytes_now("ZO_TOKENIZER_DATA"); argc < 2 && env && !env->empty()) {
    path = *env + "/qwen3/tokenizer.json";
  }
  std::string corpus;
  for (const char* name : kLicenses) {
    auto text = zo::base::read_file(std::string("/usr/share/common-licenses/") + name);
    if (!text.ok()) {
      std::fprintf(stderr, "cannot read licence %s: %s\n", name, text.error().message.c_str());
      return 1;
    }
    corpus += text.value();
  }
  std::string text;
  while (text.size() < kBytes) text += corpus;
  text.resize(kBytes);

  auto t0 = std::chrono::steady_clock::now();
  auto tok = zo::tokenizer::Tokenizer::from_file(path);
  if (!tok.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), tok.error().c_str());
    return 1;
  }
  std::printf("load: %.3f s\n", seconds_since(t0));
  double best = 1e9;
  size_t n = 0;
  uint32_t digest = 0;
  for (int run = 0; run < 5; ++run) {
    t0 = std::chrono::steady_clock::now();
    auto ids = (*tok)->encode(text, false);
    double s = seconds_since(t0);
    if (!ids.ok()) return 1;
    n = ids->size();
    // FNV-1a over the ids, to compare the output with the reference library's (bench_reference.py).
    digest = 0x811C9DC5u;
    for (uint32_t id : *ids) digest = (digest ^ id) * 0x01000193u;
    std::printf("encode run %d: %.3f s\n", run + 1, s);
    if (s < best) best = s;
  }
  std::printf("encode 1 MB: %zu tokens (ids digest %08x), best %.3f s (%.2f MB/s)\n", n, digest, best, 1.0 / best);
  return 0;
}
