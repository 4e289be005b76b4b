/*
 * Exercises build-directory loading end to end, then the smaller helpers and the JSON and
 * error-text rules it rests on. The fixture keeps a manifest, a report and a Metal source in
 * memory and starts from a combination that loads. A test edits one or more of them, and
 * load_error writes all three to disk, runs the loader and returns the error text. Because the
 * first failing check decides the error, an input that breaks several rules at once also pins
 * their order. The remaining tests call the helpers directly and need no workspace.
 */
#include "core/metal/kernel_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_bind.h"
#include "base/temp_dir.h"
#include "core/metal/build_records_json.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Creates the parent directories first, so tests can write into folders that do not exist yet,
// including after TearDown has removed the whole root.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the loader reads it. Binary mode keeps the bytes exact, which the SHA-256
  // comparisons depend on.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The first five declarations match the manifest's kernels, one with irregular spacing. The last
// three must be ignored: two sit in comments, and declared_only has no opening parenthesis after
// its name. Picking up any of them would make the source disagree with the manifest and fail the
// valid build.
const char* kSource = R"(#include <metal_stdlib>
kernel void reshape_and_cache(device float* a) {}
kernel   void   paged_decode_attention  (device float* a) {}
kernel void gather_kv_cache(device float* a) {}
kernel void copy_blocks(device float* a) {}
kernel void swap_blocks(device float* a) {}
/* kernel void commented_out(device float* a) {} */
// kernel void line_commented(device float* a) {}
kernel void declared_only;
)";

// A workspace with a valid compiled build; tests change one document and expect one error.
class MetalAssetsTest : public ::testing::Test {
 protected:
  MetalAssetsTest() : root_(tmp_.path()) {}

