/*
 * Combines the host, Metal toolchain, runtime-asset and model-directory findings into one doctor
 * report, judges it, and renders it as JSON or as text lines. The builder stores the inputs first,
 * then the judging step derives the status, issues, notes and advice from them; both renderers
 * just read the result. Status depends on the host, the override, the assets and the toolchain,
 * not on the model directory, whose issues stay in their own section. Advice rows are appended in
 * a fixed order, from general to model-specific, and the text renderer regroups them by severity.
 */
#include "bench/doctor_report.h"

#include <cstdio>

#include "base/text.h"
#include "core/convert/conversion_traits.h"

namespace zo::bench {

using base::json::Value;

namespace {

using Severity = DoctorAdviceSeverity;

// Rows keep the order of the calls, which is also their order in the JSON output.
void advise(DoctorReport& r, std::string id, Severity severity, std::string summary, std::string detail) {
  r.performance_advice.push_back(DoctorAdvice{std::move(id), severity, std::move(summary), std::move(detail)});
}

// Gives 4.5 as "4.5000". snprintf cuts a very large value to the buffer and still terminates it.
std::string dr_four_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The bits 4, 6 and 8 give "4/6/8"; an empty list gives an empty text, so a caller that wants a
// placeholder has to test for it first.
std::string dr_joined_bits(const std::vector<std::uint32_t>& bits) {
  std::string out;
  for (std::size_t i = 0; i < bits.size(); ++i) out += (i ? "/" : "") + std::to_string(bits[i]);
  return out;
}

// The chip name is used on macOS with an aarch64 processor; another host is described by its
// system and architecture, for example "linux/x86_64".
std::string dr_detected_host(const sdk::HostReport& host) {
  if (host.os == "macos" && host.arch == "aarch64") return host.detected_soc.value_or("unknown Apple Silicon");
  return host.os + "/" + host.arch;
}

// Why model-specific advice cannot be given, or none when the directory is readable.
std::optional<std::string> dr_unreadable_reason(const DoctorModelArtifactsReport& m) {
  // The checks go from the outermost cause inwards. A path that does not exist has the later flags
  // false as well, so another order would name a symptom, such as a missing config.json, instead
  // of the cause.
  const std::string path = m.path.value_or("unknown");
  if (!m.exists) return "model artifacts path does not exist: " + path;
  if (!m.is_dir) return "model artifacts path is not a directory: " + path;
  if (!m.config_present) return "model artifacts path is missing config.json: " + path;
  if (!m.manifest_present) {
    // Manifests are written by this program's own generate-manifest command; there is no
    // separate core package with such a program here, so the advice names the command that runs
    // it from the checkout and would actually work.
    std::string run;
    // Each word is followed by a space, so the text after the loop can start with the "--"
    // separator directly: the words a and b give "a b -- generate-manifest".
    for (const std::string& w : checkout_run_words("zo-engine-bench")) run += w + " ";
    return "model artifacts path is missing model-manifest.json: " + path + "; run `" + run + "-- generate-manifest " +
           path + "` before using this snapshot as ZO MLX artifacts";
  }
  return std::nullopt;
}

// Adds at most one row: for a missing block, or for a block without bits. When the bits are known
// it adds nothing, so callers need not test for that themselves.
void dr_quantization_rows(DoctorReport& r, const DoctorModelArtifactsReport& m) {
  if (!m.quantization) {
    advise(r, "quantization_metadata_missing", Severity::Info, "Quantization metadata was not found in config.json.",
           "Doctor cannot rank quantization choices without a quantization or quantization_config block.");
  } else if (!m.quantization->bits) {
    advise(r, "quantization_bits_missing", Severity::Info, "Quantization metadata did not include a bits field.",
           "Doctor will not infer 4-bit or 5-bit policy advice without explicit quantization bits.");
  }
}

void dr_model_rows(DoctorReport& r, const DoctorModelArtifactsReport& m) {
  // The advice of the family the checkpoint's model type converts to (an absent type has none).
  using Advice = core::DoctorAdvice;
  // The families exclude each other, so one branch of the chain below runs for each model. A
  // checkpoint without a model type ends in the last one.
  const Advice advice = m.model_type ? core::doctor_advice_for_model_type(*m.model_type) : Advice::None;
  // 0 stands for no bits (a block without them, or no block).
  const std::uint32_t bits = m.quantization ? m.quantization->bits.value_or(0) : 0;
  // The exact width has to be tested before the family alone, or the next branch would take 4-bit
  // checkpoints too. No metadata row is needed here because the bits are known to be 4.
  if (advice == Advice::Gemma4Quantization && bits == 4) {
    advise(r, "gemma4_4bit_first", Severity::Info, "Gemma 4 4-bit is the first throughput candidate.",
           "Current Gemma 4 decode rows show 4-bit as the fastest direct and N-gram policy for the checked-in E2B "
           "comparison; verify quality before moving up in bits.");
  } else if (advice == Advice::Gemma4Quantization) {
    // Reached for other widths and also when the bits are unknown; in that case the call below
    // adds the row that says what is missing.
    advise(r, "gemma4_quantization_compare", Severity::Info,
           "Benchmark this Gemma 4 quantization against 4-bit before calling it faster.",
           "Higher-bit Gemma 4 checkpoints can improve quality, but current decode rows do not support a blanket "
           "speed claim over 4-bit.");
    dr_quantization_rows(r, m);
  } else if (advice == Advice::Qwen36Quantization) {
    // Only 4 and 5 bits have a row of their own. A 6-bit or 8-bit checkpoint gets just the scope
    // row that follows, and an unknown width gets the scope row and a metadata row.
    if (bits == 4) {
      advise(r, "qwen36_quantization_compare", Severity::Warning,
             "Do not assume Qwen 3.6 4-bit is the fastest checkpoint.",
             "Current Qwen 3.6 comparison coverage keeps 35B A3B to 4-bit and sweeps 27B at 4/5/6/8-bit; compare the "
             "target checkpoint on the target prompt mix.");
    } else if (bits == 5) {
      advise(r, "qwen36_5bit_throughput_candidate", Severity::Info, "Qwen 3.6 5-bit is a strong throughput candidate.",
             "Current Qwen 3.6 27B sweep coverage includes 5-bit, but memory pressure and quality targets still need "
             "workload-specific validation.");
    }
    advise(r, "qwen_gated_delta_prefill_scope", Severity::Info,
           "Keep Qwen 3.6 prefill/decode comparisons inside the MLX inference-stack harness.",
           "Qwen gated-delta prefill remains a known architecture-sensitive path; do not substitute a SwiftLM prefill "
           "plus ZO decode claim without a new runtime contract.");
    dr_quantization_rows(r, m);
  } else if (advice == Advice::QwenGatedDelta) {
    // Shares its id with the row in the branch above but has its own wording; since one branch
    // runs, the id appears once in a report.
    advise(r, "qwen_gated_delta_prefill_scope", Severity::Info,
           "Keep Qwen gated-delta prefill/decode comparisons inside the MLX inference-stack harness.",
           "Qwen gated-delta prefill remains architecture-sensitive; use paired baseline rows before changing runtime "
           "policy.");
    dr_quantization_rows(r, m);
  } else {
    // The general answer, both for model types without family advice and for a configuration that
    // names no type.
    advise(r, "model_specific_policy_unknown", Severity::Info,
           "No model-family-specific performance policy is available.",
           "Use the MLX inference-stack harness to establish direct and N-gram rows before making quantization or "
           "acceleration recommendations.");
    dr_quantization_rows(r, m);
  }
}

void dr_zoquant_rows(DoctorReport& r, const DoctorZoquantReport& z) {
  // Validity, evidence, provenance and runtime support are judged separately, so one artifact can
  // be reported as valid and still collect several warnings.
  if (z.metadata_valid) {
    advise(r, "zoquant_artifact_detected", Severity::Info, "ZOQuant metadata and quantizer lineage are valid.",
           std::string("This is an ZOQuant ") + (z.mixed_precision ? "mixed-" : "single-") +
               "precision artifact at measured " +
               (z.measured_total_bpw ? dr_four_decimals(*z.measured_total_bpw) : std::string("unknown")) +
               " BPW with " + dr_joined_bits(z.precision_bits) + "-bit assignments and " +
               std::to_string(z.quantized_module_count) +
               " successful quantized modules; use these values instead of the config's global storage default.");
  } else {
    advise(r, "zoquant_metadata_invalid", Severity::Warning, "ZOQuant metadata is incomplete or inconsistent.",
           "Resolve the model-artifact issues before treating this checkpoint as an ZOQuant artifact or collecting "
           "benchmark evidence.");
  }
  if (!z.release_quality_evidence) {
    advise(r, "zoquant_development_evidence", Severity::Warning,
           "This ZOQuant plan is not release-quality measured evidence.",
           "The runtime may execute the artifact, but certification and publication require an evidence_kind of "
           "measured plus the bound complete-candidate validation chain.");
  }
  if (!z.provenance_complete) {
    advise(r, "zoquant_provenance_incomplete", Severity::Warning, "ZOQuant source-model provenance is incomplete.",
           "Record both the source model ID and pinned revision before using this artifact in reproducible benchmark "
           "or release evidence.");
  }
  // Every warning becomes a row with the same id and summary, told apart by the detail alone. Ids
  // are therefore not unique in the advice list and cannot serve as keys.
  for (const std::string& w : z.warnings) {
    advise(r, "zoquant_bits_runtime_support", Severity::Warning,
           "ZOQuant assignments use bit widths the runtime cannot load unconditionally.", w);
  }
}

Value dr_string_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

std::string dr_yes_no(bool b) { return b ? "yes" : "no"; }
std::string dr_ready(bool b) { return b ? "ready" : "not ready"; }

std::string dr_tool_version_summary(const sdk::ToolStatusReport& tool) {
  // Without a newline find gives npos and substr takes the whole text. A carriage return before
  // the newline is dropped too, so "1.2\r\nmore" is shown as "1.2".
  if (!tool.version || tool.version->empty()) return "unknown";
  std::string first = tool.version->substr(0, tool.version->find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  return first;
}

void dr_bullets(std::vector<std::string>& lines, const std::vector<std::string>& items) {
  // An empty list prints one "none" line, so that a heading in the text report is not left without
  // content.
  if (items.empty()) {
    lines.emplace_back("  - none");
    return;
  }
  for (const std::string& item : items) lines.push_back("  - " + item);
}

// The label is printed with the first matching row, so a severity without rows leaves no heading
// behind. Each row takes two lines, the second one indented further for the detail.
void dr_advice_group(std::vector<std::string>& lines, std::string_view label, const std::vector<DoctorAdvice>& advice,
                     Severity severity) {
  bool any = false;
  for (const DoctorAdvice& a : advice) {
    if (a.severity != severity) continue;
    if (!any) lines.push_back(std::string(label) + ":");
    any = true;
    lines.push_back("  - " + a.id + ": " + a.summary);
    lines.push_back("    " + a.detail);
  }
}

// The text report reuses the machine-readable mode word and just turns its underscores into
// spaces.
std::string dr_mode_text(DoctorWorkflowMode mode) {
  std::string s(doctor_workflow_mode_word(mode));
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

}  // namespace

std::string_view doctor_status_word(DoctorStatus status) {
  switch (status) {
    case DoctorStatus::Ready: return "ready";
    case DoctorStatus::BringupOnly: return "bringup_only";
    case DoctorStatus::NotReady: return "not_ready";
  }
  // Reached for a value outside the enumeration; it reads as the most restrictive status.
  return "not_ready";
}

std::string_view doctor_status_text(DoctorStatus status) {
  switch (status) {
    case DoctorStatus::Ready: return "ready";
    case DoctorStatus::BringupOnly: return "bring-up only";
    case DoctorStatus::NotReady: return "not ready";
  }
  return "not ready";
}

// Derives everything from the four input sections already stored in the report and resets its own
// outputs first. It can therefore be run again after an input was changed, without doubling rows.
void judge_doctor_report(DoctorReport& r) {
  const sdk::HostReport& host = r.host;
  const sdk::MetalToolchainReport& tools = r.metal_toolchain;
  const DoctorRuntimeAssetsStatus assets = r.runtime_assets.status;
  const bool supported = host.supported_mlx_runtime;
  const bool override_active = host.unsupported_host_override_active;
  // Either ready assets or a complete toolchain will do, since the toolchain can build the assets
  // that are lacking.
  const bool usable = assets == DoctorRuntimeAssetsStatus::Ready || tools.fully_available;

  // The override matters just for an unsupported host. A supported one with usable assets is Ready
  // even while the override is active, although the override is still listed as an issue below. An
  // unsupported host without the override is NotReady whatever assets it has.
  if (supported && usable) {
    r.status = DoctorStatus::Ready;
  } else if (!supported && override_active && usable) {
    r.status = DoctorStatus::BringupOnly;
  } else {
    r.status = DoctorStatus::NotReady;
  }
  r.mlx_runtime_ready = r.status == DoctorStatus::Ready;
  // Ready allows bring-up as well, so this flag is wider than mlx_runtime_ready.
  r.bringup_allowed = r.status != DoctorStatus::NotReady;

  // The three lists are emptied before the first entry is added, because the steps below append to
  // them.
  r.issues.clear();
  r.notes.clear();
  r.performance_advice.clear();
  if (!supported) {
    r.issues.push_back("DE Durevo MLX Metal runtime requires macOS 26 or later on Apple M2 or newer; detected " +
                       dr_detected_host(host));
  }
  if (override_active) {
    r.issues.emplace_back(
        "ZO_ALLOW_UNSUPPORTED_HOST is active; this machine is bring-up only and not a supported MLX runtime host");
  }
  // The list is turned into text once because two places use it: an issue when the assets are not
  // ready, and a note when they are.
  std::vector<std::string> missing;
  if (!tools.metal.available) missing.emplace_back("xcrun metal");
  if (!tools.metallib.available) missing.emplace_back("xcrun metallib");
  const std::string missing_text = base::join(missing, ", ");
  // The test is "not Ready" rather than NotReady, so it also covers other asset states, in which
  // no particular path is at fault. The next issue is narrower: it names the path and error of
  // assets that were found to be NotReady.
  if (!missing.empty() && assets != DoctorRuntimeAssetsStatus::Ready) {
    r.issues.push_back("Runtime assets are not ready and Metal toolchain is incomplete; missing " + missing_text);
  }
  if (assets == DoctorRuntimeAssetsStatus::NotReady && !tools.fully_available) {
    r.issues.push_back("Runtime assets are not ready at " + r.runtime_assets.path.value_or("unknown") + ": " +
                       r.runtime_assets.issue.value_or("unknown error"));
  }

  r.notes.emplace_back("llama.cpp backends do not widen supported host scope");
  if (override_active) {
    r.notes.emplace_back(
        "ZO_ALLOW_UNSUPPORTED_HOST only unlocks development or CI bring-up and does not make benchmark or runtime "
        "results supported");
  }
  // The counterpart of the issue above: with ready assets the same missing tools do not hinder
  // running, so they are mentioned as a note and leave the status alone.
  if (assets == DoctorRuntimeAssetsStatus::Ready && !missing.empty()) {
    r.notes.push_back("Developer Metal toolchain is incomplete; missing " + missing_text +
                      ". Bundled runtime assets are ready, so this only blocks rebuilding Metal kernels.");
  } else if (assets == DoctorRuntimeAssetsStatus::NotReady && tools.fully_available) {
    // Here the status can still be Ready, because the complete toolchain makes the host usable;
    // the note tells the reader that the assets themselves need a rebuild.
    r.notes.push_back("Runtime assets at " + r.runtime_assets.path.value_or("unknown") +
                      " are stale or invalid, but the Metal toolchain is available; run zo-engine-bench metal-build "
                      "before relying on repo-owned compiled kernel assets.");
  }

  // These four rows do not depend on any finding and head the list in every report.
  advise(r, "ngram_acceleration_default_on", Severity::Info,
         "N-gram acceleration is enabled by default for the repo-owned MLX runtime.",
         "Use --disable-ngram-acceleration only for direct A/B comparison rows; do not add a separate --ngram-accel "
         "enable flag.");
  advise(r, "mlx_throughput_harness", Severity::Info, "Use the MLX inference-stack harness for throughput claims.",
         "Run scripts/bench_mlx_inference_stack.py with --zo-compare-policies so ZO rows are paired with matching "
         "mlx_lm baseline rows.");
  advise(r, "single_request_benchmark_shape", Severity::Info,
         "Treat batch=1 as the supported MLX performance shape today.",
         "The repo-owned MLX runner is optimized for single-request execution; multi-item batching remains a separate "
         "scheduler/runtime milestone.");
  advise(r, "swiftlm_is_baseline_only", Severity::Warning,
         "Do not treat mlx-swift-lm as an ZO prefill/decode hybrid path.",
         "mlx-swift-lm is admitted as a named benchmark baseline adapter, not as a supported runtime path that can "
         "prefill before ZO decode.");
  // Tied to host support alone, so it also appears when the override has made the machine bring-up
  // only.
  if (!supported) {
    advise(r, "unsupported_host_benchmark_scope", Severity::Warning,
           "Do not publish MLX throughput claims from an unsupported host.",
           "Unsupported-host runs are useful for bring-up only; use a supported Apple Silicon host before comparing "
           "N-gram or quantization policy.");
  }
  const DoctorModelArtifactsReport& m = r.model_artifacts;
  // One of three outcomes: no directory given, a directory that cannot be read as a model, or one
  // that can. Family and ZOQuant advice is given in the last case only, as it relies on the
  // configuration and manifest being there.
  if (!m.selected) {
    advise(r, "model_artifacts_not_selected", Severity::Info,
           "Pass --mlx-model-artifacts-dir for model-specific quantization advice.",
           "Without model artifacts doctor can only report runtime-level guidance, not whether this checkpoint should "
           "be compared against another quantization.");
  } else if (auto reason = dr_unreadable_reason(m)) {
    advise(r, "model_artifacts_unreadable", Severity::Warning, "Model-specific performance advice is unavailable.",
           *reason);
  } else {
    dr_model_rows(r, m);
    if (m.zoquant) dr_zoquant_rows(r, *m.zoquant);
  }
}

// The workflow section is not filled here; the caller sets it on the returned report. Without a
// model directory the model section stays at its "not selected" defaults.
DoctorReport build_doctor_report_with_runtime_assets(sdk::HostReport host, sdk::MetalToolchainReport toolchain,
                                                     DoctorRuntimeAssetsReport runtime_assets,
                                                     const std::optional<std::filesystem::path>& model_dir) {
  DoctorReport r;
  r.host = std::move(host);
  r.metal_toolchain = std::move(toolchain);
  r.runtime_assets = std::move(runtime_assets);
  r.model_artifacts = doctor_model_artifacts_report(model_dir);
  // Must follow the four assignments, since it reads all of them; an input stored later would not
  // be reflected in the status or the advice.
  judge_doctor_report(r);
  return r;
}

Value to_json(const DoctorReport& r) {
  Value v = Value::object();
  v.set("schema_version", r.schema_version);
  v.set("mlx_target", r.mlx_target);
  v.set("status", doctor_status_word(r.status));
  v.set("mlx_runtime_ready", r.mlx_runtime_ready);
  v.set("bringup_allowed", r.bringup_allowed);
  Value install = Value::object();
  install.set("version", r.install_version);
  install.set("mode", r.install_mode);
  v.set("install", std::move(install));
  v.set("workflow", to_json(r.workflow));
  v.set("runtime_assets", to_json(r.runtime_assets));
  v.set("model_artifacts", to_json(r.model_artifacts));
  v.set("host", sdk::to_json(r.host));
  v.set("metal_toolchain", sdk::to_json(r.metal_toolchain));
  // These are the host and asset issues. Those of the model directory are written inside the
  // model_artifacts object and are not merged into this list.
  v.set("issues", dr_string_list(r.issues));
  v.set("notes", dr_string_list(r.notes));
  Value advice = Value::array();
  for (const DoctorAdvice& a : r.performance_advice) {
    Value row = Value::object();
    row.set("id", a.id);
    // Anything that is not a warning is written as "info", so a further severity would need its
    // own word here.
    row.set("severity", a.severity == Severity::Warning ? "warning" : "info");
    row.set("summary", a.summary);
    row.set("detail", a.detail);
    advice.push_back(std::move(row));
  }
  v.set("performance_advice", std::move(advice));
  return v;
}

// Returns lines without line ends; the caller joins them, and an empty string stands for a blank
// line. Values that are not known are replaced by "unknown" or "none" so that the rows stay the
// same from report to report.
std::vector<std::string> render_doctor_text(const DoctorReport& r) {
  const DoctorWorkflowReport& w = r.workflow;
  const DoctorModelArtifactsReport& m = r.model_artifacts;
  std::vector<std::string> lines = {
      "DE Durevo v7.7.0 doctor",
      "Status: " + std::string(doctor_status_text(r.status)),
      "Schema: " + r.schema_version,
      "",
      "Summary:",
      "  - MLX runtime: " + dr_ready(r.mlx_runtime_ready),
      "  - Runtime assets: " + std::string(doctor_runtime_assets_status_text(r.runtime_assets.status)),
      "  - Bring-up allowed: " + dr_yes_no(r.bringup_allowed),
      "  - Target: " + r.mlx_target,
      "  - Host: " + r.host.detected_soc.value_or("unknown") + " (" + r.host.os + "/" + r.host.arch + ")",
      "  - Metal toolchain: " + dr_ready(r.metal_toolchain.fully_available),
      "",
      "Workflow:",
      "  - Mode: " + dr_mode_text(w.mode),
      "  - Current directory: " + w.cwd,
      "  - Source checkout: " + w.source_root.value_or("none"),
      "  - Machine-readable doctor: " + command_text(w.doctor),
      "  - Server: " + command_text(w.server),
      "  - Generate manifest: " + command_text(w.generate_manifest),
      "  - Benchmark: " + command_text(w.benchmark),
      "  - Download model: " + (w.download_model ? command_text(*w.download_model) : std::string("none")),
      "",
      "Model artifacts:",
      "  - Status: " + std::string(doctor_model_artifacts_status_text(m.status)),
      "  - Path: " + m.path.value_or("none"),
      "  - config.json: " + dr_yes_no(m.config_present),
      "  - model-manifest.json: " + dr_yes_no(m.manifest_present),
      "  - safetensors: " + dr_yes_no(m.safetensors_present),
      "  - Model type: " + m.model_type.value_or("unknown"),
  };
  // Missing when no streaming plan could be read or inferred; the report then says nothing about
  // paging.
  if (m.expert_stream) {
    const DoctorExpertStreamReport& s = *m.expert_stream;
    lines.push_back("  - Expert paging: " + std::string(s.enabled ? "selected" : "not selected") + " (mode=" + s.mode +
                    ", reason=" + s.decision_reason + ", source=" + s.source + ")");
    lines.push_back("  - Full weights: " + std::to_string(s.full_resident_bytes) +
                    " bytes; Auto headroom: " + std::to_string(s.auto_headroom_bytes) + " bytes; physical RAM: " +
                    (s.unified_memory_bytes ? std::to_string(*s.unified_memory_bytes) + " bytes" : "unknown"));
    const DoctorResidentEstimate& e = s.resident_estimate;
    // When the KV size is unknown, the footprint shown already includes the fixed 768 MiB
    // allowance of doctor_resident_footprint_bytes, which is what the words "fallback floor" refer
    // to.
    lines.push_back(
        "  - Resident baseline estimate: " + std::to_string(e.full_resident_footprint_bytes) +
        " bytes with assumed default KV pool " + std::to_string(e.assumed_kv_pool_tokens) +
        " tokens (KV: " + (e.kv_pool_bytes ? std::to_string(*e.kv_pool_bytes) + " bytes" : "unknown; fallback floor") +
        "); not a whole-system fit guarantee");
    if (s.enabled) {
      lines.emplace_back(
          "  - Paging trades latency for capacity. This is separate from wired memory; doctor loads no weights.");
    }
  }
  // This row is printed even without metadata, so its absence is stated; the details below follow
  // only when there is some.
  lines.push_back("  - ZOQuant metadata: " + dr_yes_no(m.zoquant.has_value()));
  if (m.zoquant) {
    const DoctorZoquantReport& z = *m.zoquant;
    lines.push_back("  - ZOQuant metadata valid: " + dr_yes_no(z.metadata_valid));
    lines.push_back("  - ZOQuant lineage valid: " + dr_yes_no(z.lineage_valid));
    lines.push_back("  - ZOQuant evidence: " + z.evidence_kind.value_or("unknown"));
    lines.push_back("  - ZOQuant source: " + z.source_model_id.value_or("unknown") + "@" +
                    z.source_revision.value_or("unknown"));
    lines.push_back("  - ZOQuant measured BPW: " +
                    (z.measured_total_bpw ? dr_four_decimals(*z.measured_total_bpw) : std::string("unknown")));
    // The empty list is tested here because joining it would leave the row without a value.
    lines.push_back("  - ZOQuant precision bits: " +
                    (z.precision_bits.empty() ? std::string("unknown") : dr_joined_bits(z.precision_bits)));
    lines.push_back("  - ZOQuant quantized modules: " + std::to_string(z.quantized_module_count) + " (failed " +
                    std::to_string(z.failed_module_count) + ", fallback " + std::to_string(z.fallback_module_count) +
                    ")");
  }
  if (!m.selected) lines.emplace_back("  - Next: pass --mlx-model-artifacts-dir <model-dir> for model-specific checks");
  // The empty string puts a blank line before the heading; the sections below are opened in the
  // same way.
  lines.insert(lines.end(), {"", "Host:"});
  lines.push_back("  - Supported MLX runtime host: " + dr_yes_no(r.host.supported_mlx_runtime));
  lines.push_back("  - Unsupported-host override active: " + dr_yes_no(r.host.unsupported_host_override_active));
  lines.insert(lines.end(), {"", "Runtime assets:"});
  lines.push_back("  - Status: " + std::string(doctor_runtime_assets_status_text(r.runtime_assets.status)));
  lines.push_back("  - Source: " + r.runtime_assets.source.value_or("none"));
  lines.push_back("  - Path: " + r.runtime_assets.path.value_or("none"));
  lines.push_back("  - Issue: " + r.runtime_assets.issue.value_or("none"));
  lines.insert(lines.end(), {"", "Metal toolchain:"});
  // Availability and version are independent: a missing tool is still given a version column,
  // which reads "unknown" if none was recorded.
  const auto tool_line = [](std::string_view name, const sdk::ToolStatusReport& t) {
    return "  - " + std::string(name) + ": " + (t.available ? "available" : "missing") + " - " +
           dr_tool_version_summary(t);
  };
  lines.push_back(tool_line("metal", r.metal_toolchain.metal));
  lines.push_back(tool_line("metallib", r.metal_toolchain.metallib));
  lines.push_back(tool_line("metal-ar", r.metal_toolchain.metal_ar));
  lines.insert(lines.end(), {"", "Issues:"});
  dr_bullets(lines, r.issues);
  // Listed apart from the issues above because the judging step does not copy them; a Ready host
  // can thus still show problems with the chosen model directory.
  lines.insert(lines.end(), {"", "Model artifact issues:"});
  dr_bullets(lines, m.issues);
  lines.insert(lines.end(), {"", "Notes:"});
  dr_bullets(lines, r.notes);
  lines.insert(lines.end(), {"", "Performance advice:"});
  // Two passes over the same list put the warnings first, whatever the order in which the rows
  // were added; within a group that order is kept.
  dr_advice_group(lines, "Warnings", r.performance_advice, Severity::Warning);
  dr_advice_group(lines, "Info", r.performance_advice, Severity::Info);
  return lines;
}

}  // namespace zo::bench
