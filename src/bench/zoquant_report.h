// The doctor's report on a ZOQuant pack: the four metadata files a ZOQuant quantiser leaves beside
// the weights (artefact manifest, quantisation plan, quantizer-execution record, runtime
// metadata), checked against each other and against the manifest's file bindings.
//
//   std::optional<DoctorZoquantReport> zq = doctor_zoquant_report(model_dir);
//   if (zq && !zq->metadata_valid) ... zq->issues ...
//
// Nothing here fails: every problem is an issue text; bit widths the runtime cannot load
// unconditionally are warnings, which do not make the metadata invalid. Files are read afresh on
// every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zo::bench {

struct DoctorZoquantReport {
  bool metadata_valid = false;
  bool lineage_valid = false;
  bool release_quality_evidence = false;
  bool provenance_complete = false;
  std::optional<std::string> manifest_schema_version;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> source_model_id;
  std::optional<std::string> source_revision;
  std::optional<std::string> plan_sha256;
  bool plan_present = false;
  bool quantizer_execution_present = false;
  bool runtime_metadata_present = false;
  std::optional<double> target_bpw;
  std::optional<double> effective_bpw;
  std::optional<double> measured_total_bpw;
  std::optional<double> measured_main_bpw;
  std::vector<std::uint32_t> precision_bits;  // ascending, distinct
  bool mixed_precision = false;
  std::uint64_t quantized_module_count = 0;
  std::uint64_t failed_module_count = 0;
  std::uint64_t fallback_module_count = 0;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
};

// One quantised module of the plan (bits below 16).
struct ZoquantPlannedModule {
  std::string method;
  std::uint32_t bits = 0;
  std::optional<std::uint64_t> group_size;
};
using ZoquantModuleMap = std::map<std::string, ZoquantPlannedModule, std::less<>>;

// None when `dir`/zoquant_manifest.json is not a regular file.
std::optional<DoctorZoquantReport> doctor_zoquant_report(const std::filesystem::path& dir);

// The "zoquant" object of the doctor report; every optional member is written (null when absent).
base::json::Value to_json(const DoctorZoquantReport& report);

// Checks that `dir`/`file_name` is the file the manifest's `files` array binds (name, size,
// SHA-256); appends at most three issues.
void validate_zoquant_metadata_file(const std::filesystem::path& dir, std::string_view file_name,
                                    const base::json::Value& manifest, std::vector<std::string>& issues);

// Appends the canonical text of `value`: no white space, object keys in ascending byte order,
// "created_at" members left out at every depth, numbers normalised (integers as written with
// "-0" as "0"; other numbers in Python's float repr). False when a number is not finite (the
// buffer then holds a partial text).
bool write_zoquant_canonical_json(const base::json::Value& value, std::string& out);

// Compares the quantizer-execution records with the plan's quantised modules.
void validate_zoquant_execution_coverage(const base::json::Value& records, const ZoquantModuleMap& planned,
                                         std::vector<std::string>& issues, std::vector<std::string>& warnings);

// "awq", "dwq", "gptq", "bf16", "mxfp4", "mxfp8", "affine" (case matters).
bool is_zoquant_method(std::string_view method);

}  // namespace zo::bench
