/*
 * Turns a session configuration into an engine core and, for speech models, into the model loaded
 * beside it. For the native backend, control runs from the process-wide overrides through the
 * artefacts, read from the model directory or generated there first, to a runner that is adjusted
 * and then handed to the core. Delegated backends and speech models get a core without a runner.
 * The report and the speech-model loader read the same manifest again but do not generate it, so
 * on a fresh checkpoint the core has to be built first. The overrides and the temporary-name
 * counter are shared by all sessions of the process.
 */
#include "sdk/native_session.h"

#include "base/env.h"
#include "model/whisper/whisper_model.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "core/convert/convert.h"
#include "core/convert/deepseek_v4_chat.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"
#include "core/manifest/manifest_json.h"
#include "core/manifest/validate.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/expert_stream/stream_mode.h"
#include "model/fastpath/speculation_switches.h"
#include "model/runner/runner.h"
#include "sdk/host.h"
#include "sdk/runner_settings.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;
using K = EngineSessionError::Kind;

// Wraps the error in two layers, a Metal runtime error of kind NativeModel inside a session error.
// It also serves as the mapping function of ZO_TRY_WITH.
EngineSessionError native_model_error(core::NativeModelError e) {
  core::MetalRuntimeError m;
  m.kind = core::MetalRuntimeError::Kind::NativeModel;
  m.native_model = std::move(e);
  return EngineSessionError(std::move(m));
}

core::KvManagerConfig kv_manager_config(const KvConfig& kv) {
  // Passed by position, so the order must follow that of core::KvManagerConfig.
  return core::KvManagerConfig{kv.block_size_tokens, kv.total_blocks, kv.cache_group_id};
}

// Sets the block pool and the prefill fairness limits, which native and delegated cores share. No
// runner is set here; build_native_core adds one for native text models.
std::unique_ptr<core::EngineCore> plain_core(const EngineSessionConfig& config) {
  auto core = std::make_unique<core::EngineCore>(kv_manager_config(config.kv_config));
  core->fair_multi_prefill_enabled = config.multi_prefill_fair;
  core->fair_multi_prefill_chunk_tokens = config.max_prefill_tokens_per_request_per_step;
  core->fair_multi_prefill_admission_cap = config.max_inflight_prefill_requests;
  return core;
}

model::StreamExpertsMode stream_mode(MlxStreamExpertsMode m) {
  switch (m) {
    case MlxStreamExpertsMode::Off: return model::StreamExpertsMode::Off;
    case MlxStreamExpertsMode::On: return model::StreamExpertsMode::On;
    // Auto leaves the switch for the return below it. Without a default label the compiler can
    // warn when a new enumerator is not handled.
    case MlxStreamExpertsMode::Auto: break;
  }
  return model::StreamExpertsMode::Auto;
}

constexpr int kManifestTempAttempts = 128;

