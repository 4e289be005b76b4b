/*
 * Turns the command line of the server into a filled ServerArgs, or into a text and exit code for
 * help, version and errors. One static table of options drives everything: the parser looks rows
 * up by long name, hidden alias or short letter, and the help text is printed from the same rows.
 * A row carries a setter built by the small factories near the top, which parses a text and stores
 * it through a member pointer or a callback. Parsing applies defaults first, then checks encoding,
 * then walks the arguments, and checks conflicts last. The first failure ends the parse, so a
 * caller gets complete arguments or none.
 */
#include "server/config/args.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "base/env.h"
#include "base/integer_text.h"

namespace zo::server::config {
namespace {

// Decides how the parser looks for a value. Flag refuses one; Value and OptionalValue both need
// one once the option is typed, and differ in that only Value has its default stored when the
// option is absent. ZeroOrOne may stand bare and also has a default.
enum class Kind { Flag, Value, OptionalValue, ZeroOrOne };

// The tail of an invalid-value error, after "invalid value 'V' for '--opt <OPT>'".
using Setter = std::function<base::Status(ServerArgs&, std::string_view)>;

// One row of the option table. The views own no characters, so whatever they point at must live as
// long as the table does; string literals meet that.
struct OptionDef {
  std::string_view name;  // long name without the dashes
  Kind kind = Kind::Flag;
  std::string_view default_text;  // Value and ZeroOrOne: applied when absent ("" = none shown)
  std::string_view bare_text;     // ZeroOrOne: the value when given without one
  // Receives the default, bare or typed text. On rejection it returns just the tail of the
  // message, since the parser puts the option and the value in front.
  Setter set;
  std::vector<std::string_view> possible;       // enumerated values, for help and errors
  std::vector<std::string_view> possible_help;  // beside each value in help; empty = none
  // Long names of other rows, without dashes. Each must exist in the table, because the conflict
  // check uses the lookup result directly.
  std::vector<std::string_view> conflicts;
  std::string_view help;
  // Zero stands for no short form.
  char short_name = 0;
  std::string_view alias;  // hidden
};

// Leaves possible_help, short_name and alias at their defaults; a row that needs them is built as
// a local, changed, and then moved into the table.
OptionDef make(std::string_view name, Kind kind, std::string_view default_text, std::string_view bare_text, Setter set,
               std::vector<std::string_view> possible = {}, std::vector<std::string_view> conflicts = {},
               std::string_view help = {}) {
  OptionDef def;
  def.name = name;
  def.kind = kind;
  def.default_text = default_text;
  def.bare_text = bare_text;
  def.set = std::move(set);
  def.possible = std::move(possible);
  def.conflicts = std::move(conflicts);
  def.help = help;
  return def;
}

// Derives the value name shown in help and errors, so "max-batch-tokens" becomes
// "MAX_BATCH_TOKENS".
std::string placeholder(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return out;
}

// Shows an option the same way in help and in errors: "--mlx" for a flag, "--port <PORT>" for a
// needed value, "--stream-experts [<STREAM_EXPERTS>]" where the value may be left out. The long
// name is used even if the user typed the short form or the alias.
std::string display(const OptionDef& def) {
  std::string out = "--" + std::string(def.name);
  if (def.kind == Kind::Flag) return out;
  if (def.kind == Kind::ZeroOrOne) return out + " [<" + placeholder(def.name) + ">]";
  return out + " <" + placeholder(def.name) + ">";
}

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::string_view s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

template <class T>
base::Result<T> parse_unsigned(std::string_view text) {
  // Parses at full 64-bit width first and narrows afterwards, so a number too large for T is
  // reported with its range rather than cut down. With a 16-bit T, 70000 yields ": 70000 is not in
  // 0..=65535".
  auto v = base::parse_unsigned_text(text, std::numeric_limits<std::uint64_t>::max());
  if (!v.ok()) return base::err(": " + v.error());
  if (*v > std::numeric_limits<T>::max()) {
    return base::err(": " + std::to_string(*v) + " is not in 0..=" + std::to_string(std::numeric_limits<T>::max()));
  }
  return static_cast<T>(*v);
}

// T is deduced from the member pointer, so the accepted range follows the type of the field.
// Changing that type in ServerArgs changes the limit and the error text with it.
template <class T>
Setter number(T ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view text) -> base::Status {
    ZO_TRY(T v, parse_unsigned<T>(text));
    a.*field = v;
    return {};
  };
}

// Stores into an optional, which stays empty unless the option was given. That keeps an absent
// option distinct from an explicit 0.
template <class T>
Setter optional_number(std::optional<T> ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view text) -> base::Status {
    ZO_TRY(T v, parse_unsigned<T>(text));
    a.*field = v;
    return {};
  };
}

