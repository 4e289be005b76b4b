// Benchmark manifests: reading with defaults and the reader's errors, writing back as
// manifest.json, loading with variable expansion and path resolution, class validation, and the
// backend-resolution contract of the runtime block.
#include "bench/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/manifest_loading.h"
#include "bench/runtime_config.h"

namespace zo::bench {
namespace {

using base::json::Value;

// A complete scenario manifest whose runtime block and extra top-level members can be swapped.
std::string manifest_text(const std::string& runtime = R"({"selected_backend": "mlx", "support_tier": "mlx_preview",
      "resolution_policy": "mlx_only"})",
                          const std::string& extra = R"(, "shape": {"input_tokens_target": 8,
      "output_tokens_target": 2, "concurrency": 1})") {
  // The runtime argument must be a complete JSON value, while extra is spliced in after the
  // sampling member and so must begin with a comma. Passing a custom extra replaces the default
  // one, shape included. That is how a caller gets a manifest with no shape.
  return R"({"schema_version": "zo.benchmark.v1", "id": "m1", "class": "scenario", "scenario": "s",
    "model": {"family": "qwen3", "revision": "r", "quant": "q4", "tokenizer_revision": "t",
              "chat_template_revision": "c"},
    "runtime": )" +
         runtime + R"(, "sampling": {})" + extra + "}";
}

// Leaves out the optional members and checks both directions: which values the reader fills in,
// and how the writer spells them out again.
TEST(BenchManifestFormat, DefaultsAreReadAndWrittenBack) {
  auto m = parse_benchmark_manifest(manifest_text());
  // The streamed text is evaluated only if the assertion fails, so error() is not called on a good
  // result. ASSERT rather than EXPECT, because the lines below dereference the value.
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->sampling.top_p, 1.0f);
  EXPECT_EQ(m->sampling.seed, 0u);
  EXPECT_TRUE(m->runtime.deterministic);
  EXPECT_EQ(m->runtime.max_batch_tokens, 0u);
  EXPECT_FALSE(m->runtime.flags.prefix_cache);
  EXPECT_FALSE(m->source);
  const Value written = manifest_json(*m);
  // Comparing the whole string pins member order, number formatting and the treatment of absent
  // values. Source and notes appear as null and events as an empty array, while unset runtime
  // members such as kv_total_blocks, backend_adapter and fallback_reason are left out altogether.
  // A new manifest field that is written by default will change this text.
  EXPECT_EQ(
      base::json::write(written),
      R"({"schema_version":"zo.benchmark.v1","id":"m1","class":"scenario","scenario":"s",)"
      R"("model":{"family":"qwen3","revision":"r","quant":"q4","tokenizer_revision":"t",)"
      R"("chat_template_revision":"c"},"runtime":{"selected_backend":"mlx","support_tier":"mlx_preview",)"
      R"("resolution_policy":"mlx_only","deterministic":true,"max_batch_tokens":0,"flags":{"prefix_cache":false}},)"
      R"("sampling":{"temperature":0.0,"top_p":1.0,"top_k":0,"seed":0,"ignore_eos":false},)"
      R"("shape":{"input_tokens_target":8,"output_tokens_target":2,"concurrency":1},"events":[],)"
      R"("source":null,"checks":{"expect_deterministic":false,"require_prefix_reuse":false,)"
      R"("require_no_allocator_churn_failure":false},"notes":null})");
}

