// The doctor: readiness rules and advice, runtime-asset discovery, the workflow section, the
// model-directory checks, and the command as a user runs it.
#include "bench/doctor_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "bench/bench_program_test_util.h"
#include "bench/doctor_command.h"

namespace zo::bench {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::run_bench_program;
using testing::write_test_file;

// Ids come back in report order with repeats kept, so a test can pin which rules fired, how often
// and in what sequence without copying their wording.
std::vector<std::string> advice_ids(const DoctorReport& r) {
  std::vector<std::string> ids;
  for (const DoctorAdvice& a : r.performance_advice) ids.push_back(a.id);
  return ids;
}

// The two flags are independent, so an unsupported host can be built with or without the override.
// A chip name is set only for the supported host, which is why the expected host issue for the
// other one ends in just "linux/x86_64".
sdk::HostReport host_of(bool supported, bool override_active) {
  sdk::HostReport h;
  h.os = supported ? "macos" : "linux";
  h.arch = supported ? "aarch64" : "x86_64";
  if (supported) h.detected_soc = "Apple M3 Max";
  h.supported_mlx_runtime = supported;
  h.unsupported_host_override_active = override_active;
  return h;
}

// The combined flag is derived here as both tools present, so a case with one tool missing can't
// claim a complete toolchain by accident.
sdk::MetalToolchainReport tools_of(bool metal, bool metallib) {
  sdk::MetalToolchainReport t;
  t.metal.available = metal;
  t.metallib.available = metallib;
  t.fully_available = metal && metallib;
  return t;
}

// Path and source are filled only when something was found, and an issue only for NotReady. The
// "stale" text is the tail of the expected message "Runtime assets are not ready at
// /x/build/metal: stale".
DoctorRuntimeAssetsReport assets_of(DoctorRuntimeAssetsStatus status) {
  DoctorRuntimeAssetsReport a;
  a.status = status;
  if (status != DoctorRuntimeAssetsStatus::NotFound) {
    a.path = "/x/build/metal";
    a.source = "repo_auto_detect";
  }
  if (status == DoctorRuntimeAssetsStatus::NotReady) a.issue = "stale";
  return a;
}

// Readiness follows two questions. Is there something to run with, meaning ready assets or a
// complete toolchain? If not, the result is NotReady whatever the host. If so, a supported host is
// Ready and an unsupported one with the override is BringupOnly. The override therefore never
// makes a host Ready, and it can't replace missing assets.
TEST(DoctorReadiness, StatusIssuesNotesAndAdvice) {
  using S = DoctorRuntimeAssetsStatus;
  struct Case {
    const char* name;
    bool supported, override_active, metal, metallib;
    S assets;
    DoctorStatus status;
    std::vector<std::string> issues;
    std::vector<std::string> notes;
  };
  // The operating system and architecture in this text come from host_of(false, ...), so the two
  // must change together.
  const std::string host_issue =
      "DE Durevo MLX Metal runtime requires macOS 26 or later on Apple M2 or newer; detected linux/x86_64";
  const std::string override_issue =
      "ZO_ALLOW_UNSUPPORTED_HOST is active; this machine is bring-up only and not a supported MLX runtime host";
  const std::string llama = "llama.cpp backends do not widen supported host scope";
  const std::string override_note =
      "ZO_ALLOW_UNSUPPORTED_HOST only unlocks development or CI bring-up and does not make benchmark or runtime "
      "results supported";
  // The same finding can be an issue or a note. An incomplete toolchain is only a note beside
  // ready assets, but an issue when the assets are unusable. Stale assets are an issue without the
  // tools, and a note asking for a rebuild with them. Assets that were not found add no message of
  // their own, because there is no path to report. Lists are compared whole, so message order
  // counts too.
  const Case cases[] = {
      {"unsupported with override, ready assets",
       false,
       true,
       false,
       false,
       S::Ready,
       DoctorStatus::BringupOnly,
       {host_issue, override_issue},
       {llama, override_note,
        "Developer Metal toolchain is incomplete; missing xcrun metal, xcrun metallib. Bundled runtime assets are "
        "ready, so this only blocks rebuilding Metal kernels."}},
      {"supported, nothing found, tools", true, false, true, true, S::NotFound, DoctorStatus::Ready, {}, {llama}},
      {"supported, stale assets, no metal",
       true,
       false,
       false,
       true,
       S::NotReady,
       DoctorStatus::NotReady,
       {"Runtime assets are not ready and Metal toolchain is incomplete; missing xcrun metal",
        "Runtime assets are not ready at /x/build/metal: stale"},
       {llama}},
      {"supported, stale assets, tools",
       true,
       false,
       true,
       true,
       S::NotReady,
       DoctorStatus::Ready,
       {},
       {llama,
        "Runtime assets at /x/build/metal are stale or invalid, but the Metal toolchain is available; run "
        "zo-engine-bench metal-build before relying on repo-owned compiled kernel assets."}},
      {"this host",
       false,
       false,
       false,
       false,
       S::NotFound,
       DoctorStatus::NotReady,
       {host_issue,
        "Runtime assets are not ready and Metal toolchain is incomplete; missing xcrun metal, xcrun metallib"},
       {llama}},
      {"unsupported with override, nothing usable",
       false,
       true,
       false,
       false,
       S::NotFound,
       DoctorStatus::NotReady,
       {host_issue, override_issue,
        "Runtime assets are not ready and Metal toolchain is incomplete; missing xcrun metal, xcrun metallib"},
       {llama, override_note}},
  };
  // No model directory is passed, so the outcome depends only on host, tools and assets, and the
  // model part of the advice stays the same in each row.
  for (const Case& c : cases) {
    DoctorReport r = build_doctor_report_with_runtime_assets(
        host_of(c.supported, c.override_active), tools_of(c.metal, c.metallib), assets_of(c.assets), std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The two flags restate the status: BringupOnly gives ready false and bring-up allowed true,
    // while Ready sets both.
    EXPECT_EQ(r.mlx_runtime_ready, c.status == DoctorStatus::Ready) << c.name;
    EXPECT_EQ(r.bringup_allowed, c.status != DoctorStatus::NotReady) << c.name;
    EXPECT_EQ(r.issues, c.issues) << c.name;
    EXPECT_EQ(r.notes, c.notes) << c.name;
    // Four general rows come first whatever the host. The scope warning for an unsupported host
    // goes after them and the model rows go last, an order that the later tests rely on when they
    // skip a fixed number of ids.
    std::vector<std::string> want_advice = {"ngram_acceleration_default_on", "mlx_throughput_harness",
                                            "single_request_benchmark_shape", "swiftlm_is_baseline_only"};
    if (!c.supported) want_advice.emplace_back("unsupported_host_benchmark_scope");
    want_advice.emplace_back("model_artifacts_not_selected");
    EXPECT_EQ(advice_ids(r), want_advice) << c.name;
  }
  // A supported host with ready assets: the text report's advice groups.
  DoctorReport ready = build_doctor_report_with_runtime_assets(host_of(true, false), tools_of(true, true),
                                                               assets_of(S::Ready), std::nullopt);
  // The text report regroups advice by severity, warnings first. The swiftlm row is fourth in the
  // report itself, yet here it leads because it is the only warning on a supported host.
  const std::vector<std::string> lines = render_doctor_text(ready);
  auto at = std::find(lines.begin(), lines.end(), "Performance advice:");
  ASSERT_NE(at, lines.end());
  const std::vector<std::string> tail(at + 1, lines.end());
  // One "Warnings:" heading, two lines for the single warning, one "Info:" heading and two lines
  // for each of four info rows make 12. Summaries therefore sit at 1, 4, 6, 8 and 10, each
  // followed by its detail line, which explains the indexes below.
  ASSERT_EQ(tail.size(), 1u + 2 + 1 + 4 * 2);
  EXPECT_EQ(tail[0], "Warnings:");
  EXPECT_EQ(tail[1], "  - swiftlm_is_baseline_only: Do not treat mlx-swift-lm as an ZO prefill/decode hybrid path.");
  EXPECT_EQ(tail[3], "Info:");
  EXPECT_EQ(tail[4],
            "  - ngram_acceleration_default_on: N-gram acceleration is enabled by default for the repo-owned "
            "MLX runtime.");
  EXPECT_EQ(tail[10],
            "  - model_artifacts_not_selected: Pass --mlx-model-artifacts-dir for model-specific "
            "quantization advice.");
  // These checks use fixed positions, so a line added to the top part of the text report shifts
  // them.
  EXPECT_EQ(lines[1], "Status: ready");
  EXPECT_EQ(lines[9], "  - Host: Apple M3 Max (macos/aarch64)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Issues:") + 1, lines.end());
  // An empty issue list is printed as an explicit "none" entry rather than by dropping the
  // heading.
  EXPECT_EQ(*(std::find(lines.begin(), lines.end(), "Issues:") + 1), "  - none");
}

// The model section is filled in by hand and judged directly, so the advice rules are tested
// without a directory on disk and without the file checks getting in the way.
TEST(DoctorReadiness, ModelFamilyAndQuantizationAdvice) {
  struct Case {
    std::optional<std::string> model_type;
    // Empty bits have two meanings, told apart by no_block: a quantization block that lacks bits
    // gives quantization_bits_missing, and no block at all gives quantization_metadata_missing.
    std::optional<std::uint32_t> bits;  // with a quantization block unless `no_block`
    bool no_block;
    std::vector<std::string> rows;
  };
  // Family names are matched exactly, including case: "gemma4" has a policy and "Gemma4" does not.
  // Bits then choose among a family's rows. For Qwen 3.6, 4 bits adds the comparison row, 5 bits
  // the throughput row and 8 bits neither, while the prefill scope row appears for each of them.
  // Family rows come before rows about missing metadata.
  const Case cases[] = {
      {"gemma4", 4, false, {"gemma4_4bit_first"}},
      {"gemma4", 8, false, {"gemma4_quantization_compare"}},
      {"gemma4", std::nullopt, true, {"gemma4_quantization_compare", "quantization_metadata_missing"}},
      {"Gemma4", 4, false, {"model_specific_policy_unknown"}},
      {"qwen3_6", 8, false, {"qwen_gated_delta_prefill_scope"}},
      {"qwen3_next", 4, false, {"qwen36_quantization_compare", "qwen_gated_delta_prefill_scope"}},
      {"qwen3.6", 5, false, {"qwen36_5bit_throughput_candidate", "qwen_gated_delta_prefill_scope"}},
      {"qwen3_5_moe", std::nullopt, false, {"qwen_gated_delta_prefill_scope", "quantization_bits_missing"}},
      {"qwen3_5", 4, false, {"qwen_gated_delta_prefill_scope"}},
      {"qwen3_5_moe_text", 4, false, {"qwen_gated_delta_prefill_scope"}},
      // Converts as Qwen 3.5, but no policy row names this spelling.
      {"qwen3.5", 4, false, {"model_specific_policy_unknown"}},
      {std::nullopt, 4, false, {"model_specific_policy_unknown"}},
  };
  for (const Case& c : cases) {
    DoctorReport r;
    r.host = host_of(true, false);
    r.metal_toolchain = tools_of(true, true);
    DoctorModelArtifactsReport& m = r.model_artifacts;
    // These flags describe a directory with a config and a manifest, so the judge reaches the
    // family rows instead of stopping at "not selected" or "unreadable".
    m.selected = m.exists = m.is_dir = m.config_present = m.manifest_present = true;
    m.path = "/m";
    m.model_type = c.model_type;
    if (!c.no_block) {
      m.quantization = DoctorQuantizationHint{};
      m.quantization->bits = c.bits;
    }
    judge_doctor_report(r);
    std::vector<std::string> ids = advice_ids(r);
    // The host is supported, so exactly the four general rows come first. Skipping them leaves the
    // model rows, which are compared as a complete list.
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 4, ids.end()), c.rows) << c.model_type.value_or("none");
  }
  // Qwen 3.6 and Qwen 3.5 rows share an id with different wording.
  DoctorReport r;
  // Host and toolchain keep their defaults here, so the model rows are reached from the back of
  // the list and not by the fixed offset used above.
  r.model_artifacts.selected = r.model_artifacts.exists = r.model_artifacts.is_dir = true;
  r.model_artifacts.config_present = r.model_artifacts.manifest_present = true;
  r.model_artifacts.model_type = "qwen3_6";
  judge_doctor_report(r);
  // No quantization block was set, so the metadata row closes the list and the family row stands
  // just before it.
  EXPECT_EQ(r.performance_advice.back().id, "quantization_metadata_missing");
  EXPECT_EQ(r.performance_advice[r.performance_advice.size() - 2].summary,
            "Keep Qwen 3.6 prefill/decode comparisons inside the MLX inference-stack harness.");
  // ZOQuant rows follow the family rows.
  r.model_artifacts.zoquant = DoctorZoquantReport{};
  // The reference points into the report's own optional. Judging replaces only the results and not
  // the inputs, so later changes through it are seen by the next call.
  DoctorZoquantReport& z = *r.model_artifacts.zoquant;
  // With all three flags true none of the ZOQuant warning rows fires, which leaves the "detected"
  // row last.
  z.metadata_valid = z.release_quality_evidence = z.provenance_complete = true;
  // The numbers in the detail come from these fields: 4.5 is printed with four decimals as 4.5000,
  // and the bit widths 4 and 8 are joined as "4/8-bit".
  z.measured_total_bpw = 4.5;
  z.precision_bits = {4, 8};
  z.mixed_precision = true;
  z.quantized_module_count = 12;
  judge_doctor_report(r);
  EXPECT_EQ(r.performance_advice.back().id, "zoquant_artifact_detected");
  EXPECT_EQ(r.performance_advice.back().detail,
            "This is an ZOQuant mixed-precision artifact at measured 4.5000 BPW with 4/8-bit assignments and 12 "
            "successful quantized modules; use these values instead of the config's global storage default.");
  // Each cleared flag adds its own row, in the order metadata, evidence, provenance. Each warning
  // string then adds a row under one shared id, so two warnings give that id twice and the tail is
  // 3 + 2 = 5 rows long.
  z.metadata_valid = z.release_quality_evidence = z.provenance_complete = false;
  z.warnings = {"w1", "w2"};
  judge_doctor_report(r);
  const std::vector<std::string> ids = advice_ids(r);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 5, ids.end()),
            (std::vector<std::string>{"zoquant_metadata_invalid", "zoquant_development_evidence",
                                      "zoquant_provenance_incomplete", "zoquant_bits_runtime_support",
                                      "zoquant_bits_runtime_support"}));
  // Warnings keep their stored order, and the warning's text becomes the row's detail.
  EXPECT_EQ(r.performance_advice.back().detail, "w2");
}