Setter text(std::string ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view t) -> base::Status {
    a.*field = std::string(t);
    return {};
  };
}

Setter optional_text(std::optional<std::string> ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view t) -> base::Status {
    a.*field = std::string(t);
    return {};
  };
}

Setter optional_path(std::optional<std::filesystem::path> ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view t) -> base::Status {
    a.*field = std::filesystem::path(std::string(t));
    return {};
  };
}

// Ignores the text and stores true, so merely calling this setter turns the option on. The
// defaults pass must therefore leave flags out.
Setter flag(bool ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view) -> base::Status {
    a.*field = true;
    return {};
  };
}

Setter finite(std::optional<double> ServerArgs::*field) {
  return [field](ServerArgs& a, std::string_view t) -> base::Status {
    // The wrapper puts ": " before the parser's message so that it reads on from "invalid value
    // 'V' for '--opt <OPT>'".
    ZO_TRY_WITH(a.*field, parse_finite_f64(t), [](const std::string& e) { return ": " + e; });
    return {};
  };
}

// An enumerated value: the tail of a rejection lists the accepted texts.
template <class E, class Match>
Setter enumerated(Match match, std::function<void(ServerArgs&, E)> store, std::vector<std::string_view> possible) {
  // Captures everything by value, because the setter lives in the static table long after the
  // factory's arguments are gone. The match function returns an empty optional for an unknown
  // text, and the store callback runs only after a match.
  return [match, store, possible](ServerArgs& a, std::string_view t) -> base::Status {
    std::optional<E> v = match(t);
    if (!v) return base::err("\n  [possible values: " + join(possible) + "]");
    store(a, *v);
    return {};
  };
}

template <class A>
std::vector<std::string_view> texts(const A& array) {
  // Copies the views, not the characters, so the source arrays must outlive the option table.
  return std::vector<std::string_view>(array.begin(), array.end());
}

std::vector<std::string_view> preset_texts() {
  std::vector<std::string_view> out;
  // Casts 0 to kPresetCount - 1 to the enum, so the presets must be numbered without gaps from 0.
  for (size_t i = 0; i < kPresetCount; ++i) out.push_back(to_possible_value(static_cast<ServerPreset>(i)).text);
  return out;
}

