/*
 * Turns the weight_map of the index file into a table of resolved paths in two passes. The JSON
 * members are first gathered in a sorted map, then each value goes through resolve_in_root. The
 * first entry that fails ends the read, so a caller gets a complete table, an empty optional or an
 * error, but no partial table.
 */
#include "model/families/qwen4_exp/index.h"

#include <map>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "model/weights/artifact_path.h"

namespace zo::model::qwen4_exp {

namespace fs = std::filesystem;

LoadResult<fs::path> resolve_in_root(const fs::path& root, const fs::path& canonical_root,
                                     const std::string& relative) {
  auto resolved = resolve_file(root, canonical_root, relative);
  if (resolved.ok()) return std::move(*resolved);
  return base::err(WeightLoadError::weight_file_missing("cannot resolve " + relative + " inside " + root.string() +
                                                        ": " + resolved.error().message));
}

LoadResult<std::optional<WeightIndex>> read_weight_index(const fs::path& root, const fs::path& canonical_root) {
  const fs::path path = root / kWeightIndexFile;
  std::error_code ec;
  // The error_code overload does not throw: a missing file, a directory and a failed status query
  // all count as an absent index.
  if (!fs::is_regular_file(path, ec)) return std::optional<WeightIndex>{};
  auto text = base::read_file(path.string());
  if (!text.ok()) {
    return base::err(
        WeightLoadError::weight_file_missing("cannot read " + path.string() + ": " + text.error().message));
  }
  auto doc = base::json::parse(*text);
  if (!doc.ok()) {
    return base::err(
        WeightLoadError::invalid_layer_layout("cannot parse " + path.string() + ": " + doc.error().to_string()));
  }
  // A document that is not an object, such as [], leaves map null and so shares the message for a
  // missing weight_map.
  const base::json::Value* map = doc->is_object() ? doc->find("weight_map") : nullptr;
  if (map == nullptr || !map->is_object()) {
    return base::err(WeightLoadError::invalid_layer_layout(path.string() + " is missing a weight_map object"));
  }
  // A repeated key means what its last occurrence says, as in a map built from the document.
  std::map<std::string, const base::json::Value*> entries;
  // The stored pointers refer to values inside doc, which must therefore outlive the second loop.
  for (const auto& [key, value] : map->members()) entries[key] = &value;
  WeightIndex index;
  for (const auto& [key, value] : entries) {
    if (!value->is_string()) {
      return base::err(WeightLoadError::invalid_layer_layout(path.string() + ": weight_map entry " +
                                                             base::debug_quote(key) + " is not a string"));
    }
    ZO_TRY(fs::path file, resolve_in_root(root, canonical_root, value->as_string()));
    index.emplace(key, std::move(file));
  }
  return std::optional<WeightIndex>(std::move(index));
}

}  // namespace zo::model::qwen4_exp