TEST(DoctorModelArtifacts, PresenceAndConfiguration) {
  base::TempDir tmp("doctor-model");
  // No directory: only the flags and an empty issue list.
  EXPECT_EQ(base::json::write(to_json(doctor_model_artifacts_report(std::nullopt))),
            R"({"selected":false,"status":"not_selected","exists":false,"is_dir":false,"config_present":false,)"
            R"("manifest_present":false,"safetensors_present":false,"issues":[]})");
  // A regular file.
  write_test_file(tmp.path() / "file", "x");
  // A path that isn't a directory ends the inspection with that single issue. Missing config,
  // manifest and weights are not listed as well, since they would only hide the real cause.
  auto r = doctor_model_artifacts_report(tmp.path() / "file");
  EXPECT_EQ(r.issues,
            std::vector<std::string>{"model artifacts path is not a directory: " + (tmp.path() / "file").string()});
  EXPECT_TRUE(r.exists);
  EXPECT_FALSE(r.is_dir);
  EXPECT_EQ(r.status, DoctorModelArtifactsStatus::NotReady);
  r = doctor_model_artifacts_report(tmp.path() / "gone");
  EXPECT_EQ(r.issues,
            std::vector<std::string>{"model artifacts path does not exist: " + (tmp.path() / "gone").string()});
  // config.json and one weight file, no manifest.
  const fs::path dir = tmp.path() / "hub";
  // The quantization value is a bare number instead of an object. It still counts as a hint being
  // present, but nothing can be read from it, so mode and group size fall back to "affine" and 64
  // and bits stay empty.
  write_test_file(dir / "config.json", R"({"model_type":"qwen3","quantization":4})");
  write_test_file(dir / "model.safetensors", "w");
  r = doctor_model_artifacts_report(dir);
  EXPECT_EQ(r.issues, std::vector<std::string>{"missing model-manifest.json"});
  EXPECT_TRUE(r.safetensors_present);
  EXPECT_EQ(r.model_type, "qwen3");
  ASSERT_TRUE(r.quantization.has_value());
  EXPECT_EQ(r.quantization->mode, "affine");
  EXPECT_EQ(r.quantization->group_size, 64u);
  EXPECT_FALSE(r.quantization->bits.has_value());
  // Weight files that do not count, and a config without a model type.
  const fs::path odd = tmp.path() / "odd";
  // The extension check is case-sensitive. A name that is only ".safetensors" has no extension
  // under std::filesystem rules, and the directory made below is not a file, so none of the three
  // counts as weights.
  write_test_file(odd / "MODEL.SAFETENSORS", "w");
  write_test_file(odd / ".safetensors", "w");
  fs::create_directories(odd / "dir.safetensors");
  // The quantization block is found even when nested under text_config. The model type is missing
  // at both levels, which gives the third issue.
  write_test_file(odd / "config.json",
                  R"({"text_config":{"quantization_config":{"bits":4.0,"group_size":4294967304,"mode":"mxfp4"}}})");
  r = doctor_model_artifacts_report(odd);
  EXPECT_EQ(r.issues, (std::vector<std::string>{"missing model-manifest.json", "missing safetensors file",
                                                "missing model_type in config.json"}));
  // 4294967304 is 2^32 + 8, and the group size keeps the low 32 bits, giving 8. The bits value 4.0
  // is not an integer in JSON, so it is left empty instead of being rounded.
  EXPECT_EQ(r.quantization->group_size, 8u);
  EXPECT_EQ(r.quantization->mode, "mxfp4");
  EXPECT_FALSE(r.quantization->bits.has_value());
  // Quantisation hints from blocks.
  EXPECT_EQ(doctor_quantization_hint(*base::json::parse(R"({"bits":4294967296})")).bits, 4294967295u);
  // The two fields treat bad numbers differently. Bits above the 32-bit range are clamped to
  // 4294967295, while a negative group size is ignored in favour of the default 64.
  EXPECT_EQ(doctor_quantization_hint(*base::json::parse(R"({"bits":5,"group_size":-1})")).group_size, 64u);
  // Unreadable config.
  write_test_file(odd / "config.json", "{");
  r = doctor_model_artifacts_report(odd);
  // The read failure takes the place of the model-type issue, so the count stays at three with the
  // manifest and weight issues first. Only the start of the message is compared, because the path
  // and the parser's own text follow it.
  ASSERT_EQ(r.issues.size(), 3u);
  EXPECT_TRUE(r.issues[2].starts_with("config.json is not readable JSON: failed to parse ")) << r.issues[2];
}