// Feeds the reader keys it does not know at several depths, then checks that they neither cause an
// error nor come back in the written form.
TEST(BenchManifestFormat, AdapterPresetEventsAndUnknownKeys) {
  // The adapter's kind is placed after cli_path, so the reader has to find the tag wherever it
  // stands before it can choose the adapter type. The server_url member belongs to the other kind
  // and is dropped for this one.
  const std::string runtime = R"({"selected_backend": "llama_cpp", "support_tier": "llama_cpp",
      "resolution_policy": "allow_llama_cpp", "fallback_reason": "x", "unknown": [1, {"a": 2}],
      "backend_adapter": {"cli_path": "llama-cli", "server_url": "ignored", "kind": "llama_cpp_cli",
                          "model_path": "$HOME/m.gguf"},
      "llama_cpp_preset": {}, "kv_total_blocks": null})";
  // This seed sits at the top level, not inside sampling, so it is one more unknown key. Its value
  // is the largest unsigned 64-bit integer, which still has to get through the JSON parser. As no
  // shape is given here, the manifest ends up without one.
  const std::string extra = R"(, "events": [{"t_ms": 3, "type": "cancel", "extra": true}],
      "source": {"dataset_id": "d"}, "seed": 18446744073709551615)";
  auto m = parse_benchmark_manifest(manifest_text(runtime, extra));
  ASSERT_TRUE(m.ok()) << m.error();
  // The dereference relies on the adapter being present, and std::get throws if the kind picked
  // another alternative.
  const auto& cli = std::get<LlamaCppCliAdapter>(*m->runtime.backend_adapter);
  // Parsing alone leaves variables as they were written. Expansion belongs to loading, so a parsed
  // manifest can be written back with its $HOME intact.
  EXPECT_EQ(cli.model_path, "$HOME/m.gguf");
  EXPECT_TRUE(cli.extra_args.empty());
  // An explicit null is accepted for this optional field and reads the same as leaving it out, and
  // the writer then omits the key.
  EXPECT_FALSE(m->runtime.kv_total_blocks);
  // An omitted mode reads as the llama.cpp default, which is "disabled".
  EXPECT_EQ(default_llama_cpp_speculative_decode_mode(), "disabled");
  EXPECT_EQ(m->runtime.llama_cpp_preset->speculative_decode_mode, default_llama_cpp_speculative_decode_mode());
  const Value written = manifest_json(*m);
  const Value& rt = *written.find("runtime");
  // The written adapter starts with its kind whatever the input order was, and the empty
  // extra_args list is not written.
  EXPECT_EQ(base::json::write(*rt.find("backend_adapter")),
            R"({"kind":"llama_cpp_cli","cli_path":"llama-cli","model_path":"$HOME/m.gguf"})");
  // An empty preset object is still a preset: it is filled with defaults, not treated as absent.
  // The two slot paths are written as null when unset, but the batch sizes are omitted. The false
  // cache_prompt matters later, when a manifest asks for prefix reuse.
  EXPECT_EQ(base::json::write(*rt.find("llama_cpp_preset")),
            R"({"name":"safe_stepwise_server","parallel_slots":1,"continuous_batching":false,"cache_prompt":false,)"
            R"("slot_save_path":null,"slot_restore_path":null,"speculative_decode_mode":"disabled"})");
  EXPECT_EQ(rt.find("kv_total_blocks"), nullptr);
  // Event fields that were not given come back as null, unlike the optional runtime fields, and
  // the unknown "extra" key is gone.
  EXPECT_EQ(base::json::write(*written.find("events")),
            R"([{"t_ms":3,"type":"cancel","request_id":null,"prompt_ref":null,"output_tokens_target":null,)"
            R"("prefix_group":null,"body_group":null}])");
  EXPECT_EQ(base::json::write(*written.find("source")), R"({"dataset_id":"d","prompt_set":null})");
  // The shape member is written even when there is none, as null, so find must return a value here
  // and not a null pointer.
  EXPECT_TRUE(written.find("shape")->is_null());
}