// Builds the table once, on first use, and hands out the same vector afterwards. Lookups return
// pointers into it and the parser turns those into indexes, so it must not change or move after it
// is built. Row order is the order in the help text and the order in which conflicts are checked.
const std::vector<OptionDef>& option_table() {
  static const std::vector<OptionDef> kOptions = [] {
    using K = Kind;
    std::vector<OptionDef> o;
    // The arguments run name, kind, default text, bare text, setter, then optionally the possible
    // values, the conflicts and the help. The default is kept as text because it is both parsed
    // into the field and printed in the help.
    o.push_back(make("host", K::Value, "127.0.0.1", "", text(&ServerArgs::host)));
    o.push_back(make("port", K::Value, "31418", "", number(&ServerArgs::port)));
    o.push_back(make("model-id", K::Value, "", "", text(&ServerArgs::model_id), {}, {"preset"}));
    // The parse loop does not consult the environment for this row. An absent option leaves the
    // optional empty, while "--api-key=" stores an empty string, so later code can tell the two
    // apart.
    o.push_back(make("api-key", K::OptionalValue, "", "", optional_text(&ServerArgs::api_key), {}, {},
                     "Require `Authorization: Bearer <key>` on HTTP API routes. If unset, the server "
                     "falls back to ZO_ENGINE_API_KEY; empty values disable auth"));
    // The possible values are passed twice: the setter keeps a copy for its error message, and the
    // row keeps one for the help text.
    OptionDef preset = make("preset", K::OptionalValue, "", "",
                            enumerated<ServerPreset>(
                                preset_from_text, [](ServerArgs& a, ServerPreset p) { a.preset = p; }, preset_texts()),
                            preset_texts(), {"model-id", "support-tier"});
    // Walks the presets in the same order as preset_texts(), so that possible_help[i] describes
    // possible[i].
    for (size_t i = 0; i < kPresetCount; ++i) {
      preset.possible_help.push_back(to_possible_value(static_cast<ServerPreset>(i)).help);
    }
    o.push_back(std::move(preset));
    o.push_back(make("list-presets", K::Flag, "", "", flag(&ServerArgs::list_presets)));
    o.push_back(make("deterministic", K::Flag, "", "", flag(&ServerArgs::deterministic)));
    o.push_back(make("max-batch-tokens", K::Value, "2048", "", number(&ServerArgs::max_batch_tokens)));
    o.push_back(make("max-output-tokens", K::OptionalValue, "", "", optional_number(&ServerArgs::max_output_tokens), {},
                     {},
                     "Per-request output budget advertised via `/v1/models` (`max_output_tokens`). "
                     "This only controls the advertisement clients bind their output budgets to; it "
                     "does not change request admission or the scheduler batch width. Defaults to "
                     "`--max-batch-tokens` when unset"));
    o.push_back(make("cache-group-id", K::Value, "0", "", number(&ServerArgs::cache_group_id)));
    o.push_back(make("block-size-tokens", K::Value, "16", "", number(&ServerArgs::block_size_tokens)));
    o.push_back(make("total-blocks", K::Value, "1024", "", number(&ServerArgs::total_blocks)));
    o.push_back(make("mlx", K::Flag, "", "", flag(&ServerArgs::mlx)));
    // The conflict with preset counts only when this option is typed. The default tier is stored
    // even if --preset is given, and that does not raise an error.
    o.push_back(make("support-tier", K::Value, "mlx-preview", "",
                     enumerated<sdk::SupportTier>(
                         support_tier_from_text, [](ServerArgs& a, sdk::SupportTier t) { a.support_tier = t; },
                         texts(kSupportTierTexts)),
                     texts(kSupportTierTexts), {"preset"}));
    o.push_back(make("llama-cli-path", K::Value, "llama-cli", "", text(&ServerArgs::llama_cli_path)));
    o.push_back(make("llama-model-path", K::OptionalValue, "", "", optional_path(&ServerArgs::llama_model_path)));
    o.push_back(make("llama-server-url", K::OptionalValue, "", "", optional_text(&ServerArgs::llama_server_url)));
    o.push_back(make("mlx-lm-server-url", K::OptionalValue, "", "", optional_text(&ServerArgs::mlx_lm_server_url)));
    o.push_back(make("delegated-http-connect-timeout-secs", K::Value, "30", "",
                     number(&ServerArgs::delegated_http_connect_timeout_secs), {}, {},
                     "Connect timeout, in seconds, for delegated HTTP backends"));
    o.push_back(make("delegated-http-read-timeout-secs", K::Value, "300", "",
                     number(&ServerArgs::delegated_http_read_timeout_secs), {}, {},
                     "Read timeout, in seconds, for delegated HTTP responses"));
    o.push_back(make("delegated-http-write-timeout-secs", K::Value, "300", "",
                     number(&ServerArgs::delegated_http_write_timeout_secs), {}, {},
                     "Write timeout, in seconds, for delegated HTTP requests"));
    o.push_back(
        make("mlx-model-artifacts-dir", K::OptionalValue, "", "", optional_path(&ServerArgs::mlx_model_artifacts_dir)));
    o.push_back(make("resolve-model-artifacts", K::Value, "explicit-only", "",
                     enumerated<ModelArtifactResolution>(
                         artifact_resolution_from_text,
                         [](ServerArgs& a, ModelArtifactResolution r) { a.resolve_model_artifacts = r; },
                         texts(kArtifactResolutionTexts)),
                     texts(kArtifactResolutionTexts)));
    o.push_back(make("hf-cache-root", K::OptionalValue, "", "", optional_path(&ServerArgs::hf_cache_root)));
    o.push_back(make("disable-ngram-acceleration", K::Flag, "", "", flag(&ServerArgs::disable_ngram_acceleration), {},
                     {},
                     "Disable n-gram acceleration and automatic model MTP for a direct baseline. An "
                     "explicit --mlx-mtp-policy required still requires the model drafter"));
    // Uses its own setter because this parser returns an error text instead of an empty optional.
    // The row lists no possible values, so a rejection shows the parser's own message and the help
    // shows no value list.
    o.push_back(make(
        "mlx-mtp-policy", K::Value, "auto", "",
        [](ServerArgs& a, std::string_view t) -> base::Status {
          ZO_TRY_WITH(a.mlx_mtp_policy, parse_mlx_mtp_policy(t), [](const std::string& e) { return ": " + e; });
          return {};
        },
        {}, {},
        "Native MLX MTP policy: auto follows certification, disabled uses no model "
        "drafter, required rejects session creation without an admitted drafter"));
    // This flag and the next one name each other and set two separate fields. Giving both is an
    // error; giving neither leaves both fields as ServerArgs initialises them.
    o.push_back(make("mlx-mtp-enable-ngram-stacking", K::Flag, "", "", flag(&ServerArgs::mlx_mtp_enable_ngram_stacking),
                     {}, {"mlx-mtp-disable-ngram-stacking"},
                     "Enable n-gram-first drafting inside the MTP verify loop. Disabled by default "
                     "after the Gemma 4 12B Phase 4 sweep found pure assistant-MTP is the stronger "
                     "default and n-gram stacking is workload-dependent"));
    o.push_back(make("mlx-mtp-disable-ngram-stacking", K::Flag, "", "",
                     flag(&ServerArgs::mlx_mtp_disable_ngram_stacking), {}, {"mlx-mtp-enable-ngram-stacking"},
                     "Keep MTP speculation enabled but disable n-gram-first drafting inside the MTP "
                     "verify loop. This remains for explicit pure-MTP benchmark comparisons; it is "
                     "also the default when the enable flag is absent"));
    OptionDef spec = make(
        "speculation-profile", K::OptionalValue, "", "",
        enumerated<SpeculationProfileArg>(
            speculation_profile_from_text, [](ServerArgs& a, SpeculationProfileArg p) { a.speculation_profile = p; },
            texts(kSpeculationProfileTexts)),
        texts(kSpeculationProfileTexts), {},
        "Speculative-decode posture preset: `auto` (default, temperature-driven), "
        "`coding`, `agentic`, or `chatbot`. Bundles the MTP and n-gram gate "
        "configuration into one selector. Unset falls back to the "
        "`ZO_MLX_SPECULATION_PROFILE` env / built-in `auto`");
    // With these two fields set, "-s coding", "-scoding", "-s=coding" and "--spec coding" all
    // reach this row. The help prints the short form but not the alias.
    spec.short_name = 's';
    spec.alias = "spec";
    o.push_back(std::move(spec));
    o.push_back(make("prefill-chunk", K::OptionalValue, "", "", optional_number(&ServerArgs::prefill_chunk), {}, {},
                     "Override the MLX prefill chunk size. When unset, the runner uses "
                     "`DEFAULT_PREFILL_CHUNK` (2048), matching mlx_lm's default `prefill_step_size`. "
                     "Models with MLA layers clamp warm-extend prefill through "
                     "`ZO_MLX_MLA_PREFILL_CHUNK` / `MLA_DEFAULT_PREFILL_CHUNK` for prefix-restore "
                     "equivalence; Qwen GatedDelta layers clamp to the long-prefill Metal "
                     "specialization capacity"));
    // The two texts cover different cases: no option at all stores "auto", and a bare
    // "--stream-experts" stores "on". Both pass through the same parser as a typed value.
    o.push_back(make(
        "stream-experts", K::ZeroOrOne, "auto", "on",
        [](ServerArgs& a, std::string_view t) -> base::Status {
          ZO_TRY_WITH(a.stream_experts, parse_stream_experts_mode(t), [](const std::string& e) { return ": " + e; });
          return {};
        },
        {}, {},
        "SSD expert streaming: `off`, `auto` (default), or `on`. Bare `--stream-experts` "
        "means `on`. Auto pages required packs and packs that cannot fit in unified "
        "memory; smaller Flash packs stay resident. `ZO_STREAM_EXPERT_LAYERS` (default 1) "
        "is the cache budget"));
    o.push_back(make("multi-prefill-fair", K::Flag, "", "", flag(&ServerArgs::multi_prefill_fair), {}, {},
                     "Opt into fair multi-prefill progress under residual budget (default OFF). "
                     "Improves progress fairness among concurrent text prefills; does **not** enable "
                     "GPU continuous batching or claim wall-clock overlap"));
    o.push_back(make("max-prefill-tokens-per-request-per-step", K::Value, "0", "",
                     number(&ServerArgs::max_prefill_tokens_per_request_per_step), {}, {},
                     "Per-request text prefill token cap when `--multi-prefill-fair` is set. `0` "
                     "(default) uses the session `block_size_tokens`"));
    o.push_back(make("max-inflight-prefill-requests", K::Value, "0", "",
                     number(&ServerArgs::max_inflight_prefill_requests), {}, {},
                     "Max concurrent text prefills per step when fair mode is on. `0` (default) means "
                     "unlimited (still subject to free-block headroom)"));
    o.push_back(make("grpc-bind-address", K::OptionalValue, "", "", optional_text(&ServerArgs::grpc_bind_address), {},
                     {},
                     "When set, also bind a gRPC server at this address. Omit to run HTTP only. Format "
                     "`host:port`, e.g. `127.0.0.1:50051`"));
    o.push_back(make("max-concurrent-requests", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::max_concurrent_requests), {}, {},
                     "Opt-in cap on engine jobs shared by HTTP and gRPC. A permit remains held until "
                     "blocking generation, streaming, embedding, or stepwise work reaches a terminal "
                     "state, even if its transport times out or disconnects. Unset (or non-positive) "
                     "means no limit. Falls back to ZO_ENGINE_MAX_CONCURRENT_REQUESTS. Saturated HTTP "
                     "calls receive 429 and saturated gRPC calls receive RESOURCE_EXHAUSTED"));
    o.push_back(make("max-concurrent-requests-per-model", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::max_concurrent_requests_per_model), {}, {},
                     "Opt-in cap on concurrent engine jobs for each loaded model. This is enforced in "
                     "addition to the process-wide cap, so one hot model cannot consume every "
                     "configured slot. Unset (or non-positive) means no per-model cap. Falls back to "
                     "ZO_ENGINE_MAX_CONCURRENT_REQUESTS_PER_MODEL"));
    o.push_back(make("max-request-body-bytes", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::max_request_body_bytes), {}, {},
                     "Cap on request body size, in bytes. Falls back to "
                     "ZO_ENGINE_MAX_REQUEST_BODY_BYTES; unset (or non-positive) fits the largest request "
                     "the model's context length allows, at most 256 MiB (256 MiB for a model that "
                     "takes media or a speech model)"));
    o.push_back(make("request-timeout-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::request_timeout_secs), {}, {},
                     "Opt-in per-request timeout in seconds, applied to the HTTP router and, by "
                     "default, the gRPC server too (see --grpc-request-timeout-secs to diverge). Unset "
                     "(or non-positive) means no timeout. Falls back to "
                     "ZO_ENGINE_REQUEST_TIMEOUT_SECS. For streaming endpoints this bounds time to the "
                     "first byte, not the whole stream \u2014 see --stream-idle-timeout-secs and "
                     "--stream-max-duration-secs for stream-lifetime deadlines"));
    o.push_back(make("grpc-request-timeout-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::grpc_request_timeout_secs), {}, {},
                     "Per-request timeout, in seconds, for the gRPC server only. Unset falls back to "
                     "ZO_ENGINE_GRPC_REQUEST_TIMEOUT_SECS, then to --request-timeout-secs (today's "
                     "shared-timeout behavior) \u2014 gRPC's streaming RPCs can legitimately run far "
                     "longer than typical HTTP calls, so this lets an operator diverge them without "
                     "losing the shared default"));
    // A next argument such as "-5" is taken as the value here, since no row has the short name
    // '5'. It is then up to the number parser to accept or reject it.
    o.push_back(make("rate-limit-rps", K::OptionalValue, "", "", finite(&ServerArgs::rate_limit_rps), {}, {},
                     "Per-client request-rate limit, in requests per second. Clients are keyed by "
                     "bearer token when present, otherwise by peer IP. Unset (or non-positive) "
                     "disables rate limiting. Falls back to ZO_ENGINE_RATE_LIMIT_RPS"));
    o.push_back(make("rate-limit-burst", K::OptionalValue, "", "", finite(&ServerArgs::rate_limit_burst), {}, {},
                     "Burst capacity for --rate-limit-rps, in requests. Falls back to "
                     "ZO_ENGINE_RATE_LIMIT_BURST; when --rate-limit-rps is set but this is not, burst "
                     "defaults to the rate itself (one second of headroom), with a minimum capacity "
                     "of one request"));
    o.push_back(make("stream-idle-timeout-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::stream_idle_timeout_secs), {}, {},
                     "Idle deadline for SSE/stream responses, in seconds: if no event is produced for this "
                     "long, the stream ends with an error event instead of hanging indefinitely. Unset (or "
                     "non-positive) disables it, preserving today's behavior. Falls back to "
                     "ZO_ENGINE_STREAM_IDLE_TIMEOUT_SECS"));
    o.push_back(make("stream-max-duration-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::stream_max_duration_secs), {}, {},
                     "Hard cap on total stream duration, in seconds, regardless of event activity. Unset (or "
                     "non-positive) disables it, preserving today's behavior. Falls back to "
                     "ZO_ENGINE_STREAM_MAX_DURATION_SECS"));
    // The optional matters for this row: an empty one lets the fallback and the built-in limit
    // apply, while a stored 0 is the explicit request to switch the deadline off.
    o.push_back(make("generate-max-duration-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::generate_max_duration_secs), {}, {},
                     "Cap on response-collection time for one non-streaming generation request "
                     "(`/v1/generate` and the gRPC `Generate` RPC), in seconds. If the engine stops producing "
                     "progress before it delivers a terminal response, the request ends with a deadline "
                     "error instead of waiting indefinitely for events. This is a collection-duration "
                     "deadline, not an idle timeout: set it above the worst-case legitimate generation time "
                     "for the served model. When neither this flag nor ZO_ENGINE_GENERATE_MAX_DURATION_SECS "
                     "is set, a built-in 3600s backstop applies; an explicit 0 disables the deadline. The "
                     "window starts after worker startup, excluding queue/startup waits. Expiry does not "
                     "interrupt a synchronous engine step"));
    // The operator's settings of the bounds on stepwise requests: a stepwise request advances
    // only when a client steps it, so one submitted by a client that then went away would hold
    // its admission permit and KV blocks for the life of the process (generation::StepwiseBounds).
    o.push_back(make("max-stepwise-requests", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::max_stepwise_requests), {}, {},
                     "Cap on the stepwise requests (`/v1/requests`) one model holds at once; beyond it, "
                     "and beyond half the model's KV pool reserved by them (prompt plus output budget), a "
                     "submission receives 429. With a concurrency cap, stepwise requests also take at most "
                     "half of its permits. Unset (or non-positive) means 16. Falls back to "
                     "ZO_ENGINE_MAX_STEPWISE_REQUESTS"));
    // As with the generation deadline, an explicit 0 has its own meaning here and must not be
    // folded into the unset case.
    o.push_back(make("stepwise-idle-timeout-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::stepwise_idle_timeout_secs), {}, {},
                     "Idle time, in seconds, after which a stepwise request is cancelled, releasing its "
                     "admission and KV, when nothing touched it: no step of its model, no stream step "
                     "that scheduled it, no read or cancel of it. "
                     "Unset means 60; an explicit 0 keeps such requests until they end. Falls back to "
                     "ZO_ENGINE_STEPWISE_IDLE_TIMEOUT_SECS"));
    o.push_back(make("model-idle-timeout-secs", K::OptionalValue, "", "",
                     optional_number(&ServerArgs::model_idle_timeout_secs), {}, {},
                     "Idle-evict non-default resident models after this many seconds without an "
                     "admitted request (multi-model serving). The default model is never evicted, and "
                     "eviction only runs while the server is otherwise idle. Unset (or non-positive) "
                     "disables eviction. Falls back to ZO_ENGINE_MODEL_IDLE_TIMEOUT_SECS"));
    o.push_back(make("advertise-lan", K::Flag, "", "", flag(&ServerArgs::advertise_lan), {}, {},
                     "Opt-in mDNS / DNS-SD advertisement so agents can discover this server on the "
                     "local LAN (`_zo-engine._tcp`). Requires a non-loopback bind host (typically "
                     "`--host 0.0.0.0`)."));
    o.push_back(make("lan-cluster", K::OptionalValue, "", "", optional_text(&ServerArgs::lan_cluster), {}, {},
                     "Optional cluster / namespace label for LAN isolation (TXT `cluster`)"));
    o.push_back(make("lan-instance-name", K::OptionalValue, "", "", optional_text(&ServerArgs::lan_instance_name), {},
                     {}, "DNS-SD instance name. Defaults to hostname or `zo-engine`"));
    o.push_back(make("lan-advertise-host", K::OptionalValue, "", "", optional_text(&ServerArgs::lan_advertise_host), {},
                     {},
                     "IPv4 address published in mDNS and discovery URLs. Defaults to a detected "
                     "private interface address when `--host` is unspecified"));
    o.push_back(make("allow-open-lan", K::Flag, "", "", flag(&ServerArgs::allow_open_lan), {}, {},
                     "Allow mDNS LAN advertisement without an API key (`auth=open`). Refused by "
                     "default: keyless advertise is discoverable by anyone on the LAN. Prefer "
                     "`--api-key` / `ZO_ENGINE_API_KEY`"));
    return o;
  }();
  return kOptions;
}