// The decision function takes its inputs as plain arguments, so limits and huge sizes can be tried
// without a host that has such memory.
TEST(DoctorModelArtifacts, ExpertStreamDecisionAndFootprint) {
  struct Case {
    const char* mode;
    bool required;
    std::uint64_t full;
    std::optional<std::uint64_t> memory;
    bool enabled;
    const char* reason;
  };
  constexpr std::uint64_t GiB = 1ull << 30;
  // "on" and "off" settle the matter, although "off" against a required pack gets a reason of its
  // own. In auto mode a required pack is paged whatever the memory. Otherwise weights plus 48 GiB
  // are compared with capacity: 20 + 48 = 68 exceeds 64, so experts are paged, while 16 + 48 = 64
  // is equal and still fits. With unknown capacity, weights of unknown size (0) stay resident and
  // a known size is paged. The last row checks a sum beyond 64 bits.
  const Case cases[] = {
      {"on", false, 0, std::nullopt, true, "forced_paging"},
      {"off", false, 5, 1, false, "forced_resident"},
      {"off", true, 5, 1, false, "required_pack_rejects_off"},
      {"auto", true, 0, 1000 * GiB, true, "required_pack"},
      {"auto", false, 0, std::nullopt, false, "unknown_host_capacity"},
      {"auto", false, 1, std::nullopt, true, "unknown_host_capacity"},
      {"auto", false, 20 * GiB, 64 * GiB, true, "full_weights_plus_headroom_exceeds_capacity"},
      {"auto", false, 16 * GiB, 64 * GiB, false, "full_weights_plus_headroom_fits_capacity"},
      {"auto", false, UINT64_MAX, UINT64_MAX, false, "full_weights_plus_headroom_fits_capacity"},
  };
  for (const Case& c : cases) {
    DoctorStreamDecision d = decide_doctor_expert_stream(c.mode, c.required, c.full, c.memory);
    // The reason alone is not enough: "unknown_host_capacity" occurs with paging both on and off.
    EXPECT_EQ(d.enabled, c.enabled) << c.mode << " " << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
  // The sum stops at the largest 64-bit value. If it wrapped round, an enormous model would look
  // tiny and seem to fit.
  EXPECT_EQ(doctor_resident_footprint_bytes(UINT64_MAX - 5, 1), UINT64_MAX);
  // The weights grow by an eighth, 800 to 900. When the KV pool size is unknown, a flat 768 MiB is
  // added; when it is known, the next line expects the pool itself plus 512 MiB.
  EXPECT_EQ(doctor_resident_footprint_bytes(800, std::nullopt), 900u + (768ull << 20));
  EXPECT_EQ(doctor_resident_footprint_bytes(800, 100), 900u + 100 + (512ull << 20));
}

TEST(DoctorModelArtifacts, GeneratedPacksAndBrokenOnes) {
  base::TempDir tmp("doctor-pack");
  // One options object is reused for each pack below, so a change such as the number of experts
  // lasts until it is set again.
  tools::TestPackOptions opts;
  opts.layers = 1;
  opts.family = tools::TestPackFamily::Qwen3;
  ASSERT_TRUE(tools::write_test_pack(tmp.path() / "ok", opts).ok());
  auto r = doctor_model_artifacts_report(tmp.path() / "ok");
  EXPECT_EQ(r.issues, std::vector<std::string>{});
  EXPECT_EQ(r.status, DoctorModelArtifactsStatus::Ready);
  EXPECT_EQ(r.model_type, "qwen3");
  // A pack without experts has no stream section at all, which differs from a section that says
  // paging is off.
  EXPECT_FALSE(r.expert_stream.has_value());

  // A mixture-of-experts pack: the plan is inferred from the manifest's expert tensors.
  opts.experts = 4;
  ASSERT_TRUE(tools::write_test_pack(tmp.path() / "moe", opts).ok());
  r = doctor_model_artifacts_report(tmp.path() / "moe");
  EXPECT_EQ(r.issues, std::vector<std::string>{});
  ASSERT_TRUE(r.expert_stream.has_value());
  // The pack declares no plan of its own, so the source names the tensor roles from which it was
  // worked out.
  EXPECT_EQ(r.expert_stream->source, "native_tensor_roles");
  EXPECT_EQ(r.expert_stream->mode, "auto");
  EXPECT_GT(r.expert_stream->full_resident_bytes, 0u);
  EXPECT_TRUE(r.expert_stream->resident_estimate.kv_pool_bytes.has_value());
  // The 48 GiB headroom exceeds this host's memory, but the small pack, its KV pool and the
  // margin fit the available memory: the server keeps the experts resident, and so says the doctor.
  EXPECT_EQ(r.expert_stream->decision_reason, "host_available_memory_fits_resident_footprint");
  // This result uses the real memory of the machine that runs the test, unlike the decision table
  // above, so it needs enough memory free for the small pack.
  EXPECT_FALSE(r.expert_stream->enabled);

  // A missing shard: the manifest's validation names it.
  opts.experts = 0;
  ASSERT_TRUE(tools::write_test_pack(tmp.path() / "shard", opts).ok());
  for (const auto& e : fs::directory_iterator(tmp.path() / "shard")) {
    if (e.path().extension() == ".safetensors") fs::remove(e.path());
  }
  r = doctor_model_artifacts_report(tmp.path() / "shard");
  // One cause gives two issues: the manifest names files that are gone, and the directory scan
  // finds no weight file. Manifest validation is reported first.
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_TRUE(r.issues[0].starts_with("native model artifacts are invalid: ")) << r.issues[0];
  EXPECT_EQ(r.issues[1], "missing safetensors file");
  // A bad manifest.
  ASSERT_TRUE(tools::write_test_pack(tmp.path() / "bad", opts).ok());
  // Only the manifest is replaced. Config and weights remain as generated, so exactly one issue is
  // expected.
  write_test_file(tmp.path() / "bad" / "model-manifest.json", "{\"schema_version\": 1}");
  r = doctor_model_artifacts_report(tmp.path() / "bad");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_TRUE(r.issues[0].starts_with("native model artifacts are invalid: failed to parse native model manifest"))
      << r.issues[0];
  // Wrong quantisation metadata: a ZOQuant manifest that binds nothing.
  ASSERT_TRUE(tools::write_test_pack(tmp.path() / "zq", opts).ok());
  write_test_file(tmp.path() / "zq" / "zoquant_manifest.json", R"({"schema_version":"zoquant.artifact.v2"})");
  r = doctor_model_artifacts_report(tmp.path() / "zq");
  ASSERT_TRUE(r.zoquant.has_value());
  // The number of complaints is left open, as one nearly empty manifest breaks several rules. Only
  // the first message is fixed.
  ASSERT_GE(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0], "ZOQuant metadata: ZOQuant artifact format must be mlx");
  // The shared prefix shows that the rest of the pack passed: an issue from any other check would
  // not start this way.
  for (const std::string& issue : r.issues) EXPECT_TRUE(issue.starts_with("ZOQuant metadata: ")) << issue;
}

