/*
 * Turns the flags of an inference command into an InferenceArgs value and builds an engine session
 * from it. parse_inference_args walks the arguments, handles the bare switches itself and sends
 * the other flags through one static table of setters; the rules that span several flags run after
 * the walk, when every value is known. The finished value is then used twice: generate_request
 * copies the prompt, sampling and media into a request, while build_inference_session reads the
 * backend, path and determinism fields and two environment variables.
 */
#include "bench/inference_args.h"

#include <functional>
#include <map>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"
#include "bench/flags.h"
#include "core/engine/multimodal_inputs_json.h"
#include "sdk/session_config.h"

namespace zo::bench {

namespace {

constexpr std::string_view kMultimodalJsonPrefix =
    "invalid Gemma4 multimodal inputs JSON for --multimodal-inputs-json/--multimodal-inputs-file: ";

using ValueSetter = std::function<CliResult<void>(InferenceArgs&, const std::string& value)>;

// The value flags of generate and stream, each with the setter that parses and stores its value.
const std::map<std::string_view, ValueSetter>& inference_value_flags() {
  // Built once, on the first call, and shared by reference afterwards. The string_view keys stay
  // valid because they point at string literals.
  static const std::map<std::string_view, ValueSetter> table = [] {
    std::map<std::string_view, ValueSetter> t;
    // Takes a pointer to member and returns a setter for that field, so plain text flags need no
    // lambda of their own.
    auto text = [](std::string InferenceArgs::*f) {
      return [f](InferenceArgs& a, const std::string& v) -> CliResult<void> {
        a.*f = v;
        return {};
      };
    };
    // Storing any value engages the optional, even an empty one. So `--prompt ""` counts as a
    // given prompt in the checks after the walk.
    auto optional_text = [](std::optional<std::string> InferenceArgs::*f) {
      return [f](InferenceArgs& a, const std::string& v) -> CliResult<void> {
        a.*f = v;
        return {};
      };
    };
    t["--model-id"] = text(&InferenceArgs::model_id);
    t["--prompt"] = optional_text(&InferenceArgs::prompt);
    // The parsed list replaces the field rather than extending it: `--tokens 1,2 --tokens 3`
    // leaves just 3.
    t["--tokens"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.tokens, parse_token_list(v));
      return {};
    };
    t["--multimodal-inputs-json"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.multimodal_inputs, parse_multimodal_inputs_json(v));
      return {};
    };
    t["--multimodal-inputs-file"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      auto bytes = base::read_file(v);
      if (!bytes.ok()) {
        return base::err(
            CliError::usage("failed to read --multimodal-inputs-file " + v + ": " + bytes.error().message));
      }
      // The file is read as text: bytes that are not UTF-8 are a read failure, not a JSON one.
      if (!base::is_valid_utf8(*bytes)) {
        return base::err(
            CliError::usage("failed to read --multimodal-inputs-file " + v + ": stream did not contain valid UTF-8"));
      }
      // Writes the same field as --multimodal-inputs-json, so when both flags are given the later
      // one wins.
      ZO_TRY(a.multimodal_inputs, parse_multimodal_inputs_json(*bytes));
      return {};
    };
    t["--max-output-tokens"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.max_output_tokens, parse_flag_value(v, "--max-output-tokens"));
      return {};
    };
    t["--temperature"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.sampling.temperature, parse_f32_value(v, "--temperature"));
      return {};
    };
    t["--top-p"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.sampling.top_p, parse_f32_value(v, "--top-p"));
      return {};
    };
    t["--top-k"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.sampling.top_k, parse_flag_value(v, "--top-k"));
      return {};
    };
    t["--repetition-penalty"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.sampling.repetition_penalty, parse_f32_value(v, "--repetition-penalty"));
      return {};
    };
    t["--seed"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.sampling.seed, parse_u64_value(v, "--seed"));
      return {};
    };
    t["--deterministic"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(a.deterministic, parse_bool_value(v, "--deterministic"));
      return {};
    };
    t["--prefill-chunk"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      ZO_TRY(std::uint64_t n, parse_usize_value(v, "--prefill-chunk"));
      a.prefill_chunk = static_cast<std::size_t>(n);
      return {};
    };
    t["--metadata"] = optional_text(&InferenceArgs::metadata);
    // A name that parses to Unsupported is refused just like an unknown name. The message is built
    // by the SDK's own error type, which lists the accepted tiers, so that list isn't repeated
    // here.
    t["--support-tier"] = [](InferenceArgs& a, const std::string& v) -> CliResult<void> {
      std::optional<sdk::SupportTier> tier = sdk::parse_support_tier(v);
      if (!tier || *tier == sdk::SupportTier::Unsupported) {
        sdk::PreviewBackendResolutionError e;
        e.kind = sdk::PreviewBackendResolutionError::Kind::UnsupportedSupportTier;
        e.tier_name = v;
        return base::err(CliError::usage("invalid --support-tier: " + e.message()));
      }
      a.support_tier = *tier;
      return {};
    };
    t["--llama-cli-path"] = text(&InferenceArgs::llama_cli_path);
    t["--llama-model-path"] = optional_text(&InferenceArgs::llama_model_path);
    t["--llama-server-url"] = optional_text(&InferenceArgs::llama_server_url);
    t["--mlx-lm-server-url"] = optional_text(&InferenceArgs::mlx_lm_server_url);
    t["--mlx-model-artifacts-dir"] = optional_text(&InferenceArgs::mlx_model_artifacts_dir);
    return t;
  }();
  return table;
}