// Accepts strictly formed UTF-8, the empty string included. It decodes each sequence to its code
// point so that overlong forms, surrogates and values above 0x10ffff can be refused.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Reads the sequence length from the high bits of the lead byte. A continuation byte in lead
    // position matches no pattern and gives 0, which is rejected below.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test must come before the inner loop, which reads up to s[i + len - 1]; a
    // sequence cut off at the end of the text fails here.
    if (len == 0 || i + len > s.size()) return false;
    // Lead bytes 0xc0 and 0xc1 could only encode ASCII in two bytes: 0xc1 0x81 would decode to
    // 0x41, the letter A.
    if (len == 2 && c < 0xc2) return false;
    // The shifted mask keeps just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for
    // three, 0x07 for four. For 0xe2 0x82 0xac the value goes from 0x2 to 0x82 to 0x20ac.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Catches what the bit patterns allow but the encoding forbids. 0xe0 0x80 0xaf decodes to 0x2f
    // and is overlong, 0xed 0xa0 0x80 gives the surrogate 0xd800, and 0xf4 0x90 0x80 0x80 gives
    // 0x110000, one past the last code point.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}

constexpr std::string_view kUsage = "Usage: zo-engine-server [OPTIONS]";

// Wraps an error message with the usage line and a pointer to --help, and pairs it with exit code
// 2. Help and version output use 0.
ParseExit failure(std::string message) {
  return ParseExit{"error: " + message + "\n\n" + std::string(kUsage) + "\n\nFor more information, try '--help'.\n", 2};
}

