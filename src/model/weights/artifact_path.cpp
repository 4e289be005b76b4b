/*
 * Resolves an artefact name to the canonical path of a regular file by following links first and
 * then judging where they end. A target under the canonical root is accepted. Any other must fit
 * the hub cache layout: a snapshot folder named by a 40-digit revision, a link as the last
 * component, and a target directly in the neighbouring blobs folder with a 40- or 64-digit name.
 */
#include "model/weights/artifact_path.h"

#include <sys/stat.h>
#include <cerrno>

namespace zo::model {

namespace fs = std::filesystem;

namespace {

bool is_hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Component-wise prefix test.
bool starts_with_path(const fs::path& p, const fs::path& prefix) {
  // Comparing whole components keeps "/a/pack2" from counting as inside "/a/pack", which a string
  // prefix would allow.
  auto a = p.begin(), b = prefix.begin();
  for (; b != prefix.end(); ++a, ++b) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Strips a trailing empty component ("dir/" iterates as "dir", "").
fs::path without_trailing_empty(const fs::path& p) {
  // Without this, "dir/" would have no filename, and its empty last component would fail the
  // prefix test against files in it.
  fs::path out;
  for (const auto& c : p) {
    if (!c.empty()) out /= c;
  }
  return out;
}

// Checks of a file outside the canonical root that may be a hub blob link.
bool is_hub_blob(const fs::path& root, const fs::path& canonical_root, const fs::path& relative, const fs::path& joined,
                 const fs::path& canonical) {
  fs::path croot = without_trailing_empty(canonical_root);
  if (!croot.has_filename() || croot.parent_path().filename() != "snapshots") return false;
  if (!is_hex40(croot.filename().string())) return false;
  fs::path blobs = croot.parent_path().parent_path() / "blobs";
  if (!is_real_dir(blobs)) return false;
  if (canonical.parent_path() != blobs || !hex_name(canonical)) return false;
  if (!is_link_no_follow(joined)) return false;
  fs::path rel = relative;
  if (rel.is_absolute()) {
    // Joining an absolute path to the root discards the root, so an absolute name can arrive here;
    // it is cut down to the part below the root before its folders are checked.
    if (starts_with_path(rel, root)) {
      rel = rel.lexically_relative(root);
    } else if (starts_with_path(rel, croot)) {
      rel = rel.lexically_relative(croot);
    } else {
      return false;
    }
  }
  std::vector<fs::path> parts;
  for (const auto& c : rel) {
    if (c.empty() || c == ".") continue;
    if (c == ".." || c == "/") return false;
    parts.push_back(c);
  }
  fs::path built = root;
  // Folders are checked one by one because lstat follows links in all but the last component. The
  // last part is left out: it is the file link tested above.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    built /= parts[i];
    if (!is_real_dir(built)) return false;
  }
  return true;
}

}  // namespace

bool hex_name(const fs::path& path) {
  fs::path p = without_trailing_empty(path);
  if (!p.has_filename()) return false;
  std::string s = p.filename().string();
  if (s == "." || s == ".." || (s.size() != 40 && s.size() != 64)) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<fs::path, base::OsError> resolve_file(const fs::path& root, const fs::path& canonical_root,
                                                   const fs::path& relative) {
  fs::path joined = root / relative;
  std::error_code ec;
  // Canonicalising needs an existing target, so a missing file or dangling link returns the system
  // error here, before any containment check.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return base::err(base::OsError::from_errno(ec.value()));
  bool regular = fs::is_regular_file(canonical, ec);
  if (regular && starts_with_path(canonical, without_trailing_empty(canonical_root))) return canonical;
  if (regular && is_hub_blob(root, canonical_root, relative, joined, canonical)) return canonical;
  return base::err(base::OsError{EINVAL, "artifact file " + canonical.string() + " escapes root " +
                                             canonical_root.string() + " or is not a regular file"});
}

}  // namespace zo::model
