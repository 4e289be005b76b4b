/*
 * Finds the weight files below a model directory and decodes the header at the front of each into
 * flat tensor entries with absolute byte ranges. The two halves are separate passes: collection
 * yields paths, and decoding takes a list of paths and appends to one shared vector. A malformed
 * entry is answered with none by the entry reader, and the header parser turns that into an error
 * naming the tensor and file. On failure the public entry points drop what was gathered so far.
 */
#include "core/convert/safetensors_scan.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The system error of a failed read: the errno text, or the short-read text when the file
// simply ended early.
std::string read_failure_text(bool short_read) {
  // Reaching the end of a file is not a system error and sets no errno, so the errno text would
  // describe something unrelated.
  return short_read ? std::string("failed to fill whole buffer") : base::last_os_error_text();
}

bool is_kept_safetensors(const fs::path& path, const fs::path& root) {
  const fs::path name = path.filename();
  // The extension of a name that is just ".safetensors" is empty, since a leading dot does not
  // start an extension, so such a file is skipped. The comparison is case-sensitive.
  if (name == ".." || name.extension() != ".safetensors") return false;
  if (name == kDeepseekV4SideFileName) return false;
  const fs::path rel = path.lexically_relative(root);
  // Just the first component below the root is tested, so sub/assistant/y.safetensors is kept. An
  // empty relative path has no first component to read, hence the guard.
  return rel.empty() || *rel.begin() != "assistant";
}

