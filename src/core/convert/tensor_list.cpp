/*
 * Turns safetensors header entries into sorted manifest specs and tallies what found no place.
 * map_tensors makes one pass over the entries, settles the unplaced ones against the packed
 * weights that pass found, then sorts. Descriptors of packed weights come from quantization_for,
 * which reads the config through parse_quantization_value. remap_deepseek_v4_split_switch_mlp
 * edits a finished list; because roles are part of the sort key, a caller that needs the order
 * afterwards has to run sort_tensor_specs again.
 */
#include "core/convert/tensor_list.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"

namespace zo::core {
namespace {

namespace json = base::json;

// The test subtracts because max - b cannot wrap, while a + b could: with a at the maximum and b =
// 1 the result stays at the maximum instead of becoming 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A substring test with case ignored, so the hit is a hint and not proof: "Vision_Tower.x"
// matches, and so does "activity_stats" through "vit".
bool looks_like_media_weight(std::string_view name) {
  const std::string lower = base::ascii_lowercase(name);
  static constexpr std::array<std::string_view, 11> kMarkers = {
      "vision_tower", "vision",      "visual",    "vit",  "image_newline", "projector",
      "multi_modal",  "audio_tower", "conformer", "sam.", "clip."};
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

struct ElementType {
  NativeTensorDataType dtype;
  bool source_quantized;
};

std::optional<ElementType> element_type(std::string_view dtype) {
  using D = NativeTensorDataType;
  if (dtype == "F16") return ElementType{D::F16, false};
  if (dtype == "BF16") return ElementType{D::Bf16, false};
  if (dtype == "F32") return ElementType{D::F32, false};
  if (dtype == "I8") return ElementType{D::I8, false};
  if (dtype == "I64") return ElementType{D::I64, false};
  if (dtype == "U8") return ElementType{D::U8, false};
  if (dtype == "U32") return ElementType{D::U32, true};
  // I32 shares the U32 manifest form but not the packed flag, so such a tensor gets no descriptor
  // and cannot claim ".scales" or ".biases" companions.
  if (dtype == "I32") return ElementType{D::U32, false};
  return std::nullopt;
}

std::optional<std::uint32_t> member_u32(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  auto n = v != nullptr ? v->as_u64() : std::nullopt;
  // Absent, unusable and too large all look the same to the caller, which then keeps its default.
  // 4294967296 is refused here; the cast alone would turn it into 0.
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// The descriptor of one packed tensor: the section's, replaced whole by a per-tensor member.
NativeTensorQuantization quantization_for(const json::Value& doc, const std::string& name, bool router_8bit) {
  const json::Value* q = doc.find("quantization");
  if (q == nullptr) q = doc.find("quantization_config");
  // Stands when the document has neither section, or when the section is not an object.
  NativeTensorQuantization desc{"affine", 64, 4};
  if (q != nullptr) {
    if (auto base = parse_quantization_value(q, false)) desc = *base;
    std::string_view stripped = name;
    // Config members may be keyed without the wrapper prefix. At most one prefix comes off, and
    // the counts removed are the lengths of the two literals.
    if (stripped.starts_with("language_model.")) {
      stripped.remove_prefix(15);
    } else if (stripped.starts_with("backbone.")) {
      stripped.remove_prefix(9);
    }
    for (std::string_view key :
         {std::string_view(name), strip_suffix(name, ".weight"), stripped, strip_suffix(stripped, ".weight")}) {
      const json::Value* member = q->is_object() ? q->find(key) : nullptr;
      if (member == nullptr) continue;
      // The first member found ends the search even if it yields no descriptor. An empty object
      // under the full name therefore keeps the section's values and hides a usable member under a
      // shorter key.
      if (auto own = parse_quantization_value(member, true)) desc = *own;
      break;
    }
  }
  // Runs after the section and member lookups, so 8 bits replaces even an explicit "bits": 4.
  // Other modes keep their own width.
  if (router_8bit && name.ends_with(".router.proj.weight") && desc.mode == "affine") {
    desc.bits = 8;
  }
  return desc;
}

// The weight name a quantisation companion goes with: "<base>.scales" and "<base>.biases" belong
// to "<base>.weight", or to "<base>" itself for weights stored without that suffix.
std::optional<std::string_view> companion_base(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".scales"), std::string_view(".biases")}) {
    // The size test refuses a bare ".scales", whose base would be empty.
    if (name.ends_with(suffix) && name.size() > suffix.size()) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

}  // namespace

void DroppedTensorLedger::add(const SafetensorEntry& entry) {
  count = saturating_add(count, 1);
  bytes = saturating_add(bytes, entry.length);
  if (looks_like_media_weight(entry.name)) media_role_hits = saturating_add(media_role_hits, 1);
  if (names_sample.size() < kSampleSize) names_sample.push_back(entry.name);
}

std::optional<NativeTensorQuantization> parse_quantization_value(const json::Value* value, bool require_key) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::Value* mode_value = value->find("mode");
  NativeTensorQuantization q;
  // An unknown mode string is kept as it is and takes the 64/4 defaults; a mode that is not a
  // string counts as "affine".
  q.mode = mode_value != nullptr && mode_value->is_string() ? mode_value->as_string() : "affine";
  if (q.mode == "mxfp4") {
    q.group_size = 32, q.bits = 4;
  } else if (q.mode == "nvfp4") {
    q.group_size = 16, q.bits = 4;
  } else if (q.mode == "mxfp8") {
    q.group_size = 32, q.bits = 8;
  } else {
    q.group_size = 64, q.bits = 4;
  }
  q.group_size = member_u32(*value, "group_size").value_or(q.group_size);
  q.bits = member_u32(*value, "bits").value_or(q.bits);
  // Tests presence, not usability: {"mode": null} passes and yields the defaults, while {} or an
  // object with unrelated members yields nothing.
  if (require_key && value->find("bits") == nullptr && value->find("group_size") == nullptr && mode_value == nullptr) {
    return std::nullopt;
  }
  return q;
}

void sort_tensor_specs(std::vector<NativeTensorSpec>& tensors) {
  // Display names once per entry; the comparison runs n log n times.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(tensors.size());
  for (std::size_t i = 0; i < tensors.size(); ++i) keys.emplace_back(role_display_name(tensors[i].role), i);
  std::vector<std::size_t> order(tensors.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, so keys[i] keeps describing tensors[i] throughout; the specs move once, after
  // the last comparison.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& la = tensors[a].layer_index;
    const auto& lb = tensors[b].layer_index;
    // When just one side has a layer, the one without it is the smaller.
    if (la.has_value() != lb.has_value()) return !la.has_value();
    if (la && *la != *lb) return *la < *lb;
    return keys[a].first < keys[b].first;
  });
  std::vector<NativeTensorSpec> sorted;
  sorted.reserve(tensors.size());
  for (std::size_t i : order) sorted.push_back(std::move(tensors[i]));
  tensors = std::move(sorted);
}

