// generate-manifest as a user runs it: argument rules, conversion of a hub checkpoint, an
// existing manifest kept or replaced, read-back validation and the JSON summary.
#include "bench/generate_manifest.h"

#include <gtest/gtest.h>

#include "core/convert/deepseek_v4_chat.h"

#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"

namespace zo::bench {
namespace {

namespace fs = std::filesystem;
using testing::run_bench_program;

// A second copy of the usage text, since the command's own constant is local to its source file. A
// change of wording has to be made in both places.
const std::string kUsage =
    "Usage: zo-engine-bench generate-manifest <model-dir> [--force] [--json] [--validate]\n\n"
    "For a model directory beginning with '-', put -- before <model-dir>.\n\n"
    "Generates model-manifest.json for an MLX model snapshot. Required before zo-engine can load the model. With "
    "--force, replaces an existing manifest. With --validate, reads the generated model-manifest.json back through "
    "the native model artifact validator.";

// Creates the parent directories and replaces any earlier content. The stream is a temporary, so
// the file is closed when the statement ends and the next command run sees the full text.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns a directory holding a small one-layer checkpoint. It throws on failure because the
// ASSERT macros of GoogleTest work only in functions that return void.
fs::path hub_checkpoint(const fs::path& dir) {
  tools::TestPackOptions opts;
  opts.layers = 1;
  opts.hub_checkpoint = true;
  if (!tools::write_test_pack(dir, opts).ok()) throw std::runtime_error("test pack");
  return dir;
}

// The summary keeps its declared field order in JSON (no key sorting) and leaves `validation`
// out unless a validation ran; the text form names the manifest path once per line.
TEST(GenerateManifest, SummaryForms) {
  struct Case {
    GenerateManifestStatus status;
    bool validated;
    const char* json;
    const char* text;
  };
  // The rows pair each status with a different validation state, so both the optional JSON key and
  // the second text line are seen once present and once absent.
  const Case cases[] = {
      {GenerateManifestStatus::Written, false,
       R"({"schema_version":"zo.generate_manifest.v1","model_dir":"m","manifest_path":"m/model-manifest.json",)"
       R"("status":"written","manifest_present":true})",
       "wrote m/model-manifest.json\n"},
      {GenerateManifestStatus::AlreadyExists, true,
       R"({"schema_version":"zo.generate_manifest.v1","model_dir":"m","manifest_path":"m/model-manifest.json",)"
       R"("status":"already_exists","manifest_present":true,"validation":{"passed":true}})",
       "manifest already exists: m/model-manifest.json\nvalidated m/model-manifest.json\n"},
  };
  for (const Case& c : cases) {
    GenerateManifestSummary s;
    s.model_dir = "m";
    s.manifest_path = "m/model-manifest.json";
    s.status = c.status;
    s.manifest_present = true;
    // Relies on the default of `passed`, which is true.
    if (c.validated) s.validation = GenerateManifestValidation{};
    // Compares the whole compact text, so the order of the keys is tested along with their values.
    EXPECT_EQ(base::json::write(s.to_json()), c.json);
    EXPECT_EQ(s.text(), c.text);
  }
}

TEST(GenerateManifest, Arguments) {
  base::TempDir tmp("gm-args");
  // A lone "--" gives no directory and so yields the plain usage text. In the last row the first
  // "--" ends the options, "a" becomes the directory and the second "--" is one positional
  // argument too many.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, kUsage},
      {{"--json"}, kUsage},
      {{"--"}, kUsage},
      {{"-x"}, "unknown generate-manifest option: -x\n\n" + kUsage},
      {{"-"}, "unknown generate-manifest option: -\n\n" + kUsage},
      {{"a", "b"}, "unexpected generate-manifest argument: b\n\n" + kUsage},
      {{"--", "a", "--"}, "unexpected generate-manifest argument: --\n\n" + kUsage},
  };
  for (const auto& [args, err] : cases) {
    // The runner expects the subcommand word in front of the arguments under test.
    std::vector<std::string> argv{"generate-manifest"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_bench_program(argv);
    EXPECT_EQ(run.exit_code, 1) << err;
    EXPECT_EQ(run.out, "");
    // The program adds one line feed to the error message.
    EXPECT_EQ(run.err, err + "\n");
  }
  // "--" makes "--json" the model directory; an empty argument is a directory that is not there.
  for (const auto& [args, shown] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{"--", "--json"}, "--json"}, {{""}, ""}}) {
    std::vector<std::string> argv{"generate-manifest"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_bench_program(argv);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "model directory not found: " + shown + "\n");
  }
  // A regular file exists but is no directory, and gets the same message as a missing path.
  put(tmp.path() / "file", "x");
  EXPECT_EQ(run_bench_program({"generate-manifest", (tmp.path() / "file").string()}).err,
            "model directory not found: " + (tmp.path() / "file").string() + "\n");
}