// Matches the whole name or alias, so abbreviations are not accepted. Returns null when nothing
// matches; otherwise the pointer leads into the static table.
const OptionDef* find_long(std::string_view name) {
  for (const OptionDef& def : option_table()) {
    // The empty-alias test is needed because "--=x" asks for an empty name, which would otherwise
    // match the first row without an alias.
    if (def.name == name || (!def.alias.empty() && def.alias == name)) return &def;
  }
  return nullptr;
}

const OptionDef* find_short(char c) {
  for (const OptionDef& def : option_table()) {
    if (def.short_name == c) return &def;
  }
  return nullptr;
}

// Whether an argument would be read as an option rather than a value.
bool looks_like_option(std::string_view arg) {
  // A value that itself begins with two dashes has to be given inline: "--host --x" reports a
  // missing value, while "--host=--x" passes "--x" on.
  if (arg.size() >= 2 && arg.substr(0, 2) == "--") return true;
  // -h and -V are tested by hand because they have no rows in the table. Other single-dash texts
  // count as options only if their first letter is a known short name, so "-5" and a lone "-"
  // remain usable as values.
  return arg == "-h" || arg == "-V" || (arg.size() >= 2 && arg[0] == '-' && find_short(arg[1]));
}

}  // namespace

std::string server_help_text() {
  std::string out = std::string(kUsage) + "\n\nOptions:\n";
  for (const OptionDef& def : option_table()) {
    // Both forms are six characters wide, "  -s, " or six spaces, so the long names line up.
    out += def.short_name ? std::string("  -") + def.short_name + ", " : std::string("      ");
    out += display(def) + "\n";
    if (!def.help.empty()) out += "          " + std::string(def.help) + "\n";
    if (!def.default_text.empty()) out += "          [default: " + std::string(def.default_text) + "]\n";
    // One non-empty help text is enough to switch the row to one value per line; otherwise the
    // values go on a single bracketed line.
    const bool value_help =
        std::any_of(def.possible_help.begin(), def.possible_help.end(), [](std::string_view h) { return !h.empty(); });
    if (value_help) {
      // One value a line, its help beside it.
      out += "          Possible values:\n";
      for (size_t i = 0; i < def.possible.size(); ++i) {
        out += "          - " + std::string(def.possible[i]);
        // possible_help may be shorter than possible, so the index is checked before it is used.
        if (i < def.possible_help.size() && !def.possible_help[i].empty()) {
          out += ": " + std::string(def.possible_help[i]);
        }
        out += "\n";
      }
    } else if (!def.possible.empty()) {
      out += "          [possible values: " + join(def.possible) + "]\n";
    }
    out += "\n";
  }
  // Written out by hand because the parser handles help and version itself, outside the table.
  out += "  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n";
  return out;
}

