/*
 * Makes the directory on construction and deletes it recursively on destruction.
 */
#include "base/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "base/text.h"

namespace zo::base {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern must be a writable buffer and holds the real
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + last_os_error_text());
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zo::base