TEST(BenchManifestFormat, ReaderErrorsNameTheFault) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Left without its closing brace, so that a case can append more members. Each use has to add
  // the brace itself.
  const std::string mlx =
      R"({"selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only")";
  // The cases also fix which fault wins. A bad class is reported although later required fields
  // are missing, so values are checked as they are read. The second sampling is refused as a
  // duplicate before its top_k of -1 is looked at. 4294967296 is 2^32, one more than a u32 holds.
  // Null is refused for deterministic and events even though both have defaults: a default covers
  // a missing key, not a null one. A missing field is reported at the end of its object, and a
  // leading byte order mark is not skipped.
  const Case cases[] = {
      {R"({"schema_version": "v", "id": "m", "class": "Replay"})",
       "unknown variant `Replay`, expected `scenario` or `replay`"},
      {R"({"schema_version": "v", "id": "m", "class": "scenario_matrix"})", "unknown variant `scenario_matrix`"},
      {R"({"schema_version": "v", "id": "m", "id": "n"})", "duplicate field `id`"},
      {manifest_text(mlx + "}", ", \"sampling\": {\"top_k\": -1}"), "duplicate field `sampling`"},
      {manifest_text(mlx + R"(, "max_batch_tokens": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {manifest_text(mlx + R"(, "deterministic": null})"), "invalid type: null, expected a boolean"},
      {manifest_text(mlx + R"(, "backend_adapter": "x"})"),
       "invalid type: string \"x\", expected internally tagged enum BackendAdapterManifest"},
      {manifest_text(mlx + R"(, "backend_adapter": {"cli_path": "x"}})"), "missing field `kind`"},
      {manifest_text(mlx + R"(, "backend_adapter": {"kind": "other"}})"),
       "unknown variant `other`, expected `llama_cpp_cli` or `llama_cpp_server_completion`"},
      {manifest_text(mlx + R"(, "backend_adapter": {"kind": "llama_cpp_server_completion"}})"),
       "missing field `server_url`"},
      {manifest_text(mlx + "}", ", \"events\": null"), "invalid type: null, expected a sequence"},
      {R"({"schema_version": "v", "id": "m", "class": "scenario", "scenario": "s", "model": {"family": "f",
          "revision": "r", "quant": "q", "tokenizer_revision": "t", "chat_template_revision": "c"},
          "sampling": {}})",
       "missing field `runtime` at line 3"},
      {manifest_text() + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + manifest_text(), "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto m = parse_benchmark_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    // Just the start is compared, since most cases leave out the position or the list of expected
    // variants. The next check makes sure that a position is there in any case.
    EXPECT_TRUE(m.error().starts_with(c.message_start)) << m.error();
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
  // Whitespace around the document is allowed, in contrast to the trailing " x" case above.
  EXPECT_TRUE(parse_benchmark_manifest("\n  " + manifest_text() + "\n\n").ok());
}

// Matrix manifests have their own reader, and the two readers accept separate sets of classes:
// scenario_matrix is refused by the benchmark reader, and scenario is refused here. Unset label
// and notes are written as null.
TEST(BenchManifestFormat, MatrixManifest) {
  auto m = parse_matrix_manifest(
      R"({"schema_version": "v", "id": "x", "class": "scenario_matrix", "members": [{"manifest": "a.json"}]})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(base::json::write(matrix_manifest_json(*m)),
            R"({"schema_version":"v","id":"x","class":"scenario_matrix","members":[{"manifest":"a.json",)"
            R"("label":null}],"notes":null})");
  auto bad = parse_matrix_manifest(R"({"schema_version": "v", "id": "x", "class": "scenario", "members": []})");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("unknown variant `scenario`, expected `scenario_matrix`")) << bad.error();
}

// Writes a manifest with the given artifacts directory text and loads it from `path`.
CliResult<BenchmarkManifest> load_with_dir(const std::filesystem::path& file, const std::filesystem::path& as,
                                           const std::string& dir_text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_manifest opens the file. Writing the directory through the JSON writer quotes and escapes
  // it, which lets a case hold any text.
  std::ofstream(file) << manifest_text(R"({"selected_backend": "mlx", "support_tier": "mlx_preview",
      "resolution_policy": "mlx_only", "mlx_model_artifacts_dir": )" +
                                       base::json::write(Value(dir_text)) + "}");
  // The path used for loading may be spelled differently from the one used for writing, but both
  // must lead to the same file. Relative directories are resolved against the spelling given here.
  return load_manifest(as);
}

