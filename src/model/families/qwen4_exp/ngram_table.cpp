/*
 * Opens one layer's n-gram embedding table, split over one or more safetensors shards, and gathers
 * arbitrary rows of it as a float32 array. Opening runs in a fixed order: select and order the
 * manifest's specs, plan each shard's encoding and files, open one row reader per file, then check
 * the real headers against the plan and give each shard its range of global rows. Gathering maps
 * global ids to shards through those ranges, reads each touched shard in one block, dequantises
 * affine blocks and scatters the rows back into request order. Failures come back as error results
 * with a common prefix, and a table is returned only once every shard has passed.
 */
#include "model/families/qwen4_exp/ngram_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/weights/artifact_path.h"

namespace zo::model::ngram_table {
namespace {

namespace fs = std::filesystem;
using core::NativeTensorDataType;
using core::NativeTensorSpec;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;
using mlx_sys::io_rows::RowTensorMeta;
using mlx_sys::io_rows::SafetensorsRowReader;

base::Err<std::string> table_error(const std::string& text) { return base::err("ngram table: " + text); }

// Callers pass whatever exposed the encoding as `encoding`: the dtype, the quantisation mode or
// the source tensor type.
base::Err<std::string> unsupported_encoding(const std::string& name, const std::string& encoding) {
  return table_error("tensor " + base::debug_quote(name) + " uses unsupported encoding (" + encoding +
                     "); table encodings outside dense BF16/F16/F32 and affine U32 2/4/6/8-bit are rejected, and "
                     "Deraz Ariz model support remains incomplete");
}

// The text is lowercased before the substring search, so a label such as "F8_E4M3" matches through
// "e4m3".
bool is_fp8_mxfp_hint(const std::string& text) {
  const std::string lower = base::ascii_lowercase(text);
  for (const char* hint : {"fp8", "mxfp", "nvfp", "e4m3", "e8m0"}) {
    if (lower.find(hint) != std::string::npos) return true;
  }
  return false;
}

// What a tensor's name says about its place in the table. The defaults describe a single unsharded
// tensor, which is how parse_shard_kind returns that case.
struct ShardKind {
  bool sharded = false;
  bool dotted = false;
  // Carries meaning only when `sharded` is set; an unsharded tensor keeps 0.
  uint64_t index = 0;
};

// Accepts plain decimal digits only: empty text, signs, spaces and values past 64 bits give
// nullopt instead of a wrapped or partial number. Leading zeros are accepted, so "01" and "1" both
// give 1, and order_shards then reports the pair as a duplicate.
std::optional<uint64_t> parse_usize_digits(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Tries the two numbered styles first and the unsharded name last. For example
// "t.shards.12.weight" gives dotted index 12, "t.shard_3.weight" gives undotted index 3, and
// "shard_2/ngram_embedding.weight" is unsharded because "2/ngram_embedding" is not all digits. A
// name that fits none gives nullopt, which the caller reports as invalid.
std::optional<ShardKind> parse_shard_kind(const std::string& name) {
  if (!name.ends_with(".weight")) return std::nullopt;
  // 7 is the length of ".weight", which the check above has shown to be present.
  const std::string stem = name.substr(0, name.size() - 7);
  // A shard name ends in the marker and its digits; a marker elsewhere in the name (a prefix such
  // as "shard_2/" in front of an unsharded name) does not make it one.
  for (const auto& [marker, dotted] : {std::pair<std::string, bool>{"shards.", true}, {"shard_", false}}) {
    if (const auto at = stem.rfind(marker); at != std::string::npos) {
      if (const std::optional<uint64_t> index = parse_usize_digits(stem.substr(at + marker.size()))) {
        return ShardKind{true, dotted, *index};
      }
    }
  }
  if (stem.ends_with("ngram_embedding")) return ShardKind{};
  return std::nullopt;
}

// Leaves `out` untouched when it returns false, so the result must be tested before `out` is used.
bool dense_element(NativeTensorDataType t, MlxDtype& out) {
  switch (t) {
    case NativeTensorDataType::F16: out = MlxDtype::Float16; return true;
    case NativeTensorDataType::Bf16: out = MlxDtype::Bfloat16; return true;
    case NativeTensorDataType::F32: out = MlxDtype::Float32; return true;
    default: return false;
  }
}

// A selected spec with the shard index its name gives.
using SelectedShard = std::pair<ShardKind, const NativeTensorSpec*>;

// Every index 0..expected_shards-1 exactly once and one naming style; sorts the shards by index.
base::Status order_shards(std::vector<SelectedShard>& kinds, uint64_t expected_shards) {
  for (const auto& [kind, spec] : kinds) {
    if (kind.dotted != kinds.front().first.dotted) {
      return table_error("mixed layouts: shard_N.weight and shards.N.weight styles");
    }
  }
  // Despite its name this holds the indexes in the order met; it serves only as the set of those
  // already seen.
  std::vector<uint64_t> sorted;
  for (const auto& [kind, spec] : kinds) {
    if (std::find(sorted.begin(), sorted.end(), kind.index) != sorted.end()) {
      return table_error("duplicate shard index " + std::to_string(kind.index));
    }
    sorted.push_back(kind.index);
  }
  // The caller has already matched the number of shards to `expected_shards`, so with duplicates
  // ruled out an index beyond the range always shows up as a gap. With three expected and indexes
  // 0, 1 and 3, the error names 2.
  std::vector<uint64_t> missing;
  for (uint64_t i = 0; i < expected_shards; ++i) {
    if (std::find(sorted.begin(), sorted.end(), i) == sorted.end()) missing.push_back(i);
  }
  if (!missing.empty()) return table_error("missing shard indexes " + base::shape_text(missing));
  // Row ranges are later handed out in this order, so the sort decides which global ids each shard
  // serves.
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.first.index < b.first.index; });
  return {};
}

// The layer's n-gram embedding specs in shard order: `expected_shards` numbered shards of one
// naming style, or a single unsharded tensor.
base::Result<std::vector<SelectedShard>, std::string> select_layer_shards(std::span<const NativeTensorSpec> specs,
                                                                          uint32_t layer, uint64_t expected_shards) {
  std::vector<const NativeTensorSpec*> selected;
  for (const NativeTensorSpec& s : specs) {
    if (s.role == core::NativeTensorRole::NgramEmbedding && s.layer_index == std::optional<uint32_t>(layer)) {
      selected.push_back(&s);
    }
  }
  if (selected.empty()) return table_error("no NgramEmbedding specs for layer " + std::to_string(layer));
  // Checking the count first lets order_shards assume it, and bounds its search for missing
  // indexes by the number of specs found.
  if (selected.size() != expected_shards) {
    return table_error("expected " + std::to_string(expected_shards) + " shards, found " +
                       std::to_string(selected.size()));
  }
  std::vector<SelectedShard> kinds;
  for (const NativeTensorSpec* s : selected) {
    std::optional<ShardKind> kind = parse_shard_kind(s->name);
    if (!kind) return table_error("invalid tensor name " + base::debug_quote(s->name));
    kinds.emplace_back(*kind, s);
  }
  const bool any_sharded = std::any_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.first.sharded; });
  const bool all_sharded = std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k.first.sharded; });
  if (any_sharded && !all_sharded) {
    return table_error("mixed layouts: sharded and unsharded ngram_embedding names");
  }
  if (!any_sharded && kinds.size() != 1) {
    return table_error("expected " + std::to_string(expected_shards) + " shards, found " +
                       std::to_string(expected_shards));
  }
  // A single unsharded tensor skips this, having no index to order by. A lone numbered shard does
  // not: it must carry index 0.
  if (all_sharded) ZO_RETURN_IF_ERROR(order_shards(kinds, expected_shards));
  return kinds;
}

