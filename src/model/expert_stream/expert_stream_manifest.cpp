/*
 * Builds the plan of which expert tensors stream from disk, either from a JSON document or from
 * the native tensor specs. read_from_dir passes the file's bytes to parse, which binds the JSON
 * through the two RecordSpec tables and then applies the rules that span several fields or
 * tensors. infer_layer_stack_manifest fills the same structure directly and does not go through
 * parse, so it has to keep the plan's rules itself. Either way a successful plan has parsed_proj
 * set on every tensor. streamed_skip_names later widens such a tensor list to the names of its
 * companions. The functions share no mutable state.
 */
#include "model/expert_stream/expert_stream_manifest.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "base/file.h"
#include "base/json_bind.h"
#include "base/saturating.h"
#include "base/text.h"
#include "model/fastpath/parse.h"

namespace zo::base::json {

// parsed_proj has no entry here because it is not part of the document: parse derives it from proj
// after binding.
template <>
struct RecordSpec<zo::model::ExpertStreamTensor> {
  using R = zo::model::ExpertStreamTensor;
  static constexpr std::string_view kName = "ExpertStreamTensor";
  static constexpr auto kFields = std::tuple{
      field("name", &R::name),
      field("file", &R::file),
      field("layer", &R::layer),
      field("proj", &R::proj),
      field("bits", &R::bits),
      field("group_size", &R::group_size),
      field("expert_axis", &R::expert_axis),
      field("num_experts", &R::num_experts),
  };
};

template <>
struct RecordSpec<zo::model::ExpertStreamManifest> {
  using R = zo::model::ExpertStreamManifest;
  static constexpr std::string_view kName = "ExpertStreamManifest";
  static constexpr auto kFields = std::tuple{
      field("schema_version", &R::schema_version),
      field("mode", &R::mode),
      field("generated_by", &R::generated_by, kDefault),
      field("required", &R::required, kDefault),
      field("num_experts", &R::num_experts),
      field("experts_per_tok", &R::experts_per_tok, kDefault),
      field("estimated_full_resident_bytes", &R::estimated_full_resident_bytes, kDefault),
      field("estimated_resident_bytes", &R::estimated_resident_bytes, kDefault),
      field("estimated_max_layer_expert_bytes", &R::estimated_max_layer_expert_bytes, kDefault),
      field("resident_roles", &R::resident_roles, kDefault),
      field("streamed_roles", &R::streamed_roles, kDefault),
      field("tensors", &R::tensors),
  };
};

}  // namespace zo::base::json

