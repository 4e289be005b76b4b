/*
 * Runs the command-line parser over lists of arguments and compares either the record it fills or
 * the text and exit status it stops with. Two helpers put the program path in front and unwrap the
 * result, so a case lists just what follows the program name. Messages and help are compared as
 * literal text, so a change of wording in the parser has to be repeated here. The records handed
 * to check_supported come from the same parser, which makes those cases cover parsing as well.
 */
#include "server/config/args.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace zo::server::config {
namespace {

// Takes the list by value because it is changed: args[0] must be the program path, and without the
// inserted word the parser would take the first option for it.
base::Result<ServerArgs, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zo-engine-server");
  return parse_server_args(args);
}

// A failed parse is recorded with the parser's own text but does not stop the test; the caller
// goes on with a default record, so later comparisons may fail as well.
ServerArgs parse_ok(std::vector<std::string> args) {
  auto r = parse(args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? r.value() : ServerArgs{};
}

// The defaults are read through the parser and not from a plain ServerArgs, so a default that
// parsing would change shows up here too.
TEST(ServerArgsTest, DefaultsWithoutArguments) {
  ServerArgs a = parse_ok({});
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 31418);
  EXPECT_EQ(a.model_id, "");
  EXPECT_EQ(a.support_tier, sdk::SupportTier::MlxPreview);
  EXPECT_EQ(a.resolve_model_artifacts, ModelArtifactResolution::ExplicitOnly);
  EXPECT_EQ(a.mlx_mtp_policy, MlxMtpPolicy::Auto);
  EXPECT_EQ(a.stream_experts, MlxStreamExpertsMode::Auto);
  EXPECT_EQ(a.max_batch_tokens, 2048u);
  EXPECT_EQ(a.block_size_tokens, 16u);
  EXPECT_EQ(a.total_blocks, 1024u);
  EXPECT_EQ(a.cache_group_id, 0);
  EXPECT_EQ(a.delegated_http_connect_timeout_secs, 30u);
  EXPECT_EQ(a.delegated_http_read_timeout_secs, 300u);
  EXPECT_EQ(a.delegated_http_write_timeout_secs, 300u);
  EXPECT_TRUE(a.deterministic);
  EXPECT_FALSE(a.mlx || a.list_presets || a.advertise_lan || a.allow_open_lan || a.multi_prefill_fair ||
               a.disable_ngram_acceleration);
  // These are checked for presence, not value: an optional that holds 0 or an empty string would
  // fail here as well.
  EXPECT_FALSE(a.api_key || a.preset || a.speculation_profile || a.rate_limit_rps || a.max_request_body_bytes ||
               a.grpc_bind_address || a.mlx_model_artifacts_dir);
  EXPECT_EQ(a.llama_cli_path, "llama-cli");
}

