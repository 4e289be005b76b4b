// Test helper: runs the built zo-engine-bench program as a child process, so exit codes and the
// exact bytes of standard output and standard error are checked as a user sees them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "test_pack/test_pack.h"

namespace zo::bench::testing {

// A processor description without the CPU runtime's features and without a name, for
// ZO_HOST_CPUINFO: the bench's bring-up rules (the doctor's status, metal-build's gate) are
// checked on a host the gate refuses, whatever machine runs the tests.
inline std::string unsupported_host_cpuinfo() {
  static const base::TempDir dir("zo-bench-cpuinfo");
  static const std::string path = [] {
    std::ofstream(dir / "cpuinfo") << "processor : 0\nflags : fpu sse sse2\n";
    return (dir / "cpuinfo").string();
  }();
  return path;
}

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline ProgramRun run_bench_program(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
  std::vector<std::string> argv{ZO_BENCH_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.env_set = env;
  opts.env_set.try_emplace("ZO_HOST_CPUINFO", unsupported_host_cpuinfo());
  // The host gate's override too: a test that wants it sets it, so that the outcome does not
  // depend on the shell the tests were started from.
  opts.env_remove = {"ZO_BENCH_LOG", "RUST_LOG", "VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR", "ZO_ALLOW_UNSUPPORTED_HOST"};
  for (const auto& [k, v] : env) std::erase(opts.env_remove, k);
  auto out = base::run(argv, opts, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  ProgramRun r;
  if (!out.ok()) {
    r.err = out.error().message;
    return r;
  }
  r.exit_code = out->status.code.value_or(-1);
  r.out = std::move(out->stdout_data);
  r.err = std::move(out->stderr_data);
  return r;
}

// One tiny generated pack (one layer) for the whole test binary; the environment the program
// needs to run natively on this host. The folder goes at exit of the process that made it (not of
// a forked child that exits).
inline const std::filesystem::path& shared_test_pack() {
  static base::TempDir* dir = [] {
    auto* d = new base::TempDir("zo-bench-pack");
    tools::TestPackOptions opts;
    opts.layers = 1;
    if (!tools::write_test_pack(d->path() / "pack", opts).ok()) throw std::runtime_error("test pack");
    static const pid_t owner = ::getpid();
    std::atexit([] {
      if (::getpid() == owner) delete dir;
    });
    return d;
  }();
  static const std::filesystem::path pack = dir->path() / "pack";
  return pack;
}
// Writes `text` to `p`, creating its folders (test fixtures).
inline void write_test_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A JSON file a run wrote; throws when it cannot be read or parsed.
inline base::json::Value read_json_file(const std::filesystem::path& p) {
  auto text = base::read_file(p.string());
  if (!text.ok()) throw std::runtime_error("read " + p.string());
  auto v = base::json::parse(*text);
  if (!v.ok()) throw std::runtime_error("parse " + p.string());
  return *v;
}

inline std::map<std::string, std::string> native_host_env() { return {{"ZO_ALLOW_UNSUPPORTED_HOST", "1"}}; }

}  // namespace zo::bench::testing
