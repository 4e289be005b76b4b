// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes: where tests (and developer tools) build their fixtures on disk.
//
//   base::TempDir dir("zo-weights");
//   write_pack(dir.path() / "pack");
//
// Each object gets its own directory (mkdtemp), also across test processes run in parallel.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zo::base {

class TempDir {
 public:
  // Makes "<temp>/<prefix>-XXXXXX". Throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "zo-test");
  // Removes the directory and its contents; failures are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zo::base
