// Fixtures of the runner tests: temporary directories, generated packs and scoped process
// environment variables (the runner reads its memory switches afresh from the environment).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "test_pack/test_pack.h"

namespace zo::model::testing {

class RunnerTempDir : public base::TempDir {
 public:
  RunnerTempDir() : base::TempDir("zo-runner") {}
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Sets (or unsets, with nullopt) a real environment variable for the scope.
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedProcessEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedProcessEnv(const ScopedProcessEnv&) = delete;
  ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a generated pack into `dir` and opens it as validated artefacts.
inline core::NativeModelArtifacts generated_artifacts(const std::filesystem::path& dir,
                                                      const tools::TestPackOptions& o) {
  EXPECT_TRUE(tools::write_test_pack(dir, o).ok());
  auto art = core::NativeModelArtifacts::from_dir(dir);
  if (!art.ok()) ADD_FAILURE() << art.error().to_string();
  return std::move(art).value();
}

}  // namespace zo::model::testing
