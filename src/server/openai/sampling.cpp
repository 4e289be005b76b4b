/*
 * Turns request fields into engine settings: a sampling record, a refusal, a response-format
 * class, merged metadata or prompt render options. Both sampling builders end in
 * `sampling_with_penalty` and differ only in the default penalty they hand it. Both metadata
 * functions collect their entries in a sorted map and leave the choice between JSON and plain text
 * to `merge_metadata`. The refusal checks stop at the first offending parameter, so a request with
 * several reports one. Only the seed counter outlives a call.
 */
#include "server/openai/sampling.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>

#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "server/openai/value_tests.h"
#include "server/templates/chat_template.h"

namespace zo::server::openai {

using base::json::Value;

namespace {

// Advanced once per derived seed; the atomic add hands concurrent callers distinct counts.
std::atomic<uint64_t> g_seed_counter{0};

bool has_part(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Adds `entries` to the metadata (see openai_workload_metadata). Each entry's value is its JSON
// text ("true", "12").
std::optional<std::string> merge_metadata(std::optional<std::string> metadata,
                                          const std::map<std::string, Value>& entries) {
  // With nothing to add, the text goes back unparsed: absent stays absent, and an object keeps its
  // own spacing and key order.
  if (entries.empty()) return metadata;
  if (!metadata) {
    Value obj = Value::object();
    for (const auto& [k, v] : entries) obj.set(k, v);
    return base::json::write(obj, {.sort_keys = true});
  }
  auto parsed = base::json::parse(*metadata);
  if (parsed.ok() && parsed->is_object()) {
    Value obj = std::move(*parsed);
    // A key the client already set keeps its value, so {"zo_speculative_tool_call":false} stays
    // false. The object is still written anew with sorted keys.
    for (const auto& [k, v] : entries) {
      if (!obj.find(k)) obj.set(k, v);
    }
    return base::json::write(obj, {.sort_keys = true});
  }
  // Reached by text that is not JSON and by JSON that is not an object, such as an array. The
  // map's key order fixes the suffix order: "team=a" with budgets 64 and 8 becomes "team=a;
  // zo_answer_reserve_tokens=8; zo_max_think_tokens=64".
  std::string out = std::move(*metadata);
  for (const auto& [k, v] : entries) out += "; " + k + "=" + base::json::write(v);
  return out;
}

// A reasoning value that switches thinking on by itself.
bool reasoning_value_is_on(const Value& v) {
  if (v.is_string()) return !base::trim_unicode_white_space(v.as_string()).empty();
  return openai_value_is_present(v);
}

// False means no decision rather than off: the render options then fall back to the model's
// default, so the string "off" does not stop a model that thinks by default.
bool reasoning_switches_thinking_on(const Value& r) {
  if (r.is_bool()) return r.as_bool();
  if (r.is_number() || r.is_array()) return openai_value_is_present(r);
  if (r.is_string()) {
    std::string s = base::ascii_lowercase(base::trim_unicode_white_space(r.as_string()));
    return s == "true" || s == "auto" || s == "exposed" || s == "include" || s == "enabled";
  }
  if (r.is_object()) {
    // The first of these keys that exists decides and the rest are ignored, so
    // {"enabled":false,"mode":"on"} gives false. With none of them, {"x":1} counts as on and {}
    // does not.
    for (std::string_view key : {"enabled", "include", "mode"}) {
      if (const Value* v = r.find(key)) return reasoning_value_is_on(*v);
    }
    return r.size() > 0;
  }
  return false;
}

}  // namespace

uint64_t derive_openai_seed() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is taken as 0 instead of wrapping
  // to a huge unsigned value.
  uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  uint64_t c = g_seed_counter.fetch_add(1);
  // The multiplier is odd, so modulo 2^64 distinct counts give distinct products, and t ^ m
  // differs between calls that share one clock reading.
  uint64_t m = c * 0x9E3779B97F4A7C15ull;
  // The XOR is 0 exactly when t equals m; the plain count is returned in that case.
  return t == m ? c : (t ^ m);
}

float default_native_mlx_openai_repetition_penalty(bool delegated, std::string_view model_id, float temperature) {
  // Written as a negated comparison so that a NaN temperature also ends up with 1.0.
  if (delegated || !(temperature > 0.0f)) return 1.0f;
  std::string id = base::ascii_lowercase(model_id);
  // Must come before the qwen and gemma test: an id such as "glm-qwen-mix" holds both names and
  // gets 1.0.
  if (has_part(id, "glm")) return 1.0f;
  if (has_part(id, "qwen") || has_part(id, "gemma")) return 1.1f;
  return 1.0f;
}

namespace {
GenerateSampling sampling_with_penalty(const OpenAiSamplingFields& f, float default_penalty) {
  GenerateSampling s;
  s.temperature = f.temperature.value_or(0.0f);
  s.top_p = f.top_p.value_or(1.0f);
  s.top_k = f.top_k.value_or(0);
  s.min_p = f.min_p;
  s.repetition_context_size = f.repetition_context_size;
  s.repetition_penalty = f.repetition_penalty.value_or(default_penalty);
  // A given seed is kept even when it is 0. Without one, only a temperature above 0 draws from the
  // clock and counter; otherwise the fixed 0 keeps equal requests equal.
  if (f.seed) {
    s.seed = *f.seed;
  } else {
    s.seed = s.temperature > 0.0f ? derive_openai_seed() : 0;
  }
  return s;
}
}  // namespace

GenerateSampling build_openai_sampling(bool delegated, std::string_view model_id, const OpenAiSamplingFields& fields) {
  // Uses the same default as `sampling_with_penalty`, so an absent temperature counts as 0 and the
  // penalty is 1.0 for every model id.
  float temperature = fields.temperature.value_or(0.0f);
  return sampling_with_penalty(fields, default_native_mlx_openai_repetition_penalty(delegated, model_id, temperature));
}

GenerateSampling build_openai_sampling_with_default_repetition_penalty(const OpenAiSamplingFields& fields) {
  return sampling_with_penalty(fields, 1.0f);
}

void apply_deepseek_thinking_defaults(OpenAiSamplingFields& f) {
  // Has to run before a builder reads the fields, since the builders would take an absent
  // temperature as 0. It is also filled before the seed, which dereferences it below. The seed is
  // stored in the fields, so building from them twice gives the same one.
  f.temperature = f.temperature.value_or(1.0f);
  f.top_p = f.top_p.value_or(1.0f);
  f.min_p = f.min_p.value_or(0.05f);
  if (!f.seed) f.seed = *f.temperature > 0.0f ? derive_openai_seed() : 0;
}

base::Result<void, ApiError> reject_unsupported_sampling_params(std::optional<uint32_t> n,
                                                                std::optional<uint32_t> best_of,
                                                                std::optional<float> frequency_penalty,
                                                                std::optional<float> presence_penalty,
                                                                const std::optional<Value>& logit_bias) {
  if (n && *n != 1) {
    return base::err(unsupported_parameter("n above 1 is not supported; Zo generates one choice per request"));
  }
  if (best_of && *best_of != 1) {
    return base::err(unsupported_parameter("best_of above 1 is not supported; Zo generates one choice per request"));
  }
  // A NaN penalty compares unequal to 0 and is refused.
  if (frequency_penalty && !(*frequency_penalty == 0.0f)) {
    return base::err(
        unsupported_parameter("frequency_penalty is not supported; use the repetition_penalty extension instead"));
  }
  if (presence_penalty && !(*presence_penalty == 0.0f)) {
    return base::err(
        unsupported_parameter("presence_penalty is not supported; use the repetition_penalty extension instead"));
  }
  // Only null and {} pass as "no bias"; an empty array or false is refused.
  if (logit_bias && !logit_bias->is_null() && !(logit_bias->is_object() && logit_bias->size() == 0)) {
    return base::err(unsupported_parameter("logit_bias is not supported"));
  }
  return {};
}

base::Result<void, ApiError> reject_unsupported_reasoning_effort(const std::optional<Value>& reasoning_effort,
                                                                 const std::optional<Value>& reasoning) {
  static constexpr std::string_view kTail =
      " is not supported; use chat_template_kwargs.enable_thinking to switch thinking and zo_max_think_tokens to cap "
      "it";
  // Only strings are held to the list of switches; booleans, numbers and arrays pass through here.
  // A blank string trims to "", matches no switch and is refused.
  if (reasoning && reasoning->is_string()) {
    std::string s = base::ascii_lowercase(base::trim_unicode_white_space(reasoning->as_string()));
    static constexpr std::string_view kSwitches[] = {"true",    "auto",  "exposed", "include",
                                                     "enabled", "false", "off",     "disabled"};
    bool ok = false;
    for (std::string_view w : kSwitches) ok = ok || s == w;
    if (!ok) {
      return base::err(unsupported_parameter(
          "reasoning string value is not supported; Zo accepts only on/off switches (true, auto, exposed, include, "
          "enabled, false, off, disabled). Use chat_template_kwargs.enable_thinking to switch thinking and "
          "zo_max_think_tokens to cap it"));
    }
  }
  // An explicit null counts as absent; any other value is refused, whatever its type.
  if (reasoning_effort && !reasoning_effort->is_null()) {
    return base::err(unsupported_parameter("reasoning_effort" + std::string(kTail)));
  }
  if (reasoning && reasoning->is_object()) {
    if (const Value* effort = reasoning->find("effort"); effort && !effort->is_null()) {
      return base::err(unsupported_parameter("reasoning.effort" + std::string(kTail)));
    }
  }
  return {};
}

bool openai_response_format_is_structured(const std::optional<Value>& rf) {
  if (!rf) return false;
  const Value& v = *rf;
  // `empty_value` settles what blank text means, because the callers differ: a blank bare string
  // is not structured, a blank "type" inside an object is. Unknown words count as structured.
  auto text_is_structured = [](std::string_view s, bool empty_value) {
    std::string t = base::ascii_lowercase(base::trim_unicode_white_space(s));
    if (t.empty()) return empty_value;
    return !(t == "off" || t == "text" || t == "none" || t == "false");
  };
  switch (v.kind()) {
    case base::json::Kind::kNull: return false;
    case base::json::Kind::kBool: return v.as_bool();
    case base::json::Kind::kNumber:
    case base::json::Kind::kArray: return openai_value_is_present(v);
    case base::json::Kind::kString: return text_is_structured(v.as_string(), false);
    case base::json::Kind::kObject: {
      const Value* type = v.find("type");
      if (type && type->is_string()) return text_is_structured(type->as_string(), true);
      // Without a string "type", any member is enough: {"schema":1} is structured, {} is not.
      return v.size() > 0;
    }
  }
  return false;
}

bool openai_response_format_is_json_object(const Value& rf) {
  // Stays null for other kinds and for objects without a string "type", which makes the result
  // false.
  const Value* s = nullptr;
  if (rf.is_string()) {
    s = &rf;
  } else if (rf.is_object()) {
    const Value* type = rf.find("type");
    if (type && type->is_string()) s = type;
  }
  return s && base::ascii_lowercase(base::trim_unicode_white_space(s->as_string())) == "json_object";
}

std::optional<std::string> openai_workload_metadata(std::optional<std::string> metadata, bool tool_call,
                                                    bool structured) {
  std::map<std::string, Value> entries;
  if (tool_call) entries["zo_speculative_tool_call"] = Value(true);
  if (structured) entries["zo_speculative_structured_output"] = Value(true);
  return merge_metadata(std::move(metadata), entries);
}

std::optional<std::string> merge_thinking_budget_metadata(std::optional<std::string> metadata,
                                                          std::optional<uint32_t> max_think_tokens,
                                                          std::optional<uint32_t> answer_reserve_tokens) {
  std::map<std::string, Value> entries;
  // Presence is tested, not the value, so a budget of 0 is still written.
  if (max_think_tokens) entries["zo_max_think_tokens"] = Value(*max_think_tokens);
  if (answer_reserve_tokens) entries["zo_answer_reserve_tokens"] = Value(*answer_reserve_tokens);
  return merge_metadata(std::move(metadata), entries);
}

ChatPromptRenderOptions openai_chat_prompt_render_options_for_model(const OpenAiChatCompletionHttpRequest& request,
                                                                    std::string_view model_id) {
  ChatPromptRenderOptions o;
  const auto& kwargs = request.chat_template_kwargs;
  // Set ahead of the early returns below, so it holds whichever rule decides thinking.
  o.preserve_thinking = kwargs && kwargs->preserve_thinking.value_or(false);
  // Precedence runs from the explicit switch to `reasoning` to the model id. An explicit false
  // therefore turns thinking off even for a DeepSeek-R1 id.
  if (kwargs && kwargs->enable_thinking) {
    o.enable_thinking = *kwargs->enable_thinking;
    return o;
  }
  if (request.reasoning && reasoning_switches_thinking_on(*request.reasoning)) {
    o.enable_thinking = true;
    return o;
  }
  std::string id = base::ascii_lowercase(model_id);
  // A DeepSeek id alone is not enough; it also needs one of these marks, compared in lower case.
  if (is_deepseek_model(model_id) && (has_part(id, "r1") || has_part(id, "reason") || has_part(id, "think"))) {
    o.enable_thinking = true;
  } else {
    o.enable_thinking = is_ornith_model(model_id);
  }
  return o;
}

ChatPromptRenderOptions openai_chat_prompt_render_options_for_live(const OpenAiChatCompletionHttpRequest& request,
                                                                   const LiveModel& live) {
  bool named = request.model && !base::trim_unicode_white_space(*request.model).empty();
  ChatPromptRenderOptions o = openai_chat_prompt_render_options_for_model(request, named ? *request.model : live.id);
  // The manifest family's registry row is looked up once, when the model is loaded, into its
  // family facts (the design resolves family facts at load); its chat family is the registry's
  // code, and a model without a family (delegated, no artefacts, unknown to the registry) has none.
  o.framing = DeepSeekFraming::Auto;
  const std::optional<core::ChatFamily> chat_family = live.family_facts.chat_family;
  // An empty optional equals neither family, so a model without one keeps Auto.
  if (chat_family == core::ChatFamily::DeepSeekV3) o.framing = DeepSeekFraming::V3;
  if (chat_family == core::ChatFamily::DeepSeekV4) o.framing = DeepSeekFraming::V4;
  return o;
}

}  // namespace zo::server::openai
