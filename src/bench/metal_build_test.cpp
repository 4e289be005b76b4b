// The Metal kernel build: toolchain driver texts, the syntax-tree signature gates, and the
// metal-build command driven through a fake Xcode toolchain (shell scripts standing in for
// xcrun and its tools) on the success, reuse, skip and failure paths.
#include "bench/metal_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "base/json_encode.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"
#include "bench/metal_ast_check.h"
#include "bench/metal_toolchain.h"
#include "core/metal/build_records_json.h"

namespace zo::bench {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::run_bench_program;
using testing::write_test_file;

// A file that can't be read gives an empty string, so a text comparison on it fails with a
// readable diff instead of stopping the test. An absent file and an empty one look the same here,
// which is why the tests ask fs::exists when absence is the point.
std::string file_text(const fs::path& p) {
  auto t = base::read_file(p.string());
  return t.ok() ? *t : std::string();
}

// The syntax-tree dump the compiler gives for a source with every gated kernel and struct.
Value ast_dump(const std::function<void(std::vector<ExpectedKernelSignature>&, std::vector<ExpectedStructLayout>&)>&
                   edit = nullptr) {
  // The two calls are joined into one list before the callback sees it, so positions used by the
  // tests, such as k[12], pop_back() or s.back(), depend on the order of these tables.
  std::vector<ExpectedKernelSignature> kernels = expected_kernel_signatures(1);
  for (const auto& k : expected_kernel_signatures(2)) kernels.push_back(k);
  std::vector<ExpectedStructLayout> structs = expected_struct_layouts(1);
  for (const auto& s : expected_struct_layouts(2)) structs.push_back(s);
  // The edit touches only these local copies, which stand for the shader side. The gate still
  // compares against its own expected tables, so one changed entry shows up as drift.
  if (edit) edit(kernels, structs);
  // Fields and parameters share one node shape: the type sits one level down, as {"kind": ...,
  // "name": ..., "type": {"qualType": ...}}.
  const auto typed = [](const std::string& kind, const std::string& name, const std::string& type) {
    Value v = Value::object();
    v.set("kind", kind);
    v.set("name", name);
    Value t = Value::object();
    t.set("qualType", type);
    v.set("type", t);
    return v;
  };
  // Struct records go in before the functions. The tests below reach nodes by position in this
  // array, so a change of order here moves their targets.
  Value inner = Value::array();
  for (const auto& s : structs) {
    Value rec = Value::object();
    rec.set("kind", "CXXRecordDecl");
    rec.set("name", s.name);
    Value fields = Value::array();
    for (const auto& f : s.fields) fields.push_back(typed("FieldDecl", f.name, f.type));
    rec.set("inner", fields);
    inner.push_back(rec);
  }
  Value ns = Value::object();
  ns.set("kind", "NamespaceDecl");
  Value ns_inner = Value::array();
  for (const auto& k : kernels) {
    Value fn = Value::object();
    fn.set("kind", "FunctionDecl");
    fn.set("name", k.kernel);
    Value params = Value::array();
    // The kernel attribute is the first child of the function, ahead of the parameters. So child 0
    // is the attribute and child 1 is the first buffer parameter, which the index paths in the
    // gate test rely on.
    Value attr = Value::object();
    attr.set("kind", "MetalKernelAttr");
    params.push_back(attr);
    for (const auto& b : k.buffers) {
      Value p = typed("ParmVarDecl", b.name, b.type);
      Value literal = Value::object();
      literal.set("kind", "IntegerLiteral");
      // The literal's value is stored as a JSON string, not a number, so the gate has to parse it;
      // the u32 cases below feed it other strings through this same member.
      literal.set("value", std::to_string(b.index));
      Value index = Value::object();
      index.set("kind", "MetalBufferIndexAttr");
      index.set("inner", Value(base::json::Array{literal}));
      p.set("inner", Value(base::json::Array{index}));
      params.push_back(p);
    }
    // A thread-position parameter takes no buffer.
    Value gid = typed("ParmVarDecl", "gid", "uint");
    Value pos = Value::object();
    pos.set("kind", "MetalThreadPositionGridAttr");
    gid.set("inner", Value(base::json::Array{pos}));
    params.push_back(gid);
    fn.set("inner", params);
    (k.kernel.find("linear") != std::string::npos ? ns_inner : inner).push_back(fn);
  }
  // Kernels with "linear" in their name hang under this namespace node and the rest sit at the top
  // level, so a passing dump also shows that the gate looks for kernels inside namespaces.
  ns.set("inner", ns_inner);
  inner.push_back(ns);
  Value root = Value::object();
  root.set("kind", "TranslationUnitDecl");
  root.set("inner", inner);
  return root;
}

// Turns the result into plain text: an empty string means the dump passed, anything else is the
// full error. That lets a pass and a failure be checked with the same EXPECT_EQ.
std::string gates(const Value& dump) {
  auto r = check_metal_ast_dump(base::json::write(dump));
  return r.ok() ? std::string() : r.error();
}

TEST(MetalAstGate, SignaturesAndStructs) {
  EXPECT_EQ(gates(ast_dump()), "");
  // Widening one buffer from half to float must be caught by its type text alone, since name and
  // index stay equal. The message lists both signatures in full, as (name, index, type) triples.
  EXPECT_EQ(
      gates(ast_dump([](auto& k, auto&) {
        for (auto& s : k) {
          if (s.kernel == "decode_logits_projection_f16") s.buffers[1].type = "const device float *";
        }
      })),
      "metal AST signature gate failed: kernel decode_logits_projection_f16 buffer signature drifted; host "
      "dispatch expects [(\"hidden\", 0, \"const device float *\"), (\"projection\", 1, \"const device half *\"), "
      "(\"logits\", 2, \"device float *\"), (\"params\", 3, \"const constant LogitsProjectionParams &\")], "
      "shader AST has [(\"hidden\", 0, \"const device float *\"), (\"projection\", 1, \"const device float *\"), "
      "(\"logits\", 2, \"device float *\"), (\"params\", 3, \"const constant LogitsProjectionParams &\")]");
  // Only a field name changes here and its type stays uint, so names count as part of the struct
  // layout too.
  EXPECT_EQ(gates(ast_dump([](auto&, auto& s) { s.back().fields[0].name = "count"; })),
            "metal AST signature gate failed: param struct FfnGateProductParams layout drifted; host mirror expects "
            "[(\"element_count\", \"uint\")], shader AST has [(\"count\", \"uint\")]");
  // The last kernel in the joined list lives inside the namespace node, so this also covers a
  // kernel that goes missing from there.
  EXPECT_EQ(gates(ast_dump([](auto& k, auto&) { k.pop_back(); })),
            "metal AST signature gate failed: kernel linear_attention_decay_f32 is missing from the AST (renamed, "
            "deleted, or lost its kernel qualifier)");

  // A kernel that lost its kernel attribute is missing although its function is there.
  Value dump = ast_dump();
  // This is a reference into the tree, so the change below edits dump itself. Index 4 lies past
  // the struct records, and the name assertion stops the test if the tables shift and another node
  // lands there.
  Value& first_fn = dump.find("inner")->items()[4];
  ASSERT_EQ(first_fn.find("name")->as_string(), "decode_logits_projection_f32");
  // Child 0 is the kernel attribute; giving it another kind leaves the function, its name and its
  // buffers in place.
  first_fn.find("inner")->items()[0].set("kind", "AlwaysInlineAttr");
  EXPECT_EQ(gates(dump),
            "metal AST signature gate failed: kernel decode_logits_projection_f32 is missing from the AST "
            "(renamed, deleted, or lost its kernel qualifier)");
  // Index literals: 2^32 is not a u32, "+0" reads as 0, a missing literal is schema drift.
  for (auto [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"4294967296",
            "kernel decode_logits_projection_f32: MetalBufferIndexAttr value \"4294967296\" is not a u32 "
            "(AST schema drift)"},
           {"+0", ""}}) {
    // The dump is built afresh in each round, so the literal set in one case can't leak into the
    // next.
    dump = ast_dump();
    // The path goes from the function at 4 to its first buffer parameter at 1 (0 is the kernel
    // attribute), then to the buffer index attribute and the literal inside it. That buffer has
    // index 0, which is why "+0" passes.
    dump.find("inner")->items()[4].find("inner")->items()[1].find("inner")->items()[0].find("inner")->items()[0].set(
        "value", value);
    // An empty want stands for a pass; otherwise the common prefix is added here so that the table
    // holds just the part that differs. The value 4294967296 is one above the largest u32,
    // 4294967295.
    EXPECT_EQ(gates(dump), want.empty() ? "" : "metal AST signature gate failed: " + want);
  }
  // Structs: the same layout twice passes, a different one fails.
  dump = ast_dump();
  // This takes a second record of the struct at position 0, to be appended after the functions.
  // Its place in the array must not matter, only its name and fields.
  Value again = dump.find("inner")->items()[0];
  dump.find("inner")->push_back(again);
  EXPECT_EQ(gates(dump), "");
  again.find("inner")->items()[0].set("name", "rows");
  // By now the tree holds the struct three times: two equal records and this one with its first
  // field renamed to "rows". The gate reports the disagreement between records rather than a drift
  // from the host layout.
  dump.find("inner")->push_back(again);
  EXPECT_EQ(gates(dump),
            "metal AST signature gate failed: struct LogitsProjectionParams appears twice in the AST with different "
            "fields");
  // The byte 0xFF can't occur in UTF-8. This error comes without the "signature gate failed"
  // prefix that the other failures carry, so it is compared as a whole.
  EXPECT_EQ(check_metal_ast_dump("{\"kind\": \"\xff\"}").error(), "metal AST dump was not valid UTF-8");
  // Valid JSON with the wrong root kind gets its own message, so a changed dump format is not
  // mistaken for a list of missing kernels.
  EXPECT_EQ(gates(base::json::parse(R"({"kind":"Module"})").value()),
            "metal AST signature gate failed: metal AST root is \"Module\", expected TranslationUnitDecl (AST schema "
            "drift)");
  // Only the start is compared, because the JSON parser's own detail follows it.
  EXPECT_TRUE(check_metal_ast_dump("[1").error().starts_with(
      "metal AST signature gate failed: metal AST dump did not parse as JSON: "));
}