  // Rebuilds everything from scratch, since ErrorsInCheckOrder also calls it by hand between
  // cases. Both documents are replaced with new objects, so no key set by an earlier case
  // survives.
  void SetUp() override {
    manifest_ = json::Value::object();
    manifest_.set("schema_version", "zo.metal.kernel_manifest.v1");
    manifest_.set("mlx_target", "apple_m2_or_newer_macos_aarch64");
    manifest_.set("metal_language_standard", "metal3.1");
    manifest_.set("library_name", "zo_phase1_dense_path");
    manifest_.set("default_block_size_tokens", 16);
    manifest_.set("supported_block_size_tokens", json::Array{16});
    manifest_.set("source_file", "metal/kernels.metal");
    manifest_.set("toolchain_requirements", json::Array{"xcrun metal", "xcrun metallib"});
    manifest_.set("build_gate", "bringup_allowed");
    // The order matters to the tests, which edit entries by position: 0 is reshape_and_cache, 3 is
    // copy_blocks and 4 is swap_blocks.
    json::Array kernels;
    for (auto [name, tier] : std::vector<std::pair<const char*, const char*>>{{"reshape_and_cache", "required"},
                                                                              {"paged_decode_attention", "required"},
                                                                              {"gather_kv_cache", "required"},
                                                                              {"copy_blocks", "required"},
                                                                              {"swap_blocks", "deferred"}}) {
      json::Value k = json::Value::object();
      k.set("name", name);
      k.set("tier", tier);
      k.set("purpose", "test");
      kernels.push_back(k);
    }
    manifest_.set("kernels", kernels);
    // Must be set before the report is filled in, because source_sha256 is computed from it below.
    source_ = kSource;
    // Only the compiled artifacts are written here. The JSON documents and the source wait for
    // load_error, so that a test can still change them.
    write(root_ / "build/metal/out.air", "air bytes");
    write(root_ / "build/metal/out.metallib", "metallib bytes");

    report_ = json::Value::object();
    report_.set("schema_version", "zo.metal.build_report.v1");
    report_.set("manifest_path", (root_ / "metal/phase1-kernels.json").string());
    report_.set("source_file", (root_ / "metal/kernels.metal").string());
    // These fields appear in both documents and must agree, so the report takes them from the
    // manifest. The inventory case later edits the report's kernels alone and expects a mismatch,
    // so the two must not share storage.
    for (const char* key : {"mlx_target", "metal_language_standard", "library_name", "default_block_size_tokens",
                            "supported_block_size_tokens", "toolchain_requirements", "kernels"}) {
      report_.set(key, *manifest_.find(key));
    }
    json::Value host = json::Value::object();
    host.set("os", "linux");
    host.set("arch", "x86_64");
    // The runtime and toolchain flags are false and the tool list is empty, yet this report has to
    // load: neither flag blocks a compiled build. The empty metal_toolchain object also relies on
    // absent tools reading as unavailable.
    json::Value doctor = json::Value::object();
    doctor.set("status", "ready");
    doctor.set("bringup_allowed", true);
    doctor.set("mlx_runtime_ready", false);
    doctor.set("metal_toolchain_fully_available", false);
    doctor.set("host", host);
    doctor.set("metal_toolchain", json::Value::object());
    report_.set("doctor", doctor);
    report_.set("source_sha256", base::sha256_hex(source_));
    json::Value outputs = json::Value::object();
    outputs.set("air", (root_ / "build/metal/out.air").string());
    outputs.set("metallib", (root_ / "build/metal/out.metallib").string());
    // The digests are taken from the same literals that were written to out.air and out.metallib,
    // so changing one side means changing the other.
    outputs.set("air_sha256", base::sha256_hex("air bytes"));
    outputs.set("metallib_sha256", base::sha256_hex("metallib bytes"));
    report_.set("outputs", outputs);
    // A list of commands, each a list of arguments. The explicit Value keeps the inner array as a
    // single element, giving one command with two words.
    report_.set("compile_commands", json::Array{json::Value(json::Array{"xcrun", "metal"})});
    report_.set("status", "compiled");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns an empty string when loading succeeds, so a test expects "" for a good build. The
  // digest in report_ is not recomputed here: a test that changes source_ leaves source_sha256
  // stale unless it updates that too.
  std::string load_error() {
    write(root_ / "metal/phase1-kernels.json", json::write(manifest_));
    write(root_ / "metal/kernels.metal", source_);
    write(root_ / "build/metal/build_report.json", json::write(report_));
    auto assets = MetalKernelAssets::from_build_dir(root_ / "build/metal");
    return assets.ok() ? std::string() : assets.error().to_string();
  }

  // Must stay declared before root_, whose initializer reads its path; members are initialized in
  // declaration order.
  base::TempDir tmp_{"zo-metal"};
  fs::path root_;
  json::Value manifest_, report_;
  std::string source_;
};

TEST_F(MetalAssetsTest, ValidCompiledBuildLoads) {
  // This call also puts the documents on disk, so it has to come before the second load below.
  EXPECT_EQ(load_error(), "");
  auto assets = MetalKernelAssets::from_build_dir(root_ / "build/metal");
  ASSERT_TRUE(assets.ok());
  // The root is derived from the report's manifest_path, not from the build directory:
  // root/metal/phase1-kernels.json loses its file name and then metal/.
  EXPECT_EQ(assets->workspace_root, root_);
  EXPECT_EQ(assets->source_path, root_ / "metal/kernels.metal");
  EXPECT_EQ(assets->build_report.doctor.host.os, "linux");
  EXPECT_FALSE(assets->build_report.doctor.metal_toolchain.metal.available);
  EXPECT_FALSE(assets->build_report.reason.has_value());
}

// Table of edits to the valid build, each with the exact error expected. Where an edit breaks more
// than one rule, the expected text shows which check runs first.
TEST_F(MetalAssetsTest, ErrorsInCheckOrder) {
  const std::string report_prefix = "metal build report is invalid: ";
  const std::string manifest_prefix = "metal kernel manifest is invalid: ";
  // The change receives all three inputs by reference and edits them before they are written. An
  // empty message is a placeholder for text that needs a path, filled in by the loop.
  struct Case {
    const char* name;
    std::function<void(json::Value& manifest, json::Value& report, std::string& source)> change;
    std::string message;
  };
  auto set_kernel_tier = [](json::Value& doc, std::size_t i, const char* tier) {
    doc.find("kernels")->items()[i].set("tier", tier);
  };
  const std::vector<Case> cases = {
      {"report schema", [](auto&, auto& r, auto&) { r.set("schema_version", "zo.metal.build_report.v2"); },
       report_prefix + "schema_version must be zo.metal.build_report.v1, got zo.metal.build_report.v2"},
      {"report block sizes",
       [](auto&, auto& r, auto&) {
         // The list also differs from the required [16], but the ordering error must be reported
         // first.
         r.set("supported_block_size_tokens", json::Array{32, 16});
       },
       report_prefix + "supported_block_size_tokens must be strictly increasing without duplicates"},
      {"zero block",
       [](auto&, auto& r, auto&) {
         // Zero needs a check of its own: 0, 16 is strictly increasing, and 0 is divisible by 16,
         // so neither of the other list rules would reject it.
         r.set("supported_block_size_tokens", json::Array{0, 16});
       },
       report_prefix + "supported_block_size_tokens must not include zero"},
      {"multiple",
       [](auto&, auto& r, auto&) {
         // 24 leaves a remainder of 8 when divided by 16. The list is increasing and has no zero,
         // so this is the first rule it breaks.
         r.set("supported_block_size_tokens", json::Array{16, 24});
       },
       report_prefix + "supported_block_size_tokens must be multiples of 16, got 24"},
      {"default 32",
       [](auto&, auto& r, auto&) {
         // The list is well formed and contains the default, so the general rules pass. Both the
         // default and the list differ from the fixed policy, and the default is reported first.
         r.set("default_block_size_tokens", 32);
         r.set("supported_block_size_tokens", json::Array{16, 32});
       },
       report_prefix + "default_block_size_tokens must be 16, got 32"},
      {"list 16 32",
       [](auto&, auto& r, auto&) {
         // With the default still 16, the exact-list rule is the only block-size rule left to
         // fail.
         r.set("supported_block_size_tokens", json::Array{16, 32});
       },
       report_prefix + "supported_block_size_tokens must be [16], got [16, 32]"},
      {"unknown status", [](auto&, auto& r, auto&) { r.set("status", "unknown"); },
       report_prefix + "status unknown is not allowed in validated build artifacts"},
      {"manifest blocks",
       [](auto& m, auto&, auto&) {
         // The report keeps [16], so it passes its own checks and the error carries the manifest
         // prefix. The two documents now disagree as well, which shows that the manifest is
         // checked before they are compared.
         m.set("supported_block_size_tokens", json::Array{0, 16});
       },
       manifest_prefix + "supported_block_size_tokens must not include zero"},
      {"toolchain", [](auto& m, auto&, auto&) { m.set("toolchain_requirements", json::Array{"xcrun metal"}); },
       manifest_prefix + "toolchain_requirements must be [\"xcrun metal\", \"xcrun metallib\"], got [\"xcrun metal\"]"},
      {"swap optional", [&](auto& m, auto&, auto&) { set_kernel_tier(m, 4, "optional"); },
       manifest_prefix + "kernel swap_blocks must be tier=deferred"},
      {"missing copy",
       [](auto& m, auto&, auto&) {
         // Removes copy_blocks from the manifest only. The report and the source still have it,
         // but the built-in required list is consulted before either comparison.
         auto& k = m.find("kernels")->items();
         k.erase(k.begin() + 3);
       },
       manifest_prefix + "missing required kernel copy_blocks"},
      {"unknown kernel",
       [&](auto& m, auto&, auto&) {
         // Two errors at once: an unknown name at the end and a wrong tier on entry 0. The unknown
         // name must win although its entry comes later, so names are checked ahead of that tier.
         json::Value k = json::Value::object();
         k.set("name", "mystery");
         k.set("tier", "required");
         k.set("purpose", "x");
         m.find("kernels")->push_back(k);
         set_kernel_tier(m, 0, "optional");
       },
       manifest_prefix +
           "kernel mystery is in the manifest but not in any PHASE1_*_METAL_KERNELS constant; the runtime can never "
           "resolve it"},
      {"inventory", [&](auto&, auto& r, auto&) { r.find("kernels")->items()[0].set("purpose", "other"); },
       report_prefix + "kernel inventory mismatch between build report and manifest"},
      {"source digest upper case",
       [](auto&, auto& r, auto& s) {
         // The digest has the right value but the wrong case, for example ab12 becomes AB12. It
         // must count as a mismatch, so digests are compared as exact text.
         std::string d = base::sha256_hex(s);
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         r.set("source_sha256", d);
       },
       ""},  // filled below with the path
      {"declarations", [](auto&, auto&, auto& s) { s += "kernel void extra_one(int x) {}\n"; },
       ""},  // source digest changes too, but the declarations are checked first
      {"metalar alone", [](auto&, auto& r, auto&) { r.find("outputs")->set("metalar", "x"); },
       report_prefix + "compiled build report must include outputs.metalar and outputs.metalar_sha256 together"},
      {"air digest", [](auto&, auto& r, auto&) { r.find("outputs")->set("air_sha256", base::sha256_hex("other")); },
       ""},
      {"failed without reason",
       [](auto&, auto& r, auto&) {
         // The outputs are emptied so that the reason is the only thing wrong. An empty string
         // counts as no reason, and the message spells the status by its variant name rather than
         // its JSON form.
         r.set("status", "failed_compile");
         r.set("outputs", json::Value::object());
         r.set("reason", "");
       },
       report_prefix + "status FailedCompile must include a reason"},
      {"skipped with outputs",
       [](auto&, auto& r, auto&) {
         // The reverse of the previous case: a reason is given, but the outputs from SetUp are
         // left in place, which a build that was not compiled may not have.
         r.set("status", "skipped_not_ready");
         r.set("reason", "host not ready");
       },
       report_prefix + "status SkippedNotReady must not include compiled output paths or hashes"},
  };
  const std::string source_path = (root_ / "metal/kernels.metal").string();
  for (const Case& c : cases) {
    // Gives each case a fresh workspace, so edits do not pile up from one case to the next. root_
    // keeps its value, so source_path above stays right.
    TearDown();
    SetUp();
    c.change(manifest_, report_, source_);
    std::string expected = c.message;
    // The path-dependent messages are matched by case name. Renaming one of these cases without
    // changing its branch would leave the expectation empty, which means a successful load.
    if (std::string(c.name) == "source digest upper case")
      expected = report_prefix + "source_sha256 mismatch for " + source_path;
    if (std::string(c.name) == "declarations") {
      // All five manifest kernels are still declared, so missing is empty and only the appended
      // name is listed as extra.
      expected = report_prefix + "source kernel declarations do not match manifest for " + source_path +
                 ": missing=[], extra=[\"extra_one\"]";
    }
    if (std::string(c.name) == "air digest") {
      // The file still holds its original bytes while the report records the digest of other text;
      // the message names the artifact, not the report.
      expected = report_prefix + "air_sha256 mismatch for " + (root_ / "build/metal/out.air").string();
    }
    EXPECT_EQ(load_error(), expected) << c.name;
  }
}

// A build that failed can still be loaded, provided it has a reason and no outputs. The artifact
// files from SetUp remain on disk and make no difference, since the report no longer names them.
TEST_F(MetalAssetsTest, ReportsThatAreNotCompiledAndOptionalKeys) {
  report_.set("status", "failed_compile");
  report_.set("outputs", json::Value::object());
  report_.set("reason", "metal compiler crashed");
  // Unknown keys are ignored both at the top level and inside a nested object, so a report with
  // additional fields still loads.
  report_.set("unknown_extra_key", json::Array{1, 2});
  report_.find("doctor")->set("other", "ignored");
  EXPECT_EQ(load_error(), "");
}

TEST_F(MetalAssetsTest, FileAndPathErrors) {
  // The report is the first file read, so a directory that does not exist shows up as a failure to
  // read build_report.json.
  auto missing = MetalKernelAssets::from_build_dir(root_ / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, MetalRuntimeError::Kind::ReadJson);
  EXPECT_EQ(missing.error().to_string(), "failed to read JSON file " + (root_ / "nowhere/build_report.json").string() +
                                             ": No such file or directory (os error 2)");
  // An empty JSON file exists and can be read, so it is a parse error and not a missing artifact.
  write(root_ / "empty/build_report.json", "");
  EXPECT_EQ(MetalKernelAssets::from_build_dir(root_ / "empty").error().kind, MetalRuntimeError::Kind::ParseJson);

  // A bare file name has an empty parent, which is not metal, while an empty path has no parent at
  // all. The standard parent_path returns an empty path for both, so the two messages need a
  // separate test for the empty input.
  EXPECT_EQ(workspace_root_from_manifest_path("phase1-kernels.json").error().to_string(),
            "metal build report is invalid: manifest_path must live under a metal/ directory, got phase1-kernels.json");
  // The directory name is compared with case, even on file systems that ignore it.
  EXPECT_EQ(workspace_root_from_manifest_path("x/Metal/m.json").error().to_string(),
            "metal build report is invalid: manifest_path must live under a metal/ directory, got x/Metal/m.json");
  EXPECT_EQ(workspace_root_from_manifest_path("").error().to_string(),
            "metal build report is invalid: manifest_path has no parent directory: ");
  // An empty root is a success here: the manifest lies in metal/ directly below the current
  // directory, and joining the source file to an empty path keeps it relative.
  EXPECT_EQ(*workspace_root_from_manifest_path("metal/phase1-kernels.json"), fs::path());
  // The doubled separator and the "." drop out before the parents are taken: /w/metal/m.json gives
  // /w/metal, then /w.
  EXPECT_EQ(*workspace_root_from_manifest_path("/w//metal/./m.json"), fs::path("/w"));

  // A digest could be computed for zero bytes, but an empty artifact is refused before hashing.
  write(root_ / "zero.metallib", "");
  EXPECT_EQ(file_sha256(root_ / "zero.metallib").error().to_string(),
            "metal build artifact is missing or empty: " + (root_ / "zero.metallib").string());
}

TEST(MetalKernelNames, DeclarationScan) {
  EXPECT_EQ(extract_declared_kernel_names(kSource),
            (std::set<std::string>{"copy_blocks", "gather_kv_cache", "paged_decode_attention", "reshape_and_cache",
                                   "swap_blocks"}));
  // Only the plain keyword form counts. Here kernel is followed by brackets instead of whitespace
  // and void.
  EXPECT_TRUE(extract_declared_kernel_names("[[kernel]] void a() {}").empty());
  // kernel has to start a word, so the tail of a longer identifier does not match.
  EXPECT_TRUE(extract_declared_kernel_names("mykernel void a() {}").empty());
  // Two declarations may share a line, a comment may sit in the parameter list, and a newline may
  // separate the name from its parenthesis.
  EXPECT_EQ(extract_declared_kernel_names("kernel void a(/* x */);kernel void b\n(").size(), 2u);
  // A block comment that is not closed runs to the end of the input and hides everything after it.
  EXPECT_TRUE(extract_declared_kernel_names("/* unterminated kernel void a(").empty());
}

// A build recorded for one manifest path is reused by a run naming the same components.
TEST(MetalManifestPaths, SameComponents) {
  // The comparison works on the text of the paths and does not touch the disk. A leading slash
  // counts, and ".." is not resolved, so metal/../metal differs from metal. Plain path equality
  // would not do, since it treats "." and a trailing separator as components.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"ws/metal/phase1-kernels.json", "ws/metal/phase1-kernels.json", true},
      {"ws/./metal/phase1-kernels.json", "ws/metal/phase1-kernels.json", true},
      {"ws//metal/phase1-kernels.json", "ws/metal/phase1-kernels.json", true},
      {"ws/metal/", "ws/metal", true},
      {"/ws/metal/phase1-kernels.json", "ws/metal/phase1-kernels.json", false},
      {"ws/metal/../metal/phase1-kernels.json", "ws/metal/phase1-kernels.json", false},
      {"ws/metal/other.json", "ws/metal/phase1-kernels.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(MetalRuntimeErrors, DisplayTexts) {
  // One object is reused, so fields from earlier kinds stay set; the kind alone selects which of
  // them reach the text.
  MetalRuntimeError e;
  e.kind = MetalRuntimeError::Kind::UnsupportedNativeBlockSize;
  e.block_size_tokens = 32;
  e.default_block_size_tokens = 16;
  e.supported_block_size_tokens = {16};
  EXPECT_EQ(e.to_string(), "phase1 native Metal path only supports block_size_tokens [16] (default 16); got 32");
  e.kind = MetalRuntimeError::Kind::BuildNotCompiled;
  e.build_status = MetalBuildStatus::SkippedNotReady;
  EXPECT_EQ(e.to_string(), "metal build report is not compiled; status=SkippedNotReady");
  e.kind = MetalRuntimeError::Kind::CommandBufferNotCompleted;
  e.command_buffer_status = MetalCommandBufferStatus::Error;
  EXPECT_EQ(e.to_string(), "Metal command buffer did not complete successfully; final_status=Error");
  // The JSON spellings are snake case and separate from the variant names used in error texts.
  EXPECT_EQ(metal_binary_archive_state_json(MetalBinaryArchiveState::Recreated), "recreated");
  EXPECT_EQ(metal_command_buffer_status_json(MetalCommandBufferStatus::NotEnqueued), "not_enqueued");
  e.kind = MetalRuntimeError::Kind::NativeModel;
  // This kind adds no prefix: the text is that of the wrapped error, unchanged.
  e.native_model = NativeModelError::invalid_manifest("bad");
  EXPECT_EQ(e.to_string(), NativeModelError::invalid_manifest("bad").to_string());
}

TEST(MetalRuntimeErrors, DebugFormNamesVariantAndFields) {
  using Kind = MetalRuntimeError::Kind;
  // Starts each error from its defaults and lets the callback set only what that variant prints.
  // The callback parameter is generic because every lambda has its own type.
  const auto make = [](Kind kind, auto&& fill) {
    MetalRuntimeError e;
    e.kind = kind;
    fill(e);
    return e;
  };
  // For variants without fields, which print as a bare name with no braces.
  const auto none = [](MetalRuntimeError&) {};
  struct Case {
    MetalRuntimeError error;
    const char* debug;
  };
  const Case cases[] = {
      {make(Kind::Generic, [](MetalRuntimeError& e) { e.message = "boom"; }), "Generic(\"boom\")"},
      {make(Kind::NativeModel,
            [](MetalRuntimeError& e) { e.native_model = NativeModelError::invalid_manifest("bad"); }),
       "NativeModel(InvalidManifest { message: \"bad\" })"},
      {MetalRuntimeError::with_path(Kind::ReadJson, "/r/build_report.json", "No such file or directory (os error 2)"),
       "ReadJson { path: \"/r/build_report.json\", source: \"No such file or directory (os error 2)\" }"},
      {MetalRuntimeError::with_path(Kind::WriteBuildArtifact, "/o/a.metallib", "denied"),
       "WriteBuildArtifact { path: \"/o/a.metallib\", source: \"denied\" }"},
      {MetalRuntimeError::with_message(Kind::InvalidBuildReport, "say \"hi\""),
       "InvalidBuildReport { message: \"say \\\"hi\\\"\" }"},
      {make(Kind::BuildNotCompiled, [](MetalRuntimeError& e) { e.build_status = MetalBuildStatus::SkippedNotReady; }),
       "BuildNotCompiled { status: SkippedNotReady }"},
      {make(Kind::UnknownKernel, [](MetalRuntimeError& e) { e.name = "k"; }), "UnknownKernel { kernel_name: \"k\" }"},
      {make(Kind::NoSystemDevice, none), "NoSystemDevice"},
      {make(Kind::CompiledKernelInventoryMismatch,
            [](MetalRuntimeError& e) {
              // extra is left unset on purpose: an empty list must still be printed, as [].
              e.path = "/l.metallib";
              e.missing = {"a", "b"};
            }),
       "CompiledKernelInventoryMismatch { path: \"/l.metallib\", missing: [\"a\", \"b\"], extra: [] }"},
      {make(Kind::ResolveCompiledKernel,
            [](MetalRuntimeError& e) {
              e.path = "/l.metallib";
              // The same member is printed under different labels: function_name here and for
              // pipelines, but kernel_name for UnknownKernel.
              e.name = "f";
              e.message = "m";
            }),
       "ResolveCompiledKernel { path: \"/l.metallib\", function_name: \"f\", message: \"m\" }"},
      {make(Kind::CreateComputePipeline,
            [](MetalRuntimeError& e) {
              e.name = "f";
              e.device_name = "gpu";
              e.message = "m";
            }),
       "CreateComputePipeline { function_name: \"f\", device_name: \"gpu\", message: \"m\" }"},
      {make(Kind::UnsupportedNativeBlockSize,
            [](MetalRuntimeError& e) {
              // Numbers and lists of numbers are printed without quotes, unlike the string fields.
              e.block_size_tokens = 32;
              e.default_block_size_tokens = 16;
              e.supported_block_size_tokens = {16};
            }),
       "UnsupportedNativeBlockSize { block_size_tokens: 32, default_block_size_tokens: 16, "
       "supported_block_size_tokens: [16] }"},
      {make(Kind::CommandBufferNotCompleted,
            [](MetalRuntimeError& e) { e.command_buffer_status = MetalCommandBufferStatus::Error; }),
       "CommandBufferNotCompleted { status: Error }"},
      {make(Kind::ReadNativeTensorRange,
            [](MetalRuntimeError& e) {
              e.path = "/t.bin";
              e.offset_bytes = 8;
              e.length_bytes = 4;
              e.source = "eof";
            }),
       "ReadNativeTensorRange { path: \"/t.bin\", offset_bytes: 8, length_bytes: 4, source: \"eof\" }"},
      {make(Kind::NativeTensorTooLarge,
            [](MetalRuntimeError& e) {
              // Only the length is printed for this variant; the offset belongs to the range-read
              // error above.
              e.path = "/t.bin";
              e.length_bytes = 9;
            }),
       "NativeTensorTooLarge { path: \"/t.bin\", length_bytes: 9 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug) << c.error.to_string();
}

TEST(MetalBuildDocuments, ReadingRules) {
  // An empty object is enough: absent tools read as unavailable and an absent version stays unset.
  // The fixture's own report depends on this.
  auto toolchain = json::from_text<MetalBuildToolchainReport>("{}");
  ASSERT_TRUE(toolchain.ok());
  EXPECT_FALSE(toolchain->fully_available);
  EXPECT_FALSE(toolchain->metal_ar.available);
  EXPECT_FALSE(toolchain->metal_ar.version.has_value());
  // Reports of failed or skipped builds carry an empty outputs object, so every output field has
  // to be optional when reading.
  EXPECT_TRUE(json::from_text<MetalBuildOutputs>("{}").ok());
  // Tier names are matched with case, so Required is refused where required is accepted.
  EXPECT_FALSE(json::from_text<MetalKernelSpec>(R"({"name": "a", "tier": "Required", "purpose": ""})").ok());
  // purpose has no default; leaving it out rejects the whole entry.
  EXPECT_FALSE(json::from_text<MetalKernelSpec>(R"({"name": "a", "tier": "required"})").ok());
  // The first object is complete, but anything other than whitespace after it makes the document
  // invalid.
  EXPECT_FALSE(json::from_text<MetalKernelSpec>(R"({"name": "a", "tier": "required", "purpose": ""} {})").ok());
  // A repeated key is an error, rather than letting the first or last value win silently.
  EXPECT_FALSE(json::from_text<MetalBuildToolStatus>(R"({"available": true, "available": false})").ok());
}

}  // namespace
}  // namespace zo::core