// Media counts as present once at least one provider is; a parsed document that yields none, such
// as {"other": 1}, does not trigger the --tokens requirement.
bool has_media(const core::RequestMultimodalInputs& m) { return m.present_provider_count() > 0; }

}  // namespace

sdk::GenerateRequest InferenceArgs::generate_request() const {
  sdk::GenerateRequest r;
  r.model_id = model_id;
  r.input_tokens = tokens;
  r.input_text = prompt;
  r.max_output_tokens = max_output_tokens;
  r.sampling = sampling;
  r.metadata = metadata;
  r.multimodal_inputs = multimodal_inputs;
  return r;
}

CliResult<InferenceArgs> parse_inference_args(const Args& args, std::string_view command) {
  // An owned copy, because the messages below are built by std::string concatenation, which does
  // not take a string_view operand.
  const std::string cmd(command);
  InferenceArgs out;
  // Default tier as text, so the check after the walk runs the same setter whether or not the flag
  // was given.
  std::string tier_text = "llama_cpp";
  const auto& flags = inference_value_flags();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--ignore-eos") {
      out.sampling.ignore_eos = true;
      continue;
    }
    if (arg == "--mlx") {
      out.mlx = true;
      continue;
    }
    if (arg == "--json") {
      out.json = true;
      continue;
    }
    // The whole argument is the key, so the `--tokens=1` form is not split and ends up as an
    // unknown flag. The lookup comes before the missing-value check, so an unknown last argument
    // is reported as unknown.
    auto it = flags.find(arg);
    if (it == flags.end()) {
      return base::err(CliError::usage("unknown flag for " + cmd + ": " + arg + "\n\n" + usage_text()));
    }
    if (i + 1 >= args.size()) return base::err(CliError::usage("missing value for required flag " + arg));
    // The next argument is taken as the value whatever it looks like: `--metadata --m` stores
    // "--m". The increment keeps the loop from reading the value as a flag.
    const std::string& value = args[++i];
    if (arg == "--support-tier") {
      // The tier is checked after the walk, so a later flag's error comes first.
      tier_text = value;
      continue;
    }
    ZO_RETURN_IF_ERROR(it->second(out, value));
  }
  // The two tests differ on purpose-relevant input: a prompt is given once its optional is
  // engaged, while tokens are given only if the list is non-empty. `--prompt "" --tokens 1` is
  // refused here, and `--tokens ""` alone falls to the next check.
  if (out.prompt && !out.tokens.empty()) {
    return base::err(CliError::usage(cmd + " accepts either --prompt or --tokens, not both"));
  }
  if (!out.prompt && out.tokens.empty()) {
    return base::err(CliError::usage(cmd + " requires either --prompt or --tokens"));
  }
  // After the two checks above, an empty token list means that a prompt was given, so this refuses
  // media combined with --prompt.
  if (has_media(out.multimodal_inputs) && out.tokens.empty()) {
    return base::err(CliError::usage(cmd + " multimodal inputs require --tokens because Gemma4 unified media spans are "
                                           "absolute positions in the expanded prompt"));
  }
  // Runs even with --mlx, so a bad tier name is an error there too, although the session builder
  // does not read the tier in that mode.
  ZO_RETURN_IF_ERROR(flags.at("--support-tier")(out, tier_text));
  // The --deterministic setter writes only the outer field. The session reads that one and the
  // request carries the sampling copy, so they are brought into line here, after the last flag has
  // been seen.
  out.sampling.deterministic = out.deterministic;
  return out;
}