using WeightMap = std::map<std::string, std::string>;

// The weight index's tensor-to-file map, consulted only for the files of scales and biases; none
// without an index file.
base::Result<std::optional<WeightMap>, std::string> read_weight_map(const fs::path& root) {
  // The error code overload keeps is_regular_file from throwing; a path that cannot be examined
  // counts as having no index. An index that exists but cannot be read or parsed is an error, not
  // a fallback.
  std::error_code ec;
  const fs::path index_path = root / "model.safetensors.index.json";
  if (!fs::is_regular_file(index_path, ec)) return std::optional<WeightMap>{};
  auto text = base::read_file(index_path.string());
  if (!text.ok()) return table_error("index invalid: cannot read index: " + text.error().message);
  auto doc = base::json::parse(*text);
  if (!doc.ok()) return table_error("index invalid: cannot parse index: " + doc.error().to_string());
  const base::json::Value* map = doc->is_object() ? doc->find("weight_map") : nullptr;
  if (map == nullptr || !map->is_object()) return table_error("index invalid: index lacks weight_map object");
  std::optional<WeightMap> weight_map;
  weight_map.emplace();
  for (const auto& [key, value] : map->members()) {
    if (!value.is_string())
      return table_error("index invalid: weight_map entry " + base::debug_quote(key) + " is not a string");
    (*weight_map)[key] = value.as_string();
  }
  return weight_map;
}

