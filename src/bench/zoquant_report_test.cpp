// ZOQuant metadata checks: the canonical JSON digest, file bindings, execution coverage and the
// whole report on packs built in temporary directories.
#include "bench/zoquant_report.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/file.h"
#include "base/hash.h"
#include "base/temp_dir.h"

namespace zo::bench {
namespace {

using base::json::Value;

// A parse failure is recorded as a non-fatal expectation and a default Value is returned, so the
// calling test runs on and may report follow-up failures; look at the first message, which prints
// the text.
Value parse_json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Starts from an empty buffer because the writer appends to whatever `out` already holds. It
// expects success, so the non-finite case below has to call the writer directly.
std::string canonical(std::string_view text) {
  std::string out;
  EXPECT_TRUE(write_zoquant_canonical_json(parse_json(text), out)) << text;
  return out;
}

TEST(ZoquantCanonicalJson, NumbersAndStrings) {
  // Each pair is JSON input and canonical output. An integer keeps its digits even beyond 64 bits,
  // as the 24-digit entry shows, and only the integer "-0" loses its sign while "-0.0" keeps it.
  // The float entries pin where the exponent form starts: 0.0001 stays fixed but 0.00001 becomes
  // 1e-05, and 1e3 becomes 1000.0 but 1E16 becomes 1e+16, with at least two exponent digits.
  const std::pair<const char*, const char*> numbers[] = {
      {"7", "7"},        {"-0", "0"},           {"4.50", "4.5"},
      {"1e3", "1000.0"}, {"0.0001", "0.0001"},  {"0.00001", "1e-05"},
      {"1E16", "1e+16"}, {"2.5e20", "2.5e+20"}, {"-1.25e-5", "-1.25e-05"},
      {"-0.0", "-0.0"},  {"0.0", "0.0"},        {"123456789012345678901234", "123456789012345678901234"},
  };
  for (const auto& [in, want] : numbers) EXPECT_EQ(canonical(in), want) << in;
  EXPECT_EQ(canonical("\"a\\tb\\u00e9\\u0001\\\"\\\\\\u007f\""), "\"a\\tb\xC3\xA9\\u0001\\\"\\\\\x7F\"");
  std::string out;
  // 1e400 is valid JSON text but too large for a double, so parsing succeeds and the writer has to
  // refuse it. The number sits inside an object inside an array inside an object, which checks
  // that the failure travels up through every level.
  EXPECT_FALSE(write_zoquant_canonical_json(parse_json("{\"a\": [1, {\"b\": 1e400}]}"), out));
}

TEST(ZoquantCanonicalJson, DigestIgnoresOrderWhiteSpaceAndCreatedAtButNoValue) {
  const std::string base_text = R"({"b":1,"a":[true,null],"created_at":"2026-01-01"})";
  EXPECT_EQ(canonical(base_text), R"({"a":[true,null],"b":1})");
  // The digest is taken over the canonical text, not the input text; that is why the variants
  // below can hash alike although their bytes differ.
  const std::string digest = base::sha256_hex(canonical(base_text));
  // The same document: other key order, other white space, created_at anywhere or absent.
  for (const char* same :
       {R"({ "a" : [ true , null ] , "b" : 1 })", "{\n  \"created_at\": 5,\n  \"a\": [true, null],\n  \"b\": 1\n}",
        R"({"a":[true,null],"b":1.0e0})" /* a float text differs from 1 */}) {
    // The first two variants reduce to the same canonical text, one of them with a numeric
    // created_at, so the type of that member does not matter either. The third holds 1.0e0, which
    // is written as 1.0 and not 1, and so must give another digest.
    const bool equal = base::sha256_hex(canonical(same)) == digest;
    // The expected result is derived from the text itself: equality is wanted exactly when the
    // variant does not contain "1.0e0". A new variant that should differ for another reason
    // belongs in the loop below.
    EXPECT_EQ(equal, std::string_view(same).find("1.0e0") == std::string_view::npos) << same;
  }
  // Any changed value changes the digest.
  for (const char* other :
       {R"({"a":[true,false],"b":1})", R"({"a":[null,true],"b":1})", R"({"a":[true,null],"b":2})",
        R"({"a":[true,null],"B":1})", R"({"a":[true,null],"b":"1"})", R"({"a":[true,null],"b":1,"c":{}})"}) {
    // The variants cover a changed literal, swapped array elements, a changed number, a key in
    // another case, a string in place of a number and an added empty object. Unlike object keys,
    // array elements are not sorted, so their order counts.
    EXPECT_NE(base::sha256_hex(canonical(other)), digest) << other;
  }
  // Only the member is removed, not its container: the array element that held nothing but
  // created_at stays as an empty object, so the array keeps its length.
  EXPECT_EQ(canonical(R"({"x":{"created_at":1,"y":[{"created_at":2}]}})"), R"({"x":{"y":[{}]}})");
}

// A pack whose four files agree; `edit` may change the documents before they are written and
// bound, `after` may change files after the manifest was written.
struct ZqDocs {
  Value plan, execution, runtime, manifest;
};

// Gives the consistent starting point that each case then damages. The execution records cover
// only l.0.q and l.0.k, because l.0.norm is planned at 16 bits and so is not a quantised module.
// plan_sha256 and the files array are left out here, since both depend on the final documents and
// are filled in by write_pack.
ZqDocs valid_docs() {
  ZqDocs d;
  d.plan = parse_json(R"({"schema_version":"zoquant.plan.v2","quantizer":"zoquant","evidence_kind":"measured",
    "target_bpw":4.5,"effective_bpw":4.5,"created_at":"now",
    "source_model":{"model_id":"org/model","revision":"abc"},
    "assignments":[{"module_path":"l.0.q","method":"affine","bits":4,"group_size":64},
                   {"module_path":"l.0.k","method":"affine","bits":8,"group_size":64},
                   {"module_path":"l.0.norm","method":"bf16","bits":16}]})");
  d.execution = parse_json(R"({"schema_version":"zoquant.quantizer-execution.v2","records":[
    {"module_path":"l.0.q","method":"affine","bits":4,"group_size":64,"success":true,"fallback":false},
    {"module_path":"l.0.k","method":"affine","bits":8,"group_size":64,"success":true,"fallback":false}]})");
  d.runtime = parse_json(R"({"schema_version":"zoquant.runtime.v1","kernels":["affine"]})");
  d.manifest = parse_json(R"({"schema_version":"zoquant.artifact.v2","format":"mlx","quantizer":"zoquant",
    "measured_total_bpw":4.61,"measured_main_bpw":4.5,"effective_bpw":4.5,
    "source_model":{"model_id":"org/model","revision":"abc"}})");
  // The manifest carries the runtime metadata a second time, and the report compares it with
  // zoquant_runtime.json. An edit to `d.runtime` alone therefore leaves the two apart; see the
  // runtime schema case, which sets both.
  d.manifest.set("runtime", d.runtime);
  return d;
}