// One checkpoint goes through a series of runs, and each step depends on the manifest left by the
// one before: converted, overwritten with a stub, kept, refused by validation, replaced by --force
// and finally validated. The blocks cannot be reordered.
TEST(GenerateManifest, ConvertsKeepsReplacesAndValidates) {
  base::TempDir tmp("gm");
  const fs::path dir = hub_checkpoint(tmp.path() / "ckpt");
  const std::string manifest = (dir / "model-manifest.json").string();
  ASSERT_FALSE(fs::exists(manifest));
  auto run = run_bench_program({"generate-manifest", dir.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + manifest + "\n");
  // Holds the bytes of the first conversion for comparison with the forced one later.
  auto first = base::read_file(manifest);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(base::json::parse(*first).ok());

  // Present: kept, unless --force.
  put(manifest, "{\"kept\": true}");
  run = run_bench_program({"generate-manifest", "--json", dir.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The JSON output is indented by two spaces and ends with a line feed, unlike the compact form
  // compared in SummaryForms.
  EXPECT_EQ(run.out, "{\n  \"schema_version\": \"zo.generate_manifest.v1\",\n  \"model_dir\": \"" + dir.string() +
                         "\",\n  \"manifest_path\": \"" + manifest +
                         "\",\n  \"status\": \"already_exists\",\n  \"manifest_present\": true\n}\n");
  // The file is read back because the printed status alone would not show that the stub was left
  // alone.
  EXPECT_EQ(*base::read_file(manifest), "{\"kept\": true}");
  // Validation of the kept (broken) manifest fails and prints nothing.
  run = run_bench_program({"generate-manifest", dir.string(), "--validate"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("generated manifest validation failed for " + dir.string() + ": ")) << run.err;
  run = run_bench_program({"generate-manifest", "--force", "--validate", "--json", "--", dir.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc.ok()) << run.out;
  // The stub was there before this run, yet the status is "written", because --force takes the
  // conversion path.
  EXPECT_EQ(doc->find("status")->as_string(), "written");
  EXPECT_EQ(base::json::write(*doc->find("validation")), "{\"passed\":true}");
  // Converting the same checkpoint again must give the same bytes, so the manifest may hold
  // nothing that varies from run to run.
  EXPECT_EQ(*base::read_file(manifest), *first);
  // The same command failed above on the stub. It passes now because the forced run has put a
  // valid manifest in place.
  run = run_bench_program({"generate-manifest", dir.string(), "--validate"});
  EXPECT_EQ(run.out, "manifest already exists: " + manifest + "\nvalidated " + manifest + "\n");

  // A directory named model-manifest.json counts as a manifest; a dangling link does not.
  const fs::path odd = tmp.path() / "odd";
  // The directory holds no checkpoint at all. The command still succeeds because the conversion is
  // skipped and no validation is asked for.
  fs::create_directories(odd / "model-manifest.json");
  EXPECT_EQ(run_bench_program({"generate-manifest", odd.string()}).out,
            "manifest already exists: " + (odd / "model-manifest.json").string() + "\n");
  const fs::path dangling = hub_checkpoint(tmp.path() / "dangling");
  // The link's target does not exist. The presence check follows links and finds nothing, so the
  // conversion runs without --force.
  fs::create_symlink(tmp.path() / "nowhere", dangling / "model-manifest.json");
  run = run_bench_program({"generate-manifest", dangling.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + (dangling / "model-manifest.json").string() + "\n");

  // A directory the conversion cannot read.
  run = run_bench_program({"generate-manifest", (tmp.path()).string()});
  // The temporary root is an existing directory, so it passes the directory check. It has
  // checkpoints only in subdirectories and no manifest of its own, so the conversion is tried and
  // fails.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("error converting model: ")) << run.err;
}

// Tests the template step by itself. Each directory starts with a stub manifest, which skips the
// conversion, and no run asks for validation, so a single key is enough content.
TEST(GenerateManifest, DeepseekV4ChatTemplate) {
  base::TempDir tmp("gm-dsv4");
  const fs::path dir = tmp.path() / "dsv4";
  put(dir / "model-manifest.json", R"({"model_family": "deepseek_v4"})");
  // A directory without a template gets the built-in one; a blank one is replaced.
  auto run = run_bench_program({"generate-manifest", dir.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(*base::read_file((dir / "chat_template.jinja").string()), core::kDeepseekV4ChatTemplate);
  // The file exists but holds only white space, so a mere test for existence would wrongly keep
  // it.
  put(dir / "chat_template.jinja", " \n\t\n");
  EXPECT_EQ(run_bench_program({"generate-manifest", dir.string()}).exit_code, 0);
  EXPECT_EQ(*base::read_file((dir / "chat_template.jinja").string()), core::kDeepseekV4ChatTemplate);
  // A template with text is kept as it is; another family needs none.
  put(dir / "chat_template.jinja", "{{ messages }}");
  run = run_bench_program({"generate-manifest", dir.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The family is still deepseek_v4 here, so it is the text in the template that keeps it from
  // being replaced.
  EXPECT_EQ(*base::read_file((dir / "chat_template.jinja").string()), "{{ messages }}");
  // Both the manifest and the configuration name another family, so neither source can call for
  // the template.
  put(tmp.path() / "other" / "model-manifest.json", R"({"model_family": "llama"})");
  put(tmp.path() / "other" / "config.json", R"({"model_type": "llama"})");
  EXPECT_EQ(run_bench_program({"generate-manifest", (tmp.path() / "other").string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "other" / "chat_template.jinja"));
  // The configuration alone also names the family; a template that cannot be written fails.
  put(tmp.path() / "cfg" / "model-manifest.json", R"({"model_family": "llama"})");
  // The manifest says llama and the configuration says deepseek_v4; the configuration is enough to
  // start the template step.
  put(tmp.path() / "cfg" / "config.json", R"({"model_type": "deepseek_v4"})");
  // A directory takes the template's name, so reading it as a file fails and the command must
  // report that rather than carry on.
  fs::create_directories(tmp.path() / "cfg" / "chat_template.jinja");
  run = run_bench_program({"generate-manifest", (tmp.path() / "cfg").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("error writing DeepSeek V4 chat template: failed to read ")) << run.err;
}

}  // namespace
}  // namespace zo::bench