TEST(DoctorRuntimeAssets, MlxFilesRepositoryAndRunPaths) {
  base::TempDir tmp("doctor-assets");
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // A directory with none of the three files gives no report, which is different from a not-ready
  // one: the search can then move on to other places.
  EXPECT_FALSE(mlx_runtime_files_report_for_dir(bin, "bundled_mlx_runtime").has_value());
  // A single file is enough to treat the directory as a runtime location. The report then lists
  // what is absent in a fixed order.
  write_test_file(bin / "libmlx.dylib", "x");
  auto r = mlx_runtime_files_report_for_dir(bin, "bundled_mlx_runtime");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, DoctorRuntimeAssetsStatus::NotReady);
  EXPECT_EQ(r->issue, "bundled MLX runtime is incomplete: libjaccl.dylib is missing, mlx.metallib is missing");
  write_test_file(bin / "libjaccl.dylib", "x");
  // Size matters as well as presence: an empty file makes the runtime incomplete. The first word
  // of the message comes from the source, "bundled" or "rpath".
  write_test_file(bin / "mlx.metallib", "");
  EXPECT_EQ(mlx_runtime_files_report_for_dir(bin, "rpath")->issue,
            "rpath MLX runtime is incomplete: mlx.metallib is empty");
  // A file that cannot be inspected is not missing: it is named with the cause and counts as seen.
  fs::remove(bin / "mlx.metallib");
  // A link to itself can't be resolved, so inspection fails with an error other than "not found".
  // The error text and number 40 are those of Linux.
  fs::create_symlink("mlx.metallib", bin / "mlx.metallib");
  EXPECT_EQ(mlx_runtime_files_report_for_dir(bin, "rpath")->issue,
            "rpath MLX runtime is incomplete: failed to inspect mlx.metallib: Too many levels of symbolic links (os "
            "error 40)");
  const fs::path lone = tmp.path() / "lone";
  fs::create_directories(lone);
  fs::create_symlink("libmlx.dylib", lone / "libmlx.dylib");
  r = mlx_runtime_files_report_for_dir(lone, "bundled_mlx_runtime");
  // Nothing usable exists in this directory, yet a report is returned, because a file that can't
  // be inspected counts as seen.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->issue,
            "bundled MLX runtime is incomplete: failed to inspect libmlx.dylib: Too many levels of symbolic links (os "
            "error 40), libjaccl.dylib is missing, mlx.metallib is missing");
  // The looping link has to go first, since writing through it would fail in the same way as
  // inspecting it.
  fs::remove(bin / "mlx.metallib");
  write_test_file(bin / "mlx.metallib", "x");
  r = mlx_runtime_files_report_for_dir(bin, "bundled_mlx_runtime");
  EXPECT_EQ(r->status, DoctorRuntimeAssetsStatus::Ready);
  EXPECT_FALSE(r->issue.has_value());
  // Beside the executable wins over anything else.
  auto selected = select_runtime_assets(tmp.path(), bin / "prog");
  // The program file itself is never created: only the directory part of its path is needed for
  // this lookup.
  EXPECT_EQ(selected.status, DoctorRuntimeAssetsStatus::Ready);
  EXPECT_EQ(selected.source, "bundled_mlx_runtime");

  // A checkout three levels up with only the kernel manifest; one 25 levels up is out of reach.
  const fs::path repo = tmp.path() / "repo";
  write_test_file(repo / "metal" / "phase1-kernels.json", "{}");
  const fs::path deep = repo / "a" / "b" / "c";
  fs::create_directories(deep);
  auto found = detect_repo_runtime_assets_from(deep);
  ASSERT_TRUE(found.has_value());
  // The checkout is recognised by its kernel manifest, but nothing has been built there. The
  // status stays NotFound, while path and issue are still filled in to show where the build output
  // was expected.
  EXPECT_EQ(found->status, DoctorRuntimeAssetsStatus::NotFound);
  EXPECT_EQ(found->issue, "build/metal/build_report.json is missing");
  EXPECT_EQ(found->path, (repo / "build" / "metal").string());
  fs::path far = repo;
  for (int i = 0; i < 25; ++i) far /= "d";
  fs::create_directories(far);
  EXPECT_FALSE(detect_repo_runtime_assets_from(far).has_value());
  // A build report that cannot be parsed: not ready with the reader's message.
  write_test_file(repo / "build" / "metal" / "build_report.json", "{} x");
  found = detect_repo_runtime_assets_from(deep);
  // The presence of a build report moves the status from NotFound to NotReady. "{} x" fails
  // because text after a complete JSON value is an error.
  EXPECT_EQ(found->status, DoctorRuntimeAssetsStatus::NotReady);
  EXPECT_TRUE(
      found->issue->starts_with("failed to parse JSON file " + (repo / "build/metal/build_report.json").string()))
      << *found->issue;

  // Run-path entries of a Mach-O image.
  auto image = [](const std::vector<std::string>& paths, std::uint32_t count_delta = 0) {
    std::string cmds;
    // Integers are written byte by byte with the lowest first, so the image is the same whatever
    // the byte order of the machine running the test.
    auto u32 = [](std::string& s, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    for (const std::string& p : paths) {
      // The path ends in a zero byte and is padded so that the command, with its 12 leading bytes,
      // is a multiple of 8 long. For "/abs" that is 5 + 12 = 17, padded to 24.
      std::string body = p + std::string(1, '\0');
      while ((body.size() + 12) % 8) body.push_back('\0');
      u32(cmds, 0x8000001C);
      u32(cmds, static_cast<std::uint32_t>(12 + body.size()));
      // This is the offset of the path from the start of its command: three 4-byte fields come
      // before it.
      u32(cmds, 12);
      cmds += body;
    }
    std::string out;
    u32(out, 0xFEEDFACF);
    for (int i = 0; i < 3; ++i) u32(out, 0);
    // The delta lets the header claim more commands than follow, for testing how the reader copes
    // with a wrong count. The header is eight 4-byte fields, 32 bytes in total.
    u32(out, static_cast<std::uint32_t>(paths.size()) + count_delta);
    u32(out, static_cast<std::uint32_t>(cmds.size()));
    u32(out, 0);
    u32(out, 0);
    return out + cmds;
  };
  EXPECT_EQ(macho_rpath_entries(image({"@executable_path/../lib", "/abs"})),
            (std::vector<std::string>{"@executable_path/../lib", "/abs"}));
  // The header claims seven commands but holds two. The reader must stop at the end of the data
  // and still return the entries it found.
  EXPECT_EQ(macho_rpath_entries(image({"/a", "/b"}, 5)), (std::vector<std::string>{"/a", "/b"}));
  // The text is longer than the 32-byte header, so it is rejected for its first bytes and not for
  // being short. The literal is split because the E of "ELF" would otherwise be read as part of
  // the hex escape.
  EXPECT_TRUE(macho_rpath_entries("\x7f"
                                  "ELF and more bytes than thirty-two of them")
                  .empty());

  const fs::path app = tmp.path() / "app";
  const fs::path lib = app / "lib";
  for (const char* f : {"libmlx.dylib", "libjaccl.dylib", "mlx.metallib"}) write_test_file(lib / f, "x");
  // The first two entries are passed over, being neither absolute nor relative to the executable.
  // The third is resolved against the program's directory; the doubled slash is dropped but ".."
  // is kept, as the path check below shows.
  write_test_file(app / "bin" / "prog", image({"@rpath/x", "relative", "@executable_path//../lib"}));
  // The version header is looked up in include beside the lib directory. The reader has to accept
  // a carriage return at a line's end and a plus sign before the number.
  write_test_file(app / "include" / "mlx" / "version.h",
                  "#define MLX_VERSION_MAJOR 0\r\n#define MLX_VERSION_MINOR 31\n#define MLX_VERSION_PATCH +0\n");
  r = rpath_mlx_runtime_report(app / "bin" / "prog");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->issue, "rpath MLX 0.31.0 does not match pinned mlx.version 0.32.3");
  EXPECT_EQ(r->path, (app / "bin" / "../lib").string());
  // A space before the directive and a comment after the number must not hide the value. With
  // 0.32.3 matching the pinned version, the same files now count as ready.
  write_test_file(
      app / "include" / "mlx" / "version.h",
      "#define MLX_VERSION_MAJOR 0\n#define MLX_VERSION_MINOR 32\n #define MLX_VERSION_PATCH 3 // pinned\n");
  r = rpath_mlx_runtime_report(app / "bin" / "prog");
  EXPECT_EQ(r->status, DoctorRuntimeAssetsStatus::Ready);
  EXPECT_EQ(r->source, "rpath");
  // All three runtime files are still there, but without the header the version is unknown, and an
  // unknown version is treated as not ready instead of being assumed to match.
  fs::remove(app / "include" / "mlx" / "version.h");
  EXPECT_EQ(rpath_mlx_runtime_report(app / "bin" / "prog")->issue,
            "rpath MLX runtime is missing mlx/version.h; refusing an unidentified runtime");
  // A lone plus sign has no digits and doesn't cancel the valid value before it.
  EXPECT_EQ(mlx_version_define("#define X 1\n#define X +\n", "X"), 1u);
  // 4294967296 is one more than 32 bits can hold. It gives no value, where wrapping round would
  // have reported version 0.
  EXPECT_EQ(mlx_version_define("#define X +\n#define X 4294967296\n", "X"), std::nullopt);
  // Not ready beside the executable wins over not ready in a repository.
  fs::remove(bin / "mlx.metallib");
  // Both candidates are now not ready: the bundle has lost its metallib and the checkout has an
  // unreadable build report. The tie goes to the directory beside the executable.
  selected = select_runtime_assets(deep, bin / "prog");
  EXPECT_EQ(selected.source, "bundled_mlx_runtime");

  // The build-directory variable wins whenever it is set, whatever its bytes; nothing else is
  // consulted.
  for (const std::string& value : {std::string(), (tmp.path() / "caf\xE9").string()}) {
    // The override lives for one pass of the loop. An empty value still counts as set, so it too
    // stops the search, although a bundle and a checkout are both within reach.
    base::ScopedEnvOverride dir_env("ZO_ENGINE_METAL_BUILD_DIR", value);
    selected = select_runtime_assets(deep, bin / "prog");
    EXPECT_EQ(selected.source, "explicit_env") << value;
    EXPECT_EQ(selected.status, DoctorRuntimeAssetsStatus::NotReady) << value;
    // The second value ends in a byte that is not valid UTF-8. The stored path is the cleaned-up
    // form, since the report has to be writable as JSON.
    EXPECT_EQ(selected.path, base::utf8_lossy(value)) << value;
  }
}