// Covers the three steps applied to the artifacts directory: expand a leading variable, resolve a
// relative result against the manifest's directory, then normalise the path. The target
// directories are not created, so loading must work on the text of the path without needing them
// to exist.
TEST(BenchManifestLoading, ExpandsResolvesAndNormalisesTheArtifactsDir) {
  base::TempDir tmp("zo-manifest");
  std::filesystem::create_directories(tmp.path() / "b" / "c");
  const std::filesystem::path file = tmp.path() / "b" / "c" / "s.json";
  const std::string base = (tmp.path() / "b" / "c").string();
  // One variable holds an absolute path, one a relative path, and one has a name starting with a
  // digit. The missing one is unset explicitly, so a value inherited from the environment cannot
  // change the result.
  setenv("ZO_TEST_MODELS", "/opt/models", 1);
  setenv("ZO_TEST_REL", "rel/dir", 1);
  setenv("1dir", "/one", 1);
  unsetenv("ZO_TEST_MISSING");
  struct Case {
    std::string text;
    std::string expected;
  };
  // A variable is expanded only at the start of the text. Its name ends at the first character
  // that cannot belong to it, and the rest is joined as a path component: "$ZO_TEST_MODELS.d"
  // gives "/opt/models/.d", not "/opt/models.d". The braced form works only when it is the whole
  // text, so "${ZO_TEST_MODELS}/llm" stays literal and is resolved like any relative path. A "$"
  // with no name after it is literal too. A relative variable value is still placed under the
  // manifest's directory, and surplus ".." steps stop at the root.
  const Case cases[] = {
      {"$ZO_TEST_MODELS/llm/m", "/opt/models/llm/m"},
      {"$ZO_TEST_MODELS", "/opt/models"},
      {"${ZO_TEST_MODELS}", "/opt/models"},
      {"$ZO_TEST_MODELS/", "/opt/models"},
      {"$ZO_TEST_MODELS.d", "/opt/models/.d"},
      {"$ZO_TEST_MODELS//x", "/opt/models/x"},
      {"$ZO_TEST_MODELS/../x", "/opt/x"},
      {"$1dir/x", "/one/x"},
      {"${ZO_TEST_MODELS}/llm", base + "/${ZO_TEST_MODELS}/llm"},
      {"$", base + "/$"},
      {"$/x", base + "/$/x"},
      {"x/$ZO_TEST_MODELS", base + "/x/$ZO_TEST_MODELS"},
      {"$ZO_TEST_REL", base + "/rel/dir"},
      {"models/../weights/./m", base + "/weights/m"},
      {"../../../../../../../../../../../../../../x", "/x"},
      {"/a/../../b", "/b"},
      {"", base},
  };
  for (const Case& c : cases) {
    auto m = load_with_dir(file, file, c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message;
    EXPECT_EQ(m->runtime.mlx_model_artifacts_dir, c.expected) << c.text;
  }
  // An unset variable makes the load fail as a contract error; it is neither kept literally nor
  // replaced by nothing. A braced form with no name inside takes the same route, unlike a bare
  // "$".
  for (const std::string text : {"$ZO_TEST_MISSING/x", "${ZO_TEST_MISSING}", "${}"}) {
    auto m = load_with_dir(file, file, text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, CliErrorKind::Contract);
    const std::string name = text == "${}" ? "" : "ZO_TEST_MISSING";
    EXPECT_EQ(m.error().message, "manifest path references unset environment variable " + name);
  }
  // A bare file name keeps relative values relative to the working directory.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  // With the working directory moved next to the manifest, the bare name "s.json" opens the same
  // file that the full path writes.
  std::filesystem::current_path(tmp.path() / "b" / "c");
  auto up = load_with_dir(file, "s.json", "../m");
  auto dot = load_with_dir(file, "s.json", "./m");
  auto lone = load_with_dir(file, "s.json", ".");
  // Restored before the assertions, because a failing ASSERT leaves the function at once and would
  // keep later tests running in the temporary directory.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(up.ok() && dot.ok() && lone.ok());
  // With no parent directory in the manifest path there is nothing for ".." to cancel, so it is
  // kept, while a leading "./" is removed.
  EXPECT_EQ(up->runtime.mlx_model_artifacts_dir, "../m");
  EXPECT_EQ(dot->runtime.mlx_model_artifacts_dir, "m");
  EXPECT_EQ(lone->runtime.mlx_model_artifacts_dir, "");
}

// Separates the two kinds of failure: a file that cannot be opened is a Runtime error, and content
// that does not fit the manifest format is a Contract error. Both messages name the path.
TEST(BenchManifestLoading, ReadAndParseFailures) {
  base::TempDir tmp("zo-manifest");
  const std::filesystem::path missing = tmp.path() / "none.json";
  auto a = load_manifest(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, CliErrorKind::Runtime);
  // The message carries the system's error text and number, 2 being ENOENT, so this expectation
  // depends on the platform's wording.
  EXPECT_EQ(a.error().message,
            "failed to read manifest " + missing.string() + ": No such file or directory (os error 2)");
  const std::filesystem::path bad = tmp.path() / "bad.json";
  // The wrong-typed value is the eighth character of the text, which gives column 8 in the
  // message. It is reported ahead of the fields that are missing.
  std::ofstream(bad) << "{\"id\": 1}";
  auto b = load_manifest(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, CliErrorKind::Contract);
  EXPECT_EQ(b.error().message, "failed to parse manifest " + bad.string() +
                                   " as JSON: invalid type: integer `1`, expected a string at line 1 column 8");
  const std::filesystem::path binary = tmp.path() / "bin.json";
  // The byte 0xFF cannot occur in UTF-8. Encoding is checked as part of reading, so the message
  // speaks of a failed read and not of bad JSON.
  std::ofstream(binary) << "{\"id\": \"\xff\"}";
  auto c = load_manifest(binary);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "failed to read manifest " + binary.string() + ": stream did not contain valid UTF-8");
}