// One unsuitable element, such as -1 or 1.5, voids the whole list. An empty array gives an empty
// list, which is distinct from none and is how a scalar's shape arrives.
std::optional<std::vector<std::uint64_t>> u64_list(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(v.items().size());
  for (const json::Value& x : v.items()) {
    auto n = x.as_u64();
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// The path's components as compared here: no empty names (repeated or trailing separators) and
// no "." after the first component.
std::vector<fs::path> path_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    // For example a//b/./ is reduced to a and b. A leading "." is kept, so ./a and a do not
    // compare equal.
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// `path` without the leading components of `root` when it begins with all of them; otherwise the
// path as found (a file given from outside the model directory keeps its own path).
fs::path relative_to_root(const fs::path& path, const fs::path& root) {
  // Comparing whole components, not text, keeps /m/ab from counting as being below /m/a.
  const std::vector<fs::path> p = path_components(path);
  const std::vector<fs::path> r = path_components(root);
  // The size test must come first: std::equal reads as many components from p as r has.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return path;
  fs::path out;
  for (std::size_t i = r.size(); i < p.size(); ++i) out /= p[i];
  return out;
}

// A header entry as written, with start and end still relative to the data area. The strings and
// lists are owned, so they can be moved into the final entry.
struct HeaderEntry {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The entry in its object form or its three-element array form; none when malformed.
std::optional<HeaderEntry> read_header_entry(const json::Value& v) {
  const json::Value* dtype = nullptr;
  const json::Value* shape = nullptr;
  const json::Value* offsets = nullptr;
  if (v.is_object()) {
    for (const auto& [key, value] : v.members()) {
      // Points at the variable this key fills, so one test below catches a repeat of any of the
      // three. Other keys are ignored.
      const json::Value** slot = key == "dtype"          ? &dtype
                                 : key == "shape"        ? &shape
                                 : key == "data_offsets" ? &offsets
                                                         : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::nullopt;  // named twice
      *slot = &value;
    }
  } else if (v.is_array() && v.items().size() == 3) {
    // The array form is positional: type, shape, offsets, as in ["F32", [3], [0, 12]].
    dtype = &v.items()[0];
    shape = &v.items()[1];
    offsets = &v.items()[2];
  } else {
    return std::nullopt;
  }
  // The shape and offsets are dereferenced right after this, so the null tests have to stand
  // before them.
  if (dtype == nullptr || shape == nullptr || offsets == nullptr || !dtype->is_string()) return std::nullopt;
  auto dims = u64_list(*shape);
  auto range = u64_list(*offsets);
  if (!dims || !range || range->size() != 2) return std::nullopt;
  return HeaderEntry{dtype->as_string(), std::move(*dims), (*range)[0], (*range)[1]};
}

// Appends to out as it goes, so after an error out may hold entries of this file. The caller must
// then discard it.
base::Result<void, ConvertError> parse_one_header(const fs::path& root, const fs::path& path,
                                                  std::vector<SafetensorEntry>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::err(ConvertError::read_file(path, base::last_os_error_text()));
  }
  unsigned char len_bytes[8];
  in.read(reinterpret_cast<char*>(len_bytes), 8);
  if (in.gcount() != 8) {
    return base::err(ConvertError::read_file(path, read_failure_text(in.eof())));
  }
  std::uint64_t n = 0;
  // Going from the highest byte down makes the result independent of the machine's byte order.
  // With the first byte 0x50 and the rest zero, n becomes 80.
  for (int b = 7; b >= 0; --b) n = (n << 8) | len_bytes[b];
  // This has to precede the allocation below, as n comes straight from the file.
  if (n < 1 || n > kMaxSafetensorsHeaderBytes) {
    return base::err(
        ConvertError::invalid_safetensors_header(path, "header_size " + std::to_string(n) + " is out of valid range"));
  }
  std::string text(n, '\0');
  in.read(text.data(), static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(in.gcount()) != n) {
    return base::err(ConvertError::read_file(path, read_failure_text(in.eof())));
  }
  auto doc = json::parse(text);
  if (!doc.ok()) {
    return base::err(ConvertError::parse_json(path, doc.error().to_string()));
  }
  if (!doc->is_object()) {
    return base::err(ConvertError::parse_json(path, "invalid type: expected a map at line 1 column 1"));
  }
  // Later duplicates win (find answers the last one); members are visited in byte order.
  std::vector<std::string_view> names;
  names.reserve(doc->members().size());
  // The views borrow key text held by doc, so doc must outlive them.
  for (const auto& m : doc->members()) names.push_back(m.first);
  std::sort(names.begin(), names.end());
  // unique removes neighbouring repeats only, which is why the sort comes first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const fs::path rel = relative_to_root(path, root);
  // Cannot overflow, because n is already limited to 64 MiB.
  const std::uint64_t base = 8 + n;
  for (std::string_view name : names) {
    if (name == "__metadata__") continue;
    // The dereference relies on the name having come from this same object.
    auto entry = read_header_entry(*doc->find(name));
    if (!entry) {
      return base::err(ConvertError::invalid_safetensors_header(path, "invalid tensor entry for " + std::string(name)));
    }
    // Written as a subtraction because base + start could wrap before being compared. With a base
    // of 88, the largest accepted start is the 64-bit maximum less 88.
    if (entry->start > std::numeric_limits<std::uint64_t>::max() - base) {
      return base::err(ConvertError::invalid_safetensors_header(
          path, "data offset overflow for tensor " + std::string(name) + ": base " + std::to_string(base) +
                    " + start " + std::to_string(entry->start)));
    }
    // Keeps the length subtraction below from wrapping. Equal offsets are allowed and give a
    // length of 0.
    if (entry->end < entry->start) {
      return base::err(ConvertError::invalid_safetensors_header(
          path, "invalid data_offsets for tensor " + std::string(name) + ": end (" + std::to_string(entry->end) +
                    ") < start (" + std::to_string(entry->start) + ")"));
    }
    // The name is copied into a string of its own, since the view would dangle once doc is gone.
    out.push_back(SafetensorEntry{std::string(name), std::move(entry->dtype), std::move(entry->shape), rel,
                                  base + entry->start, entry->end - entry->start});
  }
  return {};
}

}  // namespace

base::Result<void, ConvertError> collect_safetensors(const fs::path& dir, const fs::path& root,
                                                     std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::err(ConvertError::read_file(dir, ec));
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // is picked up by the check after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::err(ConvertError::read_file(dir, ec));
    const fs::path path = dir / it->path().filename();
    // symlink_status: a link to a directory is not descended into.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return base::err(ConvertError::read_file(path, ec));
    if (fs::is_directory(status)) {
      // The root is passed on unchanged, so the top-level directory rule still refers to the model
      // directory at any depth.
      auto nested = collect_safetensors(path, root, out);
      if (!nested.ok()) return nested;
      continue;
    }
    // Whatever is not a directory is judged by its path alone; nothing is opened here.
    if (is_kept_safetensors(path, root)) out.push_back(path);
  }
  if (ec) return base::err(ConvertError::read_file(dir, ec));
  return {};
}

base::Result<std::vector<fs::path>, ConvertError> find_safetensors_files(const fs::path& model_dir) {
  std::vector<fs::path> out;
  ZO_RETURN_IF_ERROR(collect_safetensors(model_dir, model_dir, out));
  return out;
}

base::Result<std::vector<SafetensorEntry>, ConvertError> parse_all_safetensors_headers(
    const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<SafetensorEntry> out;
  for (const fs::path& path : files) {
    // An early return here drops the local vector, so entries from earlier files never reach the
    // caller.
    ZO_RETURN_IF_ERROR(parse_one_header(root, path, out));
  }
  return out;
}

}  // namespace zo::core