namespace zo::model {

namespace {

using base::sat_add;
using core::NativeTensorRole;

base::Err<ExpertStreamError> invalid(std::string message) {
  return base::err(ExpertStreamError::invalid_manifest(std::move(message)));
}

// A relative path whose components are all plain names ("." allowed only first).
bool is_relative_inside(std::string_view file) {
  if (!file.empty() && file.front() == '/') return false;
  size_t start = 0;
  bool first = true;
  // Using <= lets the piece after the last slash be examined too. For "a/b" start goes 0, 2, 4 and
  // the loop ends, since 4 is past the size of 3.
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string_view::npos) end = file.size();
    std::string_view part = file.substr(start, end - start);
    // Empty pieces, as from a doubled or trailing slash, are skipped.
    if (!part.empty()) {
      // Compared as a whole component, so a name such as "a..b" passes while "a/../b" is refused.
      if (part == "..") return false;
      if (part == "." && first) return false;
      first = false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_quantization_companion(std::string_view name) {
  return name.ends_with(".scales") || name.ends_with(".biases") || name.ends_with(".bias");
}

std::string_view expert_proj_text(ExpertProj proj) {
  switch (proj) {
    case ExpertProj::GateUp: return "gate_up";
    case ExpertProj::Gate: return "gate";
    case ExpertProj::Up: return "up";
    case ExpertProj::Down: return "down";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

std::optional<ExpertProj> expert_proj_from_text(std::string_view text) {
  // Inverts expert_proj_text by trying each projection, so the spellings live in one place. A new
  // enumerator must be added to this list as well as to the switch, or its text would be reported
  // as unknown. The match is exact and case-sensitive.
  for (ExpertProj p : {ExpertProj::GateUp, ExpertProj::Gate, ExpertProj::Up, ExpertProj::Down}) {
    if (expert_proj_text(p) == text) return p;
  }
  return std::nullopt;
}

base::Result<std::optional<ExpertStreamManifest>, ExpertStreamError> ExpertStreamManifest::read_from_dir(
    const std::filesystem::path& dir) {
  std::filesystem::path path = dir / kExpertStreamFileName;
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    // Only a file that does not exist counts as "no plan". Any other failure, such as denied
    // permission, is an error, so an unreadable plan is not mistaken for an absent one.
    if (bytes.error().code == ENOENT) return std::optional<ExpertStreamManifest>();
    return invalid("read " + path.string() + ": " + bytes.error().message);
  }
  ZO_TRY(ExpertStreamManifest m, parse(*bytes));
  return std::optional<ExpertStreamManifest>(std::move(m));
}

base::Result<ExpertStreamManifest, ExpertStreamError> ExpertStreamManifest::parse(std::string_view bytes) {
  auto read = base::json::from_text<ExpertStreamManifest>(bytes);
  if (!read.ok()) return invalid("JSON parse: " + read.error().error().to_string());
  ExpertStreamManifest m = std::move(read).value();
  if (m.schema_version != kExpertStreamSchema) {
    return invalid("unsupported schema_version " + base::debug_quote(m.schema_version) + " (expected " +
                   base::debug_quote(kExpertStreamSchema) + ")");
  }
  if (m.mode != "layer-stack") {
    return invalid("unsupported mode " + base::debug_quote(m.mode) + " (v1 only supports " +
                   base::debug_quote("layer-stack") + ")");
  }
  if (m.tensors.empty()) return invalid("tensors list is empty");
  std::set<std::pair<uint32_t, ExpertProj>> seen_proj;
  std::set<std::string> seen_names;
  // Collected during the loop and compared after it, because a layer's packed and split stacks may
  // be listed in any order.
  std::set<uint32_t> split_layers, packed_layers;
  for (ExpertStreamTensor& t : m.tensors) {
    const std::string& n = t.name;
    if (!is_relative_inside(t.file)) {
      return invalid("tensor " + n + ": file " + t.file + " must be a relative path inside the pack");
    }
    t.parsed_proj = expert_proj_from_text(t.proj);
    if (!t.parsed_proj) {
      return invalid("tensor " + n + ": unknown proj " + base::debug_quote(t.proj) +
                     " (expected one of gate_up, gate, up, down)");
    }
    if (t.expert_axis != 0) return invalid("tensor " + n + ": expert_axis must be 0 for packed [E, out, in] stacks");
    if (t.bits == 0 || t.group_size == 0) return invalid("tensor " + n + ": bits and group_size must be positive");
    // The limit is the largest signed 32-bit integer; both fields are unsigned and could otherwise
    // hold more.
    if (t.bits > 2147483647u || t.group_size > 2147483647u) {
      return invalid("tensor " + n + ": bits " + std::to_string(t.bits) + " / group_size " +
                     std::to_string(t.group_size) + " exceed the supported range");
    }
    const bool companion = is_quantization_companion(n);
    // A companion shares its weight's layer and projection, so it is exempt here. Two weights that
    // both claim layer 3 "down" are refused at the second one.
    if (!companion && !seen_proj.insert({t.layer, *t.parsed_proj}).second) {
      return invalid("tensor " + n + ": duplicate " + base::debug_quote(t.proj) + " projection for layer " +
                     std::to_string(t.layer));
    }
    // Applies to companions too, and also catches one weight name listed under two different
    // layers or projections.
    if (!seen_names.insert(n).second) return invalid("tensor " + n + ": listed more than once");
    // The layer ordinal after a "layers" piece of the name must agree with `layer`.
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
      size_t dot = n.find('.', start);
      // The pieces are views into t.name, so the name must not change while they are in use.
      pieces.push_back(std::string_view(n).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Stopping one short of the end keeps pieces[i + 1] valid when "layers" is the last piece.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i] != "layers") continue;
      // For "model.layers.3.mlp.down.weight" the piece after "layers" gives 3, which must equal
      // t.layer. A piece that does not parse as a number is let through unchecked.
      if (auto ordinal = fastpath::parse_u32_digits(pieces[i + 1]); ordinal && *ordinal != t.layer) {
        return invalid("tensor " + n + ": layer " + std::to_string(t.layer) +
                       " does not match the layer ordinal in its name");
      }
      // Only the first "layers" piece that has a successor is considered.
      break;
    }
    if (!companion) {
      if (*t.parsed_proj == ExpertProj::Gate || *t.parsed_proj == ExpertProj::Up) split_layers.insert(t.layer);
      if (*t.parsed_proj == ExpertProj::GateUp) packed_layers.insert(t.layer);
    }
  }
  for (uint32_t layer : packed_layers) {
    if (split_layers.count(layer)) {
      return invalid("layer " + std::to_string(layer) +
                     ": declares both a packed gate_up stack and split gate/up stacks");
    }
  }
  // A document that leaves required false must supply a positive full-size estimate; a required
  // one may leave it at zero.
  if (!m.required && m.estimated_full_resident_bytes == 0) {
    return invalid("estimated_full_resident_bytes must be positive for a pack that is not stream-required");
  }
  return m;
}

base::Result<ExpertStreamManifest, ExpertStreamError> infer_layer_stack_manifest(
    std::span<const core::NativeTensorSpec> specs, uint32_t experts_per_tok) {
  if (experts_per_tok == 0) return invalid("inferred stream plan requires experts_per_tok >= 1");
  uint64_t total = 0, streamed = 0;
  std::map<uint32_t, uint64_t> per_layer;
  std::vector<ExpertStreamTensor> stacks;
  std::set<uint64_t> expert_counts;
  for (const core::NativeTensorSpec& s : specs) {
    // Counted before any filtering, so total covers every spec, while streamed grows only for
    // tensors that enter the plan.
    total = sat_add(total, s.length_bytes);
    std::optional<ExpertProj> proj;
    switch (s.role) {
      case NativeTensorRole::FfnGateExps: proj = ExpertProj::Gate; break;
      case NativeTensorRole::FfnUpExps: proj = ExpertProj::Up; break;
      case NativeTensorRole::FfnGateUpExpsPacked: proj = ExpertProj::GateUp; break;
      case NativeTensorRole::FfnDownExps: proj = ExpertProj::Down; break;
      default: break;
    }
    if (!proj) continue;
    const std::string& n = s.name;
    // Having an expert role is not enough: a ".scales" or ".biases" tensor with the same role is
    // skipped here. Its bytes therefore stay in total but not in streamed, and count towards the
    // resident estimate.
    if (!(n.ends_with(".weight") || n.ends_with("_blocks") || n.ends_with(".gate") || n.ends_with(".up") ||
          n.ends_with(".down"))) {
      continue;
    }
    if (!s.layer_index) return invalid("expert tensor " + n + " is missing a layer index");
    if (s.shape.empty() || s.shape[0] == 0) return invalid("expert tensor " + n + " has no expert axis");
    // These values stand when the spec carries no quantization record; a record that is present
    // must have both numbers non-zero.
    uint32_t bits = 4, group = 64;
    if (s.quantization) {
      if (s.quantization->bits == 0 || s.quantization->group_size == 0) {
        return invalid("expert tensor " + n + " has invalid bits/group_size");
      }
      bits = s.quantization->bits;
      group = s.quantization->group_size;
    }
    ExpertStreamTensor t;
    t.name = n;
    t.file = s.file;
    t.layer = *s.layer_index;
    t.proj = std::string(expert_proj_text(*proj));
    // Set here because an inferred plan never reaches the step in parse that would fill it.
    t.parsed_proj = proj;
    t.bits = bits;
    t.group_size = group;
    t.expert_axis = 0;
    t.num_experts = static_cast<uint32_t>(s.shape[0]);
    expert_counts.insert(s.shape[0]);
    streamed = sat_add(streamed, s.length_bytes);
    per_layer[t.layer] = sat_add(per_layer[t.layer], s.length_bytes);
    stacks.push_back(std::move(t));
  }
  if (stacks.empty()) return base::err(ExpertStreamError::manifest_missing());
  if (expert_counts.size() > 1) {
    std::string sizes = "{";
    // The size test is true once something follows the opening brace, so the comma is left out
    // before the first count. The set is ordered, giving for example "{8, 16}".
    for (uint64_t c : expert_counts) sizes += (sizes.size() > 1 ? ", " : "") + std::to_string(c);
    return invalid("packed expert tensors disagree on expert-axis size: " + sizes + "}");
  }
  ExpertStreamManifest m;
  m.schema_version = kExpertStreamSchema;
  m.generated_by = "zo-engine-infer";
  m.mode = "layer-stack";
  m.required = false;
  // Any stack would do: the list is not empty and all stacks were just found to agree on the
  // count.
  m.num_experts = stacks.front().num_experts;
  m.experts_per_tok = experts_per_tok;
  // The floor of 1 keeps the estimate positive even if all lengths are zero, matching what parse
  // demands of a plan that is not required.
  m.estimated_full_resident_bytes = std::max<uint64_t>(total, 1);
  // With a total of 100 bytes and 80 streamed, 20 stay resident. The comparison avoids unsigned
  // wrap-around.
  m.estimated_resident_bytes = total > streamed ? total - streamed : 0;
  uint64_t max_layer = 0;
  for (const auto& [layer, bytes] : per_layer) max_layer = std::max(max_layer, bytes);
  m.estimated_max_layer_expert_bytes = std::max<uint64_t>(max_layer, 1);
  m.resident_roles = {"embedding", "attention", "router", "shared_expert", "norm", "lm_head", "mtp"};
  m.streamed_roles = {"expert"};
  m.tensors = std::move(stacks);
  return m;
}

std::unordered_set<std::string> streamed_skip_names(std::span<const ExpertStreamTensor> tensors) {
  std::unordered_set<std::string> out;
  for (const ExpertStreamTensor& t : tensors) {
    out.insert(t.name);
    // Drops the 7 characters of ".weight", so "x.weight" yields "x.scales". A name without that
    // ending is kept whole: "x.gate" yields "x.gate.scales". The companions are added whether or
    // not the pack has them.
    std::string base = t.name.ends_with(".weight") ? t.name.substr(0, t.name.size() - 7) : t.name;
    out.insert(base + ".scales");
    out.insert(base + ".biases");
    out.insert(base + ".bias");
  }
  return out;
}

}  // namespace zo::model
