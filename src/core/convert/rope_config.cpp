/*
 * Turns the rotary settings of a parsed config document into optional values, where absent stands
 * for both missing and unacceptable input. The model type selects a rope rule, the rule fixes
 * which keys are looked up and in what order, and the first number found then goes through the
 * whole-number or upper-bound filter. The scaling block is read on a separate path. The per-layer
 * check takes an already parsed base as an argument, so it has to run after the base is known.
 */
#include "core/convert/rope_config.h"

#include <cmath>

#include "base/text.h"
#include "core/convert/conversion_traits.h"

namespace zo::core {
namespace {

namespace json = base::json;

// Floats just above 1 are 2^-23 apart, so this bound lies halfway to the next one and the tie goes
// to the even neighbour, 1.0f. Comparing the double with <= therefore accepts exactly the values
// that do not exceed 1 once narrowed.
constexpr double kPartialRotaryBound = 1.0 + 1.0 / 16777216.0;  // rounds to at most 1.0f

std::optional<double> number_of(const json::Value* v) { return json_number_value(v); }

// text_config.rope_parameters.X
std::optional<double> text_rope_parameter(const json::Value& doc, std::string_view x) {
  const json::Value* params = member_path(doc, "text_config", "rope_parameters");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  return number_of(params->find(x));
}

// text_config.rope_parameters.<half>.X (half: "full_attention" or "sliding_attention")
std::optional<double> gemma4_rope_parameter(const json::Value& doc, std::string_view half, std::string_view x) {
  const json::Value* params = member_path(doc, "text_config", "rope_parameters");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const json::Value* h = params->find(half);
  if (h == nullptr || !h->is_object()) return std::nullopt;
  return number_of(h->find(x));
}

std::optional<float> bounded_partial_factor(std::optional<double> v) {
  // The negated <= also refuses a NaN, for which a plain > test would be false.
  if (!v || !(*v <= kPartialRotaryBound)) return std::nullopt;
  return static_cast<float>(*v);
}

// Chooses by presence, not by validity: 10000.5 followed by 10000 gives 10000.5, which the
// whole-number filter then refuses. Callers must therefore filter after choosing.
template <class T>
std::optional<T> first_of(std::optional<T> a, std::optional<T> b) {
  return a ? a : b;
}

}  // namespace

std::optional<std::uint32_t> whole_number_u32(std::optional<double> v) {
  // The range tests come before the cast because converting an out-of-range double to an integer
  // is undefined. Negative zero passes, as -0.0 < 0 is false, and becomes 0.
  if (!v || !std::isfinite(*v) || *v < 0 || std::trunc(*v) != *v || *v > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

CheckpointRopeParams parse_rope_params(const json::Value& doc, std::string_view t) {
  CheckpointRopeParams p;
  const ConversionTraits& c = conversion_traits_or_plain(t);
  // Each half prefers its own nested base and otherwise takes the shared rope_theta, so a config
  // with just the shared key gets equal bases.
  if (c.rope == RopeRule::Gemma4Halves) {
    p.rope_theta = whole_number_u32(
        first_of(gemma4_rope_parameter(doc, "full_attention", "rope_theta"), arch_f64(doc, t, "rope_theta")));
    p.rope_theta_local = whole_number_u32(
        first_of(gemma4_rope_parameter(doc, "sliding_attention", "rope_theta"), arch_f64(doc, t, "rope_theta")));
    // Taken from the full-attention half or the shared key. This branch returns before the family
    // default is applied, so a refused factor stays absent.
    p.partial_rotary_factor =
        bounded_partial_factor(first_of(gemma4_rope_parameter(doc, "full_attention", "partial_rotary_factor"),
                                        arch_f64(doc, t, "partial_rotary_factor")));
    return p;
  }
  if (c.rope == RopeRule::Gemma3Local) {
    p.rope_theta = whole_number_u32(arch_f64(doc, t, "rope_theta"));
    p.rope_theta_local =
        whole_number_u32(first_of(arch_f64(doc, t, "rope_local_base_freq"), arch_f64(doc, t, "rope_theta")));
    return p;
  }
  // Here the plain key wins over the nested one, the reverse of the order used for the split
  // halves.
  p.rope_theta = whole_number_u32(first_of(arch_f64(doc, t, "rope_theta"), text_rope_parameter(doc, "rope_theta")));
  // Copying the filtered base keeps both in step: they are equal, or both absent.
  if (c.rope == RopeRule::UniformLocal) {
    p.rope_theta_local = p.rope_theta;
    return p;
  }
  p.partial_rotary_factor = bounded_partial_factor(
      first_of(arch_f64(doc, t, "partial_rotary_factor"), text_rope_parameter(doc, "partial_rotary_factor")));
  // Runs after the bound check, so a refused factor gets the default just as a missing one does:
  // 2.0 with a default of 0.25 ends as 0.25. The default may itself be absent.
  if (!p.partial_rotary_factor) p.partial_rotary_factor = c.default_partial_rotary_factor;
  return p;
}

CheckpointRopeScaling parse_rope_scaling(const json::Value& doc, std::string_view t) {
  CheckpointRopeScaling s;
  const json::Value* obj = nullptr;
  if (uses_text_config(t)) {
    const json::Value* section = nested_text_section(doc);
    obj = section != nullptr ? section->find("rope_scaling") : nullptr;
  } else if (doc.is_object()) {
    obj = doc.find("rope_scaling");
  }
  // Tried when the lookup above found nothing, so a rope_scaling entry takes precedence over
  // rope_parameters.
  if (obj == nullptr && is_nemotron_embed_config(doc, t) && doc.is_object()) {
    obj = doc.find("rope_parameters");
  }
  if (obj == nullptr || !obj->is_object()) return s;
  const json::Value* type = obj->find("rope_type");
  // The older spelling is consulted when rope_type is missing, not when it has the wrong kind of
  // value.
  if (type == nullptr) type = obj->find("type");
  if (type != nullptr && type->is_string()) s.rope_type = type->as_string();
  auto f32 = [&](std::string_view key) -> std::optional<float> {
    auto v = number_of(obj->find(key));
    return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
  };
  s.factor = f32("factor");
  s.low_freq_factor = f32("low_freq_factor");
  s.high_freq_factor = f32("high_freq_factor");
  s.beta_fast = f32("beta_fast");
  s.beta_slow = f32("beta_slow");
  if (const json::Value* o = obj->find("original_max_position_embeddings")) {
    // The range test precedes the narrowing, so 4294967296 is dropped instead of wrapping to 0.
    if (auto n = o->as_u64(); n && *n <= UINT32_MAX)
      s.original_max_position_embeddings = static_cast<std::uint32_t>(*n);
  }
  return s;
}

base::Result<void, ConvertError> validate_muse_layer_rope_theta(const json::Value& doc, std::string_view t,
                                                                const std::vector<std::string>& kinds,
                                                                std::optional<std::uint32_t> rope_theta) {
  const json::Value* list = doc.is_object() ? doc.find("layer_rope_theta") : nullptr;
  if (list == nullptr) list = member_path(doc, "text_config", "layer_rope_theta");
  // Without a list or a base there is nothing to compare, which counts as success.
  if (list == nullptr || !list->is_array() || !rope_theta) return {};
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    auto v = json_number_value(&list->items()[i]);
    // The index test must come first, since it guards kinds[i] when the list is longer than the
    // layer kinds.
    if (i >= kinds.size() || kinds[i] != "sliding_attention" || !v) continue;
    // The comparison is strict, so a difference of exactly 0.5 still passes. An infinite entry
    // gives an infinite difference and fails.
    if (std::fabs(*v - static_cast<double>(*rope_theta)) > 0.5) {
      return base::err(ConvertError::invalid_model_contract(
          std::string(t), "layer_rope_theta[" + std::to_string(i) + "] = " + base::float_display(*v) +
                              " differs from the uniform rope theta " + std::to_string(*rope_theta) +
                              "; per-layer sliding thetas are not supported by the raro_viderev manifest"));
    }
  }
  return {};
}

}  // namespace zo::core