// Writes the three documents, then the manifest that binds them. Must return void, because the
// ASSERT macros in it return from the function; a fatal failure ends only this helper, and the
// calling test continues.
void write_pack(const std::filesystem::path& dir, ZqDocs d, bool digest_from_plan = true) {
  std::filesystem::create_directories(dir);
  // Holds pointers into the parameter `d`, so the plan_sha256 put into the execution document
  // further down is part of the text that the loop writes and hashes.
  const std::pair<const char*, const Value*> files[] = {{"zoquant_plan.json", &d.plan},
                                                        {"zoquant_quantizer_execution.json", &d.execution},
                                                        {"zoquant_runtime.json", &d.runtime}};
  std::string plan_canonical;
  ASSERT_TRUE(write_zoquant_canonical_json(d.plan, plan_canonical));
  const std::string plan_digest = base::sha256_hex(plan_canonical);
  // The manifest always receives the computed digest here, but the execution record keeps one that
  // a case has already set, which is how the case with differing digests works. With false,
  // neither is touched and the caller must supply both.
  if (digest_from_plan) {
    d.manifest.set("plan_sha256", plan_digest);
    if (!d.execution.find("plan_sha256")) d.execution.set("plan_sha256", plan_digest);
  }
  Value bindings = Value::array();
  for (const auto& [name, doc] : files) {
    // The binding covers the exact bytes of the file, white space and created_at included. The
    // plan thus has two unrelated digests: this one over its file text, and plan_sha256 over its
    // canonical text.
    const std::string text = base::json::write_pretty(*doc);
    ASSERT_TRUE(base::write_file_atomic((dir / name).string(), text).ok());
    Value b = Value::object();
    b.set("path", name);
    b.set("sha256", base::sha256_hex(text));
    b.set("size_bytes", Value(static_cast<std::uint64_t>(text.size())));
    bindings.push_back(std::move(b));
  }
  // A `files` member set beforehand is kept. The manifest is written last because it has to hold
  // the sizes and digests of the other three.
  if (!d.manifest.find("files")) d.manifest.set("files", std::move(bindings));
  ASSERT_TRUE(
      base::write_file_atomic((dir / "zoquant_manifest.json").string(), base::json::write_pretty(d.manifest)).ok());
}