// Where the table's files are: the root as given and resolved, the weight index's map, and the
// tensor names to read from each file so far.
struct ShardFiles {
  // These three members are references, so the root, its canonical form and the map must outlive
  // this object. open_inner keeps them alive for the whole planning pass.
  const fs::path& root;
  const fs::path& canonical;
  const std::optional<WeightMap>& weight_map;
  // Filled while shards are planned and consumed when readers are opened. Keying by resolved path
  // lets tensors that share a file share one reader.
  std::map<fs::path, std::vector<std::string>> names_per_file;

  base::Result<fs::path, std::string> join_inside_root(const std::string& file) const {
    auto resolved = resolve_file(root, canonical, file);
    if (!resolved.ok()) {
      return table_error("path invalid: cannot resolve " + file + " inside " + root.string() + ": " +
                         resolved.error().message);
    }
    return *resolved;
  }
};

// An affine shard's quantisation (explicit affine mode, 2/4/6/8 bits, group 32/64/128) and its
// ".scales" and ".biases" tensors, in the files the index names or else beside the weight.
base::Status plan_affine_shard(const NativeTensorSpec& spec, bool hinted, ShardFiles& files, Shard& shard) {
  const std::string& name = spec.name;
  // `hinted` is true only when source_tensor_type has a value, which is what makes the dereference
  // here valid.
  if (hinted) return unsupported_encoding(name, *spec.source_tensor_type);
  if (!spec.quantization)
    return table_error("tensor " + base::debug_quote(name) + " needs explicit affine quantization");
  const core::NativeTensorQuantization& q = *spec.quantization;
  if (is_fp8_mxfp_hint(q.mode)) return unsupported_encoding(name, "mode " + base::debug_quote(q.mode));
  if (!base::equals_ignore_ascii_case(q.mode, "affine")) {
    return table_error("tensor " + base::debug_quote(name) + " has unsupported mode " + base::debug_quote(q.mode) +
                       " (need affine)");
  }
  if (q.bits != 2 && q.bits != 4 && q.bits != 6 && q.bits != 8) {
    return table_error("tensor " + base::debug_quote(name) + " has unsupported bits " + std::to_string(q.bits) +
                       " (need 2, 4, 6 or 8)");
  }
  if (q.group_size != 32 && q.group_size != 64 && q.group_size != 128) {
    return table_error("tensor " + base::debug_quote(name) + " has unsupported group " + std::to_string(q.group_size) +
                       " (need 32, 64 or 128)");
  }
  // plan_shard is reached only for names parse_shard_kind accepted, so the ".weight" suffix is
  // there to strip: "t.shard_3.weight" yields "t.shard_3.scales" and "t.shard_3.biases".
  const std::string stem = name.substr(0, name.size() - 7);
  shard.affine = true;
  shard.bits = static_cast<int32_t>(q.bits);
  shard.group_size = static_cast<int32_t>(q.group_size);
  shard.scales_name = stem + ".scales";
  shard.biases_name = stem + ".biases";
  for (auto [sidecar, file] : {std::pair<const std::string*, fs::path*>{&shard.scales_name, &shard.scales_file},
                               {&shard.biases_name, &shard.biases_file}}) {
    // With an index, both sidecars must be listed in it; a missing entry is an error and does not
    // fall back to the weight's file. Without one, weight_file is used, so plan_shard must have
    // set it before calling here.
    if (files.weight_map) {
      auto it = files.weight_map->find(*sidecar);
      if (it == files.weight_map->end()) {
        return table_error("sidecar invalid: tensor " + base::debug_quote(*sidecar) + " missing from index weight_map");
      }
      ZO_TRY(*file, files.join_inside_root(it->second));
    } else {
      *file = shard.weight_file;
    }
    files.names_per_file[*file].push_back(*sidecar);
  }
  return {};
}

