/*
 * Decides whether a model pack carries valid evidence that batched decoding was checked for this
 * pack, engine, MLX, device and environment. The evidence is a JSON file in the pack directory; it
 * is parsed into strings and scenarios, then compared with a context built from the running
 * process. The first check that fails gives the status, so the order of checks is part of the
 * result. Certified is reached only when every identity matches and each required scenario is
 * covered by a passed one.
 */
#include "model/runner/batched_decode_certification.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "mlx_sys/error.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim.h"
#include "model/kv/batched_decode_session.h"

// Declared at global scope so that it names the C library's variable and not a member of the
// namespace below.
extern char** environ;

namespace zo::model {
namespace {

namespace json = base::json;
using Status = BatchedDecodeCertificationStatus;

// The evidence as written in the file: parsing checks presence and type only, and the values are
// judged later.
struct Evidence {
  std::string schema_version, verdict, model_family, artifact_fingerprint_sha256, engine_version, mlx_version,
      device_architecture, runtime_contract, numerics_env_sha256;
  std::vector<BatchedDecodeCertificationScenario> scenarios;
};

// A missing key and a value of another type both give false, and out is then left unchanged.
bool get_string(const json::Value& o, const char* key, std::string& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Floating-point numbers are refused, as is a value too large for T: with a 32-bit T, 4294967296
// gives false instead of wrapping to 0.
template <class T>
bool get_uint(const json::Value& o, const char* key, T& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_number() || v->number_kind() == json::NumberKind::kF64) return false;
  auto n = v->as_u64();
  if (!n || *n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*n);
  return true;
}

bool get_bool(const json::Value& o, const char* key, bool& out) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// Every field is required and one malformed scenario voids the whole evidence. Keys not asked for
// are ignored. An empty scenario list still parses, and fails later on coverage.
std::optional<Evidence> parse_evidence(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const json::Value& o = parsed.value();
  Evidence e;
  bool ok = get_string(o, "schema_version", e.schema_version) && get_string(o, "verdict", e.verdict) &&
            get_string(o, "model_family", e.model_family) &&
            get_string(o, "artifact_fingerprint_sha256", e.artifact_fingerprint_sha256) &&
            get_string(o, "engine_version", e.engine_version) && get_string(o, "mlx_version", e.mlx_version) &&
            get_string(o, "device_architecture", e.device_architecture) &&
            get_string(o, "runtime_contract", e.runtime_contract) &&
            get_string(o, "numerics_env_sha256", e.numerics_env_sha256);
  const json::Value* scenarios = o.find("scenarios");
  if (!ok || scenarios == nullptr || !scenarios->is_array()) return std::nullopt;
  for (const json::Value& s : scenarios->items()) {
    BatchedDecodeCertificationScenario sc;
    if (!s.is_object() || !get_uint(s, "batch", sc.batch) || !get_uint(s, "prompt_len", sc.prompt_len) ||
        !get_uint(s, "gen_len", sc.gen_len) || !get_uint(s, "prompt_seed", sc.prompt_seed) ||
        !get_bool(s, "ragged", sc.ragged) || !get_string(s, "sampling", sc.sampling) ||
        !get_bool(s, "passed", sc.passed)) {
      return std::nullopt;
    }
    e.scenarios.push_back(std::move(sc));
  }
  return e;
}

}  // namespace

// The grid that evidence must cover. Rows give batch, prompt length, seed and raggedness;
// generation length 64, greedy sampling and passed are the same for all. Adding a row makes
// existing evidence without that scenario end as CoverageIncomplete.
std::vector<BatchedDecodeCertificationScenario> required_certification_scenarios() {
  struct Row {
    std::uint32_t batch, prompt_len;
    std::uint64_t seed;
    bool ragged;
  };
  std::vector<BatchedDecodeCertificationScenario> out;
  for (Row r : {Row{2, 32, 0, false},
                {4, 32, 0, false},
                {4, 128, 0, false},
                {4, 128, 1, false},
                {4, 512, 0, false},
                {4, 128, 0, true},
                {8, 128, 0, false},
                {2, 992, 0, false}}) {
    // Positional initialisation: the values must follow the field order of the scenario struct.
    out.push_back({r.batch, r.prompt_len, 64, r.seed, r.ragged, "greedy", true});
  }
  return out;
}

std::string_view certification_status_reason(Status s) { return certification_reason(static_cast<std::uint8_t>(s)); }

// Hashes the environment variables that start with ZO_MLX_ or MLX_, apart from four batched-decode
// switches, so changing those four keeps evidence valid. Any other variable with these prefixes
// counts, profile switches included: setting ZO_MLX_PREFILL_PROFILE changes the digest and leads
// to EnvironmentMismatch. With nothing left after filtering, the digest covers just the domain
// text and its zero byte.
std::string numerics_env_sha256_from_iter(std::vector<std::pair<std::string, std::string>> env) {
  std::erase_if(env, [](const auto& p) {
    const std::string& n = p.first;
    if (!n.starts_with("ZO_MLX_") && !n.starts_with("MLX_")) return true;
    return n == "ZO_MLX_BATCHED_DECODE" || n == "ZO_MLX_BATCHED_DECODE_MAX" || n == "ZO_MLX_BATCHED_DECODE_SAMPLING" ||
           n == "ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED";
  });
  // The order of the process environment is arbitrary, so sorting by name, then value, makes equal
  // settings hash equally.
  std::sort(env.begin(), env.end());
  base::Sha256 h;
  h.update("zo.mlx.batched_decode.numerics_env.v1");
  h.update(std::string_view("\0", 1));
  // Each variable adds one line, for example MLX_A=1 and a newline.
  for (const auto& [name, value] : env) {
    h.update(name);
    h.update("=");
    h.update(value);
    h.update("\n");
  }
  return h.finish_hex();
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  // Variables are hashed byte for byte (a lossless form for text that is not UTF-8).
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Splits at the first equals sign, so A=b=c becomes the name A and the value b=c. Entries
    // without one are skipped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

base::Result<std::string> certification_device_architecture() { return mlx_sys::gpu_device_architecture(); }

// Gathers what the evidence has to match. MlxMismatch and DeviceMismatch from here mean that the
// running value could not be obtained, not that it was compared and differed.
base::Result<BatchedDecodeCertificationContext, Status> batched_decode_certification_context(
    const core::NativeModelArtifacts& artifacts, const std::optional<std::string>& fingerprint,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  if (!fingerprint) return base::err(Status::ArtifactIdentityUnavailable);
  // Installed ahead of the MLX calls below, so that a failing device query can come back as an
  // error Result and become a status.
  mlx_sys::install_recoverable_error_handler();
  const char* version = zo_shim_mlx_version();
  if (version == nullptr) return base::err(Status::MlxMismatch);
  auto arch = certification_device_architecture();
  if (!arch.ok() || arch.value().empty()) return base::err(Status::DeviceMismatch);
  BatchedDecodeCertificationContext c;
  c.model_family = artifacts.manifest.model_family;
  c.artifact_fingerprint_sha256 = *fingerprint;
  c.engine_version = std::string(kEngineVersion);
  // Evidence strings come from JSON text, so the version is brought to UTF-8 before it is
  // compared.
  c.mlx_version = base::utf8_lossy(version);
  c.device_architecture = arch.value();
  c.runtime_contract = std::string(kCertificationRuntimeContract);
  c.numerics_env_sha256 = numerics_env_sha256_from_iter(environment);
  c.required = required_certification_scenarios();
  return c;
}

// Judges evidence against a given context without touching the file system. Schema comes first,
// then the verdict, the identities and coverage; evidence that differs in both model and engine
// therefore reports ModelMismatch.
BatchedDecodeCertificationStatus validate_certification_text(std::string_view text,
                                                             const BatchedDecodeCertificationContext& c) {
  auto e = parse_evidence(text);
  if (!e) return Status::Invalid;
  if (e->schema_version != kCertificationSchema) return Status::Invalid;
  if (e->verdict != "pass") return Status::Failed;
  // One failed scenario rejects the evidence even if it is not a required one and the overall
  // verdict says pass.
  for (const auto& s : e->scenarios) {
    if (!s.passed) return Status::Failed;
  }
  if (e->model_family != c.model_family) return Status::ModelMismatch;
  if (e->artifact_fingerprint_sha256 != c.artifact_fingerprint_sha256) return Status::ArtifactMismatch;
  if (e->engine_version != c.engine_version) return Status::EngineMismatch;
  if (e->mlx_version != c.mlx_version) return Status::MlxMismatch;
  if (e->device_architecture != c.device_architecture) return Status::DeviceMismatch;
  if (e->runtime_contract != c.runtime_contract) return Status::RuntimeMismatch;
  if (e->numerics_env_sha256 != c.numerics_env_sha256) return Status::EnvironmentMismatch;
  // Order, duplicates and extra scenarios do not matter, but a match must be exact in every field.
  // A run with batch 4, prompt length 128 and seed 1 does not stand in for the same row with seed
  // 0.
  for (const auto& r : c.required) {
    bool covered = std::any_of(e->scenarios.begin(), e->scenarios.end(), [&](const auto& s) {
      return s.passed && s.batch == r.batch && s.prompt_len == r.prompt_len && s.gen_len == r.gen_len &&
             s.prompt_seed == r.prompt_seed && s.ragged == r.ragged && s.sampling == r.sampling;
    });
    if (!covered) return Status::CoverageIncomplete;
  }
  return Status::Certified;
}

// Takes the fingerprint and environment from the caller, so both must describe the same pack and
// process that the decision is for.
BatchedDecodeCertificationStatus validate_batched_decode_certification(
    const core::NativeModelArtifacts& artifacts, const std::optional<std::string>& fingerprint,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  const auto path = artifacts.root_dir / kCertificationFileName;
  std::error_code ec;
  // A failed status query does not count as a regular file either, so it also gives Missing.
  // Unreadable is left for a file that exists but cannot be read.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec))) return Status::Missing;
  auto text = base::read_file(path.string());
  if (!text.ok()) return Status::Unreadable;
  // Parsing ahead of the context makes malformed evidence report Invalid even when there is no
  // fingerprint. The result is dropped and the text parsed again below. A wrong schema version is
  // not noticed here, so without a fingerprint that case gives ArtifactIdentityUnavailable.
  if (!parse_evidence(text.value())) return Status::Invalid;
  auto context = batched_decode_certification_context(artifacts, fingerprint, environment);
  if (!context.ok()) return context.error();
  return validate_certification_text(text.value(), context.value());
}

}  // namespace zo::model