TEST(ZoquantReport, ValidPackAndAbsentManifest) {
  base::TempDir tmp("zq");
  // The directory exists but holds no manifest, which gives no report at all rather than a report
  // with issues.
  EXPECT_FALSE(doctor_zoquant_report(tmp.path()).has_value());
  write_pack(tmp.path() / "p", valid_docs());
  auto r = doctor_zoquant_report(tmp.path() / "p");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->issues, std::vector<std::string>{});
  EXPECT_TRUE(r->metadata_valid && r->lineage_valid && r->release_quality_evidence && r->provenance_complete);
  // The 16 comes from the bf16 assignment: precision_bits covers the whole plan, while the module
  // count below takes in only the two modules under 16 bits.
  EXPECT_EQ(r->precision_bits, (std::vector<std::uint32_t>{4, 8, 16}));
  EXPECT_TRUE(r->mixed_precision);
  EXPECT_EQ(r->quantized_module_count, 2u);
  EXPECT_EQ(r->measured_total_bpw, 4.61);
  std::vector<std::string> keys;
  // Kept in a named variable because, before C++23, a temporary in the middle of a range-for
  // expression is destroyed before the loop body runs.
  const Value json = to_json(*r);
  for (const auto& [key, value] : json.members()) keys.push_back(key);
  // Pins both the names and the order of the JSON members, so adding, renaming or moving one in
  // to_json means changing this list too.
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata_valid",
                                            "lineage_valid",
                                            "release_quality_evidence",
                                            "provenance_complete",
                                            "manifest_schema_version",
                                            "evidence_kind",
                                            "source_model_id",
                                            "source_revision",
                                            "plan_sha256",
                                            "plan_present",
                                            "quantizer_execution_present",
                                            "runtime_metadata_present",
                                            "target_bpw",
                                            "effective_bpw",
                                            "measured_total_bpw",
                                            "measured_main_bpw",
                                            "precision_bits",
                                            "mixed_precision",
                                            "quantized_module_count",
                                            "failed_module_count",
                                            "fallback_module_count",
                                            "issues",
                                            "warnings"}));
  EXPECT_EQ(base::json::write(*json.find("measured_total_bpw")), "4.61");
  // An unreadable manifest next to valid files: one issue, every presence flag false.
  ASSERT_TRUE(base::write_file_atomic((tmp.path() / "p" / "zoquant_manifest.json").string(), "{").ok());
  r = doctor_zoquant_report(tmp.path() / "p");
  // Exactly one issue: once the manifest cannot be parsed, the other three files are not reported
  // on, although they are still present and unchanged.
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_TRUE(r->issues[0].starts_with("zoquant_manifest.json is not readable JSON: failed to parse ")) << r->issues[0];
  EXPECT_FALSE(r->plan_present || r->quantizer_execution_present || r->runtime_metadata_present || r->metadata_valid);
}