TEST(BenchManifestValidation, ClassRules) {
  // Parsed once and then copied for each case, so that an edit made by one case does not leak into
  // the next.
  auto base_manifest = parse_benchmark_manifest(manifest_text());
  ASSERT_TRUE(base_manifest.ok());
  struct Case {
    std::function<void(BenchmarkManifest&)> edit;
    ManifestClass expected;
    std::string message;  // empty: passes
  };
  // The class is compared before the contents: a replay manifest with no events is reported as a
  // mismatch when a scenario was expected, and for its empty events only when replay was expected.
  // For scenarios the shape must exist and its concurrency must be above zero, but token targets
  // of zero pass, as the last case shows.
  const Case cases[] = {
      {[](BenchmarkManifest&) {}, ManifestClass::Scenario, ""},
      {[](BenchmarkManifest&) {}, ManifestClass::Replay, "manifest class mismatch: expected replay, got scenario"},
      {[](BenchmarkManifest& m) { m.manifest_class = ManifestClass::Replay; }, ManifestClass::Scenario,
       "manifest class mismatch: expected scenario, got replay"},
      {[](BenchmarkManifest& m) { m.manifest_class = ManifestClass::Replay; }, ManifestClass::Replay,
       "replay manifest events array must not be empty"},
      {[](BenchmarkManifest& m) { m.shape.reset(); }, ManifestClass::Scenario,
       "scenario manifest must contain a shape object"},
      {[](BenchmarkManifest& m) { m.shape->concurrency = 0; }, ManifestClass::Scenario,
       "scenario manifest shape.concurrency must be greater than zero"},
      {[](BenchmarkManifest& m) {
         m.shape = ScenarioShape{0, 0, 1};
       },
       ManifestClass::Scenario, ""},
  };
  for (const Case& c : cases) {
    BenchmarkManifest m = *base_manifest;
    c.edit(m);
    auto v = validate_manifest(m, c.expected);
    if (c.message.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().message;
    } else {
      ASSERT_FALSE(v.ok()) << c.message;
      EXPECT_EQ(v.error().kind, CliErrorKind::Contract);
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

// Checks how backend, support tier, policy, fallback reason, adapter and preset may be combined
// when a manifest is turned into a runtime config.
TEST(BenchRuntimeConfig, BackendResolutionContract) {
  // Prefix for errors about the backend, tier, policy and reason. Errors about the adapter and the
  // preset come without it and name the runtime field instead.
  const std::string wrap = "invalid benchmark runtime backend-resolution contract: ";
  const std::string server = R"("backend_adapter": {"kind": "llama_cpp_server_completion", "server_url": "http://h/"})";
  // Ends in a comma so that another member can follow directly. It already satisfies the backend,
  // tier, policy and reason rules, which lets the cases built on it reach the adapter and preset
  // checks.
  const std::string llama = R"("selected_backend": "llama_cpp", "support_tier": "llama_cpp",
      "resolution_policy": "allow_llama_cpp", "fallback_reason": "why", )";
  struct Case {
    std::string runtime;
    std::string checks;
    std::string message;  // empty: accepted
  };
  // Several inputs break more than one rule, so their order counts. An unsupported tier is
  // reported first, even where mlx_only would also rule out llama_cpp. A reason made of spaces
  // counts as missing. Both adapter kinds print as LlamaCpp, so neither suits the mlx or delegated
  // backend. A physical batch of 1024 is refused with a logical batch of 512. For prefix reuse, an
  // explicit empty preset fails because its cache_prompt defaults to false, while omitting the
  // preset passes. A policy that allows llama_cpp does not forbid mlx.
  const Case cases[] = {
      {R"("selected_backend": "mlx", "support_tier": "unsupported", "resolution_policy": "mlx_only")", "",
       wrap + "unsupported support tier cannot resolve to a runnable backend"},
      {R"("selected_backend": "llama_cpp", "support_tier": "unsupported", "resolution_policy": "mlx_only")", "",
       wrap + "unsupported support tier cannot resolve to a runnable backend"},
      {R"("selected_backend": "mlx", "support_tier": "llama_cpp", "resolution_policy": "mlx_only")", "",
       wrap + "mlx backend requires a MLX support tier, got LlamaCpp"},
      {R"("selected_backend": "mlx", "support_tier": "mlx_certified", "resolution_policy": "mlx_only",
          "fallback_reason": "")",
       "", wrap + "mlx backend cannot carry a fallback reason"},
      {R"("selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "prefer_mlx",
          "backend_adapter": {"kind": "llama_cpp_cli", "cli_path": "c", "model_path": "m"})",
       "", "runtime.backend_adapter must be omitted when selected_backend is mlx; found adapter=LlamaCpp"},
      {R"("selected_backend": "mlx", "support_tier": "mlx_preview", "resolution_policy": "mlx_only",
          "llama_cpp_preset": {})",
       "", "runtime.llama_cpp_preset must be omitted when selected_backend is mlx"},
      {R"("selected_backend": "mlx_lm_delegated", "support_tier": "mlx_preview", "resolution_policy": "prefer_mlx")",
       "", wrap + "mlx-lm delegated backend requires mlx_lm_delegated support tier, got MlxPreview"},
      {R"("selected_backend": "mlx_lm_delegated", "support_tier": "mlx_lm_delegated", "resolution_policy": "mlx_only")",
       "", wrap + "mlx_only policy cannot resolve to mlx-lm delegated backend"},
      {R"("selected_backend": "mlx_lm_delegated", "support_tier": "mlx_lm_delegated",
          "resolution_policy": "allow_mlx_lm_delegated", "fallback_reason": " ")",
       "", wrap + "mlx-lm delegated backend requires fallback_reason/delegation reason"},
      {R"("selected_backend": "mlx_lm_delegated", "support_tier": "mlx_lm_delegated",
          "resolution_policy": "allow_mlx_lm_delegated", "fallback_reason": "r")",
       "", "runtime.backend_adapter is required when selected_backend is llama_cpp"},
      {R"("selected_backend": "mlx_lm_delegated", "support_tier": "mlx_lm_delegated",
          "resolution_policy": "allow_mlx_lm_delegated", "fallback_reason": "r", )" +
           server,
       "",
       "runtime.backend_adapter kind does not match selected_backend: adapter=LlamaCpp, "
       "selected_backend=MlxLmDelegated"},
      {R"("selected_backend": "llama_cpp", "support_tier": "mlx_preview", "resolution_policy": "mlx_only")", "",
       wrap + "llama.cpp backend LlamaCpp requires llama.cpp support tier, got MlxPreview"},
      {R"("selected_backend": "llama_cpp", "support_tier": "llama_cpp", "resolution_policy": "mlx_only")", "",
       wrap + "mlx_only policy cannot resolve to llama.cpp backend LlamaCpp"},
      {R"("selected_backend": "llama_cpp", "support_tier": "llama_cpp", "resolution_policy": "allow_llama_cpp",
          "fallback_reason": "   ")",
       "", wrap + "llama.cpp backend LlamaCpp requires fallback_reason"},
      {llama + R"("deterministic": true)", "",
       "runtime.backend_adapter is required when selected_backend is llama_cpp"},
      {llama + server + R"(, "llama_cpp_preset": {"parallel_slots": 0})", "",
       "runtime.llama_cpp_preset.parallel_slots must be greater than zero"},
      {llama + server + R"(, "llama_cpp_preset": {"logical_batch_size": 0})", "",
       "runtime.llama_cpp_preset.logical_batch_size must be greater than zero"},
      {llama + server + R"(, "llama_cpp_preset": {"physical_batch_size": 0})", "",
       "runtime.llama_cpp_preset.physical_batch_size must be greater than zero"},
      {llama + server + R"(, "llama_cpp_preset": {"logical_batch_size": 512, "physical_batch_size": 1024})", "",
       "runtime.llama_cpp_preset.physical_batch_size must not exceed logical_batch_size"},
      {llama + server + R"(, "llama_cpp_preset": {})", R"(, "checks": {"require_prefix_reuse": true})",
       "runtime.llama_cpp_preset.cache_prompt must be true when checks.require_prefix_reuse is true"},
      {llama + server, R"(, "checks": {"require_prefix_reuse": true})", ""},
      {R"("selected_backend": "mlx", "support_tier": "mlx_certified", "resolution_policy": "allow_llama_cpp")", "", ""},
  };
  for (const Case& c : cases) {
    // Cases hold just the members of the runtime block, so the braces are added here. Their checks
    // text takes the place of the default shape, which is therefore absent; building the config
    // does not require one.
    auto m = parse_benchmark_manifest(manifest_text("{" + c.runtime + "}", c.checks));
    // Each combination must parse, even the forbidden ones. The parser checks form, and the
    // contract is enforced by runtime_config_from_manifest.
    ASSERT_TRUE(m.ok()) << c.runtime << ": " << m.error();
    auto config = runtime_config_from_manifest(*m);
    if (c.message.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().message;
      // No case sets a block size, so 16 is the default.
      EXPECT_EQ(config->block_size_tokens, 16u);
      if (config->selected_backend == sdk::SelectedBackend::LlamaCpp) {
        EXPECT_EQ(config->llama_cpp_preset->name, "safe_stepwise_server");
        // The manifest of this case has no preset, so the config supplies its own, and it turns
        // cache_prompt on because the checks demand prefix reuse. That differs from a preset read
        // from an empty object, where the flag stays false.
        EXPECT_TRUE(config->llama_cpp_preset->cache_prompt);
      }
    } else {
      ASSERT_FALSE(config.ok()) << c.runtime;
      EXPECT_EQ(config.error().kind, CliErrorKind::Contract);
      EXPECT_EQ(config.error().message, c.message);
    }
  }
}

