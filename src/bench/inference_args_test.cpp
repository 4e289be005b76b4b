// Flags of generate and stream, the request they yield and the backend choice of the session.
#include "bench/inference_args.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::bench {
namespace {

// Each row holds an argument list and the exact message it must give. The rows cover the checks
// after the walk, the value parsers, a flag without its value, the tier names and the media
// sources.
TEST(BenchInferenceArgs, ParseFailuresTable) {
  // A media file whose bytes are not UTF-8 (a string holding a lone 0xFF byte).
  base::TempDir dir("zo-bench-args");
  const std::string latin1 = (dir.path() / "latin1.json").string();
  // The document would be well-formed JSON but for the 0xFF byte, so the expected message shows
  // that the encoding check runs before the JSON parser.
  ASSERT_TRUE(base::write_file_atomic(latin1, "{\"other\": \"\xFF\"}").ok());
  struct Case {
    Args args;
    std::string message;
  };
  // An absent --tokens and an empty one share a message, because the parser looks only at whether
  // the list is empty. The row with --mlx and an empty tier shows that --mlx does not skip the
  // tier check.
  const Case cases[] = {
      {{}, "generate requires either --prompt or --tokens"},
      {{"--tokens", ""}, "generate requires either --prompt or --tokens"},
      {{"--prompt", "hi", "--tokens", "1"}, "generate accepts either --prompt or --tokens, not both"},
      {{"--tokens", "1", "--deterministic", "yes"}, "invalid value for --deterministic: expected bool, got yes"},
      {{"--tokens", "1", "--seed", "-1"}, "invalid value for --seed: expected u64, got -1"},
      {{"--tokens", "1", "--temperature", "warm"}, "invalid value for --temperature: expected f32, got warm"},
      {{"--tokens", "1", "--prefill-chunk", "x"}, "invalid value for --prefill-chunk: expected usize, got x"},
      {{"--tokens", "1", "--max-output-tokens"}, "missing value for required flag --max-output-tokens"},
      {{"--tokens", "1", "--support-tier", "MLX"},
       "invalid --support-tier: unsupported support_tier MLX; expected mlx_preview, mlx_certified, "
       "mlx_lm_delegated, or llama_cpp"},
      {{"--tokens", "1", "--mlx", "--support-tier", ""},
       "invalid --support-tier: unsupported support_tier ; expected mlx_preview, mlx_certified, "
       "mlx_lm_delegated, or llama_cpp"},
      {{"--tokens", "1", "--multimodal-inputs-json", "{"},
       "invalid Gemma4 multimodal inputs JSON for --multimodal-inputs-json/--multimodal-inputs-file: EOF while "
       "parsing an object at line 1 column 1"},
      {{"--tokens", "1", "--multimodal-inputs-file", "/nonexistent/mm.json"},
       "failed to read --multimodal-inputs-file /nonexistent/mm.json: No such file or directory (os error 2)"},
      {{"--tokens", "1", "--multimodal-inputs-file", latin1},
       "failed to read --multimodal-inputs-file " + latin1 + ": stream did not contain valid UTF-8"},
  };
  // The message is streamed into the assertion to identify the row, since the loop gives the cases
  // no names. The assertion must be fatal: the next line reads the error, which exists only on
  // failure.
  for (const Case& c : cases) {
    auto r = parse_inference_args(c.args, "generate");
    ASSERT_FALSE(r.ok()) << c.message;
    // Compares against a whole Usage error rather than its text alone.
    EXPECT_EQ(r.error(), CliError::usage(c.message));
  }
  // Kept out of the table because this message ends with the full usage text. It also uses the
  // other command word, showing that the word comes from the caller.
  auto unknown = parse_inference_args({"--tokens=1"}, "stream");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown flag for stream: --tokens=1\n\n" + usage_text());
}

TEST(BenchInferenceArgs, ValuesAndRequest) {
  // The prompt here is empty, yet it still conflicts with the tokens, because giving the flag at
  // all engages the optional.
  auto r = parse_inference_args({"--tokens",
                                 "1,2",
                                 "--tokens",
                                 "3",
                                 "--prompt",
                                 "",
                                 "--max-output-tokens",
                                 "5",
                                 "--top-k",
                                 "4",
                                 "--seed",
                                 "9",
                                 "--ignore-eos",
                                 "--deterministic",
                                 "false",
                                 "--metadata",
                                 "--m",
                                 "--json",
                                 "--multimodal-inputs-json",
                                 R"({"other": 1})"},
                                "generate");
  // A prompt beside a non-empty token list is refused; without the prompt the rest parses.
  ASSERT_FALSE(r.ok());
  // The same flags without the prompt. --tokens appears twice to check replacement, and the value
  // of --metadata begins with dashes to check that it is not read as a flag.
  r = parse_inference_args(
      {"--tokens", "1,2", "--tokens", "3", "--max-output-tokens", "5", "--top-k", "4", "--seed", "9", "--ignore-eos",
       "--deterministic", "false", "--metadata", "--m", "--json", "--multimodal-inputs-json", R"({"other": 1})"},
      "generate");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->tokens, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(r->json);
  EXPECT_EQ(r->support_tier, sdk::SupportTier::LlamaCpp);
  sdk::GenerateRequest req = r->generate_request();
  EXPECT_EQ(req.model_id, "qwen3");
  EXPECT_EQ(req.max_output_tokens, 5u);
  EXPECT_EQ(req.sampling.top_k, 4u);
  EXPECT_EQ(req.sampling.seed, 9u);
  EXPECT_TRUE(req.sampling.ignore_eos);
  // The flag is stored outside the sampling record, so this holds only if the parser copied it
  // across after the walk.
  EXPECT_EQ(req.sampling.deterministic, false);
  EXPECT_EQ(req.metadata, "--m");
  // The JSON was accepted, but its key adds no media input, so the record stays empty.
  EXPECT_TRUE(req.multimodal_inputs.is_empty());
  EXPECT_EQ(r->prefill_chunk, 2048u);
}

// All rows parse and then fail in build_inference_session, which separates errors in a single flag
// from errors in the combination. The first row is refused by the tier switch, the others by the
// SDK's configuration step, as their "invalid inference configuration" prefix shows.
TEST(BenchInferenceArgs, BackendChoice) {
  struct Case {
    Args args;
    std::string message;
    CliErrorKind kind;
  };
  const Case cases[] = {
      {{"--tokens", "1", "--support-tier", "mlx_preview"},
       "non-MLX inference routes to explicit delegated backends: llama_cpp or mlx_lm_delegated; pass --mlx for "
       "Zo-owned MLX inference",
       CliErrorKind::Usage},
      {{"--tokens", "1", "--llama-model-path", "/m.gguf", "--llama-server-url", "http://127.0.0.1:1//"},
       "invalid inference configuration: support_tier llama_cpp accepts either llama_server_url or "
       "llama_model_path, not both",
       CliErrorKind::Usage},
      {{"--tokens", "1"},
       "invalid inference configuration: support_tier llama_cpp requires llama_server_url or llama_model_path",
       CliErrorKind::Usage},
      {{"--tokens", "1", "--support-tier", "mlx_lm_delegated"},
       "invalid inference configuration: support_tier mlx_lm_delegated requires mlx_lm_server_url",
       CliErrorKind::Usage},
  };
  for (const Case& c : cases) {
    auto args = parse_inference_args(c.args, "generate");
    // Parsing has to succeed first; otherwise the row would not reach the session builder it is
    // meant to test.
    ASSERT_TRUE(args.ok()) << args.error().message;
    auto s = build_inference_session(*args);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error(), (CliError{c.kind, c.message}));
  }

  // A llama.cpp server URL resolves to the delegated backend with its trailing slashes removed.
  auto args = parse_inference_args({"--tokens", "1", "--llama-server-url", "http://127.0.0.1:9//"}, "generate");
  ASSERT_TRUE(args.ok());
  // The test starts no server, so creating the session has to succeed without one answering.
  auto s = build_inference_session(*args);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->config().selected_backend, sdk::SelectedBackend::LlamaCpp);
  ASSERT_TRUE(s->config().llama_backend.has_value());
  // std::get throws if the variant holds another alternative, so this line also checks that the
  // URL selected the server form of the llama.cpp backend.
  EXPECT_EQ(std::get<sdk::LlamaCppServerConfig>(*s->config().llama_backend).base_url, "http://127.0.0.1:9");
  EXPECT_EQ(s->config().prefill_chunk, 2048u);
}

}  // namespace
}  // namespace zo::bench
