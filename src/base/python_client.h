// Test support, header-only: running the Python clients the tests drive the engine with (the
// official OpenAI, Anthropic, Ollama and gRPC clients, the reference tokenizers library, the
// Prometheus text parser). scripts/setup.d/python-env.sh installs them, pinned, into a virtual
// environment outside the repo; a test asks whether the module it needs imports there, then runs
// a script that prints one JSON document.
//
// A missing client fails the test under CI (the CI variable set) and skips it elsewhere, naming
// what is missing and the command that installs it: ZO_REQUIRE_PYTHON_CLIENT.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace zo::base::python_client {

// The virtual environment: `ZO_PYTHON_ENV` when set, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/python-env.
inline std::filesystem::path env_dir() {
  if (std::optional<std::string> dir = env_bytes_now("ZO_PYTHON_ENV"); dir && !dir->empty()) return *dir;
  std::filesystem::path cache;
  if (std::optional<std::string> xdg = env_bytes_now("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    cache = *xdg;
  } else if (std::optional<std::string> home = env_bytes_now("HOME")) {
    cache = std::filesystem::path(*home) / ".cache";
  }
  return cache / "zo-engine" / "python-env";
}

// The environment's interpreter.
inline std::filesystem::path interpreter() { return env_dir() / "bin" / "python"; }

// Whether the run is CI's, where nothing a test needs may be missing.
inline bool under_ci() {
  std::optional<std::string> ci = env_bytes_now("CI");
  return ci && !ci->empty() && *ci != "0" && *ci != "false";
}

// Why a test cannot run the Python module `module` (a dotted import name, "openai" or
// "grpc_tools.protoc"); none when it imports. Each answer is asked once per process.
inline std::optional<std::string> missing(const std::string& module) {
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(module); it != known.end()) return it->second;
  std::optional<std::string> why;
  const std::filesystem::path python = interpreter();
  if (!std::filesystem::exists(python)) {
    why = "the tests' Python environment is missing (" + python.string() +
          "): run bash scripts/setup.sh (or bash scripts/setup.d/python-env.sh)";
  } else {
    auto out = run({python.string(), "-c", "import " + module}, {}, std::chrono::seconds(60));
    if (!out.ok() || !out->status.success()) {
      why = "the Python module " + module + " does not import in " + env_dir().string() +
            ": run bash scripts/setup.d/python-env.sh" + (out.ok() ? " (" + out->stderr_data + ")" : "");
    }
  }
  known.emplace(module, why);
  return why;
}

// Runs a Python client script (written into `dir`) with `args` under `options` and reads the one
// JSON document it prints; the error names what went wrong, with the script's output.
inline Result<json::Value> run_script(const std::filesystem::path& dir, std::string_view script,
                                      std::vector<std::string> args, ProcessOptions options,
                                      std::chrono::seconds limit = std::chrono::seconds(180)) {
  const std::filesystem::path file = dir / "client.py";
  std::ofstream(file) << script;
  args.insert(args.begin(), {interpreter().string(), file.string()});
  // Python's own buffering and bytecode caches stay out of the test's folders and output.
  options.env_set["PYTHONDONTWRITEBYTECODE"] = "1";
  options.env_set["PYTHONUNBUFFERED"] = "1";
  auto out = run(args, options, limit);
  if (!out.ok()) return err("python: " + out.error().message);
  if (!out->status.success()) return err("python failed: " + out->stderr_data + out->stdout_data);
  auto doc = json::parse(out->stdout_data);
  if (!doc.ok()) return err("python printed no JSON: " + out->stdout_data + out->stderr_data);
  return std::move(doc).value();
}

}  // namespace zo::base::python_client

// Skips the test when the Python module `module` is missing, or fails it under CI.
#define ZO_REQUIRE_PYTHON_CLIENT(module)                                                       \
  do {                                                                                         \
    if (std::optional<std::string> zo_missing_ = ::zo::base::python_client::missing(module)) { \
      if (::zo::base::python_client::under_ci()) FAIL() << *zo_missing_;                       \
      GTEST_SKIP() << *zo_missing_;                                                            \
    }                                                                                          \
  } while (false)
