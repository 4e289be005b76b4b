/*
 * Turns the runtime block of a manifest into a RuntimeConfig, or refuses it with the first rule it
 * breaks, and renders such a config as JSON. The conversion picks one checker by selected backend;
 * that checker tests tier, policy, fallback reason, adapter and preset as far as they matter to
 * it, and the remaining fields are copied only after it passes. The config then feeds the model
 * probe and the metadata writer, where a live session's report takes precedence over configured
 * values. No state is kept between calls, but the environment and the file system are read at call
 * time.
 */
#include "bench/runtime_config.h"

#include <cstdlib>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "sdk/host.h"
#include "sdk/native_session.h"
#include "sdk/session_config.h"

namespace zo::bench {

namespace {

using base::json::Value;
using sdk::ResolutionPolicy;
using sdk::SelectedBackend;
using sdk::SupportTier;

CliError contract_invalid(const std::string& text) {
  return CliError::contract("invalid benchmark runtime backend-resolution contract: " + text);
}

// An absent reason and one made only of Unicode white space count the same, so padding cannot meet
// the fallback_reason requirement.
bool blank(const std::optional<std::string>& reason) {
  return !reason || base::trim_unicode_white_space(*reason).empty();
}

// Both adapter kinds belong to the llama.cpp backend.
constexpr std::string_view kAdapterBackend = "LlamaCpp";

// Every path ends in a refusal; the tests only decide which message is given. A block with the
// right tier, a permitted policy, a reason and an adapter still fails on the last line, because
// both adapter kinds are llama.cpp ones. This is why a converted config never has the
// MlxLmDelegated backend.
CliResult<void> check_delegated_mlx_lm(const RuntimeManifest& r) {
  if (r.support_tier != SupportTier::MlxLmDelegated) {
    return base::err(contract_invalid("mlx-lm delegated backend requires mlx_lm_delegated support tier, got " +
                                      std::string(sdk::debug_name(r.support_tier))));
  }
  if (r.resolution_policy == ResolutionPolicy::MlxOnly) {
    return base::err(contract_invalid("mlx_only policy cannot resolve to mlx-lm delegated backend"));
  }
  if (blank(r.fallback_reason)) {
    return base::err(contract_invalid("mlx-lm delegated backend requires fallback_reason/delegation reason"));
  }
  if (!r.backend_adapter) {
    return base::err(CliError::contract("runtime.backend_adapter is required when selected_backend is llama_cpp"));
  }
  return base::err(CliError::contract("runtime.backend_adapter kind does not match selected_backend: adapter=" +
                                      std::string(kAdapterBackend) + ", selected_backend=MlxLmDelegated"));
}

CliResult<void> check_mlx(const RuntimeManifest& r) {
  if (r.support_tier != SupportTier::MlxCertified && r.support_tier != SupportTier::MlxPreview) {
    return base::err(contract_invalid("mlx backend requires a MLX support tier, got " +
                                      std::string(sdk::debug_name(r.support_tier))));
  }
  // Presence alone is refused, even of a blank string, unlike the blank() test in the other two
  // checkers.
  if (r.fallback_reason) return base::err(contract_invalid("mlx backend cannot carry a fallback reason"));
  if (r.backend_adapter) {
    return base::err(
        CliError::contract("runtime.backend_adapter must be omitted when selected_backend is mlx; found adapter=" +
                           std::string(kAdapterBackend)));
  }
  if (r.llama_cpp_preset) {
    return base::err(CliError::contract("runtime.llama_cpp_preset must be omitted when selected_backend is mlx"));
  }
  return {};
}

// Returns the preset to run with, not just a verdict, so the caller always has one to store on
// success. The order of the tests fixes which message a manifest with several mistakes gets.
CliResult<LlamaCppPresetManifest> check_llama_cpp(const RuntimeManifest& r, bool require_prefix_reuse) {
  const std::string backend(sdk::debug_name(r.selected_backend));
  if (r.support_tier != SupportTier::LlamaCpp) {
    return base::err(contract_invalid("llama.cpp backend " + backend + " requires llama.cpp support tier, got " +
                                      std::string(sdk::debug_name(r.support_tier))));
  }
  if (r.resolution_policy == ResolutionPolicy::MlxOnly) {
    return base::err(contract_invalid("mlx_only policy cannot resolve to llama.cpp backend " + backend));
  }
  if (blank(r.fallback_reason)) {
    return base::err(contract_invalid("llama.cpp backend " + backend + " requires fallback_reason"));
  }
  if (!r.backend_adapter) {
    return base::err(CliError::contract("runtime.backend_adapter is required when selected_backend is llama_cpp"));
  }
  // The default skips the checks below, so its values must meet them by themselves: one slot,
  // physical 512 within logical 2048, and cache_prompt true, which also satisfies
  // require_prefix_reuse. A change to default_llama_cpp_preset() has to keep this.
  if (!r.llama_cpp_preset) return default_llama_cpp_preset();
  const LlamaCppPresetManifest& p = *r.llama_cpp_preset;
  if (p.parallel_slots == 0) {
    return base::err(CliError::contract("runtime.llama_cpp_preset.parallel_slots must be greater than zero"));
  }
  // The batch sizes are optional. An empty one does not compare equal to 0u, so leaving it out
  // passes and only an explicit zero is refused.
  if (p.logical_batch_size == 0u) {
    return base::err(CliError::contract("runtime.llama_cpp_preset.logical_batch_size must be greater than zero"));
  }
  if (p.physical_batch_size == 0u) {
    return base::err(CliError::contract("runtime.llama_cpp_preset.physical_batch_size must be greater than zero"));
  }
  // Compared only when both sizes are given: with logical 2048, a physical size of 512 or 2048
  // passes and 4096 is refused.
  if (p.logical_batch_size && p.physical_batch_size && *p.physical_batch_size > *p.logical_batch_size) {
    return base::err(
        CliError::contract("runtime.llama_cpp_preset.physical_batch_size must not exceed logical_batch_size"));
  }
  if (require_prefix_reuse && !p.cache_prompt) {
    return base::err(CliError::contract(
        "runtime.llama_cpp_preset.cache_prompt must be true when checks.require_prefix_reuse is true"));
  }
  return p;
}

}  // namespace

LlamaCppPresetManifest default_llama_cpp_preset() {
  LlamaCppPresetManifest p;
  p.name = "safe_stepwise_server";
  p.parallel_slots = 1;
  p.continuous_batching = true;
  p.logical_batch_size = 2048;
  p.physical_batch_size = 512;
  p.cache_prompt = true;
  p.speculative_decode_mode = "disabled";
  p.metrics_endpoint = "server:/metrics";
  return p;
}

CliResult<RuntimeConfig> runtime_config_from_manifest(const BenchmarkManifest& manifest) {
  const RuntimeManifest& r = manifest.runtime;
  // Tested before the switch, so this message wins over the tier mismatch that the checkers would
  // report for the same manifest.
  if (r.support_tier == SupportTier::Unsupported) {
    return base::err(contract_invalid("unsupported support tier cannot resolve to a runnable backend"));
  }
  RuntimeConfig config;
  switch (r.selected_backend) {
    case SelectedBackend::MlxLmDelegated: ZO_RETURN_IF_ERROR(check_delegated_mlx_lm(r)); break;
    case SelectedBackend::Mlx: ZO_RETURN_IF_ERROR(check_mlx(r)); break;
    case SelectedBackend::LlamaCpp: {
      // Only this case fills the preset and the adapter. For mlx both stay empty, check_mlx having
      // refused a manifest that sets either.
      ZO_TRY(LlamaCppPresetManifest preset, check_llama_cpp(r, manifest.checks.require_prefix_reuse));
      config.llama_cpp_preset = std::move(preset);
      config.backend_adapter = r.backend_adapter;
      break;
    }
  }
  config.selected_backend = r.selected_backend;
  config.support_tier = r.support_tier;
  config.resolution_policy = r.resolution_policy;
  config.fallback_reason = r.fallback_reason;
  config.deterministic = r.deterministic;
  config.max_batch_tokens = r.max_batch_tokens;
  config.kv_total_blocks = r.kv_total_blocks;
  config.block_size_tokens = 16;
  config.prefix_cache = r.flags.prefix_cache;
  // The manifest's directory wins over the environment variable, and artifacts_source records
  // which of them was used. With neither, the directory stays empty, so native_model_report()
  // returns none for that config.
  if (r.mlx_model_artifacts_dir) {
    config.mlx_model_artifacts_dir = std::filesystem::path(*r.mlx_model_artifacts_dir);
    config.artifacts_source = sdk::NativeArtifactsSource::ExplicitConfig;
  } else if (std::optional<std::string> env = base::env_bytes_now("VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR")) {
    // The session's default configuration takes the directory from the environment.
    config.mlx_model_artifacts_dir = std::filesystem::path(*env);
    config.artifacts_source = sdk::NativeArtifactsSource::ExplicitEnv;
  } else {
    config.artifacts_source = sdk::NativeArtifactsSource::RepoAutoDetect;
  }
  return config;
}

std::optional<sdk::NativeModelReport> RuntimeConfig::native_model_report() const {
  if (selected_backend != SelectedBackend::Mlx || !mlx_model_artifacts_dir) return std::nullopt;
  std::error_code ec;
  // The error_code overload reports failure without throwing. It yields false for a missing path,
  // which therefore goes on to the sdk call; only an actual regular file is turned away here.
  if (std::filesystem::is_regular_file(*mlx_model_artifacts_dir, ec)) return std::nullopt;
  sdk::EngineSessionConfig probe;
  probe.mlx_model_artifacts_dir = *mlx_model_artifacts_dir;
  // The probe names its directory outright, so any source but the environment is passed as
  // ExplicitConfig. A config filled in by hand may hold a directory together with the
  // RepoAutoDetect default.
  probe.mlx_model_artifacts_source = artifacts_source == sdk::NativeArtifactsSource::ExplicitEnv
                                         ? sdk::NativeArtifactsSource::ExplicitEnv
                                         : sdk::NativeArtifactsSource::ExplicitConfig;
  return sdk::native_model_report(probe, nullptr);
}

// Sets the configured values first and then, given a report, sets the same keys again from the
// session. The order of the two parts is what gives the session the last word.
Value serialize_runtime_metadata(const RuntimeConfig& config, const sdk::RuntimeReport* report) {
  Value out = Value::object();
  out.set("selected_backend", sdk::name(config.selected_backend));
  out.set("support_tier", sdk::name(config.support_tier));
  out.set("resolution_policy", sdk::name(config.resolution_policy));
  out.set("deterministic", config.deterministic);
  out.set("max_batch_tokens", config.max_batch_tokens);
  out.set("block_size_tokens", config.block_size_tokens);
  Value flags = Value::object();
  flags.set("prefix_cache", config.prefix_cache);
  out.set("flags", std::move(flags));
  out.set("host", sdk::to_json(sdk::runtime_host_report()));
  out.set("metal_toolchain", sdk::to_json(sdk::runtime_metal_toolchain_report()));
  // Depends on the config alone, whereas backend_adapter further down depends on the effective
  // backend.
  if (config.llama_cpp_preset) out.set("llama_cpp_preset", preset_json(*config.llama_cpp_preset));
  SelectedBackend effective = config.selected_backend;
  if (report != nullptr) {
    effective = report->selected_backend;
    out.set("selected_backend", sdk::name(report->selected_backend));
    out.set("support_tier", sdk::name(report->support_tier));
    out.set("resolution_policy", sdk::name(report->resolution_policy));
    out.set("capabilities", sdk::to_json(report->capabilities));
    out.set("host", sdk::to_json(report->host));
    out.set("metal_toolchain", sdk::to_json(report->metal_toolchain));
    // The session decides here: when it reports no reason the key stays absent, even if the config
    // holds one.
    if (report->fallback_reason) {
      out.set("fallback_reason", *report->fallback_reason);
    } else {
      out.erase("fallback_reason");
    }
    if (report->mlx_runtime) {
      Value rt = Value::object();
      rt.set("runner", "metal_bringup");
      if (report->mlx_runtime->artifacts_source) {
        rt.set("artifacts_source", sdk::name(*report->mlx_runtime->artifacts_source));
      }
      out.set("mlx_runtime", std::move(rt));
    }
    if (report->mlx_model) out.set("mlx_model", sdk::to_json(*report->mlx_model));
  }
  if (config.kv_total_blocks) out.set("kv_total_blocks", *config.kv_total_blocks);
  // The effective backend is the reported one when there is a report, so a llama_cpp config whose
  // session reports mlx gets no adapter entry.
  if (effective == SelectedBackend::LlamaCpp && config.backend_adapter) {
    out.set("backend_adapter", adapter_json(*config.backend_adapter));
  }
  // Without a session the config is the only source for these two keys. With one, the model entry
  // comes from the report or is left out, and the file system is not probed.
  if (report == nullptr) {
    if (config.fallback_reason) out.set("fallback_reason", *config.fallback_reason);
    if (auto model = config.native_model_report()) out.set("mlx_model", sdk::to_json(*model));
  }
  return out;
}

}  // namespace zo::bench