// One shard as the manifest declares it, with the dense element type its header must show
// (float32 for an affine shard, whose header is checked against its own rules).
struct PlannedShard {
  // Only names, files and quantisation settings are filled at this stage. The row range and header
  // metadata come later in open_inner, once the files are open.
  Shard shard;
  MlxDtype dense = MlxDtype::Float32;
};

// Accepts dense BF16/F16/F32 and affine U32 encodings only; resolves the shard's files inside the
// root and notes the names to read from them.
base::Result<PlannedShard, std::string> plan_shard(const NativeTensorSpec& spec, ShardFiles& files) {
  const std::string& name = spec.name;
  const NativeTensorDataType dt = spec.dtype;
  // Rejected by dtype before any path is resolved, so the error names the encoding rather than a
  // file problem.
  if (dt == NativeTensorDataType::I8 || dt == NativeTensorDataType::U8 || dt == NativeTensorDataType::Q4Km ||
      dt == NativeTensorDataType::Q5Km || dt == NativeTensorDataType::Q6Km || dt == NativeTensorDataType::Q8Zero) {
    return unsupported_encoding(name, "dtype " + core::dtype_display_name(dt));
  }
  PlannedShard planned;
  Shard& shard = planned.shard;
  shard.weight_name = name;
  ZO_TRY(shard.weight_file, files.join_inside_root(spec.file));
  // Registering the name is what makes the reader for this file expose the tensor; the header
  // check later looks it up there.
  files.names_per_file[shard.weight_file].push_back(name);
  const bool hinted = spec.source_tensor_type && is_fp8_mxfp_hint(*spec.source_tensor_type);
  // U32 is taken to be packed affine data and must carry quantisation settings. The dense types
  // must carry none, since a dense tensor with a quantisation record contradicts itself.
  if (dt == NativeTensorDataType::U32) {
    ZO_RETURN_IF_ERROR(plan_affine_shard(spec, hinted, files, shard));
  } else if (dense_element(dt, planned.dense)) {
    if (hinted) return unsupported_encoding(name, *spec.source_tensor_type);
    if (spec.quantization) {
      if (is_fp8_mxfp_hint(spec.quantization->mode)) {
        return unsupported_encoding(name, "mode " + base::debug_quote(spec.quantization->mode));
      }
      return table_error("tensor " + base::debug_quote(name) + " has unsupported mode " +
                         base::debug_quote(spec.quantization->mode) + " (need affine)");
    }
  } else {
    return unsupported_encoding(name, "dtype " + core::dtype_display_name(dt));
  }
  return planned;
}