TEST(MetalToolchainDriver, TextsAndOneCommand) {
  EXPECT_EQ(shell_join_command({"xcrun", "-std=metal3.1", "/tmp/x.air", "a b", "", "q\"\\\n\x01"}),
            "xcrun -std=metal3.1 /tmp/x.air \"a b\"  \"q\\\"\\\\\\n\\u{1}\"");
  // C1 control characters are escaped like the C0 ones; other non-ASCII text stays as it is.
  EXPECT_EQ(shell_join_command({"\xC2\x85\xC3\xA9", "\x7F"}), "\"\\u{85}\xC3\xA9\" \"\\u{7f}\"");
  // A stream of white space alone yields no value, which lets the failure text leave out its
  // stderr or stdout part altogether.
  EXPECT_EQ(summarize_command_stream(" \n\t "), std::nullopt);
  EXPECT_EQ(summarize_command_stream("error:\n  bad\tthing \n"), "error: bad thing");
  // One byte per character here, so 300 characters are cut to 240 and the three dots come on top
  // of that limit.
  EXPECT_EQ(summarize_command_stream(std::string(300, 'x')), std::string(240, 'x') + "...");
  // 150 two-byte characters: over 240 bytes but only 150 characters, kept whole with "...".
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(summarize_command_stream(accented), accented + "...");

  base::TempDir tmp("metal-driver");
  const fs::path tool = tmp.path() / "tool";
  // The script writes to both streams and exits with 3, so one run covers the exit code, both
  // summaries and, through $PWD, the working directory.
  write_test_file(tool, "#!/bin/sh\necho out line\necho \"err $PWD\" >&2\nexit 3\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The command is not xcrun, so the candidate list, "/a" included, is ignored: there is one
  // attempt and its label says <inherited>.
  auto r = run_toolchain_command_with_output({tool.string(), "x"}, tmp.path(), std::nullopt, {"/a", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DEVELOPER_DIR=<inherited>: command failed with exit code 3: " + tool.string() +
                           " x; stderr=err " + tmp.path().string() + "; stdout=out line");
  // A program that can't be started is worded differently from one that ran and failed: the
  // system's error text takes the place of an exit code and stream summaries.
  r = run_toolchain_command_with_output({(tmp.path() / "absent").string()}, tmp.path(), std::nullopt, {});
  EXPECT_EQ(r.error(), "DEVELOPER_DIR=<inherited>: failed to spawn " + (tmp.path() / "absent").string() +
                           ": No such file or directory (os error 2)");
  EXPECT_EQ(run_toolchain_command_with_output({}, tmp.path(), std::nullopt, {}).error(),
            "toolchain command must not be empty");
  // With xcrun and no candidates nothing is tried at all, so the message has no DEVELOPER_DIR
  // label.
  EXPECT_EQ(run_toolchain_command_with_output({"xcrun", "metal"}, tmp.path(), std::nullopt, {}).error(),
            "failed to spawn xcrun metal");
  // On success only standard output is returned and standard error is dropped. The script uses
  // printf, so there is no line end to account for in the comparison.
  write_test_file(tmp.path() / "ok", "#!/bin/sh\nprintf 'dump'\necho ignored >&2\n");
  fs::permissions(tmp.path() / "ok", fs::perms::owner_all);
  EXPECT_EQ(run_toolchain_command_with_output({(tmp.path() / "ok").string()}, tmp.path(), std::nullopt, {}).value(),
            "dump");
  write_test_file(tmp.path() / "a.air", "x");
  // Two of the three paths don't exist; the call must pass over them and still remove the one that
  // does.
  cleanup_partial_build_outputs(tmp.path() / "a.air", tmp.path() / "none", tmp.path() / "none2");
  EXPECT_FALSE(fs::exists(tmp.path() / "a.air"));
}

// A workspace with a kernel manifest and source, and a fake toolchain on PATH.
class MetalBuildCommand : public ::testing::Test {
 protected:
  // Lays out a workspace whose manifest, source and syntax tree agree, so an untouched fixture
  // compiles. The tests then break one of the three, or the environment, at a time.
  void SetUp() override {
    Value manifest = base::json::parse(R"({
      "schema_version": "zo.metal.kernel_manifest.v1", "mlx_target": "apple_m2_or_newer_macos_aarch64",
      "metal_language_standard": "metal3.1", "library_name": "zo_phase1_dense_path",
      "default_block_size_tokens": 16, "supported_block_size_tokens": [16], "source_file": "metal/kernels.metal",
      "toolchain_requirements": ["xcrun metal", "xcrun metallib"], "build_gate": "bringup_allowed",
      "kernels": [{"name": "reshape_and_cache", "tier": "required", "purpose": "t"},
                  {"name": "paged_decode_attention", "tier": "required", "purpose": "t"},
                  {"name": "gather_kv_cache", "tier": "required", "purpose": "t"},
                  {"name": "copy_blocks", "tier": "required", "purpose": "t"},
                  {"name": "swap_blocks", "tier": "deferred", "purpose": "t"}]})")
                         .value();
    // The five names in the manifest match the five declarations in kSource, the deferred
    // swap_blocks included. A difference between the two sets fails the build before a tool runs.
    write_test_file(root_ / "metal/phase1-kernels.json", base::json::write_pretty(manifest));
    write_test_file(root_ / "metal/kernels.metal", kSource);
    write_test_file(tools_ / "ast.json", base::json::write(ast_dump()));
    // A call without "--sdk" is a version probe and exits before the log line, so the log holds
    // real build steps only. The syntax check prints ast.json and leaves before the compile
    // branch, so FAKE_COMPILE_ERROR doesn't affect it. A failing compile first writes a partial
    // output file, to give the cleanup something to remove. The compile writes its working
    // directory and the link its input path, so the tests can read back how they were called.
    write_test_file(tools_ / "xcrun", R"(#!/bin/sh
# Stands in for xcrun: "--version" probes, then the AST dump, compile, archive and link steps.
if [ "$1" != "--sdk" ]; then
  case "$1" in
    metal-ar) [ -n "$FAKE_NO_METAL_AR" ] && exit 1; echo "metal-ar 32023.1" ;;
    *) echo "Apple $1 version 32023.1"; echo "Target: air64-apple-darwin" ;;
  esac
  exit 0
fi
shift 2
tool="$1"
shift
echo "$tool ${DEVELOPER_DIR:-inherited} $*" >> "$FAKE_DIR/log"
out=""
prev=""
for a in "$@"; do
  [ "$a" = "-fsyntax-only" ] && { cat "$FAKE_DIR/ast.json"; exit 0; }
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
case "$tool" in
  metal)
    if [ -n "$FAKE_COMPILE_ERROR" ]; then echo "error: $FAKE_COMPILE_ERROR" >&2; echo partial > "$out"; exit 1; fi
    printf 'air of %s' "$PWD" > "$out" ;;
  metal-ar) cat "$3" > "$2" ;;
  metallib) printf 'library from %s' "$1" > "$out" ;;