// Expects the program name in args[0]. The result is built in a local and returned only on
// success, so a failed parse exposes no half-filled arguments.
base::Result<ServerArgs, ParseExit> parse_server_args(const std::vector<std::string>& args) {
  const auto& table = option_table();
  std::vector<bool> given(table.size(), false);
  ServerArgs out;
  // Defaults go through the same value parsers as given values.
  for (const OptionDef& def : table) {
    // Flag and OptionalValue must be skipped here. A flag's setter would store true, and an
    // optional's setter would fill a field that has to stay empty when the option is absent.
    if ((def.kind == Kind::Value || def.kind == Kind::ZeroOrOne) && def.set) {
      base::Status s = def.set(out, def.default_text);
      // Holds the table to a rule: the default text of a row must pass that row's own parser.
      ZO_CHECK(s.ok());
    }
  }
  // Covers the whole list, program name included, before any option is read. Even "--help" fails
  // if another argument is badly encoded, and later messages quote only valid text.
  for (const std::string& arg : args) {
    if (!valid_utf8(arg)) return base::err(failure("invalid UTF-8 was detected in one or more arguments"));
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" ends the options; the command takes no positional argument after it.
    if (arg == "--") {
      // A trailing "--" with nothing behind it is accepted and just ends the loop.
      if (i + 1 < args.size()) return base::err(failure("unexpected argument '" + args[i + 1] + "' found"));
      break;
    }
    // Acts as soon as it is reached. An error further left is reported instead, while later
    // arguments and conflicts are not looked at. After an option that needs a value, "--help" is
    // not taken as that value and the missing value is reported.
    if (arg == "-h" || arg == "--help") return base::err(ParseExit{server_help_text(), 0});
    if (arg == "-V" || arg == "--version") {
      return base::err(ParseExit{std::string(kServerCommandName) + " " + std::string(kServerVersion) + "\n", 0});
    }
    const OptionDef* def = nullptr;
    std::optional<std::string> inline_value;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string_view body = std::string_view(arg).substr(2);
      // Splits at the first '=', so "--host=a=b" gives the value "a=b", and "--host=" gives an
      // empty value rather than none.
      size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      def = find_long(body);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      def = find_short(arg[1]);
      if (def && arg.size() > 2) {
        // Drops one '=' after the letter if present, so "-scoding" and "-s=coding" both give
        // "coding".
        inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
      }
    }
    if (!def) {
      std::string_view shown = arg;
      // Quotes just the name of an unknown long option: "--foo=1" is reported as "--foo". Any
      // other argument, such as "foo=1" or a lone "-", is shown in full.
      if (size_t eq = shown.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string_view::npos) {
        shown = shown.substr(0, eq);
      }
      return base::err(failure("unexpected argument '" + std::string(shown) + "' found"));
    }
    // The lookup returned a pointer into this same vector, so the difference is the row's index,
    // and given runs parallel to the table.
    const size_t index = static_cast<size_t>(def - table.data());
    // Repeating an option is an error even with an equal value, and the alias, short and long
    // forms count as the same option. The last one does not silently win.
    if (given[index]) {
      return base::err(failure("the argument '" + display(*def) + "' cannot be used multiple times"));
    }
    given[index] = true;
    std::string value;
    switch (def->kind) {
      case Kind::Flag:
        if (inline_value) {
          return base::err(failure("unexpected value '" + *inline_value + "' for '" + display(*def) +
                                   "' found; no more were expected"));
        }
        break;
      case Kind::Value:
      case Kind::OptionalValue:
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
          // Advancing i consumes the value, so the loop does not read it again as an argument. For
          // {"srv", "--port", "8080"}, i goes from 1 to 2 here and the loop then ends.
          value = args[++i];
        } else {
          return base::err(failure("a value is required for '" + display(*def) + "' but none was supplied"));
        }
        break;
      case Kind::ZeroOrOne:
        if (inline_value) {
          // An inline value wins over the bare text even when it is empty: "--stream-experts="
          // sends an empty text to the parser, not "on".
          value = *inline_value;
        } else if (i + 1 < args.size() && !(args[i + 1].size() >= 2 && args[i + 1][0] == '-')) {
          // The next argument is the value unless it is an option: an empty text or a lone "-"
          // is a value (and goes to the value parser), "-x" and "--x" are options.
          value = args[++i];
        } else {
          value = std::string(def->bare_text);
        }
        break;
    }
    // Replaces whatever the defaults pass stored. For a flag the value is empty and ignored. The
    // setter is called without a null test, so each row needs one.
    base::Status s = def->set(out, value);
    if (!s.ok()) {
      return base::err(failure("invalid value '" + value + "' for '" + display(*def) + "'" + s.error()));
    }
  }
  // Conflicts hold only between options given on the command line.
  for (size_t a = 0; a < table.size(); ++a) {
    if (!given[a]) continue;
    for (std::string_view other : table[a].conflicts) {
      const OptionDef* b = find_long(other);
      if (given[static_cast<size_t>(b - table.data())]) {
        return base::err(failure("the argument '" + display(table[a]) + "' cannot be used with '" + display(*b) + "'"));
      }
    }
  }
  out.deterministic = true;
  return out;
}

base::Result<ServerArgs, ParseExit> parse_server_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Keeps argv[0] so that the indexes match what the vector overload expects. With argc 0 the list
  // is empty and the result is built from the defaults alone.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_server_args(args);
}

// Succeeds for whatever arguments it is given.
base::Status check_supported(const ServerArgs& args) {
  // Every option this build reads leads into a built feature.
  (void)args;
  return {};
}

}  // namespace zo::server::config