TEST(ServerArgsTest, ParsesValues) {
  EXPECT_EQ(parse_ok({"--port", "0"}).port, 0);
  EXPECT_EQ(parse_ok({"--port=65535"}).port, 65535);
  EXPECT_TRUE(parse_ok({"--deterministic"}).deterministic);
  // The value may be left out, and the bare form means On. A following word that is itself an
  // option is left alone, so "--mlx" is not taken as the value, while "YES" is taken and matched
  // without regard to case.
  EXPECT_EQ(parse_ok({"--stream-experts"}).stream_experts, MlxStreamExpertsMode::On);
  EXPECT_EQ(parse_ok({"--stream-experts=off"}).stream_experts, MlxStreamExpertsMode::Off);
  EXPECT_EQ(parse_ok({"--stream-experts", "--mlx"}).stream_experts, MlxStreamExpertsMode::On);
  EXPECT_EQ(parse_ok({"--stream-experts", "YES"}).stream_experts, MlxStreamExpertsMode::On);
  // This value is trimmed and lowercased before it is matched; options such as --support-tier are
  // matched exactly, as the refusals below show.
  EXPECT_EQ(parse_ok({"--mlx-mtp-policy", " Required "}).mlx_mtp_policy, MlxMtpPolicy::Required);
  for (auto args : std::vector<std::vector<std::string>>{
           {"-s", "coding"}, {"--spec", "coding"}, {"--speculation-profile", "coding"}, {"-scoding"}}) {
    EXPECT_EQ(parse_ok(args).speculation_profile, SpeculationProfileArg::Coding);
  }
  EXPECT_EQ(parse_ok({"--support-tier", "mlx-lm-delegated"}).support_tier, sdk::SupportTier::MlxLmDelegated);
  EXPECT_EQ(parse_ok({"--resolve-model-artifacts", "hf-cache"}).resolve_model_artifacts,
            ModelArtifactResolution::HfCache);
  // Magnitudes below the double range round to zero, as the float syntax reads them.
  const std::pair<const char*, double> rates[] = {{"2.5", 2.5}, {"1e3", 1000}, {"-1", -1},
                                                  {"0", 0},     {"1e-400", 0}, {"+.5", 0.5}};
  // The comparison with the stored double is exact. "-1" shows that a word with a leading dash can
  // be a value here and that parsing lets a negative rate through.
  for (auto [text, value] : rates) {
    EXPECT_EQ(parse_ok({"--rate-limit-rps", text}).rate_limit_rps, value) << text;
  }
  // An explicit 0 must stay apart from an absent option: an empty optional does not equal 0, so
  // this fails if the zero is dropped.
  EXPECT_EQ(parse_ok({"--max-concurrent-requests", "0"}).max_concurrent_requests, 0u);
  EXPECT_EQ(parse_ok({"--model-id", ""}).model_id, "");
  // "ministral" and "ministral-3" are separate presets although one is the beginning of the other,
  // so names have to match whole.
  EXPECT_EQ(parse_ok({"--preset", "holo3"}).preset, ServerPreset::Holo3_35b);
  EXPECT_EQ(parse_ok({"--preset", "holo3-35b-a3b"}).preset, ServerPreset::Holo3_35b);
  EXPECT_EQ(parse_ok({"--preset", "ministral-3"}).preset, ServerPreset::Ministral3_8b);
  EXPECT_EQ(parse_ok({"--preset", "ministral"}).preset, ServerPreset::Ministral8b);
  EXPECT_EQ(parse_ok({"--mlx-model-artifacts-dir", "/m/x"}).mlx_model_artifacts_dir, std::filesystem::path("/m/x"));
  // "--" ends the options; nothing may follow it.
  EXPECT_EQ(parse_ok({"--port", "7", "--"}).port, 7);
}