TEST(DoctorWorkflow, CheckoutAndInstalledTools) {
  base::TempDir tmp("doctor-wf");
  const fs::path root = tmp.path() / "checkout";
  for (const char* f : {"CMakeLists.txt", "src/server/CMakeLists.txt", "src/bench/CMakeLists.txt"})
    write_test_file(root / f, "");
  fs::create_directories(root / "src" / "bench" / "x");
  // The three build files alone do not make a checkout: the download script is needed as well.
  // Without it the commands name installed programs and no download command is offered.
  DoctorWorkflowReport w = discover_doctor_workflow(root / "src" / "bench" / "x");
  EXPECT_EQ(w.mode, DoctorWorkflowMode::InstalledTools);
  EXPECT_EQ(command_text(w.server), "zo-engine-server");
  EXPECT_FALSE(w.download_model.has_value());
  write_test_file(root / "scripts" / "download_model.py", "");
  w = discover_doctor_workflow(root / "src" / "bench" / "x");
  EXPECT_EQ(w.mode, DoctorWorkflowMode::SourceCheckout);
  // The root is found by walking up from the starting directory, three levels in this case, and
  // commands then run from that root, shown as "[in: ...]".
  EXPECT_EQ(w.source_root, root.string());
  EXPECT_EQ(command_text(w.doctor),
            "bash scripts/run_program.sh zo-engine-bench -- doctor --json [in: " + root.string() + "]");
  EXPECT_EQ(command_text(*w.download_model),
            "python3 scripts/download_model.py <repo-id> --json [in: " + root.string() + "]");
  // A command without words prints as "none" even though a directory was given.
  EXPECT_EQ(command_text(DoctorWorkflowCommand::make({}, root)), "none");
  // Fields without a value, such as the source root and the download command, are left out of the
  // JSON instead of being written as null.
  EXPECT_EQ(base::json::write(to_json(DoctorWorkflowReport{})),
            R"({"mode":"unknown","cwd":"","doctor":{"argv":[]},"server":{"argv":[]},"generate_manifest":{"argv":[]},)"
            R"("benchmark":{"argv":[]}})");
}

