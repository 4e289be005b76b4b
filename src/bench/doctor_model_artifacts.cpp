/*
 * Inspects a model directory and turns what it finds into flags, optional sections and a list of
 * issues, from which the status is derived at the very end. The checks run from the outside in:
 * path, required files, configuration, ZOQuant metadata, then the expert-streaming plan. Each
 * helper writes into the same report and adds its problems to the shared issue list instead of
 * returning an error. The streaming part takes a plan from a file or infers one, decides between
 * paging and resident weights, and adds a memory estimate.
 */
#include "bench/doctor_model_artifacts.h"

#include <limits>
#include <system_error>

#include "base/file.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "bench/json_io.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/kv_geometry.h"
#include "core/manifest/manifest_json.h"
#include "sdk/expert_stream_plan.h"

namespace zo::bench {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The default member values in the header repeat these three numbers, and the report shows those
// defaults, so a change here has to be made there as well.
constexpr std::uint64_t kDoctorHeadroomBytes = 51539607552ull;  // 48 GiB
constexpr std::uint64_t kDoctorKvPoolTokens = 16 * 1024;        // default session: 1,024 blocks of 16
constexpr std::uint64_t kDoctorPrefillChunk = 2048;

// The comparison with max - b finds the overflow before it can happen: for a = max - 5 and b = 10,
// a is greater than max - 10 and the result is max.
std::uint64_t ma_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A plain decimal integer within 64 bits.
std::optional<std::uint64_t> ma_unsigned(const Value* v) {
  // A null pointer is accepted so that the result of a member lookup can be passed in directly; a
  // missing member and an unusable one both give none.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto n = base::parse_unsigned_text(v->number_text(), std::numeric_limits<std::uint64_t>::max());
  if (!n.ok()) return std::nullopt;
  return *n;
}

// Tolerates null and non-objects, which lets lookups be chained: without a text_config, asking it
// for model_type simply gives null again.
const Value* ma_member(const Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// The error_code overload does not throw on a failed query; a file whose type cannot be determined
// counts as not present.
bool ma_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string_view ma_mode_word(sdk::StreamExpertsMode mode) {
  switch (mode) {
    case sdk::StreamExpertsMode::Off: return "off";
    case sdk::StreamExpertsMode::Auto: return "auto";
    case sdk::StreamExpertsMode::On: return "on";
  }
  return "auto";
}

// Step 4: is there a regular file with the extension "safetensors"? An error text when the
// directory cannot be listed.
std::optional<std::string> ma_find_safetensors(const fs::path& dir, bool& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::os_error_text(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::size_t dot = name.rfind('.');
    // Just the last extension counts: "model.safetensors" passes, "model.safetensors.index.json"
    // does not, and a name whose sole dot comes first, such as ".safetensors", has no extension at
    // all.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "safetensors") continue;
    std::error_code type_ec;
    // A directory or other special file with a matching name is passed over. The separate error
    // code keeps a failed type query from ending the scan.
    if (it->is_regular_file(type_ec)) {
      found = true;
      break;
    }
  }
  return std::nullopt;
}

// A string model_type at the top level wins over the one in text_config. Without either, an issue
// is added, but the search for a quantisation block still runs.
void ma_read_config(const fs::path& dir, DoctorModelArtifactsReport& r) {
  auto loaded = load_json_value(dir / "config.json");
  if (!loaded.ok()) {
    r.issues.push_back("config.json is not readable JSON: " + loaded.error().message);
    return;
  }
  const Value& config = *loaded;
  const Value* text_config = ma_member(&config, "text_config");
  if (const Value* t = ma_member(&config, "model_type"); t && t->is_string()) {
    r.model_type = t->as_string();
  } else if (const Value* tt = ma_member(text_config, "model_type"); tt && tt->is_string()) {
    r.model_type = tt->as_string();
  } else {
    r.issues.push_back("missing model_type in config.json");
  }
  // The first block present wins, in the order quantization, quantization_config at the top level,
  // then the same two in text_config. Its JSON type is not checked here; a block that is no object
  // yields the default hint.
  for (const Value* scope : {&config, text_config}) {
    for (std::string_view key : {"quantization", "quantization_config"}) {
      if (const Value* block = ma_member(scope, key)) {
        r.quantization = doctor_quantization_hint(*block);
        return;
      }
    }
  }
}

// Steps 8-13: the plan, the decision, the estimate and the section itself.
void ma_expert_stream(const fs::path& dir, sdk::StreamExpertsMode mode, DoctorModelArtifactsReport& r) {
  // Either the plan file or the inference fills both variables. Each path that obtains no plan
  // returns early, so the plan can be dereferenced below without another check, and the report
  // then has no expert-stream section.
  std::optional<sdk::ExpertStreamPlan> plan;
  std::string source;
  auto from_file = sdk::read_expert_stream_plan(dir);
  // An invalid plan file ends the section; the inference is not tried in its place.
  if (!from_file.ok()) {
    r.issues.push_back("zo_expert_stream.json is invalid: " + from_file.error().text);
    return;
  }
  if (*from_file) {
    plan = std::move(**from_file);
    source = sdk::kExpertStreamFileName;
  } else {
    auto artifacts = core::NativeModelArtifacts::from_dir(dir);
    // Silent on purpose of the issue list: the caller has already recorded a missing manifest or
    // invalid artifacts, and a second entry would repeat it.
    if (!artifacts.ok()) return;
    const auto& manifest = artifacts->manifest;
    // A manifest that gives no count, or gives 0, is treated as one expert per token.
    const std::uint32_t per_token = std::max<std::uint32_t>(1, manifest.moe.experts_per_token.value_or(1));
    auto inferred = sdk::infer_expert_stream_plan(manifest.tensors, per_token);
    if (!inferred.ok()) {
      // An inference failure makes the directory not ready unless the manifest was missing or
      // streaming is switched off.
      if (!inferred.error().manifest_missing && mode != sdk::StreamExpertsMode::Off) {
        r.issues.push_back("expert streaming inference failed: " + inferred.error().text);
      }
      return;
    }
    plan = std::move(inferred).value();
    source = "native_tensor_roles";
  }

  const std::string_view mode_word = ma_mode_word(mode);
  const std::optional<std::uint64_t> memory = sdk::unified_memory_bytes();
  DoctorStreamDecision decision =
      decide_doctor_expert_stream(mode_word, plan->required, plan->estimated_full_resident_bytes, memory);
  // The reason text is the link to decide_doctor_expert_stream, so both spellings must stay equal.
  // The section is still filled in afterwards, with paging disabled.
  if (decision.reason == "required_pack_rejects_off") {
    r.issues.push_back("expert streaming admission failed: " +
                       sdk::pack_requires_streaming_text(plan->estimated_full_resident_bytes));
  }

  DoctorResidentEstimate estimate;
  // If the manifest cannot be read or its KV geometry parsed, kv_pool_bytes stays empty and the
  // footprint below uses its fixed allowance.
  if (auto text = base::read_file((dir / core::kNativeManifestFileName).string()); text.ok()) {
    if (auto geometry = core::read_manifest_kv_geometry(*text); geometry.ok()) {
      estimate.kv_pool_bytes = core::estimated_kv_pool_bytes(*geometry, kDoctorKvPoolTokens);
    }
  }

  // This override can turn paging off but not on: it applies in auto mode when the first decision
  // was to stream and the plan does not demand it. The first of the two fit checks that holds
  // supplies the reason.
  if (mode == sdk::StreamExpertsMode::Auto && decision.enabled && !plan->required) {
    if (auto artifacts = core::NativeModelArtifacts::from_dir(dir); artifacts.ok()) {
      if (sdk::session_auto_resident_fits(*artifacts, kDoctorKvPoolTokens, kDoctorPrefillChunk,
                                          plan->estimated_full_resident_bytes, false)) {
        decision = {false, "audited_pryn_default_session_fits_budget"};
      } else if (sdk::host_memory_resident_fits(*artifacts, kDoctorKvPoolTokens, plan->estimated_full_resident_bytes,
                                                false)) {
        // The server's own rule on a host without unified memory: the doctor reports what it
        // would decide.
        decision = {false, "host_available_memory_fits_resident_footprint"};
      }
    }
  }
  // Needs the KV size found above. It is reported whether paging was chosen or not.
  estimate.full_resident_footprint_bytes =
      doctor_resident_footprint_bytes(plan->estimated_full_resident_bytes, estimate.kv_pool_bytes);

  DoctorExpertStreamReport section;
  section.enabled = decision.enabled;
  section.required = plan->required;
  section.resident_bytes = plan->estimated_resident_bytes;
  section.max_layer_bytes = plan->estimated_max_layer_expert_bytes;
  section.mode = std::string(mode_word);
  section.source = source;
  section.decision_reason = decision.reason;
  section.full_resident_bytes = plan->estimated_full_resident_bytes;
  section.unified_memory_bytes = memory;
  section.resident_estimate = estimate;
  r.expert_stream = std::move(section);
}

// An absent number becomes an empty Value, so its key stays in the output instead of being
// dropped.
Value ma_optional_u64(const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(); }

Value ma_string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

std::string_view doctor_model_artifacts_status_word(DoctorModelArtifactsStatus status) {
  switch (status) {
    case DoctorModelArtifactsStatus::NotSelected: return "not_selected";
    case DoctorModelArtifactsStatus::Ready: return "ready";
    case DoctorModelArtifactsStatus::NotReady: return "not_ready";
  }
  return "not_selected";
}

std::string_view doctor_model_artifacts_status_text(DoctorModelArtifactsStatus status) {
  switch (status) {
    case DoctorModelArtifactsStatus::NotSelected: return "not selected";
    case DoctorModelArtifactsStatus::Ready: return "ready";
    case DoctorModelArtifactsStatus::NotReady: return "not ready";
  }
  return "not selected";
}

DoctorQuantizationHint doctor_quantization_hint(const Value& block) {
  DoctorQuantizationHint hint;
  // Members that are missing or of the wrong type keep their defaults: mode "affine", group size
  // 64 and no bits.
  if (!block.is_object()) return hint;
  if (const Value* mode = block.find("mode"); mode && mode->is_string()) hint.mode = mode->as_string();
  if (auto g = ma_unsigned(block.find("group_size"))) hint.group_size = static_cast<std::uint32_t>(*g);
  if (auto b = ma_unsigned(block.find("bits"))) {
    // Clamped before the narrowing cast: 4294967296 becomes 4294967295, where a bare cast would
    // wrap it to 0.
    hint.bits = static_cast<std::uint32_t>(std::min<std::uint64_t>(*b, std::numeric_limits<std::uint32_t>::max()));
  }
  return hint;
}

DoctorStreamDecision decide_doctor_expert_stream(std::string_view mode, bool required,
                                                 std::uint64_t full_resident_bytes,
                                                 std::optional<std::uint64_t> unified_memory) {
  // The order of the tests is the precedence: an explicit mode first, then the plan's own
  // requirement, then the host's memory. Any mode text other than "on" and "off" is handled as
  // auto.
  if (mode == "on") return {true, "forced_paging"};
  if (mode == "off")
    return required ? DoctorStreamDecision{false, "required_pack_rejects_off"}
                    : DoctorStreamDecision{false, "forced_resident"};
  if (required) return {true, "required_pack"};
  // With the memory size unknown, paging is chosen as soon as the plan counts any weight bytes.
  if (!unified_memory) return {full_resident_bytes > 0, "unknown_host_capacity"};
  // The limit itself still fits: 80 GiB of weights plus 48 GiB headroom equals 128 GiB and stays
  // resident on such a host, while one byte more selects paging.
  if (ma_saturating_add(full_resident_bytes, kDoctorHeadroomBytes) > *unified_memory) {
    return {true, "full_weights_plus_headroom_exceeds_capacity"};
  }
  return {false, "full_weights_plus_headroom_fits_capacity"};
}

std::uint64_t doctor_resident_footprint_bytes(std::uint64_t full_resident_bytes,
                                              std::optional<std::uint64_t> kv_bytes) {
  // For 8 GiB of weights and a 1 GiB KV pool the result is 8 + 1 + 1.5 = 10.5 GiB; with the KV
  // size unknown it is 8 + 1 + 0.75 = 9.75 GiB.
  const std::uint64_t kv = kv_bytes ? ma_saturating_add(*kv_bytes, 512ull << 20) : 768ull << 20;
  return ma_saturating_add(ma_saturating_add(full_resident_bytes, full_resident_bytes / 8), kv);
}

DoctorModelArtifactsReport doctor_model_artifacts_report(const std::optional<fs::path>& dir) {
  DoctorModelArtifactsReport r;
  if (!dir) return r;
  r.selected = true;
  // The lossy text is for display in the report and its issues; file access goes on using the path
  // itself.
  const std::string shown = base::utf8_lossy(dir->string());
  r.path = shown;

  std::error_code ec;
  const fs::file_status st = fs::status(*dir, ec);
  // A status query that fails for another reason, such as a denied permission, also counts as not
  // existing.
  r.exists = !ec && st.type() != fs::file_type::not_found;
  r.is_dir = r.exists && st.type() == fs::file_type::directory;
  r.config_present = ma_regular_file(*dir / "config.json");
  r.manifest_present = ma_regular_file(*dir / core::kNativeManifestFileName);

  // The remaining checks need a directory, so a wrong path yields this one issue instead of a
  // series of follow-on ones.
  if (!r.exists || !r.is_dir) {
    r.issues.push_back(
        (r.exists ? "model artifacts path is not a directory: " : "model artifacts path does not exist: ") + shown);
    r.status = DoctorModelArtifactsStatus::NotReady;
    return r;
  }

  if (!r.config_present) r.issues.push_back("missing config.json");
  if (r.manifest_present) {
    if (auto artifacts = core::NativeModelArtifacts::from_dir(*dir); !artifacts.ok()) {
      r.issues.push_back("native model artifacts are invalid: " + artifacts.error().to_string());
    }
  } else {
    r.issues.push_back("missing model-manifest.json");
  }

  if (auto listing_error = ma_find_safetensors(*dir, r.safetensors_present)) {
    r.issues.push_back("failed to read model artifacts directory " + shown + ": " + *listing_error);
  } else if (!r.safetensors_present) {
    r.issues.push_back("missing safetensors file");
  }

  if (r.config_present) ma_read_config(*dir, r);

  r.zoquant = doctor_zoquant_report(*dir);
  if (r.zoquant) {
    for (const std::string& issue : r.zoquant->issues) r.issues.push_back("ZOQuant metadata: " + issue);
  }

  // Auto stays in force when the configured mode cannot be parsed, and the issue added below makes
  // the directory not ready.
  sdk::StreamExpertsMode mode = sdk::StreamExpertsMode::Auto;
  if (auto checked = sdk::stream_experts_mode_checked(); checked.ok()) {
    mode = *checked;
  } else {
    r.issues.push_back(checked.error().text + "; model loading fails closed on this value (this report assumes auto)");
  }
  ma_expert_stream(*dir, mode, r);

  // Has to come after every step that can add an issue; a single entry is enough for NotReady.
  r.status = r.issues.empty() ? DoctorModelArtifactsStatus::Ready : DoctorModelArtifactsStatus::NotReady;
  return r;
}

// Unset sections and the optional path, model type and bits are left out of the object, whereas an
// unknown memory or KV size keeps its key with an empty value.
Value to_json(const DoctorModelArtifactsReport& r) {
  Value v = Value::object();
  v.set("selected", r.selected);
  v.set("status", doctor_model_artifacts_status_word(r.status));
  if (r.path) v.set("path", *r.path);
  v.set("exists", r.exists);
  v.set("is_dir", r.is_dir);
  v.set("config_present", r.config_present);
  v.set("manifest_present", r.manifest_present);
  v.set("safetensors_present", r.safetensors_present);
  if (r.model_type) v.set("model_type", *r.model_type);
  if (r.quantization) {
    Value q = Value::object();
    q.set("mode", r.quantization->mode);
    q.set("group_size", Value(r.quantization->group_size));
    if (r.quantization->bits) q.set("bits", Value(*r.quantization->bits));
    v.set("quantization", std::move(q));
  }
  if (r.zoquant) v.set("zoquant", to_json(*r.zoquant));
  if (r.expert_stream) {
    const DoctorExpertStreamReport& s = *r.expert_stream;
    Value e = Value::object();
    e.set("enabled", s.enabled);
    e.set("required", s.required);
    e.set("resident_bytes", Value(s.resident_bytes));
    e.set("max_layer_bytes", Value(s.max_layer_bytes));
    e.set("cached_layers", Value(s.cached_layers));
    e.set("mode", s.mode);
    e.set("source", s.source);
    e.set("decision_reason", s.decision_reason);
    e.set("full_resident_bytes", Value(s.full_resident_bytes));
    e.set("unified_memory_bytes", ma_optional_u64(s.unified_memory_bytes));
    e.set("auto_headroom_bytes", Value(s.auto_headroom_bytes));
    Value est = Value::object();
    est.set("assumed_kv_pool_tokens", Value(s.resident_estimate.assumed_kv_pool_tokens));
    est.set("assumed_prefill_chunk", Value(s.resident_estimate.assumed_prefill_chunk));
    est.set("kv_pool_bytes", ma_optional_u64(s.resident_estimate.kv_pool_bytes));
    est.set("full_resident_footprint_bytes", Value(s.resident_estimate.full_resident_footprint_bytes));
    e.set("resident_estimate", std::move(est));
    v.set("expert_stream", std::move(e));
  }
  v.set("issues", ma_string_list(r.issues));
  return v;
}

}  // namespace zo::bench