TEST(ZoquantReport, BrokenPacksGiveTheirIssues) {
  // `edit` damages a valid set of documents before it is written. The expected lists are compared
  // whole, so they fix the order of the messages and also that no further one appears. Warnings
  // default to empty.
  struct Case {
    const char* name;
    std::function<void(ZqDocs&)> edit;
    std::vector<std::string> issues;
    std::vector<std::string> warnings = {};
  };
  const Case cases[] = {
      {"total bpw as a string",
       [](ZqDocs& d) { d.manifest.set("measured_total_bpw", "4.5"); },
       {"manifest is missing a positive measured_total_bpw"}},
      {"schema, format, quantizer",
       [](ZqDocs& d) {
         // Three faults at once show that the checks do not stop at the first one. A missing
         // format gives the same message as a wrong one would.
         d.manifest.set("schema_version", "zoquant.artifact.v1");
         d.manifest.erase("format");
         d.manifest.set("quantizer", "other");
       },
       {"unsupported artifact schema zoquant.artifact.v1", "ZOQuant artifact format must be mlx",
        "ZOQuant artifact quantizer must be zoquant"}},
      {"evidence estimated",
       [](ZqDocs& d) { d.plan.set("evidence_kind", "estimated"); },
       {"unsupported ZOQuant evidence_kind estimated"}},
      {"development evidence is no issue", [](ZqDocs& d) { d.plan.set("evidence_kind", "measured_development"); }, {}},
      {"effective bpw differs",
       [](ZqDocs& d) { d.manifest.set("effective_bpw", 4.25); },
       {"artifact and plan effective_bpw values differ"}},
      {"invalid and duplicate assignments",
       [](ZqDocs& d) {
         // The pointer from find leads into the plan, so the appended entries land in the
         // document. Three are invalid: mxfp4 with 8 bits, affine with 16 bits, and bf16 with a
         // group size. The fourth repeats l.0.q and is the one duplicate. No issue says that x
         // lacks an execution record, so invalid assignments do not count as planned modules.
         Value& a = *d.plan.find("assignments");
         a.push_back(parse_json(R"({"module_path":"x","method":"mxfp4","bits":8,"group_size":32})"));
         a.push_back(parse_json(R"({"module_path":"y","method":"affine","bits":16,"group_size":64})"));
         a.push_back(parse_json(R"({"module_path":"z","method":"bf16","bits":16,"group_size":64})"));
         a.push_back(parse_json(R"({"module_path":"l.0.q","method":"affine","bits":4,"group_size":64})"));
       },
       {"ZOQuant plan has 3 assignments with invalid module, method, group-size, or bit metadata",
        "ZOQuant plan has 1 duplicate module assignments"}},
      {"three and seven bits",
       [](ZqDocs& d) {
         // Both modules are added to the plan and to the execution records with equal values, so
         // coverage raises no issue and only the warnings remain. Each bit width is reported once
         // for the plan and once for the execution; the text says "affine" although the methods
         // are gptq and awq.
         Value& a = *d.plan.find("assignments");
         a.push_back(parse_json(R"({"module_path":"m3","method":"gptq","bits":3,"group_size":64})"));
         a.push_back(parse_json(R"({"module_path":"m7","method":"awq","bits":7,"group_size":64})"));
         Value& r = *d.execution.find("records");
         r.push_back(parse_json(
             R"({"module_path":"m3","method":"gptq","bits":3,"group_size":64,"success":true,"fallback":false})"));
         r.push_back(parse_json(
             R"({"module_path":"m7","method":"awq","bits":7,"group_size":64,"success":true,"fallback":false})"));
       },
       {},
       {"ZOQuant plan uses 3-bit affine quantization; the runtime requires ZO_ENGINE_3BIT_EXPERIMENTAL=1 to load it",
        "ZOQuant plan uses 7-bit affine quantization; the runtime cannot load it (supported affine bits: [4, 5, 6, 8])",
        "quantizer execution uses 3-bit affine quantization; the runtime requires ZO_ENGINE_3BIT_EXPERIMENTAL=1 to "
        "load "
        "it",
        "quantizer execution uses 7-bit affine quantization; the runtime cannot load it (supported affine bits: [4, 5, "
        "6, 8])"}},
      {"only bf16 assignments",
       [](ZqDocs& d) {
         // With no module below 16 bits and no records, both sides are empty. The empty record
         // list is an issue of its own, even though nothing was planned that it could miss.
         d.plan.set("assignments", parse_json(R"([{"module_path":"n","method":"bf16","bits":16}])"));
         d.execution.set("records", Value::array());
       },
       {"ZOQuant plan has no quantized module assignments", "quantizer execution contains no module records"}},
      {"provenance differs",
       [](ZqDocs& d) { d.plan.set("source_model", parse_json(R"({"model_id":"org/model"})")); },
       {"artifact and plan source-model provenance differ"}},
      {"execution binds another digest",
       [](ZqDocs& d) { d.execution.set("plan_sha256", std::string(64, 'a')); },
       {"artifact and quantizer execution bind different plan digests"}},
      {"failed, fallback and mismatched records",
       [](ZqDocs& d) {
         // The first record counts three times: failed, fallback, and differing from the plan
         // (group size 32 against 64). The second repeats l.0.q. "extra" and l.0.norm are the two
         // absent modules, the latter because a 16-bit assignment is not a quantised one. "bad"
         // has no fallback member, so it is malformed and is not also counted as absent. Only
         // l.0.k is missing: a failed record still covers its module.
         d.execution.set("records", parse_json(R"([
           {"module_path":"l.0.q","method":"affine","bits":4,"group_size":32,"success":false,"fallback":true},
           {"module_path":"l.0.q","method":"affine","bits":4,"group_size":64,"success":true,"fallback":false},
           {"module_path":"extra","method":"affine","bits":4,"group_size":64,"success":true,"fallback":false},
           {"module_path":"l.0.norm","method":"bf16","bits":16,"success":true,"fallback":false},
           {"module_path":"bad","method":"affine","bits":4,"group_size":64,"success":true}])"));
       },
       {"quantizer execution has 1 failed module records", "quantizer execution has 1 fallback module records",
        "quantizer execution has 1 malformed module records", "quantizer execution has 1 duplicate module records",
        "quantizer execution has 2 modules absent from the quantization plan",
        "quantizer execution has 1 modules whose method, bits, or group size differ from the plan",
        "quantizer execution is missing 1 planned quantized modules"}},
      {"runtime differs",
       [](ZqDocs& d) { d.manifest.set("runtime", parse_json(R"({"schema_version":"zoquant.runtime.v1"})")); },
       {"artifact and zoquant_runtime.json metadata differ"}},
      {"runtime schema",
       [](ZqDocs& d) {
         // Changed in the file and in the manifest's copy alike, so that the unsupported schema is
         // the only issue and no "metadata differ" message joins it.
         d.runtime.set("schema_version", "zoquant.runtime.v2");
         d.manifest.set("runtime", d.runtime);
       },
       {"unsupported or missing ZOQuant runtime schema"}},
  };
  base::TempDir tmp("zq");
  int n = 0;
  for (const Case& c : cases) {
    // Built anew for each case so that no edit carries over to the next. The edit must come before
    // write_pack, which computes the digest and bindings from the edited documents; otherwise
    // every case would also report digest or size mismatches.
    ZqDocs d = valid_docs();
    c.edit(d);
    const auto dir = tmp.path() / std::to_string(n++);
    write_pack(dir, d);
    auto r = doctor_zoquant_report(dir);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->issues, c.issues) << c.name;
    EXPECT_EQ(r->warnings, c.warnings) << c.name;
    // Validity follows from the issues alone: the case with 3-bit and 7-bit modules has four
    // warnings and still counts as valid.
    EXPECT_EQ(r->metadata_valid, c.issues.empty()) << c.name;
  }
}