// Covers metadata that can be produced from the config alone, before or without any runtime
// report.
TEST(BenchRuntimeConfig, MetadataWithoutAReport) {
  auto m = parse_benchmark_manifest(manifest_text(R"({"selected_backend": "llama_cpp", "support_tier": "llama_cpp",
      "resolution_policy": "allow_llama_cpp", "fallback_reason": "why", "kv_total_blocks": 7,
      "backend_adapter": {"kind": "llama_cpp_server_completion", "server_url": "http://h"}})"));
  ASSERT_TRUE(m.ok());
  auto config = runtime_config_from_manifest(*m);
  ASSERT_TRUE(config.ok());
  // The null pointer stands for having no report. Capabilities and the mlx members are then left
  // out entirely, not written as null, which the checks for a null find result below confirm.
  const Value meta = serialize_runtime_metadata(*config, nullptr);
  EXPECT_EQ(meta.find("selected_backend")->as_string(), "llama_cpp");
  EXPECT_EQ(meta.find("fallback_reason")->as_string(), "why");
  EXPECT_EQ(meta.find("kv_total_blocks")->as_u64(), 7u);
  EXPECT_EQ(meta.find("block_size_tokens")->as_u64(), 16u);
  EXPECT_EQ(meta.find("backend_adapter")->find("server_url")->as_string(), "http://h");
  // The manifest names no preset, yet one appears here, since the config fills it in for
  // llama_cpp. The endpoint is a symbolic "server:" form and does not repeat the server_url.
  EXPECT_EQ(meta.find("llama_cpp_preset")->find("metrics_endpoint")->as_string(), "server:/metrics");
  EXPECT_EQ(meta.find("capabilities"), nullptr);
  EXPECT_EQ(meta.find("mlx_runtime"), nullptr);
  EXPECT_EQ(meta.find("mlx_model"), nullptr);
  EXPECT_FALSE(config->native_model_report());
}

}  // namespace
}  // namespace zo::bench