esac
)");
    // Without the execute permission the file would not be run as a command from PATH.
    fs::permissions(tools_ / "xcrun", fs::perms::owner_all);
  }

  // Runs metal-build on the fixture's manifest and output directory. The tools directory comes
  // first in PATH so that the fake xcrun wins, and the inherited PATH stays behind it because the
  // script needs commands such as cat. emplace keeps a PATH or FAKE_DIR that the caller has
  // already set.
  testing::ProgramRun build(std::map<std::string, std::string> env, std::vector<std::string> extra = {}) {
    env.emplace("PATH", tools_.string() + ":" + std::getenv("PATH"));
    env.emplace("FAKE_DIR", tools_.string());
    std::vector<std::string> args = {"metal-build", "--manifest", (root_ / "metal/phase1-kernels.json").string(),
                                     "--output-dir", out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_bench_program(args, env);
  }

  // Builds the whole expected standard output. The reason line appears only when a reason is
  // given, and comparing the full text also catches extra lines.
  std::string block(std::string_view status, bool reused, std::optional<std::string> reason = std::nullopt) {
    std::string s = "zo-metal-build\nmanifest=" + (root_ / "metal/phase1-kernels.json").string() +
                    "\noutput_dir=" + out_.string() + "\nstatus=" + std::string(status) +
                    "\nreused_existing_artifacts=" + (reused ? "true" : "false") + "\n";
    if (reason) s += "reason=" + *reason + "\n";
    return s;
  }

  // Call this only after a run that wrote its report: an absent file would reach the parser as an
  // empty text, which is not JSON.
  Value report() { return base::json::parse(file_text(out_ / "build_report.json")).value(); }

  // The bodies are empty because the fake compiler never reads the file; what counts is that the
  // kernel declarations name the same set as the manifest.
  static constexpr const char* kSource = R"(#include <metal_stdlib>
kernel void reshape_and_cache(device float* a) {}
kernel void paged_decode_attention(device float* a) {}
kernel void gather_kv_cache(device float* a) {}
kernel void copy_blocks(device float* a) {}
kernel void swap_blocks(device float* a) {}
)";
  // Declared before the paths because their initialisers use it, and members are initialised in
  // declaration order.
  base::TempDir tmp_{"metal-build"};
  fs::path root_ = tmp_.path() / "ws";
  fs::path tools_ = tmp_.path() / "tools";
  // This is also the place where metal-build writes when it is run from root_ without flags, which
  // the default path test depends on.
  fs::path out_ = tmp_.path() / "ws" / "build" / "metal";
};