base::Result<MappedTensors, ConvertError> map_tensors(const json::Value& doc,
                                                      const std::vector<SafetensorEntry>& entries,
                                                      const TensorMappingProfile& profile,
                                                      const std::set<std::string>* replaced_names) {
  MappedTensors out;
  // Unplaced entries wait until every packed weight is known: a checkpoint's companions sort
  // before their weight ("q_proj.biases" < "q_proj.scales" < "q_proj.weight") or sit in another
  // shard.
  std::vector<const SafetensorEntry*> unplaced;
  for (const SafetensorEntry& e : entries) {
    if (replaced_names != nullptr && replaced_names->contains(e.name)) continue;
    if (e.name == "alignment_heads" || e.name.ends_with(".num_batches_tracked")) continue;
    std::optional<TensorMatch> match = match_tensor(e.name, profile);
    // Matching comes before the element type check, so an unplaced tensor of an unsupported type
    // is merely dropped, while a placed one fails the whole call.
    if (!match) {
      unplaced.push_back(&e);
      continue;
    }
    std::optional<ElementType> type = element_type(e.dtype);
    if (!type) return base::err(ConvertError::unsupported_dtype(e.name, e.dtype));
    NativeTensorSpec spec;
    spec.name = e.name;
    spec.role = match->role;
    spec.layer_index = match->layer_index;
    spec.dtype = type->dtype;
    spec.source_quantized = type->source_quantized;
    if (e.dtype == "U32") spec.quantization = quantization_for(doc, e.name, profile.router_8bit);
    spec.shape = e.shape;
    spec.file = e.file.generic_string();
    spec.offset_bytes = e.offset;
    spec.length_bytes = e.length;
    out.tensors.push_back(std::move(spec));
  }
  // Holds views into the names in out.tensors. It is built after the last push_back and must be
  // finished with before sort_tensor_specs moves the specs, or the views could dangle.
  std::set<std::string_view> packed;
  for (const NativeTensorSpec& t : out.tensors) {
    if (t.source_quantized) packed.insert(t.name);
  }
  // A packed weight's ".scales"/".biases" have no rule of their own: the loader takes them with
  // their weight. Counted as dropped, every quantised checkpoint would report hundreds of
  // "unrecognised" tensors it does use, and strict mode (ZO_CONVERT_STRICT_TENSORS) would refuse
  // every quantised checkpoint; so they are kept out of the ledger. Any other unplaced name is
  // dropped as usual.
  for (const SafetensorEntry* e : unplaced) {
    std::optional<std::string_view> base = companion_base(e->name);
    if (base && (packed.contains(*base) || packed.contains(std::string(*base) + ".weight"))) {
      out.quantization_companions = saturating_add(out.quantization_companions, 1);
    } else {
      out.dropped.add(*e);
    }
  }
  sort_tensor_specs(out.tensors);
  return out;
}

void remap_deepseek_v4_split_switch_mlp(std::vector<NativeTensorSpec>& tensors) {
  std::set<std::uint32_t> split_layers;
  for (const NativeTensorSpec& t : tensors) {
    if (t.role == NativeTensorRole::FfnUpExps && t.layer_index) split_layers.insert(*t.layer_index);
  }
  for (NativeTensorSpec& t : tensors) {
    if (t.role == NativeTensorRole::FfnGateUpExpsPacked && t.layer_index && split_layers.contains(*t.layer_index)) {
      t.role = NativeTensorRole::FfnGateExps;
    }
  }
}

}  // namespace zo::core