TEST(ServerArgsTest, RejectsWithExitTwoAndMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The outer quotes show the value as typed while the inner message may show the normalized one:
  // 'OFF' outside, "off" inside. Which option a conflict names first does not follow the order of
  // the arguments: --preset before --model-id is reported with --model-id first, but the enable
  // switch before the disable switch with enable first. Among the numbers, 1e400 is refused as not
  // finite, and "nan(1)", a form the C library's strtod accepts, has to be refused as a bad
  // literal.
  const Case cases[] = {
      {{"--port", "65536"}, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"--port", "x"}, "error: invalid value 'x' for '--port <PORT>': invalid digit found in string"},
      {{"--port"}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"extra"}, "error: unexpected argument 'extra' found"},
      {{"--mlx=1"}, "error: unexpected value '1' for '--mlx' found; no more were expected"},
      {{"--port", "1", "--port", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"--rate-limit-rps", "inf"},
       "error: invalid value 'inf' for '--rate-limit-rps <RATE_LIMIT_RPS>': \"inf\" must be a finite number"},
      {{"--rate-limit-rps", "NaN"},
       "error: invalid value 'NaN' for '--rate-limit-rps <RATE_LIMIT_RPS>': \"NaN\" must be a finite number"},
      {{"--rate-limit-rps", "abc"},
       "error: invalid value 'abc' for '--rate-limit-rps <RATE_LIMIT_RPS>': invalid number \"abc\": invalid float "
       "literal"},
      {{"--rate-limit-rps", " 5"},
       "error: invalid value ' 5' for '--rate-limit-rps <RATE_LIMIT_RPS>': invalid number \" 5\": invalid float "
       "literal"},
      {{"--rate-limit-burst="},
       "error: invalid value '' for '--rate-limit-burst <RATE_LIMIT_BURST>': invalid number \"\": cannot parse float "
       "from empty string"},
      {{"--mlx-mtp-policy", "OFF"},
       "error: invalid value 'OFF' for '--mlx-mtp-policy <MLX_MTP_POLICY>': invalid --mlx-mtp-policy \"off\" (expected "
       "auto, disabled, or required)"},
      {{"--mlx-mtp-policy="},
       "error: invalid value '' for '--mlx-mtp-policy <MLX_MTP_POLICY>': invalid --mlx-mtp-policy \"\" (expected auto, "
       "disabled, or required)"},
      {{"--stream-experts", "Enabled"},
       "error: invalid value 'Enabled' for '--stream-experts [<STREAM_EXPERTS>]': invalid --stream-experts \"enabled\" "
       "(expected off, auto, or on)"},
      {{"--stream-experts", ""},
       "error: invalid value '' for '--stream-experts [<STREAM_EXPERTS>]': invalid --stream-experts \"\" (expected "
       "off, auto, or on)"},
      {{"--stream-experts", "-"},
       "error: invalid value '-' for '--stream-experts [<STREAM_EXPERTS>]': invalid --stream-experts \"-\" (expected "
       "off, auto, or on)"},
      {{"--mlx-mtp-policy", ""},
       "error: invalid value '' for '--mlx-mtp-policy <MLX_MTP_POLICY>': invalid --mlx-mtp-policy \"\" (expected auto, "
       "disabled, or required)"},
      {{"--stream-experts=2"},
       "error: invalid value '2' for '--stream-experts [<STREAM_EXPERTS>]': invalid --stream-experts \"2\" (expected "
       "off, auto, or on)"},
      {{"--support-tier", "MLX-PREVIEW"}, "error: invalid value 'MLX-PREVIEW' for '--support-tier <SUPPORT_TIER>'"},
      {{"--support-tier", "mlx_lm_delegated"},
       "error: invalid value 'mlx_lm_delegated' for '--support-tier <SUPPORT_TIER>'"},
      {{"--resolve-model-artifacts", "hf_cache"},
       "error: invalid value 'hf_cache' for '--resolve-model-artifacts <RESOLVE_MODEL_ARTIFACTS>'"},
      {{"--speculation-profile", "Coding"},
       "error: invalid value 'Coding' for '--speculation-profile <SPECULATION_PROFILE>'"},
      {{"--preset", "Holo3-35B"}, "error: invalid value 'Holo3-35B' for '--preset <PRESET>'"},
      {{"--preset", "gemma4-12b", "--model-id", "x"},
       "error: the argument '--model-id <MODEL_ID>' cannot be used with '--preset <PRESET>'"},
      {{"--support-tier", "mlx-preview", "--preset", "gemma4-12b"},
       "error: the argument '--preset <PRESET>' cannot be used with '--support-tier <SUPPORT_TIER>'"},
      {{"--mlx-mtp-enable-ngram-stacking", "--mlx-mtp-disable-ngram-stacking"},
       "error: the argument '--mlx-mtp-enable-ngram-stacking' cannot be used with "
       "'--mlx-mtp-disable-ngram-stacking'"},
      {{std::string("--host=\xff")}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--", "--port"}, "error: unexpected argument '--port' found"},
      {{"--port", "7", "--", "extra"}, "error: unexpected argument 'extra' found"},
      {{"--rate-limit-rps", "1e400"},
       "error: invalid value '1e400' for '--rate-limit-rps <RATE_LIMIT_RPS>': \"1e400\" must be a finite number"},
      {{"--rate-limit-rps", "nan(1)"},
       "error: invalid value 'nan(1)' for '--rate-limit-rps <RATE_LIMIT_RPS>': invalid number \"nan(1)\": invalid "
       "float literal"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    // An unexpected success ends the whole test here, because error() is read next; the remaining
    // cases then do not run.
    ASSERT_FALSE(r.ok()) << c.first_line;
    EXPECT_EQ(r.error().exit_code, 2);
    const std::string& text = r.error().text;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_NE(text.find("Usage: zo-engine-server [OPTIONS]"), std::string::npos);
  }
}