TEST(ZoquantReport, DigestAndBindingFailures) {
  base::TempDir tmp("zq");
  // Uppercase plan digest in the manifest: a valid form, but it never matches.
  {
    ZqDocs d = valid_docs();
    std::string canon;
    ASSERT_TRUE(write_zoquant_canonical_json(d.plan, canon));
    std::string upper = base::sha256_hex(canon);
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    d.manifest.set("plan_sha256", upper);
    // Given the same uppercase text as the manifest, so the two agree with each other and the
    // single issue is the mismatch with the computed lowercase digest. Passing false below keeps
    // write_pack from replacing either value.
    d.execution.set("plan_sha256", upper);
    write_pack(tmp.path() / "upper", d, false);
    auto r = doctor_zoquant_report(tmp.path() / "upper");
    ASSERT_EQ(r->issues.size(), 1u);
    EXPECT_EQ(r->issues[0], "ZOQuant plan content digest " + base::sha256_hex(canon) +
                                " does not match manifest plan_sha256 " + upper);
    EXPECT_FALSE(r->lineage_valid);
  }
  // Bindings: the plan twice, "./" before the execution file, the runtime size with a point and
  // its digest in uppercase.
  {
    ZqDocs d = valid_docs();
    write_pack(tmp.path() / "b", d);
    auto manifest = parse_json(*base::read_file((tmp.path() / "b" / "zoquant_manifest.json").string()));
    Value files = *manifest.find("files");
    Value& items = files;
    Value first = items.items()[0];
    // Appends a separate copy of the plan binding, giving the order plan, execution, runtime,
    // plan. It is done before `rt` is taken below, since growing the array may move its elements
    // and leave an earlier reference dangling.
    items.push_back(first);
    items.items()[1].set("path", "./zoquant_quantizer_execution.json");
    Value& rt = items.items()[2];
    std::string sha = rt.find("sha256")->as_string();
    for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    rt.set("sha256", sha);
    // Sizes must be written as integers: "12.0" counts as no valid size and also as a differing
    // one. Together with the uppercase digest, which is well formed but compared case by case,
    // this one file reaches the limit of three issues.
    rt.set("size_bytes", Value::number_from_text("12.0"));
    manifest.set("files", files);
    ASSERT_TRUE(base::write_file_atomic((tmp.path() / "b" / "zoquant_manifest.json").string(),
                                        base::json::write_pretty(manifest))
                    .ok());
    std::vector<std::string> issues;
    for (const char* name : {"zoquant_plan.json", "zoquant_quantizer_execution.json", "zoquant_runtime.json"}) {
      // Issues from the three calls collect in one vector, in call order. The doubled plan binding
      // yields just one message, although both entries match the file.
      validate_zoquant_metadata_file(tmp.path() / "b", name, manifest, issues);
    }
    EXPECT_EQ(issues, (std::vector<std::string>{"manifest binds zoquant_plan.json more than once",
                                                "manifest does not bind zoquant_quantizer_execution.json",
                                                "manifest has no valid size for zoquant_runtime.json",
                                                "zoquant_runtime.json size differs from the manifest",
                                                "zoquant_runtime.json SHA-256 differs from the manifest"}));
    issues.clear();
    // Here `files` is an object and not an array, which is treated as if there were no bindings.
    validate_zoquant_metadata_file(tmp.path() / "b", "zoquant_plan.json", parse_json(R"({"files":{}})"), issues);
    // The binding also lacks size_bytes, yet only the digest is reported: a malformed SHA-256 ends
    // the check before the size is looked at.
    validate_zoquant_metadata_file(tmp.path() / "b", "zoquant_plan.json",
                                   parse_json(R"({"files":[{"path":"zoquant_plan.json","sha256":"xyz"}]})"), issues);
    // This binding is well formed in path, size and digest, so the check gets as far as reading
    // the file, and the missing file is then the only issue.
    validate_zoquant_metadata_file(
        tmp.path() / "b", "gone.json",
        parse_json(std::string(R"({"files":[{"path":"gone.json","size_bytes":1,"sha256":")") + std::string(64, '0') +
                   "\"}]}"),
        issues);
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0], "manifest is missing file bindings");
    EXPECT_EQ(issues[1], "manifest has an invalid SHA-256 for zoquant_plan.json");
    EXPECT_TRUE(issues[2].starts_with("failed to read gone.json: No such file or directory")) << issues[2];
  }
}

TEST(ZoquantReport, MethodNames) {
  for (const char* m : {"awq", "dwq", "gptq", "bf16", "mxfp4", "mxfp8", "affine"}) EXPECT_TRUE(is_zoquant_method(m));
  // Matching is exact: another case, an empty name or a trailing space is refused, with no
  // trimming or folding.
  for (const char* m : {"AWQ", "fp8", "", "affine "}) EXPECT_FALSE(is_zoquant_method(m));
}

}  // namespace
}  // namespace zo::bench