TEST(DoctorCommand, FlagsAndReportsAsAUserSeesThem) {
  const std::string usage = usage_text();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing value gives one line, while an unknown flag is followed by the full usage text. The
  // command takes no positional words, so "dir" is reported as an unknown flag.
  const Case bad[] = {
      {{"doctor", "--mlx-model-artifacts-dir"}, "missing value for flag --mlx-model-artifacts-dir\n"},
      {{"doctor", "--json", "--verbose"}, "unknown flag for doctor: --verbose\n\n" + usage + "\n"},
      {{"doctor", "dir"}, "unknown flag for doctor: dir\n\n" + usage + "\n"},
  };
  for (const Case& c : bad) {
    auto run = run_bench_program(c.args);
    EXPECT_EQ(run.exit_code, 1);
    // Nothing goes to standard output on failure, so a program reading the JSON gets either a
    // report or nothing.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }

  base::TempDir tmp("doctor-cmd");
  const fs::path model = tmp.path() / "model";
  // The config alone would earn the 4-bit Gemma advice. Leaving out the manifest and the weights
  // shows that an incomplete directory suppresses it.
  write_test_file(model / "config.json", R"({"model_type":"gemma4","quantization":{"bits":4,"group_size":64}})");
  // Two --json words; two model directories: only the second is checked.
  auto run = run_bench_program({"doctor", "--json", "--mlx-model-artifacts-dir", "/nowhere", "--json",
                                "--mlx-model-artifacts-dir", model.string()},
                               {{"ZO_ENGINE_METAL_BUILD_DIR", (tmp.path() / "missing").string()}});
  // The exit code says whether a report was produced, not whether the machine is ready: this run
  // succeeds with status "not_ready".
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc.ok()) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n}\n"));
  // Keys are gathered in document order and compared as a list, so a reordered, added or renamed
  // top-level key fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->members()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "mlx_target", "status", "mlx_runtime_ready", "bringup_allowed",
                                      "install", "workflow", "runtime_assets", "model_artifacts", "host",
                                      "metal_toolchain", "issues", "notes", "performance_advice"}));
  EXPECT_EQ(doc->find("status")->as_string(), "not_ready");
  const Value& assets = *doc->find("runtime_assets");
  // The variable names a directory that doesn't exist. The report says so and does not fall back
  // to another location.
  EXPECT_EQ(assets.find("source")->as_string(), "explicit_env");
  EXPECT_EQ(assets.find("issue")->as_string(), "failed to read JSON file " +
                                                   (tmp.path() / "missing" / "build_report.json").string() +
                                                   ": No such file or directory (os error 2)");
  const Value& m = *doc->find("model_artifacts");
  EXPECT_EQ(m.find("path")->as_string(), model.string());
  EXPECT_EQ(base::json::write(*m.find("issues")), R"(["missing model-manifest.json","missing safetensors file"])");
  const Value& last_advice = doc->find("performance_advice")->items().back();
  // The missing manifest replaces the family advice. Its detail holds a ready-to-run command with
  // the model path filled in.
  EXPECT_EQ(last_advice.find("id")->as_string(), "model_artifacts_unreadable");
  EXPECT_EQ(last_advice.find("detail")->as_string(),
            "model artifacts path is missing model-manifest.json: " + model.string() +
                "; run `bash scripts/run_program.sh zo-engine-bench -- generate-manifest " + model.string() +
                "` before using this snapshot as ZO MLX artifacts");
  const Value& host = *doc->find("host");
  // These values come from the real machine, so the test expects to run on Linux without the Metal
  // tools.
  EXPECT_EQ(host.find("os")->as_string(), "linux");
  EXPECT_FALSE(host.find("supported_mlx_runtime")->as_bool());
  EXPECT_FALSE(doc->find("metal_toolchain")->find("fully_available")->as_bool());

  // The text report of the same host with the override: bring-up is still refused without assets
  // or toolchain, and the report ends with the info advice.
  run = run_bench_program({"doctor"}, testing::native_host_env());
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.starts_with("DE Durevo v7.7.0 doctor\nStatus: not ready\nSchema: zo.engine_bench.doctor.v1\n"))
      << run.out;
  // The environment passed in switches the override on, yet the status above is still "not ready",
  // matching the last row of the readiness table.
  EXPECT_NE(run.out.find("\n  - Unsupported-host override active: yes\n"), std::string::npos);
  // A tool that wasn't found has no version to show, so "unknown" is printed in its place.
  EXPECT_NE(run.out.find("\n  - metal: missing - unknown\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n  - Next: pass --mlx-model-artifacts-dir <model-dir> for model-specific checks\n"),
            std::string::npos);
  // Info rows come last in the text, and the model row is the last of them, so its detail line
  // ends the output with a single line feed.
  EXPECT_TRUE(
      run.out.ends_with("\n    Without model artifacts doctor can only report runtime-level guidance, not "
                        "whether this checkpoint should be compared against another quantization.\n"));
}

}  // namespace
}  // namespace zo::bench
