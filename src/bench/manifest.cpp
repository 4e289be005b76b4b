/*
 * Translates benchmark manifests between JSON text and typed records, in both directions. The
 * reading half is a set of specializations in the JSON library's namespace: spelling tables for
 * enumerations, key tables for records, and handwritten binders for the adapter variant and the
 * matrix class. The parse functions hand a top-level record to from_text, and the nested
 * specializations are picked by member type. The writing half builds its values by hand without
 * those tables, so a new key or spelling has to be added on both sides to survive a round trip. No
 * state is kept between calls.
 */
#include "bench/manifest.h"

#include <array>
#include <tuple>

#include "base/json_bind.h"

namespace zo::base::json {

using zo::bench::BackendAdapterManifest;
using zo::bench::BenchmarkManifest;
using zo::bench::BenchmarkMatrixManifest;
using zo::bench::BenchmarkMatrixMember;
using zo::bench::LlamaCppCliAdapter;
using zo::bench::LlamaCppPresetManifest;
using zo::bench::LlamaCppServerAdapter;
using zo::bench::ManifestChecks;
using zo::bench::ManifestClass;
using zo::bench::ManifestSource;
using zo::bench::ModelManifest;
using zo::bench::ReplayEventKind;
using zo::bench::ReplayEventManifest;
using zo::bench::RuntimeFlags;
using zo::bench::RuntimeManifest;
using zo::bench::SamplingManifest;
using zo::bench::ScenarioShape;

// Only reading uses this table. manifest_class_label writes the spellings back and calls anything
// other than Scenario "replay", so a third class needs an entry here and a branch there.
template <>
struct EnumSpec<ManifestClass> {
  static constexpr std::string_view kName = "ManifestClass";
  // The length is set by hand. Extra entries fail to compile, but a length above the number of
  // entries leaves value-initialized pairs at the end, an empty spelling mapped to the enumerator
  // of value 0, so length and entries must change together.
  static constexpr std::array<std::pair<std::string_view, ManifestClass>, 2> kVariants{
      {{"scenario", ManifestClass::Scenario}, {"replay", ManifestClass::Replay}}};
};

// manifest_json writes these two spellings from a conditional of its own, which has to follow any
// change here.
template <>
struct EnumSpec<ReplayEventKind> {
  static constexpr std::string_view kName = "ReplayEventKind";
  static constexpr std::array<std::pair<std::string_view, ReplayEventKind>, 2> kVariants{
      {{"submit", ReplayEventKind::Submit}, {"cancel", ReplayEventKind::Cancel}}};
};

// This enumeration and the two after it belong to the session, and manifest_json writes them with
// sdk::name. The spellings accepted here must equal the ones that function returns, or a written
// manifest could not be read again.
template <>
struct EnumSpec<zo::sdk::SelectedBackend> {
  using E = zo::sdk::SelectedBackend;
  static constexpr std::string_view kName = "SelectedBackend";
  static constexpr std::array<std::pair<std::string_view, E>, 3> kVariants{
      {{"mlx", E::Mlx}, {"mlx_lm_delegated", E::MlxLmDelegated}, {"llama_cpp", E::LlamaCpp}}};
};

template <>
struct EnumSpec<zo::sdk::SupportTier> {
  using E = zo::sdk::SupportTier;
  static constexpr std::string_view kName = "SupportTier";
  static constexpr std::array<std::pair<std::string_view, E>, 5> kVariants{{{"mlx_certified", E::MlxCertified},
                                                                            {"mlx_preview", E::MlxPreview},
                                                                            {"mlx_lm_delegated", E::MlxLmDelegated},
                                                                            {"llama_cpp", E::LlamaCpp},
                                                                            {"unsupported", E::Unsupported}}};
};

template <>
struct EnumSpec<zo::sdk::ResolutionPolicy> {
  using E = zo::sdk::ResolutionPolicy;
  static constexpr std::string_view kName = "ResolutionPolicy";
  static constexpr std::array<std::pair<std::string_view, E>, 4> kVariants{
      {{"mlx_only", E::MlxOnly},
       {"prefer_mlx", E::PreferMlx},
       {"allow_mlx_lm_delegated", E::AllowMlxLmDelegated},
       {"allow_llama_cpp", E::AllowLlamaCpp}}};
};

// All five keys are required: none is optional or marked kDefault, so the empty strings of a fresh
// ModelManifest never stand in for a key left out.
template <>
struct RecordSpec<ModelManifest> {
  static constexpr std::string_view kName = "ModelManifest";
  static constexpr auto kFields = std::tuple{
      field("family", &ModelManifest::family),
      field("revision", &ModelManifest::revision),
      field("quant", &ModelManifest::quant),
      field("tokenizer_revision", &ModelManifest::tokenizer_revision),
      field("chat_template_revision", &ModelManifest::chat_template_revision),
  };
};

template <>
struct RecordSpec<RuntimeFlags> {
  static constexpr std::string_view kName = "RuntimeFlags";
  // kDefault lets the key be absent, and the member then keeps its initializer: an empty flags
  // object reads as prefix_cache = false.
  static constexpr auto kFields = std::tuple{field("prefix_cache", &RuntimeFlags::prefix_cache, kDefault)};
};

// Only extra_args may be left out. adapter_json omits an empty list, and kDefault turns the
// missing key back into that same empty list.
template <>
struct RecordSpec<LlamaCppCliAdapter> {
  static constexpr std::string_view kName = "LlamaCppCliAdapter";
  static constexpr auto kFields = std::tuple{
      field("cli_path", &LlamaCppCliAdapter::cli_path),
      field("model_path", &LlamaCppCliAdapter::model_path),
      field("extra_args", &LlamaCppCliAdapter::extra_args, kDefault),
  };
};

template <>
struct RecordSpec<LlamaCppServerAdapter> {
  static constexpr std::string_view kName = "LlamaCppServerAdapter";
  static constexpr auto kFields = std::tuple{field("server_url", &LlamaCppServerAdapter::server_url)};
};

// Internally tagged by "kind", which may stand anywhere in the object; the variant's fields are
// then read from the same object, where "kind" itself is an unknown key and skipped.
template <>
struct Binder<BackendAdapterManifest> {
  // Works in two passes over one object. The first looks only for "kind" and turns it into an
  // index; the second reads the chosen adapter record through the same cursor. The output is
  // assigned only after the adapter was read completely, so a failed read leaves it untouched.
  static BindStatus read(const Cursor& c, BackendAdapterManifest& out) {
    // The position in this array is the result of read_variant, and the branch below takes 0 as
    // the command-line adapter. Reordering the names would swap the two adapters; a third name
    // would fall into the server branch.
    static constexpr std::array<std::string_view, 2> kKinds = {"llama_cpp_cli", "llama_cpp_server_completion"};
    const Value& v = c.value();
    if (!v.is_object()) {
      // When the cursor reports an incomplete value, the syntax error goes first. A type or
      // missing-field error would otherwise blame the manifest's content for text that merely
      // broke off; the check for a missing kind below follows the same order.
      if (c.incomplete()) return err(c.syntax_error());
      return err(c.invalid_type("internally tagged enum BackendAdapterManifest"));
    }
    // Holds an index rather than a name, and being empty after the loop is what tells a missing
    // tag from index 0.
    std::optional<size_t> kind;
    for (const Member& m : v.members()) {
      if (m.first != "kind") continue;
      // A repeated tag is an error except in kValue mode, where the loop carries on and the last
      // "kind" wins. The loop therefore must not stop at the first match, or duplicates would go
      // unnoticed.
      if (kind && c.mode() != BindMode::kValue) return err(c.duplicate_field(m, "kind"));
      ZO_TRY(size_t k, bind_detail::read_variant(c.member(m), kKinds));
      kind = k;
    }
    if (!kind) {
      if (c.incomplete()) return err(c.syntax_error());
      return err(c.missing_field("kind"));
    }
    if (*kind == 0) {
      LlamaCppCliAdapter a;
      ZO_RETURN_IF_ERROR(json::read(c, a));
      out = std::move(a);
    } else {
      LlamaCppServerAdapter a;
      ZO_RETURN_IF_ERROR(json::read(c, a));
      out = std::move(a);
    }
    return {};
  }
};

// Two kinds of omission meet here. Members marked kDefault fall back to the struct's initializers,
// while the std::optional members need no mark because absence is a value of their type. An empty
// preset object thus reads as "safe_stepwise_server" with one slot, no batch sizes and speculative
// decoding "disabled".
template <>
struct RecordSpec<LlamaCppPresetManifest> {
  using P = LlamaCppPresetManifest;
  static constexpr std::string_view kName = "LlamaCppPresetManifest";
  static constexpr auto kFields = std::tuple{
      field("name", &P::name, kDefault),
      field("parallel_slots", &P::parallel_slots, kDefault),
      field("continuous_batching", &P::continuous_batching, kDefault),
      field("logical_batch_size", &P::logical_batch_size),
      field("physical_batch_size", &P::physical_batch_size),
      field("cache_prompt", &P::cache_prompt, kDefault),
      field("slot_save_path", &P::slot_save_path),
      field("slot_restore_path", &P::slot_restore_path),
      field("speculative_decode_mode", &P::speculative_decode_mode, kDefault),
      field("metrics_endpoint", &P::metrics_endpoint),
  };
};

// Backend, tier and policy are required even though RuntimeManifest initializes them; those
// initial values are not reading defaults. Of the marked members, a missing deterministic becomes
// true and a missing max_batch_tokens becomes 0.
template <>
struct RecordSpec<RuntimeManifest> {
  using R = RuntimeManifest;
  static constexpr std::string_view kName = "RuntimeManifest";
  static constexpr auto kFields = std::tuple{
      field("selected_backend", &R::selected_backend),
      field("support_tier", &R::support_tier),
      field("resolution_policy", &R::resolution_policy),
      field("fallback_reason", &R::fallback_reason),
      field("backend_adapter", &R::backend_adapter),
      field("llama_cpp_preset", &R::llama_cpp_preset),
      field("deterministic", &R::deterministic, kDefault),
      field("max_batch_tokens", &R::max_batch_tokens, kDefault),
      field("kv_total_blocks", &R::kv_total_blocks),
      field("mlx_model_artifacts_dir", &R::mlx_model_artifacts_dir),
      field("flags", &R::flags, kDefault),
  };
};

// Every member has a default, yet BenchmarkManifest requires the sampling object itself. The
// shortest accepted form is an empty object, which gives temperature 0, top_p 1, top_k 0, seed 0
// and ignore_eos false.
template <>
struct RecordSpec<SamplingManifest> {
  using S = SamplingManifest;
  static constexpr std::string_view kName = "SamplingManifest";
  static constexpr auto kFields = std::tuple{
      field("temperature", &S::temperature, kDefault),
      field("top_p", &S::top_p, kDefault),
      field("top_k", &S::top_k, kDefault),
      field("seed", &S::seed, kDefault),
      field("ignore_eos", &S::ignore_eos, kDefault),
  };
};

// The shape as a whole may be absent, but once present it must be complete: an object holding only
// concurrency fails with a missing field instead of running with zero token targets.
template <>
struct RecordSpec<ScenarioShape> {
  static constexpr std::string_view kName = "ScenarioShape";
  static constexpr auto kFields = std::tuple{
      field("input_tokens_target", &ScenarioShape::input_tokens_target),
      field("output_tokens_target", &ScenarioShape::output_tokens_target),
      field("concurrency", &ScenarioShape::concurrency),
  };
};

template <>
struct RecordSpec<ManifestSource> {
  static constexpr std::string_view kName = "ManifestSource";
  static constexpr auto kFields = std::tuple{
      field("dataset_id", &ManifestSource::dataset_id),
      field("prompt_set", &ManifestSource::prompt_set),
  };
};

template <>
struct RecordSpec<ManifestChecks> {
  using C = ManifestChecks;
  static constexpr std::string_view kName = "ManifestChecks";
  static constexpr auto kFields = std::tuple{
      field("expect_deterministic", &C::expect_deterministic, kDefault),
      field("require_prefix_reuse", &C::require_prefix_reuse, kDefault),
      field("require_no_allocator_churn_failure", &C::require_no_allocator_churn_failure, kDefault),
  };
};

// Only the time and the type are required. The reader does not tie the other fields to the type,
// so a cancel event without a request_id still parses, and rules of that sort have to be applied
// to the record afterwards.
template <>
struct RecordSpec<ReplayEventManifest> {
  using E = ReplayEventManifest;
  static constexpr std::string_view kName = "ReplayEventManifest";
  static constexpr auto kFields = std::tuple{
      field("t_ms", &E::t_ms),
      field("type", &E::type),
      field("request_id", &E::request_id),
      field("prompt_ref", &E::prompt_ref),
      field("output_tokens_target", &E::output_tokens_target),
      field("prefix_group", &E::prefix_group),
      field("body_group", &E::body_group),
  };
};

// The class does not decide which keys are needed here. A replay manifest without events reads as
// an empty list, and a scenario without a shape reads as an empty optional. The key "class" maps
// to manifest_class because the word is reserved in C++.
template <>
struct RecordSpec<BenchmarkManifest> {
  using M = BenchmarkManifest;
  static constexpr std::string_view kName = "BenchmarkManifest";
  static constexpr auto kFields = std::tuple{
      field("schema_version", &M::schema_version),
      field("id", &M::id),
      field("class", &M::manifest_class),
      field("scenario", &M::scenario),
      field("model", &M::model),
      field("runtime", &M::runtime),
      field("sampling", &M::sampling),
      field("shape", &M::shape),
      field("events", &M::events, kDefault),
      field("source", &M::source),
      field("checks", &M::checks, kDefault),
      field("notes", &M::notes),
  };
};

template <>
struct RecordSpec<BenchmarkMatrixMember> {
  static constexpr std::string_view kName = "BenchmarkMatrixMember";
  static constexpr auto kFields = std::tuple{
      field("manifest", &BenchmarkMatrixMember::manifest),
      field("label", &BenchmarkMatrixMember::label),
  };
};

// The matrix class has a single spelling; it is read as a one-variant enumeration.
struct MatrixClassText {
  std::string text;
};
template <>
struct Binder<MatrixClassText> {
  static BindStatus read(const Cursor& c, MatrixClassText& out) {
    static constexpr std::array<std::string_view, 1> kNames = {"scenario_matrix"};
    ZO_TRY(size_t i, bind_detail::read_variant(c, kNames));
    out.text = std::string(kNames[i]);
    return {};
  }
};

// Mirrors BenchmarkMatrixManifest, except that the class has a type of its own. With a plain
// string there, the text binder would apply and any spelling would pass; the wrapper routes the
// key to the binder above.
struct MatrixManifestRecord {
  std::string schema_version;
  std::string id;
  MatrixClassText matrix_class;
  std::vector<BenchmarkMatrixMember> members;
  std::optional<std::string> notes;
};

template <>
struct RecordSpec<MatrixManifestRecord> {
  using M = MatrixManifestRecord;
  // Carries the public record's name, not that of this intermediate struct.
  static constexpr std::string_view kName = "BenchmarkMatrixManifest";
  static constexpr auto kFields = std::tuple{
      field("schema_version", &M::schema_version),
      field("id", &M::id),
      field("class", &M::matrix_class),
      field("members", &M::members),
      field("notes", &M::notes),
  };
};

}  // namespace zo::base::json