TEST(ServerArgsTest, EnumerationErrorsListAcceptedValues) {
  // The accepted values stand after the first line, which is the part the table above compares, so
  // they need their own check.
  auto r = parse({"--support-tier", "MLX-PREVIEW"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("[possible values: mlx-certified, mlx-preview, mlx-lm-delegated, llama-cpp]"),
            std::string::npos);
}

// Help and version also arrive through the error side of the result, so ok() is false although
// nothing went wrong; the exit status tells them from real errors.
TEST(ServerArgsTest, HelpAndVersionExitZero) {
  auto v = parse({"-V"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().exit_code, 0);
  // The literal repeats kServerCommandName and kServerVersion, so a new version number has to be
  // entered here too.
  EXPECT_EQ(v.error().text, "zo-engine-server 7.7.0\n");
  auto h = parse({"--help"});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().exit_code, 0);
  const std::string& help = h.error().text;
  EXPECT_NE(help.find("-s, --speculation-profile <SPECULATION_PROFILE>"), std::string::npos);
  EXPECT_NE(help.find("[default: 31418]"), std::string::npos);
  // The trailing space matters: "--spec" without it is also the start of "--speculation-profile"
  // and would be found.
  EXPECT_EQ(help.find("--spec "), std::string::npos);  // the alias stays hidden
  EXPECT_NE(help.find("Require `Authorization: Bearer <key>` on HTTP API routes."), std::string::npos);
  // The presets are listed one a line, with the help of those that have one beside them.
  EXPECT_NE(help.find("          Possible values:\n          - gemma4-12b\n          - gemma4-26b\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("\n          - holo3-35b: H Company Holo3-35B-A3B GUI-agent VLM (Qwen3.5-class 35B-A3B MoE text "
                      "path). Same native `qwen3_5` graph as Qwen 3.6 35B; vision tower BF16-sidecar\n"),
            std::string::npos);
  EXPECT_NE(help.find("\n          - ministral-3-8b: Ministral 3 8B Instruct 2512 (mistral3). Distinct from historical "
                      "2410\n          - ministral-3-14b\n"),
            std::string::npos);
  EXPECT_NE(help.find("[possible values: mlx-certified, mlx-preview, mlx-lm-delegated, llama-cpp]"), std::string::npos);
}

// The help texts of the stream options are shown whole, as written for them.
TEST(ServerArgsTest, StreamOptionHelpTextsAreShownWhole) {
  auto h = parse({"--help"});
  ASSERT_FALSE(h.ok());
  const std::string& help = h.error().text;
  const std::string texts[] = {
      std::string(
          "SSD expert streaming: `off`, `auto` (default), or `on`. Bare `--stream-experts` means `on`. Auto pages "
          "required packs and packs that cannot fit in unified memory; smaller Flash packs stay resident. "
          "`ZO_STREAM_EXPERT_LAYERS` (default 1) is the cache budget\n"),
      std::string(
          "Idle deadline for SSE/stream responses, in seconds: if no event is produced for this long, the stream ends "
          "with an error event instead of hanging indefinitely. Unset (or non-positive) disables it, preserving "
          "today's "
          "behavior. Falls back to ZO_ENGINE_STREAM_IDLE_TIMEOUT_SECS\n"),
      std::string(
          "Hard cap on total stream duration, in seconds, regardless of event activity. Unset (or non-positive) "
          "disables it, preserving today's behavior. Falls back to ZO_ENGINE_STREAM_MAX_DURATION_SECS\n"),
  };
  // Each text ends in a line break and is sought behind ten spaces, so this fails when the help is
  // wrapped, indented less or gets words appended to the text.
  for (const std::string& text : texts) EXPECT_NE(help.find("          " + text), std::string::npos) << text;
}

TEST(ServerArgsTest, EveryBuiltFeatureIsAccepted) {
  const std::vector<std::string> cases[] = {
      {"--model-idle-timeout-secs", "0"},
      {"--model-idle-timeout-secs", "5"},
      {"--advertise-lan"},
      {"--preset", "gemma4-12b", "--api-key", "k"},
      {"--grpc-bind-address", "127.0.0.1:50051"},
      {"--support-tier", "llama-cpp", "--llama-server-url", "http://x"},
      {"--support-tier", "mlx-lm-delegated", "--mlx-lm-server-url", "http://x"},
  };
  // Should parsing fail, the check sees a default record and may accept it, but parse_ok has
  // already recorded the failure.
  for (const auto& args : cases) EXPECT_TRUE(check_supported(parse_ok(args)).ok()) << args.front();
}

}  // namespace
}  // namespace zo::server::config
