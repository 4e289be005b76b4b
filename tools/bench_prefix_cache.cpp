// Prefix-cache benchmark on a generated pack (Qwen3-0.6B geometry, 4-bit, group 64): time to
// first token of one long prompt computed cold, restored from the dense in-memory cache and, on
// a runner restarted over the same cache directory, restored from the disk cache; then the disk
// cache's write throughput for that prompt's snapshot against the sequential write speed of the
// same file system (a plain file written in 4 MiB chunks and synced).
// Not a test; run by hand:
//   build/tools/bench_prefix_cache [--prompt 4000] [--layers N] [--dir DIR] [--pages] [--verbose]
// The engine core's own block sharing is off, so the second request meets the runner's caches
// with its whole prompt; the disk entry is admitted with admission "always".

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/hash.h"
#include "bench_util.h"
#include "core/engine/engine_core.h"
#include "core/manifest/artifacts.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_format.h"
#include "model/prefix_cache/prefix_cache_store.h"
#include "model/runner/runner.h"
#include "test_pack/test_pack.h"
#include "tool_usage.h"

namespace {

namespace fs = std::filesystem;
using zo::model::MlxPrefixCacheStore;

bool g_verbose = false;  // --verbose: every step's prefix-cache and timing decisions

double wall() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The pack's weight files become links to digest-named blobs, as in a hub cache: the runner then
// has an artifact fingerprint, which disk entries are keyed by.
void blob_layout(const zo::core::NativeModelArtifacts& art) {
  const fs::path blobs = art.root_dir / ".blobs";
  fs::create_directories(blobs);
  std::set<std::string> files;
  for (const auto& t : art.manifest.tensors) files.insert(t.file);
  for (const std::string& name : files) {
    const fs::path file = art.root_dir / name;
    if (fs::is_symlink(file)) continue;
    const fs::path blob = blobs / zo::base::sha256_hex(zo::base::read_file(file.string()).value());
    fs::rename(file, blob);
    fs::create_symlink(blob, file);
  }
}

struct Run {
  double ttft = 0;
  std::uint32_t first = 0;
  std::uint32_t reused = 0;
  std::uint32_t source = 0;
};

std::uint32_t decision(const zo::core::RouteMetadata& route, std::string_view name) {
  for (const auto& d : route.crossover_decisions) {
    if (d.name == name) return d.value;
  }
  return 0;
}

// Submits the prompt and steps until its first token; the time from submission. Steps run in
// deterministic mode, as the server's sessions do by default: a greedy request may then take
// the first token stored with a snapshot of its whole prompt.
Run first_token(zo::core::EngineCore& core, std::uint64_t id, const std::vector<std::uint32_t>& prompt) {
  zo::core::RequestSubmission s;
  s.request_id = zo::core::RequestId{id};
  s.model_id = "bench";
  s.input_tokens = prompt;
  s.max_output_tokens = 1;
  s.sampling.deterministic = true;  // greedy and deterministic, as the server's sessions resolve it
  Run r;
  const double t0 = wall();
  if (!core.submit(s).ok()) std::abort();
  for (int step = 0; step < 64; ++step) {
    auto out = core.step(8192, true);
    if (!out.ok()) std::abort();
    if (out.value().runner_output) {
      if (g_verbose) {
        for (const auto& d : out.value().runner_output->route_metadata.crossover_decisions) {
          if (d.value && (d.name.find("wall") != std::string::npos || d.name.find("prefix") != std::string::npos))
            std::printf("  %s=%u\n", d.name.c_str(), d.value);
        }
        std::printf("  -- step at %.3f s\n", wall() - t0);
      }
      r.reused += decision(out.value().runner_output->route_metadata, "zo_mlx_prefix_cache_reused_tokens");
      r.source =
          std::max(r.source, decision(out.value().runner_output->route_metadata, "zo_mlx_prefix_cache_restore_source"));
    }
    auto snap = core.request_manager.snapshot(s.request_id);
    if (snap && !snap->output_tokens.empty()) {
      r.ttft = wall() - t0;
      r.first = snap->output_tokens.front();
      break;
    }
  }
  // Let the request finish so its state is released.
  for (int step = 0; step < 8; ++step) (void)core.step(8192, true);
  return r;
}

std::unique_ptr<zo::core::EngineCore> engine_on(const zo::core::NativeModelArtifacts& art, const fs::path& cache_dir) {
  zo::model::MlxRunnerOptions options;
  options.prefix_cache_store = MlxPrefixCacheStore::with_disk_dir(cache_dir.string());
  auto built = zo::model::MlxRunner::from_artifacts_inner(art, std::move(options));
  if (!built.ok()) {
    std::fprintf(stderr, "bench_prefix_cache: %s\n", built.error().to_string().c_str());
    std::exit(1);
  }
  auto core = std::make_unique<zo::core::EngineCore>(zo::core::KvManagerConfig{16, 4096, 0});
  core->prefix_reuse_enabled = false;
  core->runner = zo::model::MlxExecutionRunner::create(std::move(built).value());
  return core;
}

// Seconds to write `bytes` to a new file in 4 MiB chunks and sync it.
double sequential_write_seconds(const fs::path& path, std::uint64_t bytes) {
  std::vector<std::uint8_t> chunk(4 << 20, 0x5a);
  const double t0 = wall();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
  const double dt = wall() - t0;
  fs::remove(path);
  return dt;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t prompt_len = 4000;
  std::uint32_t layers = 0;
  bool pages = false;
  fs::path base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prompt" && i + 1 < argc) {
      prompt_len = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--layers" && i + 1 < argc) {
      layers = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--verbose") {
      g_verbose = true;
    } else if (a == "--pages") {
      pages = true;
    } else {
      return zo::tools::print_usage(
          "usage: bench_prefix_cache [--prompt 4000] [--layers N] [--dir DIR] [--pages] [--verbose]\n",
          a == "--help" || a == "-h");
    }
  }
  if (base.empty()) base = fs::temp_directory_path() / ("zo_bench_prefix_" + std::to_string(std::random_device()()));
  fs::create_directories(base);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};
  ::setenv("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always", 1);
  if (pages) ::setenv("ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "1", 1);

  zo::tools::TestPackOptions popts = zo::tools::TestPackOptions::real_size(zo::tools::TestPackFamily::Qwen3);
  if (layers > 0) popts.layers = layers;
  const fs::path pack = base / "pack";
  if (auto w = zo::tools::write_test_pack(pack, popts); !w.ok()) {
    std::fprintf(stderr, "bench_prefix_cache: cannot write the pack: %s\n", w.error().c_str());
    return 1;
  }
  auto art = zo::core::NativeModelArtifacts::from_dir(pack);
  if (!art.ok()) return 1;
  blob_layout(art.value());
  art = zo::core::NativeModelArtifacts::from_dir(pack);
  const fs::path cache_dir = base / "prefix-cache";
  const std::vector<std::uint32_t> prompt =
      zo::tools::bench::random_token_ids(prompt_len, 7, zo::tools::kTestPackBaseVocab);
  std::printf("prompt: %u tokens, %u layers; cache directory %s\n", prompt_len, popts.layers, cache_dir.c_str());

  Run cold, memory, disk;
  {
    auto core = engine_on(art.value(), cache_dir);
    cold = first_token(*core, 1, prompt);
    memory = first_token(*core, 2, prompt);
  }  // the writer drains here: the entry is on disk before the restart
  {
    auto core = engine_on(art.value(), cache_dir);
    disk = first_token(*core, 1, prompt);
  }
  std::printf(
      "time to first token: cold %.3f s | from memory %.3f s (reused %u, source %u) | from disk %.3f s "
      "(reused %u, source %u)\n",
      cold.ttft, memory.ttft, memory.reused, memory.source, disk.ttft, disk.reused, disk.source);
  std::printf("first tokens: cold %u, memory %u, disk %u (%s)\n", cold.first, memory.first, disk.first,
              cold.first == memory.first && cold.first == disk.first ? "identical" : "DIFFERENT");

  // Write throughput: the entry as the cache writes it (durably, under the lock) against a
  // plain sequential write of the same size on the same file system.
  std::vector<std::uint8_t> payload;
  for (const auto& e : fs::directory_iterator(cache_dir)) {
    if (e.path().extension() == ".zokv") payload = std::vector<std::uint8_t>(fs::file_size(e.path()));
  }
  if (payload.empty()) {
    std::printf("no disk entry was written\n");
    return 1;
  }
  zo::model::DiskPrefixCachePolicy policy = zo::model::DiskPrefixCachePolicy::from_env();
  const fs::path write_dir = base / "write-test";
  auto disk_cache = zo::model::DiskPrefixCache::with_policy(write_dir.string(), policy).value();
  std::mt19937 rng(3);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint8_t> key =
      zo::model::canonical_key_bytes("bench", "fp", "direct", "id", 4, 16, 1, std::vector<std::uint32_t>{1}).value();
  const double t0 = wall();
  auto inserted = disk_cache->insert_parts(key, payload, std::nullopt, 1, 1);
  const double entry_s = wall() - t0;
  const double seq_s = sequential_write_seconds(base / "sequential.bin", payload.size());
  const double mb = static_cast<double>(payload.size()) / 1e6;
  std::printf("disk write: entry of %.1f MB in %.3f s = %.0f MB/s%s; sequential write %.3f s = %.0f MB/s (%.0f%%)\n",
              mb, entry_s, mb / entry_s, inserted.ok() ? "" : " (FAILED)", seq_s, mb / seq_s, 100.0 * seq_s / entry_s);
  return 0;
}