namespace zo::bench {

namespace {

using base::json::Value;

// Flattens the reader's structured error into its text, which is the error type of both parse
// functions. The success value is moved out, so large event lists are not copied.
template <class T>
base::Result<T, std::string> read_document(std::string_view text) {
  auto r = base::json::from_text<T>(text);
  if (!r.ok()) return base::err(r.error().error().to_string());
  return std::move(r).value();
}

}  // namespace

std::string default_llama_cpp_speculative_decode_mode() { return "disabled"; }

// Also the source of the class text in run records, so manifest.json and those records use one
// spelling.
std::string_view manifest_class_label(ManifestClass c) { return c == ManifestClass::Scenario ? "scenario" : "replay"; }

// These names must match the ones the adapter binder accepts, since adapter_json writes them as
// the tag.
std::string_view adapter_kind(const BackendAdapterManifest& a) {
  return std::holds_alternative<LlamaCppCliAdapter>(a) ? "llama_cpp_cli" : "llama_cpp_server_completion";
}

base::Result<BenchmarkManifest, std::string> parse_benchmark_manifest(std::string_view text) {
  return read_document<BenchmarkManifest>(text);
}

// Reads into the intermediate record and then moves each member across, unwrapping the checked
// class text. A member added to the matrix manifest has to be added to both structs and to this
// transfer, or it is lost without an error.
base::Result<BenchmarkMatrixManifest, std::string> parse_matrix_manifest(std::string_view text) {
  ZO_TRY(base::json::MatrixManifestRecord r, read_document<base::json::MatrixManifestRecord>(text));
  BenchmarkMatrixManifest m;
  m.schema_version = std::move(r.schema_version);
  m.id = std::move(r.id);
  m.matrix_class = std::move(r.matrix_class.text);
  m.members = std::move(r.members);
  m.notes = std::move(r.notes);
  return m;
}

// Puts the tag first for readability only; the binder finds it at any position.
Value adapter_json(const BackendAdapterManifest& a) {
  Value out = Value::object();
  out.set("kind", adapter_kind(a));
  if (const auto* cli = std::get_if<LlamaCppCliAdapter>(&a)) {
    out.set("cli_path", cli->cli_path);
    out.set("model_path", cli->model_path);
    if (!cli->extra_args.empty()) {
      Value args = Value::array();
      for (const std::string& s : cli->extra_args) args.push_back(s);
      out.set("extra_args", std::move(args));
    }
  } else {
    // The else branch relies on the variant having exactly two alternatives. With a third one,
    // std::get would throw std::bad_variant_access here.
    out.set("server_url", std::get<LlamaCppServerAdapter>(a).server_url);
  }
  return out;
}

// Every key in order; the two batch sizes and the metrics endpoint are left out when absent, the
// slot paths written as null.
Value preset_json(const LlamaCppPresetManifest& p) {
  Value out = Value::object();
  out.set("name", p.name);
  out.set("parallel_slots", p.parallel_slots);
  out.set("continuous_batching", p.continuous_batching);
  // The tests ask for presence, not for a nonzero number: a batch size given as 0 is written as 0,
  // and only an absent one is dropped.
  if (p.logical_batch_size) out.set("logical_batch_size", *p.logical_batch_size);
  if (p.physical_batch_size) out.set("physical_batch_size", *p.physical_batch_size);
  out.set("cache_prompt", p.cache_prompt);
  out.set("slot_save_path", base::json::or_null(p.slot_save_path));
  out.set("slot_restore_path", base::json::or_null(p.slot_restore_path));
  out.set("speculative_decode_mode", p.speculative_decode_mode);
  if (p.metrics_endpoint) out.set("metrics_endpoint", *p.metrics_endpoint);
  return out;
}

// Builds the nested objects first and moves them into the result at the end. The order of the set
// calls is the key order of the file when it is written as built, so moving a line changes the
// artifact even though its meaning stays the same.
Value manifest_json(const BenchmarkManifest& m) {
  Value model = Value::object();
  model.set("family", m.model.family);
  model.set("revision", m.model.revision);
  model.set("quant", m.model.quant);
  model.set("tokenizer_revision", m.model.tokenizer_revision);
  model.set("chat_template_revision", m.model.chat_template_revision);

  const RuntimeManifest& r = m.runtime;
  Value runtime = Value::object();
  runtime.set("selected_backend", sdk::name(r.selected_backend));
  runtime.set("support_tier", sdk::name(r.support_tier));
  runtime.set("resolution_policy", sdk::name(r.resolution_policy));
  // Absent runtime options are left out, unlike the top-level shape, source and notes, which
  // become null. Consumers that look for a key must expect both forms.
  if (r.fallback_reason) runtime.set("fallback_reason", *r.fallback_reason);
  if (r.backend_adapter) runtime.set("backend_adapter", adapter_json(*r.backend_adapter));
  if (r.llama_cpp_preset) runtime.set("llama_cpp_preset", preset_json(*r.llama_cpp_preset));
  runtime.set("deterministic", r.deterministic);
  runtime.set("max_batch_tokens", r.max_batch_tokens);
  if (r.kv_total_blocks) runtime.set("kv_total_blocks", *r.kv_total_blocks);
  if (r.mlx_model_artifacts_dir) runtime.set("mlx_model_artifacts_dir", *r.mlx_model_artifacts_dir);
  Value flags = Value::object();
  flags.set("prefix_cache", r.flags.prefix_cache);
  runtime.set("flags", std::move(flags));

  Value sampling = Value::object();
  sampling.set("temperature", m.sampling.temperature);
  sampling.set("top_p", m.sampling.top_p);
  sampling.set("top_k", m.sampling.top_k);
  sampling.set("seed", m.sampling.seed);
  sampling.set("ignore_eos", m.sampling.ignore_eos);

  // Starts as null and becomes an object only if the manifest has a shape, so the key is written
  // either way.
  Value shape;
  if (m.shape) {
    shape = Value::object();
    shape.set("input_tokens_target", m.shape->input_tokens_target);
    shape.set("output_tokens_target", m.shape->output_tokens_target);
    shape.set("concurrency", m.shape->concurrency);
  }

  // Written even when there are no events, so a scenario manifest shows an empty array and not
  // null.
  Value events = Value::array();
  for (const ReplayEventManifest& e : m.events) {
    Value ev = Value::object();
    ev.set("t_ms", e.t_ms);
    ev.set("type", e.type == ReplayEventKind::Submit ? "submit" : "cancel");
    ev.set("request_id", base::json::or_null(e.request_id));
    ev.set("prompt_ref", base::json::or_null(e.prompt_ref));
    // Both arms are spelled as Value because a conditional needs one common type; a missing target
    // becomes null, while a target of 0 stays 0.
    ev.set("output_tokens_target", e.output_tokens_target ? Value(*e.output_tokens_target) : Value());
    ev.set("prefix_group", base::json::or_null(e.prefix_group));
    ev.set("body_group", base::json::or_null(e.body_group));
    events.push_back(std::move(ev));
  }

  // Keeps two cases apart: no source at all gives null, whereas a source object without entries
  // gives an object whose two members are null.
  Value source;
  if (m.source) {
    source = Value::object();
    source.set("dataset_id", base::json::or_null(m.source->dataset_id));
    source.set("prompt_set", base::json::or_null(m.source->prompt_set));
  }

  Value checks = Value::object();
  checks.set("expect_deterministic", m.checks.expect_deterministic);
  checks.set("require_prefix_reuse", m.checks.require_prefix_reuse);
  checks.set("require_no_allocator_churn_failure", m.checks.require_no_allocator_churn_failure);

  Value out = Value::object();
  out.set("schema_version", m.schema_version);
  out.set("id", m.id);
  out.set("class", manifest_class_label(m.manifest_class));
  out.set("scenario", m.scenario);
  out.set("model", std::move(model));
  out.set("runtime", std::move(runtime));
  out.set("sampling", std::move(sampling));
  out.set("shape", std::move(shape));
  out.set("events", std::move(events));
  out.set("source", std::move(source));
  out.set("checks", std::move(checks));
  out.set("notes", base::json::or_null(m.notes));
  return out;
}

// The member paths are written as the record holds them, without resolving them against a
// directory.
Value matrix_manifest_json(const BenchmarkMatrixManifest& m) {
  Value members = Value::array();
  for (const BenchmarkMatrixMember& member : m.members) {
    Value v = Value::object();
    v.set("manifest", member.manifest);
    v.set("label", base::json::or_null(member.label));
    members.push_back(std::move(v));
  }
  Value out = Value::object();
  out.set("schema_version", m.schema_version);
  out.set("id", m.id);
  out.set("class", m.matrix_class);
  out.set("members", std::move(members));
  out.set("notes", base::json::or_null(m.notes));
  return out;
}

}  // namespace zo::bench