// An affine shard's header: u32 words packing `embedding_width` values per row, and scales and
// biases of one dense float type with one column per group and the weight's rows.
base::Status check_affine_header(const NgramTable& table, const Shard& shard, const RowTensorMeta& meta,
                                 uint64_t embedding_width) {
  const std::string q = base::debug_quote(shard.weight_name);
  // The -1 stands for a tensor that is not two-dimensional. It can never equal the positive
  // expected column count, so such a shape fails the width check below.
  const int64_t cols = meta.shape.size() == 2 ? meta.shape[1] : -1;
  const std::string width_text = std::to_string(embedding_width);
  if (meta.dtype != MlxDtype::Uint32) {
    return table_error("tensor " + q + " dtype " + mlx_sys::debug_name(meta.dtype) + " != expected Uint32");
  }
  // Values are packed back to back into 32-bit words. A width of 256 at 4 bits makes 1024 bits, so
  // the header must show 32 columns; with groups of 64 the scales and biases must show 4 columns
  // each. The product cannot overflow, because open_inner caps the width at the int32 maximum and
  // bits is at most 8.
  const uint64_t packed_bits = embedding_width * static_cast<uint64_t>(shard.bits);
  if (packed_bits % 32 != 0) {
    return table_error("packed width mismatch: tensor " + q + " width " + width_text + " bits " +
                       std::to_string(shard.bits) + " not divisible by 32");
  }
  if (cols != static_cast<int64_t>(packed_bits / 32)) {
    return table_error("packed width mismatch: tensor " + q + " packed cols " + std::to_string(cols) + " != expected " +
                       std::to_string(packed_bits / 32));
  }
  if (embedding_width % static_cast<uint64_t>(shard.group_size) != 0) {
    return table_error("tensor " + q + " width " + std::to_string(cols) + " != expected " + width_text);
  }
  const uint64_t groups = embedding_width / static_cast<uint64_t>(shard.group_size);
  // Index 0 is scales and index 1 is biases, here and in `sides`; the error texts depend on that
  // order.
  std::optional<RowTensorMeta> sidecars[2];
  const std::pair<const std::string*, const fs::path*> sides[2] = {{&shard.scales_name, &shard.scales_file},
                                                                   {&shard.biases_name, &shard.biases_file}};
  for (int s = 0; s < 2; ++s) {
    const SafetensorsRowReader* side_reader = table.reader(*sides[s].second);
    if (side_reader == nullptr)
      return table_error(s == 0 ? "internal error: scales reader missing" : "internal error: biases reader missing");
    sidecars[s] = side_reader->tensor_meta(*sides[s].first);
    if (!sidecars[s])
      return table_error("sidecar invalid: tensor " + base::debug_quote(*sides[s].first) + " missing after open");
  }
  for (const auto& side : sidecars) {
    // Row r of the weight is decoded with row r of both sidecars, so unequal row counts would
    // leave rows without a scale or bias.
    if (side->rows != meta.rows)
      return table_error("sidecar invalid: tensor " + q + " sidecar rows differ from weight rows");
    if (side->shape.size() != 2 || static_cast<uint64_t>(side->shape[1]) != groups) {
      return table_error("sidecar invalid: tensor " + q + " sidecar cols differ from groups " + std::to_string(groups));
    }
    if (!is_kernel_float(side->dtype))
      return table_error("sidecar invalid: tensor " + q + " sidecar dtype must be dense float");
  }
  if (sidecars[0]->dtype != sidecars[1]->dtype) {
    return table_error("sidecar invalid: tensor " + q + " scales/biases dtype differ");
  }
  return {};
}

// A shard's weight header as the opened file shows it, checked against the manifest's encoding
// and the embedding width.
base::Result<RowTensorMeta, std::string> check_shard_header(const NgramTable& table, const Shard& shard,
                                                            MlxDtype expected_dense, uint64_t embedding_width) {
  const std::string q = base::debug_quote(shard.weight_name);
  // The reader must already be in the table, so open_inner opens every file before it checks the
  // first shard.
  const SafetensorsRowReader* weight_reader = table.reader(shard.weight_file);
  if (weight_reader == nullptr) return table_error("internal error: weight reader missing");
  std::optional<RowTensorMeta> meta = weight_reader->tensor_meta(shard.weight_name);
  if (!meta) return table_error("row reader failed: tensor " + q + " missing after open");
  // An affine shard is finished here: its column count is in packed words, so the plain width
  // comparison below would not apply to it.
  if (shard.affine) {
    ZO_RETURN_IF_ERROR(check_affine_header(table, shard, *meta, embedding_width));
    return *meta;
  }
  const int64_t cols = meta->shape.size() == 2 ? meta->shape[1] : -1;
  if (meta->dtype != expected_dense) {
    return table_error("tensor " + q + " dtype " + mlx_sys::debug_name(meta->dtype) + " != expected " +
                       mlx_sys::debug_name(expected_dense));
  }
  if (cols != static_cast<int64_t>(embedding_width)) {
    return table_error("tensor " + q + " width " + std::to_string(cols) + " != expected " +
                       std::to_string(embedding_width));
  }
  return *meta;
}

}  // namespace

// Finds a reader by the exact resolved path stored in the shard, or returns null. The pointer is
// borrowed from the table's shared ownership, so it must not be kept beyond the table.
const SafetensorsRowReader* NgramTable::reader(const fs::path& file) const {
  auto it = readers_.find(file);
  return it == readers_.end() ? nullptr : it->second.get();
}