TEST_F(MetalBuildCommand, CompilesThenReusesAndTheLoaderAcceptsIt) {
  auto run = build(testing::native_host_env());
  // An assertion rather than an expectation, since everything after it reads files that only a
  // successful build leaves behind.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, block("compiled", false));
  Value r = report();
  EXPECT_EQ(r.find("status")->as_string(), "compiled");
  EXPECT_TRUE(r.find("reason")->is_null());
  // The four commands are the syntax tree dump, the compile, the archive and the link.
  ASSERT_EQ(r.find("compile_commands")->items().size(), 4u);
  // The last command links from the archive, not from the .air file; without metal-ar the input
  // changes, as a later test shows.
  EXPECT_EQ(base::json::write(r.find("compile_commands")->items()[3]),
            "[\"xcrun\",\"--sdk\",\"macosx\",\"metallib\",\"" + (out_ / "zo_phase1_dense_path.metalar").string() +
                "\",\"-o\",\"" + (out_ / "zo_phase1_dense_path.metallib").string() + "\"]");
  // Tools ran in the workspace root, under the inherited developer directory.
  EXPECT_EQ(file_text(out_ / "zo_phase1_dense_path.air"), "air of " + root_.string());
  const std::string log = file_text(tools_ / "log");
  // Four lines for four commands: the version probes leave no line, and a step that was retried
  // would add one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  // The syntax check is the first step logged, so the signature gate has its dump before anything
  // is compiled. "inherited" is what the script prints when DEVELOPER_DIR is not set.
  EXPECT_TRUE(log.starts_with("metal inherited -std=metal3.1 " + (root_ / "metal/kernels.metal").string() +
                              " -fsyntax-only -Xclang -ast-dump=json\n"));
  // The runtime loader reads the directory just written, which ties the format of the build's
  // output to what the loader accepts.
  auto assets = core::MetalKernelAssets::from_build_dir(out_);
  ASSERT_TRUE(assets.ok()) << assets.error().to_string();
  // The doctor section is written twice, on its own and inside the build report, and the two must
  // agree.
  EXPECT_EQ(file_text(out_ / "doctor.json"), base::json::write_pretty(*r.find("doctor")));
  const std::string summary = file_text(out_ / "summary.md");
  EXPECT_TRUE(
      summary.starts_with("# ZO Metal Kernel Build\n\n- status: `compiled`\n- library: `zo_phase1_dense_path`\n"));
  EXPECT_TRUE(
      summary.ends_with("- kernels: `reshape_and_cache, paged_decode_attention, gather_kv_cache, copy_blocks, "
                        "swap_blocks`\n- air: `" +
                        (out_ / "zo_phase1_dense_path.air").string() + "`\n- metalar: `" +
                        (out_ / "zo_phase1_dense_path.metalar").string() + "`\n- metallib: `" +
                        (out_ / "zo_phase1_dense_path.metallib").string() + "`\n"))
      << summary;

  // The doctor finds the build ready.
  auto doctor = run_bench_program({"doctor", "--json"}, {{"ZO_ENGINE_METAL_BUILD_DIR", out_.string()}});
  // The exit code is not looked at here; if the output is not JSON, both streams are printed to
  // show why.
  auto doc = base::json::parse(doctor.out);
  ASSERT_TRUE(doc.ok()) << doctor.out << doctor.err;
  // The source is "explicit_env" because the directory came from ZO_ENGINE_METAL_BUILD_DIR rather
  // than from a search.
  EXPECT_EQ(base::json::write(*doc->find("runtime_assets")),
            "{\"status\":\"ready\",\"path\":\"" + out_.string() + "\",\"source\":\"explicit_env\"}");

  // Again: reused, no tool runs, the reports rewritten with the current doctor section.
  run = build(testing::native_host_env());
  // The status stays "compiled" on reuse; only the reused flag tells the two runs apart.
  EXPECT_EQ(run.out, block("compiled", true));
  // An unchanged log means that no build step ran again. It says nothing about version probes,
  // which the script doesn't log.
  EXPECT_EQ(file_text(tools_ / "log"), log);
  EXPECT_EQ(report().find("outputs")->find("metallib_sha256")->as_string(),
            r.find("outputs")->find("metallib_sha256")->as_string());
  // The same build directory from another manifest path is not reused.
  fs::create_directories(tmp_.path() / "other");
  // The copied manifest and source are identical to the first ones, so the path is the only
  // difference that can rule out reuse.
  fs::copy(root_ / "metal", tmp_.path() / "other" / "metal", fs::copy_options::recursive);
  // The manifest path comes from the environment here and there is no --manifest flag, so the
  // helper build(), which always passes one, can't be used.
  run = run_bench_program({"metal-build", "--output-dir", out_.string()},
                          {{"PATH", tools_.string() + ":" + std::getenv("PATH")},
                           {"FAKE_DIR", tools_.string()},
                           {"ZO_ALLOW_UNSUPPORTED_HOST", "1"},
                           {"ZO_METAL_MANIFEST_PATH", (tmp_.path() / "other/metal/phase1-kernels.json").string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The line ends on both sides make this match a whole output line and not part of another one.
  EXPECT_NE(run.out.find("\nreused_existing_artifacts=false\n"), std::string::npos) << run.out;
}

TEST_F(MetalBuildCommand, DefaultPathsUnderTheWorkingDirectoryAndTheDoctorFindsTheBuild) {
  // Run from a directory below the workspace root, as a developer would from the checkout.
  const auto run_in = [&](const fs::path& cwd, std::vector<std::string> args) {
    // The working directory is the input under test, so the program is started through base::run
    // with cwd set.
    base::ProcessOptions opts;
    opts.cwd = cwd.string();
    opts.env_set = {{"PATH", tools_.string() + ":" + std::getenv("PATH")},
                    {"FAKE_DIR", tools_.string()},
                    {"ZO_ALLOW_UNSUPPORTED_HOST", "1"},
                    {"ZO_HOST_CPUINFO", testing::unsupported_host_cpuinfo()}};
    // These variables would replace the default paths or the developer directory, so a value in
    // the environment of whoever runs the tests must not get through to the child.
    opts.env_remove = {"ZO_METAL_MANIFEST_PATH", "ZO_METAL_OUTPUT_DIR", "ZO_ENGINE_METAL_BUILD_DIR", "DEVELOPER_DIR"};
    args.insert(args.begin(), ZO_BENCH_PROGRAM);
    auto out = base::run(args, opts, std::chrono::milliseconds(120000));
    // If the program can't be run, an empty output comes back and the comparisons and the JSON
    // parse below fail on it.
    return out.ok() ? *out : base::Output{};
  };
  auto built = run_in(root_, {"metal-build"});
  ASSERT_EQ(built.status.code, 0) << built.stderr_data;
  EXPECT_EQ(built.stdout_data, block("compiled", false));
  // Two levels below the root, so the doctor finds the build only if it searches upwards from the
  // working directory.
  fs::create_directories(root_ / "src" / "deep");
  auto doctor = run_in(root_ / "src" / "deep", {"doctor", "--json"});
  auto doc = base::json::parse(doctor.stdout_data);
  ASSERT_TRUE(doc.ok()) << doctor.stdout_data << doctor.stderr_data;
  EXPECT_EQ(base::json::write(*doc->find("runtime_assets")),
            "{\"status\":\"ready\",\"path\":\"" + out_.string() + "\",\"source\":\"repo_auto_detect\"}");
  // With the toolchain on PATH and the override the doctor allows bring-up.
  EXPECT_EQ(doc->find("status")->as_string(), "bringup_only");
  // All the tools answered their version probes through the fake xcrun, so the toolchain counts as
  // complete even off a Mac.
  EXPECT_TRUE(doc->find("metal_toolchain")->find("fully_available")->as_bool());
  EXPECT_EQ(doc->find("metal_toolchain")->find("metal")->find("version")->as_string(),
            "Apple metal version 32023.1\nTarget: air64-apple-darwin");
  // The text report shows a two-line version by its first line.
  const std::string text = run_in(root_, {"doctor"}).stdout_data;
  // Matching from line end to line end shows that the second line of the version, "Target: ...",
  // was left out of the text report, while the JSON above keeps both.
  EXPECT_NE(text.find("\n  - metal: available - Apple metal version 32023.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  - Source: repo_auto_detect\n"), std::string::npos);
}

TEST_F(MetalBuildCommand, WithoutMetalArTheLibraryLinksFromTheAir) {
  auto env = testing::native_host_env();
  // Makes only the metal-ar probe fail; metal and metallib still answer, and the build must carry
  // on without an archive.
  env["FAKE_NO_METAL_AR"] = "1";
  auto run = build(env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Value r = report();
  // The archive step drops out, leaving the syntax tree dump, the compile and the link.
  EXPECT_EQ(r.find("compile_commands")->items().size(), 3u);
  EXPECT_TRUE(r.find("outputs")->find("metalar")->is_null());
  EXPECT_TRUE(r.find("outputs")->find("metalar_sha256")->is_null());
  // The fake link step writes its input path into the library, so the content shows which file it
  // was linked from.
  EXPECT_EQ(file_text(out_ / "zo_phase1_dense_path.metallib"),
            "library from " + (out_ / "zo_phase1_dense_path.air").string());
  EXPECT_EQ(file_text(out_ / "summary.md").find("- metalar:"), std::string::npos);
  // The loader must accept a build whose archive entries are null.
  EXPECT_TRUE(core::MetalKernelAssets::from_build_dir(out_).ok());
}

TEST_F(MetalBuildCommand, FailuresAndSkips) {
  // A kernel whose buffers disagree with the syntax tree: refused after the report is written.
  write_test_file(out_ / "zo_phase1_dense_path.metallib", "stale");
  // Only the name of one buffer changes; its index and type still match the host. Position 12 is
  // the kernel named in the expected message, so a reordered table would make that comparison
  // fail.
  write_test_file(tools_ / "ast.json",
                  base::json::write(ast_dump([](auto& k, auto&) { k[12].buffers[0].name = "gate_in"; })));
  auto run = build(testing::native_host_env());
  const std::string drift =
      "metal AST signature gate failed: kernel ffn_gate_silu_product_f32 buffer signature drifted; host dispatch "
      "expects [(\"gate\", 0, \"const device float *\"), (\"up\", 1, \"const device float *\"), (\"output\", 2, "
      "\"device float *\"), (\"params\", 3, \"const constant FfnGateProductParams &\")], shader AST has "
      "[(\"gate_in\", 0, \"const device float *\"), (\"up\", 1, \"const device float *\"), (\"output\", 2, \"device "
      "float *\"), (\"params\", 3, \"const constant FfnGateProductParams &\")]";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, block("failed_compile", false, drift));
  // The reason goes to standard error as well as into the output block and the report, so a caller
  // that watches only one of them still sees it.
  EXPECT_EQ(run.err, drift + "\n");
  // The library planted before the run is gone, so a failed build can't leave an older library
  // that looks like its result.
  EXPECT_FALSE(fs::exists(out_ / "zo_phase1_dense_path.metallib"));
  Value r = report();
  EXPECT_EQ(r.find("reason")->as_string(), drift);
  // The report keeps the full list of commands even though the build failed, while the outputs
  // stay null.
  EXPECT_EQ(r.find("compile_commands")->items().size(), 4u);
  EXPECT_TRUE(r.find("outputs")->find("air")->is_null());
  EXPECT_NE(file_text(out_ / "summary.md").find("\n- reason: `" + drift + "`\n"), std::string::npos);
  // The stages of this test share one workspace, so the matching syntax tree goes back before the
  // next stage; otherwise the gate would fail first and hide the compile error.
  write_test_file(tools_ / "ast.json", base::json::write(ast_dump()));

  // The compiler fails under two developer directories: both attempts are reported.
  fs::create_directories(tmp_.path() / "xcode");
  auto env = testing::native_host_env();
  // The syntax check still succeeds with this set, so the failure comes from the compile step,
  // after the gate has passed.
  env["FAKE_COMPILE_ERROR"] = "use of undeclared identifier";
  // A set DEVELOPER_DIR becomes the first candidate, and the inherited environment is always the
  // last one, which makes two attempts.
  env["DEVELOPER_DIR"] = (tmp_.path() / "xcode").string();
  run = build(env);
  EXPECT_EQ(run.exit_code, 1);
  const std::string compile = "xcrun --sdk macosx metal -std=metal3.1 -O3 -Wall -Wextra -c " +
                              (root_ / "metal/kernels.metal").string() + " -o " +
                              (out_ / "zo_phase1_dense_path.air").string();
  const std::string stderr_part = "; stderr=error: use of undeclared identifier";
  // The attempts are joined with " | " in the order they were tried. The text holds exactly these
  // two, so it presumes a host where neither the standard Xcode location nor xcode-select adds a
  // candidate.
  EXPECT_EQ(report().find("reason")->as_string(),
            "DEVELOPER_DIR=" + (tmp_.path() / "xcode").string() + ": command failed with exit code 1: " + compile +
                stderr_part + " | DEVELOPER_DIR=<inherited>: command failed with exit code 1: " + compile +
                stderr_part);
  // The fake compiler left a partial .air behind in its failed attempts; the build has to remove
  // it.
  EXPECT_FALSE(fs::exists(out_ / "zo_phase1_dense_path.air"));

  // A source that declares one more kernel: no tool runs.
  fs::remove(tools_ / "log");
  write_test_file(root_ / "metal/kernels.metal", std::string(kSource) + "kernel void bonus(device float* a) {}\n");
  run = build(testing::native_host_env());
  const std::string mismatch = "source kernel declarations do not match manifest; missing=[]; extra=[\"bonus\"]";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, block("failed_compile", false, mismatch));
  EXPECT_FALSE(fs::exists(tools_ / "log"));
  // The mismatch is found before the commands are put together, unlike the signature drift above,
  // whose report lists four.
  EXPECT_TRUE(report().find("compile_commands")->items().empty());
  // The matching source returns, so that the skips below come from the host and not from the
  // manifest.
  write_test_file(root_ / "metal/kernels.metal", kSource);

  // Toolchain complete but no bring-up on this host without the override.
  run = build({});
  // A skip exits with 0, unlike a failed compile: a host that can't build is not an error for the
  // caller.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            block("skipped_not_ready", false, "ZO native bring-up is not allowed on this machine without override"));
  EXPECT_EQ(report().find("doctor")->find("status")->as_string(), "not_ready");

  // No toolchain (this host as it is): skipped, exit 0, a report with no outputs.
  write_test_file(out_ / "zo_phase1_dense_path.air", "earlier");
  // Calls the program directly because build() would put the fake tools on PATH. The stage
  // therefore needs a host without a real Metal toolchain.
  run = run_bench_program(
      {"metal-build", "--manifest", (root_ / "metal/phase1-kernels.json").string(), "--output-dir", out_.string()},
      testing::native_host_env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, block("skipped_toolchain_unavailable", false, "Metal toolchain is incomplete on this machine"));
  r = report();
  EXPECT_TRUE(r.find("compile_commands")->items().empty());
  // The keys are still present with null values, so a reader of the report finds the same shape
  // for a skip as for a build.
  for (const auto& [key, value] : r.find("outputs")->members()) EXPECT_TRUE(value.is_null()) << key;
  // A skip leaves existing files alone, in contrast to a failed compile, which removes them.
  EXPECT_EQ(file_text(out_ / "zo_phase1_dense_path.air"), "earlier");
  EXPECT_EQ(base::json::write(*r.find("doctor")->find("metal_toolchain")),
            R"({"fully_available":false,"metal":{"available":false,"version":null},)"
            R"("metallib":{"available":false,"version":null},"metal_ar":{"available":false,"version":null}})");
}

TEST_F(MetalBuildCommand, ArgumentsAndInputErrors) {
  const std::string usage = usage_text();
  // One run of the program and what it must give. An empty err does not mean silence: it selects
  // the looser check for the manifest error further down.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Bad arguments and an unreadable manifest exit with 1; input that can be read but breaks a
    // rule of the manifest, the report or the artifacts exits with 2.
    int exit_code;
    // Compared with the whole standard output, not just its beginning; it is empty in all these
    // cases because an input error prints no status block.
    std::string out_prefix;
    std::string err;
  };
  const std::string manifest = (root_ / "metal/phase1-kernels.json").string();
  std::string bad = file_text(root_ / "metal/phase1-kernels.json");
  // Both strings are 18 characters long, so only the version digit changes and the rest of the
  // manifest stays valid.
  bad.replace(bad.find("kernel_manifest.v1"), 18, "kernel_manifest.v0");
  write_test_file(root_ / "metal/bad.json", bad);
  // The content is the valid manifest; only its location outside a metal/ directory makes the last
  // case fail.
  write_test_file(tmp_.path() / "loose.json", file_text(root_ / "metal/phase1-kernels.json"));
  const Case cases[] = {
      {{"metal-build", "--manifest"}, {}, 1, "", "missing value for required flag --manifest\n"},
      {{"metal-build", "--output-dir"}, {}, 1, "", "missing value for required flag --output-dir\n"},
      {{"metal-build", "--json"}, {}, 1, "", "unknown flag for metal-build: --json\n\n" + usage + "\n"},
      {{"metal-build", "--manifest", (tmp_.path() / "none.json").string(), "--output-dir", out_.string()},
       {},
       1,
       "",
       "failed to read JSON file " + (tmp_.path() / "none.json").string() +
           ": No such file or directory (os error 2)\n"},
      {{"metal-build", "--output-dir", out_.string()},
       {{"ZO_METAL_MANIFEST_PATH", (root_ / "metal/bad.json").string()}},
       2,
       "",
       ""},
      {{"metal-build", "--manifest", (tmp_.path() / "loose.json").string(), "--output-dir", out_.string()},
       {},
       2,
       "",
       "metal build report is invalid: manifest_path must live under a metal/ directory, got " +
           (tmp_.path() / "loose.json").string() + "\n"},
  };
  for (const Case& c : cases) {
    auto run = run_bench_program(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(run.out, c.out_prefix);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      // The text after the prefix comes from the manifest check and is not fixed here.
      EXPECT_TRUE(run.err.starts_with("metal kernel manifest is invalid: ")) << run.err;
    }
  }
  // An empty source file is a contract failure.
  write_test_file(root_ / "metal/kernels.metal", "");
  // The manifest is still valid, so the run gets as far as checking the source file, and no
  // override or toolchain is needed to reach the error.
  auto run = run_bench_program({"metal-build", "--manifest", manifest, "--output-dir", out_.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "metal build artifact is missing or empty: " + (root_ / "metal/kernels.metal").string() + "\n");
}

// Calls the report writer directly, without a toolchain, to fix the order of the three files and
// what remains when one of them can't be serialised.
TEST(MetalBuildReports, ATextThatIsNotUtf8StopsTheReportItIsIn) {
  base::TempDir tmp("metal-reports");
  core::MetalBuildDoctorReport doctor;
  doctor.status = "ready";
  core::MetalBuildReport report;
  report.schema_version = "zo.metal.build_report.v1";
  report.status = core::MetalBuildStatus::FailedCompile;
  report.reason = "failed";
  // A failed compile keeps its command lines, whose output path here is not UTF-8.
  report.compile_commands = {{"xcrun", "-o", "/out/\xff.air"}};
  const fs::path doctor_path = tmp.path() / "doctor.json";
  const fs::path report_path = tmp.path() / "build_report.json";
  const fs::path summary_path = tmp.path() / "summary.md";
  // The doctor report holds only valid text, so it can be written; the command line with the byte
  // 0xFF makes the second file fail.
  auto written = write_build_artifact_reports(doctor_path, report_path, summary_path, doctor, report);
  ASSERT_FALSE(written.ok());
  // The error text must itself be printable, so the bad byte appears in it as U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(written.error().to_string(), "failed to serialize JSON file " + report_path.string() +
                                             ": path must be valid UTF-8 text: /out/\xEF\xBF\xBD.air");
  // doctor.json came first and stays; nothing after the failing step is written.
  EXPECT_EQ(file_text(doctor_path), base::json::write_pretty(base::json::to_value(doctor)));
  // The path doesn't exist at all, so the report is turned into text before its file is created,
  // and no half-written JSON is left.
  EXPECT_FALSE(fs::exists(report_path));
  EXPECT_FALSE(fs::exists(summary_path));

  report.compile_commands = {{"xcrun", "-o", "/out/a.air"}};
  // The same paths work once the command is valid text: the doctor.json left by the failed call is
  // no obstacle.
  ASSERT_TRUE(write_build_artifact_reports(doctor_path, report_path, summary_path, doctor, report).ok());
  EXPECT_EQ(file_text(report_path), base::json::write_pretty(base::json::to_value(report)));
  // The file ends with the closing brace. The comparison above implies this for the encoder's
  // current output, and this line fixes it separately.
  EXPECT_FALSE(file_text(report_path).ends_with("\n"));
}

}  // namespace
}  // namespace zo::bench