CliResult<core::RequestMultimodalInputs> parse_multimodal_inputs_json(std::string_view text) {
  auto parsed = base::json::from_text<core::RequestMultimodalInputs>(text);
  if (!parsed.ok()) {
    return base::err(CliError::usage(std::string(kMultimodalJsonPrefix) + parsed.error().to_string()));
  }
  return std::move(parsed).value();
}

CliResult<sdk::EngineSession> build_inference_session(const InferenceArgs& args) {
  // Backend request.
  sdk::PreviewSessionConfigRequest request;
  // With --mlx the tier and the server URLs are not read. The artifacts directory comes from its
  // own flag first, then from --llama-model-path, and otherwise keeps the request's default.
  if (args.mlx) {
    request.backend = sdk::PreviewBackendRequest::shipping_mlx();
    if (args.mlx_model_artifacts_dir) {
      request.mlx_model_artifacts_dir = *args.mlx_model_artifacts_dir;
    } else if (args.llama_model_path) {
      request.mlx_model_artifacts_dir = *args.llama_model_path;
    }
  } else {
    sdk::PreviewBackendRequest& b = request.backend;
    // Only the fields of the chosen tier are forwarded. An MLX LM server URL given with the
    // llama_cpp tier, for example, never reaches the request.
    switch (args.support_tier) {
      case sdk::SupportTier::LlamaCpp:
        b.route = sdk::PreviewBackendRoute::LlamaCppBypass;
        b.llama_cli_path = args.llama_cli_path;
        // The model path and the server URL are both passed on as given; the configuration step
        // below refuses having both or neither.
        if (args.llama_model_path) b.llama_model_path = *args.llama_model_path;
        b.llama_server_url = args.llama_server_url;
        break;
      case sdk::SupportTier::MlxLmDelegated:
        b.route = sdk::PreviewBackendRoute::ByTier;
        b.mlx_lm_server_url = args.mlx_lm_server_url;
        break;
      // Reached by tiers that the parser accepts but that have no delegated backend, such as
      // mlx_preview without --mlx.
      default:
        return base::err(
            CliError::usage("non-MLX inference routes to explicit delegated backends: llama_cpp or "
                            "mlx_lm_delegated; pass --mlx for Zo-owned MLX inference"));
    }
    b.support_tier = args.support_tier;
    if (args.mlx_model_artifacts_dir) request.mlx_model_artifacts_dir = *args.mlx_model_artifacts_dir;
  }
  // Configuration (the SDK defaults but for these).
  request.prefill_chunk = args.prefill_chunk;
  request.deterministic = args.deterministic;
  const std::optional<std::string> no_spec = base::env_var_now("ZO_NO_SPEC");
  // An unset variable leaves acceleration enabled; it takes one of the listed words to disable it.
  request.disable_ngram_acceleration = no_spec && base::is_one_of(*no_spec, {"1", "yes", "true"});
  const std::optional<std::string> stacking = base::env_var_now("ZO_MLX_MTP_DISABLE_NGRAM_STACKING");
  // The default is the reverse of the one above: with the variable unset, stacking is disabled,
  // and only a listed "off" word such as "0" turns this into false and allows it.
  request.mlx_mtp_disable_ngram_stacking =
      !(stacking && base::is_one_of(*stacking, {"0", "no", "NO", "false", "FALSE"}));

  // Backend resolution.
  auto config = sdk::EngineSessionConfig::from_preview_request(std::move(request));
  // A configuration that does not resolve is blamed on the flags, hence Usage; a failure to start
  // from a valid configuration, below, is a Runtime error.
  if (!config.ok()) return base::err(CliError::usage("invalid inference configuration: " + config.error().message()));

  // Start.
  auto session = sdk::EngineSession::create(std::move(config).value());
  if (!session.ok()) {
    return base::err(CliError::runtime("failed to start De Durevo session: " + session.error().message()));
  }
  return std::move(session).value();
}

}  // namespace zo::bench
