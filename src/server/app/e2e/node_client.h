// Running the npm clients of the protocol tests: where a scripts/setup.d step installed a
// client, whether a test can run it, and running one Node.js script that prints one JSON
// document. Test support, header-only.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace zo::server::e2e {

// The folder a scripts/setup.d step installs an npm client into: `$env_var` when set, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/zo-engine/`name`.
inline std::filesystem::path npm_client_dir(const char* env_var, std::string_view name) {
  if (std::optional<std::string> dir = base::env_bytes_now(env_var)) return *dir;
  std::filesystem::path cache;
  if (std::optional<std::string> xdg = base::env_bytes_now("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    cache = *xdg;
  } else if (std::optional<std::string> home = base::env_bytes_now("HOME")) {
    cache = std::filesystem::path(*home) / ".cache";
  }
  return cache / "zo-engine" / name;
}

// The npm package whose package.json `marker` is: the folder below node_modules, with its scope
// ("node_modules/@grpc/grpc-js/package.json" gives "@grpc/grpc-js").
inline std::string node_client_package(const std::filesystem::path& marker) {
  const std::filesystem::path dir = marker.parent_path();
  const std::string scope = dir.parent_path().filename().string();
  if (!scope.empty() && scope.front() == '@') return scope + "/" + dir.filename().string();
  return dir.filename().string();
}

// The oldest Node.js major version an npm client runs on: the OpenAI and Anthropic SDKs support
// Node.js 20 and later (the OpenAI client uploads files through the global `File`, which Node.js
// has from version 20; Debian 12 ships 18); the Ollama and gRPC clients run on 18.
inline int node_client_min_major(std::string_view package) {
  return package == "openai" || package == "@anthropic-ai/sdk" ? 20 : 18;
}

// The major version in `node --version` output ("v20.11.1\n" gives 20); none when unreadable.
inline std::optional<int> node_major_version(std::string_view version) {
  if (version.empty() || version.front() != 'v') return std::nullopt;
  int major = 0;
  const char* first = version.data() + 1;
  auto [end, ec] = std::from_chars(first, version.data() + version.size(), major);
  if (ec != std::errc() || end == first) return std::nullopt;
  return major;
}

// Why a Node.js client test cannot run: the client's `marker` file is missing (its setup step
// `setup_step` was not run), Node.js is not available or older than the client needs; none when
// it can.
inline std::optional<std::string> node_client_missing(const std::filesystem::path& marker,
                                                      std::string_view setup_step) {
  if (!std::filesystem::exists(marker)) {
    return "the npm client is not installed (" + marker.string() + "; run scripts/setup.d/" + std::string(setup_step) +
           ")";
  }
  auto node_version = base::run({"node", "--version"}, {}, std::chrono::seconds(10));
  if (!node_version.ok() || !node_version->status.success()) return std::string("Node.js is not available");
  const std::string package = node_client_package(marker);
  const int needed = node_client_min_major(package);
  std::optional<int> major = node_major_version(node_version->stdout_data);
  if (!major || *major < needed) {
    std::string found = node_version->stdout_data;
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    return "the npm client " + package + " needs Node.js " + std::to_string(needed) +
           " or later (node --version: " + found + ")";
  }
  return std::nullopt;
}

// Runs a Node.js client script (written into `dir`) with `args` under `options` and reads the
// one JSON document it prints; the error names what went wrong, with the script's output.
inline base::Result<base::json::Value> run_node_script(const std::filesystem::path& dir, std::string_view script,
                                                       std::vector<std::string> args, base::ProcessOptions options) {
  const std::filesystem::path file = dir / "client.cjs";
  std::ofstream(file) << script;
  args.insert(args.begin(), {"node", file.string()});
  auto out = base::run(args, options, std::chrono::seconds(180));
  if (!out.ok()) return base::err("node: " + out.error().message);
  if (!out->status.success()) return base::err("node failed: " + out->stderr_data + out->stdout_data);
  auto doc = base::json::parse(out->stdout_data);
  if (!doc.ok()) return base::err("node printed no JSON: " + out->stdout_data);
  return std::move(doc).value();
}

}  // namespace zo::server::e2e
