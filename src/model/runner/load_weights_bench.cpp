// Weight loading benchmark: load time and resident memory of a real-size synthetic pack,
// next to the time of reading its files whole into fresh memory.
//
//   zo_weights_load_bench DIR [llama3|qwen3]   # writes the pack into DIR when it has none
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/manifest/artifacts.h"
#include "model/runner/load_weights.h"
#include "test_pack/test_pack.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long max_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [llama3|qwen3]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  auto family = zo::tools::family_from_name(argc > 2 ? argv[2] : "qwen3");
  if (!family) return 2;
  if (!fs::exists(dir / "model-manifest.json")) {
    auto w = zo::tools::write_test_pack(dir, zo::tools::TestPackOptions::real_size(*family));
    if (!w.ok()) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      return 1;
    }
  }
  auto art = zo::core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) {
    std::fprintf(stderr, "%s\n", art.error().to_string().c_str());
    return 1;
  }
  // Reading every weight file whole into fresh memory: the floor a load cannot beat.
  uint64_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".safetensors") continue;
    const uint64_t n = fs::file_size(e.path());
    std::unique_ptr<char[]> buf(new char[n]);
    std::ifstream in(e.path(), std::ios::binary);
    in.read(buf.get(), static_cast<std::streamsize>(n));
    bytes += static_cast<uint64_t>(in.gcount());
  }
  const double read_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto weights = zo::model::load_weights_with_session_budget(*art, std::nullopt);
  const double load_s = seconds_since(t0);
  if (!weights.ok()) {
    std::fprintf(stderr, "%s\n", weights.error().to_string().c_str());
    return 1;
  }
  std::printf("weight files: %.1f MiB, read %.3f s; load %.3f s; layers %zu; max RSS %ld MiB\n",
              static_cast<double>(bytes) / (1 << 20), read_s, load_s, weights->layers.size(), max_rss_mib());
  return 0;
}