// write may take fewer bytes than asked: if 60 of 100 go out, the next round offers the remaining
// 40. A call interrupted by a signal is repeated. On failure errno is left for the caller to
// report.
bool write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the generated manifest through a temporary file beside D/model-manifest.json, created
// exclusively (so a concurrent generation or a leftover file is never overwritten) under the next
// numbered name, up to kManifestTempAttempts of them; the file is synced and renamed onto the
// final name, and removed again when writing, syncing or renaming fails. Errors are ReadFile
// errors naming the manifest path, as every I/O failure of the generation is reported.
base::Result<void, core::ConvertError> write_generated_manifest(const fs::path& dir, std::string_view text) {
  const fs::path manifest = dir / core::kNativeManifestFileName;
  // The pid keeps processes apart and the counter keeps threads of one process apart.
  const std::string prefix = ".zo-engine-manifest.tmp-" + std::to_string(::getpid()) + "-";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kManifestTempAttempts; ++attempt) {
    // The number is drawn inside the loop, so a name found taken is not tried again, by this call
    // or by another thread.
    temp = dir / (prefix + std::to_string(manifest_temp_sequence().fetch_add(1)));
    // O_EXCL makes the creation fail when the name exists, instead of opening that file. O_CLOEXEC
    // keeps the descriptor from programs the process starts meanwhile.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // Another name helps only against a taken one. Errors such as a read-only directory would meet
    // the next name as well, so they end the loop at once.
    if (errno != EEXIST) return base::err(core::ConvertError::read_file(manifest, base::OsError::last().message));
  }
  // Still negative here means that all the attempts met an existing file.
  if (fd < 0) {
    return base::err(core::ConvertError::read_file(manifest, "could not create a unique manifest temp file after " +
                                                                 std::to_string(kManifestTempAttempts) + " attempts"));
  }
  // Takes the error number as an argument because unlink may overwrite errno before the message is
  // made.
  auto fail = [&](int errnum) {
    ::unlink(temp.c_str());
    return base::err(core::ConvertError::read_file(manifest, base::OsError::from_errno(errnum).message));
  };
  // The sync runs only after a complete write. It comes before the rename so that the final name
  // does not point to contents that have not been flushed.
  if (!write_all_bytes(fd, text) || ::fsync(fd) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  // A failing close counts as a failed write. The descriptor is not closed a second time; only the
  // file is removed.
  if (::close(fd) != 0) return fail(errno);
  // Both names are in one directory, so the rename replaces the target in one step and a reader
  // finds either no manifest, the previous one or the complete new one.
  if (::rename(temp.c_str(), manifest.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::atomic<std::uint64_t>& manifest_temp_sequence() {
  // Initialised on first use, with the thread safety the language gives to local statics. It
  // starts at 0 in each process, so a reused pid can meet names left behind earlier; the exclusive
  // creation then moves on to the next number.
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

bool prefix_reuse_disabled_by_env() {
  // "on" is not one of its words.
  const std::optional<std::string> raw = base::env_var_now("ZO_ENGINE_PREFIX_REUSE_DISABLED");
  // An unset variable gives false, so reuse stays enabled by default.
  return raw && base::parse_yes_flag(*raw);
}

base::Result<core::NativeModelArtifacts, EngineSessionError> load_native_artifacts(const fs::path& dir) {
  auto first = core::NativeModelArtifacts::from_dir(dir);
  if (first.ok()) return std::move(first).value();
  // Only a missing manifest leads to generation. One that exists but cannot be read is returned as
  // an error, so a damaged or hand-edited file is not replaced.
  if (!first.error().is_manifest_not_found()) return base::err(native_model_error(std::move(first).error()));

  std::error_code ec;
  // Looks again because another process may have written the manifest since the first attempt;
  // generation is then skipped and that file is read below.
  if (!fs::exists(dir / core::kNativeManifestFileName, ec)) {
    auto converted = core::convert_hf_model_dir(dir);
    if (!converted.ok()) {
      return base::err(native_model_error(core::NativeModelError::auto_convert(dir, converted.error().message())));
    }
    core::NativeModelManifest manifest = std::move(converted).value();
    // Added before validation and writing, so the note is part of the file and comes back when the
    // manifest is loaded.
    manifest.runtime_status.notes.push_back(
        "auto-generated by zo-engine from config.json + safetensors headers (no tensor data converted)");
    // Validation has to come before the write: an invalid file left in the directory would be
    // found by the next load, which would then not convert again.
    if (auto valid = core::validate_native_model_manifest(dir, manifest); !valid.ok()) {
      const core::ConvertError invalid = core::ConvertError::generated_manifest_invalid(dir, valid.error().to_string());
      return base::err(native_model_error(core::NativeModelError::auto_convert(dir, invalid.message())));
    }
    auto text = core::write_native_model_manifest(manifest);
    if (!text.ok()) {
      const core::ConvertError bad = core::ConvertError::parse_json(dir / core::kNativeManifestFileName, text.error());
      return base::err(native_model_error(core::NativeModelError::auto_convert(dir, bad.message())));
    }
    if (auto written = write_generated_manifest(dir, *text); !written.ok()) {
      return base::err(native_model_error(core::NativeModelError::auto_convert(dir, written.error().message())));
    }
    if (auto chat = core::ensure_deepseek_v4_chat_template(dir); !chat.ok()) {
      return base::err(native_model_error(core::NativeModelError::auto_convert(dir, chat.error().message())));
    }
  }
  // The result is read from disk even when the manifest was generated just now, so a generated
  // manifest passes the same loading as one that came with the model.
  ZO_TRY_WITH(core::NativeModelArtifacts second, core::NativeModelArtifacts::from_dir(dir), native_model_error);
  return second;
}

model::SessionBudget session_memory_budget(const EngineSessionConfig& config) {
  model::SessionBudget budget;
  // One factor is widened first, so the product is formed in 64 bits; 65535 blocks' worth of
  // tokens times 4294967295 would not fit in 32.
  budget.kv_capacity_tokens = std::uint64_t{config.kv_config.block_size_tokens} * config.kv_config.total_blocks;
  budget.max_batch_tokens = config.prefill_chunk ? std::max<std::uint64_t>(1, *config.prefill_chunk) : 2048;
  return budget;
}

base::Result<std::unique_ptr<core::EngineCore>, EngineSessionError> build_native_core(
    const EngineSessionConfig& config, std::optional<model::MlxPrefixCacheStore> prefix_cache_store,
    std::shared_ptr<model::SharedWeightsCell> shared_weights) {
  // Returns before the overrides below, so a delegated session leaves the process-wide settings as
  // they were.
  if (config.selected_backend != SelectedBackend::Mlx) return plain_core(config);
  // The last native session built in the process sets the profile; an unknown name changes nothing.
  if (config.speculation_profile) (void)model::set_speculation_profile_override(*config.speculation_profile);
  // Set for each native session, Auto included, so the choice of an earlier session does not carry
  // over. It has to precede the building of the runner.
  model::set_stream_experts_override(stream_mode(config.mlx_stream_experts));
  if (!config.mlx_model_artifacts_dir) return base::err(EngineSessionError::of(K::MlxRuntimeArtifactsRequired));
  ZO_TRY(core::NativeModelArtifacts artifacts, load_native_artifacts(*config.mlx_model_artifacts_dir));
  // A speech model gets no runner: the session assembly loads it beside a plain core.
  if (artifacts.traits().speech_model) return plain_core(config);
  model::MlxRunnerOptions options;
  options.session_memory_budget = session_memory_budget(config);
  // Taken from the budget and not from the configuration, so the default and the lower bound apply
  // to both: an unset chunk gives 2048 in each place, a chunk of 0 gives 1.
  options.prefill_chunk = options.session_memory_budget->max_batch_tokens;
  options.disable_ngram_acceleration = config.disable_ngram_acceleration;
  options.ngram_stacking_disabled = config.mlx_mtp_disable_ngram_stacking;
  options.prefix_cache_store = std::move(prefix_cache_store);
  options.shared_weights = std::move(shared_weights);
  auto runner = model::MlxRunner::from_artifacts_inner(artifacts, std::move(options));
  if (!runner.ok()) {
    const model::MlxRunnerError& e = runner.error();
    // A weight-load error with details is worded from those details; the other errors use their
    // own text. Both become a Generic runtime error, so callers can tell them apart by message
    // only.
    std::string message = e.kind == model::MlxRunnerError::Kind::WeightLoad && e.weight
                              ? "weight loading failed: " + e.weight->to_string()
                              : e.to_string();
    return base::err(EngineSessionError(
        core::MetalRuntimeError::with_message(core::MetalRuntimeError::Kind::Generic, std::move(message))));
  }
  // The MTP-enabled flag and the FA pool configuration are settled before the runner is wrapped
  // for request execution.
  ZO_RETURN_IF_ERROR(apply_session_mtp_policy(config.mlx_mtp_policy, *runner.value()));
  realign_fa_pool(*runner.value(), config.kv_config);
  auto core = plain_core(config);
  // The runner is moved away here, so the adjustments above cannot be made later through this
  // variable.
  core->runner = model::MlxExecutionRunner::create(std::move(runner).value());
  core->prefix_reuse_enabled = !prefix_reuse_disabled_by_env();
  core->generation_kind = core::generation_kind_from_manifest(artifacts.manifest, artifacts.traits());
  return core;
}

std::optional<NativeModelReport> native_model_report(const EngineSessionConfig& config,
                                                     const core::ExecutionRunner* runner) {
  if (!config.mlx_model_artifacts_source) return std::nullopt;
  std::optional<core::NativeModelArtifactsSummary> summary;
  // The runner's own summary comes first; the directory is read only when there is no runner or it
  // has none to give.
  if (runner != nullptr) summary = runner->native_model_artifacts_summary();
  if (!summary) {
    if (!config.mlx_model_artifacts_dir) return std::nullopt;
    auto artifacts = core::NativeModelArtifacts::from_dir(*config.mlx_model_artifacts_dir);
    if (!artifacts.ok()) return std::nullopt;
    summary = artifacts->summary();
  }
  NativeModelReport r;
  r.artifacts_source = *config.mlx_model_artifacts_source;
  r.model_family = summary->model_family;
  // Any format other than Gguf is reported as safetensors.
  r.tensor_format = summary->tensor_format == core::NativeTensorFormat::Gguf ? "gguf" : "safetensors";
  if (summary->source_quantization) {
    const auto& q = *summary->source_quantization;
    SourceQuantizationReport sq;
    sq.format = q.format;
    for (const auto& [k, v] : q.tensor_type_counts) sq.tensor_type_counts[k] = v;
    sq.quantized_tensor_count = q.quantized_tensor_count;
    sq.contains_quantized_tensors = q.contains_quantized_tensors;
    r.source_quantization = std::move(sq);
  }
  r.runtime_status = {summary->runtime_status.ready, summary->runtime_status.blockers, summary->runtime_status.notes};
  r.layer_count = summary->layer_count;
  r.tensor_count = summary->tensor_count;
  r.tie_word_embeddings = summary->tie_word_embeddings;
  r.is_moe = summary->is_moe;
  r.is_hybrid_attention = summary->is_hybrid_attention;
  r.hybrid_full_attention_interval = summary->hybrid_full_attention_interval;
  r.mla_kv_latent_dim = summary->mla_kv_latent_dim;
  r.moe_active_experts = summary->moe_active_experts;
  // Without a runner, or when it has no binding summary, the binding fields keep their defaults,
  // so a report made from disk shows no prepared bindings.
  if (runner != nullptr) {
    if (auto b = runner->native_model_binding_summary()) {
      r.bindings_prepared = b->bindings_prepared;
      r.buffers_bound = b->buffers_bound;
      r.buffer_count = b->buffer_count;
      r.buffer_bytes = b->buffer_bytes;
      r.source_quantized_binding_count = b->source_quantized_binding_count;
      r.source_q4_k_binding_count = b->source_q4_k_binding_count;
      r.source_q5_k_binding_count = b->source_q5_k_binding_count;
      r.source_q6_k_binding_count = b->source_q6_k_binding_count;
      r.source_q8_0_binding_count = b->source_q8_0_binding_count;
    }
  }
  return r;
}

base::Result<std::shared_ptr<const model::whisper::WhisperModel>, EngineSessionError> load_native_whisper_model(
    const EngineSessionConfig& config) {
  if (config.selected_backend != SelectedBackend::Mlx) return std::shared_ptr<const model::whisper::WhisperModel>();
  // A native core is built from the model directory (its construction refuses a configuration
  // without one with MlxRuntimeArtifactsRequired), so a configuration without a directory here
  // comes with a core that drives a runner of its own (the benchmark's and the tests' hosts of
  // a scripted runner): it holds no speech model, and refusing it would refuse a working session.
  if (!config.mlx_model_artifacts_dir) return std::shared_ptr<const model::whisper::WhisperModel>();
  // Does not generate a missing manifest but reports it as an error. After load_native_artifacts
  // has succeeded for the directory, the file is there.
  ZO_TRY_WITH(core::NativeModelArtifacts artifacts,
              core::NativeModelArtifacts::from_dir(*config.mlx_model_artifacts_dir), native_model_error);
  // The manifest's family facts are resolved once at load into traits (ARCHITECTURE.md: generic
  // code never compares family names); `speech_model` is the "whisper" family.
  if (!artifacts.traits().speech_model) return std::shared_ptr<const model::whisper::WhisperModel>();
  std::vector<std::string> files;
  files.reserve(artifacts.manifest.tensors.size());
  // One entry per tensor, in manifest order, so a file that holds several tensors is listed
  // several times.
  for (const core::NativeTensorSpec& t : artifacts.manifest.tensors) files.push_back(t.file);
  auto loaded = model::whisper::WhisperModel::load(artifacts.root_dir, files);
  if (!loaded.ok()) return base::err(EngineSessionError::whisper_failed(loaded.error().to_string()));
  return std::shared_ptr<const model::whisper::WhisperModel>(
      std::make_shared<model::whisper::WhisperModel>(std::move(loaded).value()));
}

}  // namespace zo::sdk