// Builds the table in local variables and returns it only when everything has passed, so a caller
// never gets a partly opened one. `expected_shards` and `embedding_width` are requirements the
// files must meet, not hints.
base::Result<NgramTable, std::string> NgramTable::open_inner(const fs::path& root,
                                                             std::span<const NativeTensorSpec> specs, uint32_t layer,
                                                             uint64_t expected_shards, uint64_t embedding_width) {
  // This bound is what lets later code narrow the width to 32 bits and multiply it by the bit
  // count without overflow.
  if (embedding_width < 1 || embedding_width > 2147483647) {
    return table_error("embedding_width must be positive and fit i32");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return table_error("path invalid: cannot resolve root " + root.string() + ": " + base::os_error_text(ec.value()));
  if (expected_shards == 0) return table_error("expected_shards must be positive");
  ZO_TRY(const std::vector<SelectedShard> kinds, select_layer_shards(specs, layer, expected_shards));
  ZO_TRY(const std::optional<WeightMap> weight_map, read_weight_map(root));

  ShardFiles files{root, canonical, weight_map, {}};
  std::vector<Shard> shards;
  // Runs parallel to `shards`: entry k is the element type planned for shard k.
  std::vector<MlxDtype> expected_dense;
  for (const auto& [kind, spec] : kinds) {
    ZO_TRY(PlannedShard planned, plan_shard(*spec, files));
    expected_dense.push_back(planned.dense);
    shards.push_back(std::move(planned.shard));
  }

  NgramTable table;
  for (auto& [file, names] : files.names_per_file) {
    // The reader is given each name once, even when several shards registered the same tensor for
    // a file.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto reader = SafetensorsRowReader::open_inner(file.string(), names, 2, {});
    if (!reader.ok()) return table_error("row reader failed: " + file.string() + ": " + reader.error());
    table.readers_.emplace(file, std::make_shared<SafetensorsRowReader>(std::move(*reader)));
  }
  uint64_t total = 0;
  for (size_t k = 0; k < shards.size(); ++k) {
    Shard& shard = shards[k];
    ZO_TRY(shard.weight_meta, check_shard_header(table, shard, expected_dense[k], embedding_width));
    // Each shard starts where the previous one ended, which keeps first_row ascending with no
    // gaps. Shards of 100 and 50 rows get first rows 0 and 100 and a total of 150. shard_for_row
    // depends on this.
    shard.first_row = total;
    shard.rows = shard.weight_meta.rows;
    if (__builtin_add_overflow(total, shard.weight_meta.rows, &total)) {
      return table_error("arithmetic overflow: total rows");
    }
  }
  table.shards_ = std::move(shards);
  table.total_rows_ = total;
  table.width_ = static_cast<uint32_t>(embedding_width);
  return table;
}

// Finds the last shard whose first row is not past `row`, then confirms the row lies before that
// shard's end. With first rows 0 and 100 and a total of 150, row 120 lands in shard 1 and row 150
// gives nullopt. A shard with no rows shares its first row with the next one, and stepping back
// from the upper bound picks the later of the two, which holds the row.
std::optional<size_t> NgramTable::shard_for_row(uint64_t row) const {
  auto it =
      std::upper_bound(shards_.begin(), shards_.end(), row, [](uint64_t r, const Shard& s) { return r < s.first_row; });
  if (it == shards_.begin()) return std::nullopt;
  --it;
  uint64_t end = 0;
  if (__builtin_add_overflow(it->first_row, it->rows, &end) || row >= end) return std::nullopt;
  return static_cast<size_t>(it - shards_.begin());
}

// Returns one float32 row per entry of `local`, in the same order. The entries are row numbers
// within the shard, not global ids.
base::Result<mlx_sys::MlxArray, std::string> NgramTable::gather_shard_block(const Shard& shard,
                                                                            const std::vector<uint64_t>& local) const {
  using mlx_sys::MlxArray;
  // Weight, scales and biases all go through this with the same row list, so row j of each belongs
  // together when the block is dequantised.
  auto read = [&](const fs::path& file, const std::string& name,
                  const char* missing) -> base::Result<MlxArray, std::string> {
    const SafetensorsRowReader* r = reader(file);
    if (r == nullptr) return table_error(std::string("internal error: ") + missing);
    auto rows = r->gather_rows(name, local);
    if (!rows.ok()) return table_error("gather failed: " + rows.error());
    return std::move(rows).value();
  };
  ZO_TRY(MlxArray block, read(shard.weight_file, shard.weight_name, "weight reader missing"));
  if (shard.affine) {
    ZO_TRY(MlxArray scales, read(shard.scales_file, shard.scales_name, "scales reader missing"));
    ZO_TRY(MlxArray biases, read(shard.biases_file, shard.biases_name, "biases reader missing"));
    if (static_cast<uint64_t>(shard.group_size) > static_cast<uint64_t>(INT32_MAX)) {
      return table_error("arithmetic overflow: group i32");
    }
    if (static_cast<uint64_t>(shard.bits) > static_cast<uint64_t>(INT32_MAX)) {
      return table_error("arithmetic overflow: bits i32");
    }
    block = mlx_sys::ops::dequantize(block, scales, &biases, shard.group_size, shard.bits);
  }
  // MLX evaluates lazily, so the caller must evaluate the block before reading its values.
  return mlx_sys::ops::astype(block, MlxDtype::Float32);
}

// Returns a float32 array of shape [ids, width] in the order of `ids`; repeated ids give repeated
// rows. It works in passes: check every id, assign ids to shards while adding up bytes, test the
// budget, then read shard by shard. Nothing is read from the table's files until the budget test
// has passed.
base::Result<mlx_sys::MlxArray, std::string> NgramTable::gather_inner(const std::vector<uint64_t>& ids) const {
  using mlx_sys::MlxArray;
  const uint64_t n = ids.size();
  if (n > static_cast<uint64_t>(INT32_MAX)) return table_error("row count " + std::to_string(n) + " exceeds i32::MAX");
  if (width_ > static_cast<uint64_t>(INT32_MAX)) return table_error("arithmetic overflow: width to i32");
  const auto width = static_cast<int32_t>(width_);
  // An empty request is valid and gives a 0 x width array, so callers keep the right column count.
  if (n == 0) return MlxArray::from_raw_data({}, {0, width}, MlxDtype::Float32);
  // Which shard serves each id, and the bytes the reads stage.
  // A buffer that cannot be had is reported, never a crash.
  std::vector<std::vector<std::pair<size_t, uint64_t>>> buckets;  // (output row, local row)
  try {
    buckets.resize(shards_.size());
  } catch (const std::bad_alloc&) {
    return table_error("arithmetic overflow: assignment reserve");
  }
  // Every id is checked before any is staged, so an out-of-bounds id is reported as such.
  for (uint64_t i = 0; i < n; ++i) {
    if (ids[i] >= total_rows_) {
      return table_error("row " + std::to_string(ids[i]) + " at position " + std::to_string(i) +
                         " out of bounds (rows " + std::to_string(total_rows_) + ")");
    }
  }
  uint64_t staging = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<size_t> s = shard_for_row(ids[i]);
    // Shard ranges cover 0 to total_rows_ without gaps and the id was checked above, so reaching
    // this means the table's own invariant is broken.
    if (!s) return table_error("internal error: assigned shard missing");
    const Shard& shard = shards_[*s];
    // An affine row costs its packed words plus its row of scales and its row of biases; a dense
    // row costs only its own bytes.
    uint64_t row_bytes = shard.weight_meta.row_bytes;
    if (shard.affine) {
      for (const auto* side : {&shard.scales_name, &shard.biases_name}) {
        const bool scales = side == &shard.scales_name;
        const SafetensorsRowReader* side_reader = reader(scales ? shard.scales_file : shard.biases_file);
        if (side_reader == nullptr) {
          return table_error(scales ? "internal error: scales reader missing"
                                    : "internal error: biases reader missing");
        }
        if (std::optional<RowTensorMeta> m = side_reader->tensor_meta(*side)) {
          // Saturates instead of wrapping. A wrapped sum would look small and slip under the
          // budget, while the maximum value makes one of the later overflow checks fail.
          row_bytes = m->row_bytes > UINT64_MAX - row_bytes ? UINT64_MAX : row_bytes + m->row_bytes;
        }
      }
    }
    if (__builtin_add_overflow(staging, row_bytes, &staging)) return table_error("arithmetic overflow: staging bytes");
    try {
      // Keeps the output position beside the shard's own row number. With shards starting at 0 and
      // 100, ids {120, 5, 101} put (0, 20) and (2, 1) in shard 1's bucket and (1, 5) in shard 0's.
      buckets[*s].emplace_back(static_cast<size_t>(i), ids[i] - shard.first_row);
    } catch (const std::bad_alloc&) {
      return table_error("arithmetic overflow: assignment reserve");
    }
  }
  uint64_t needed = 0;
  // The budget covers the float32 output at 4 bytes per value plus the staged reads. For 1000 ids
  // of width 256 with 512-byte rows that is 1,024,000 + 512,000 = 1,536,000 bytes.
  if (__builtin_mul_overflow(n, static_cast<uint64_t>(width) * 4, &needed) ||
      __builtin_add_overflow(needed, staging, &needed)) {
    return table_error("arithmetic overflow: total bytes");
  }
  if (needed > kGatherBudgetBytes) {
    return table_error("needed " + std::to_string(needed) + " bytes exceeds budget " +
                       std::to_string(kGatherBudgetBytes) + " bytes");
  }
  std::vector<float> out;
  try {
    // The zeros are placeholders: every position sits in exactly one bucket, so each output row is
    // overwritten once.
    out.assign(static_cast<size_t>(n) * static_cast<size_t>(width), 0.0f);
  } catch (const std::bad_alloc&) {
    return table_error("arithmetic overflow: output reserve");
  }
  for (size_t s = 0; s < shards_.size(); ++s) {
    // A shard with no requested rows is skipped and costs no read.
    if (buckets[s].empty()) continue;
    const Shard& shard = shards_[s];
    std::vector<uint64_t> local;
    try {
      local.reserve(buckets[s].size());
    } catch (const std::bad_alloc&) {
      return table_error("arithmetic overflow: per-shard reserve");
    }
    for (const auto& [pos, row] : buckets[s]) local.push_back(row);
    ZO_TRY(MlxArray block, gather_shard_block(shard, local));
    // Forces the lazy read and dequantisation to run here, so a failure becomes an error result
    // and the values are ready for data_f32.
    if (auto st = mlx_sys::try_eval({&block}); !st.ok()) return table_error("gather failed: " + st.error());
    if (block.dtype() != MlxDtype::Float32) return table_error("gather failed: block is not F32");
    if (local.size() > static_cast<size_t>(INT32_MAX)) return table_error("arithmetic overflow: bucket rows");
    const std::vector<int32_t> shape = block.shape();
    const std::vector<int32_t> want{static_cast<int32_t>(local.size()), width};
    // The copy below computes offsets from these two dimensions, so a block of another shape must
    // be refused before its values are touched.
    if (shape != want) {
      return table_error("gather failed: block shape " + base::shape_text(shape) + " != " + base::shape_text(want));
    }
    std::span<const float> values = block.data_f32();
    if (values.size() != local.size() * static_cast<size_t>(width))
      return table_error("gather failed: block length mismatch");
    // Block row j answers bucket entry j, because `local` was built in bucket order. For ids {120,
    // 5, 101} the two rows of shard 1's block go to output rows 0 and 2.
    for (size_t j = 0; j < buckets[s].size(); ++j) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(j * width), width,
                  out.begin() + static_cast<std::ptrdiff_t>(buckets[s][j].first * width));
    }
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(out.size() * sizeof(float));
  } catch (const std::bad_alloc&) {
    return table_error("arithmetic overflow: output reserve");
  }
  std::memcpy(bytes.data(), out.data(), bytes.size());
  // The byte buffer is moved into the call, so `bytes` must not be used after this line.
  MlxArray result = MlxArray::from_owned_bytes(std::move(bytes), {static_cast<int32_t>(n), width}, MlxDtype::Float32);
  if (auto st = mlx_sys::try_eval({&result}); !st.ok()) return table_error("gather failed: " + st.error());
  return result;
}

}  // namespace zo::model::ngram_table
