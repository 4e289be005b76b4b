/*
 * Inspects the quantization metadata beside a model and reports whether its files agree with one
 * another. The manifest is read first and supplies the file bindings, the plan digest and the
 * source model; the plan is then checked against it, and the execution record against both. The
 * plan check hands two results on, whether its digest matched and which modules it quantizes, so
 * it must run before the execution check. Problems are collected as issue texts instead of ending
 * the inspection, and the metadata counts as valid when that list is empty at the end. Warnings
 * are kept apart and do not affect validity.
 */
#include "bench/zoquant_report.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/hash.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "bench/json_io.h"

namespace zo::bench {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The manifest's presence decides whether there is a report at all. The other three are expected
// beside it and must be bound by its file list under exactly these names.
constexpr std::string_view kZqManifestFile = "zoquant_manifest.json";
constexpr std::string_view kZqPlanFile = "zoquant_plan.json";
constexpr std::string_view kZqExecutionFile = "zoquant_quantizer_execution.json";
constexpr std::string_view kZqRuntimeFile = "zoquant_runtime.json";

// Accepts null and non-objects, so lookups can be chained through a parent that may be absent, as
// with source_model, without a check at each step.
const Value* zq_member(const Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// A missing member and one of the wrong type both give none. Callers compare the result directly
// with a literal, and an empty optional differs from any literal, so one comparison covers missing
// and wrong values.
std::optional<std::string> zq_text(const Value* v, std::string_view key) {
  const Value* m = zq_member(v, key);
  if (m != nullptr && m->is_string()) return m->as_string();
  return std::nullopt;
}

// A number written as a plain decimal integer (one optional leading "+") within `max`.
std::optional<std::uint64_t> zq_unsigned(const Value* v, std::uint64_t max) {
  // Works on the number's written text, not on a double, so 8.0 is refused and large 64-bit sizes
  // lose no digits.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto n = base::parse_unsigned_text(v->number_text(), max);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// A number whose text reads as a finite value above zero.
std::optional<double> zq_positive(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->number_text();
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The end check demands that the whole text was consumed, and the finite check refuses a value
  // such as 1e999 that overflows to infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(d) || !(d > 0.0)) return std::nullopt;
  return d;
}

// Checks the form only; whether a digest matches its content is decided by the callers.
bool zq_is_hex64(const Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().size() != 64) return false;
  return std::all_of(v->as_string().begin(), v->as_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool zq_regular_file(const fs::path& p) {
  // The error_code overload makes a failed lookup count as "no such file" instead of throwing out
  // of the report.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The group size of an assignment or record: absent/null -> none; a positive unsigned integer ->
// its value; anything else -> invalid (the outer optional empty).
std::optional<std::optional<std::uint64_t>> zq_group_size(const Value* record) {
  const Value* g = zq_member(record, "group_size");
  // Returns a filled outer optional holding an empty inner one, meaning "valid, no group size".
  // Returning std::nullopt here would mean "invalid" and reject unquantized modules. So null gives
  // the former, 64 gives 64, and 0 or "64" gives the latter.
  if (g == nullptr || g->is_null()) return std::optional<std::uint64_t>();
  auto n = zq_unsigned(g, UINT64_MAX);
  if (!n || *n == 0) return std::nullopt;
  return std::optional<std::uint64_t>(*n);
}

// The fields both a plan assignment and an execution record must carry well formed.
struct ZqModuleFields {
  std::string module_path;
  std::string method;
  std::uint32_t bits = 0;
  std::optional<std::uint64_t> group_size;
};

// All or nothing: one bad field drops the whole record, so callers count it once and never see
// half-filled fields.
std::optional<ZqModuleFields> zq_module_fields(const Value& record) {
  if (!record.is_object()) return std::nullopt;
  auto bits = zq_unsigned(record.find("bits"), UINT32_MAX);
  if (!bits || *bits < 2 || *bits > 16) return std::nullopt;
  auto path = zq_text(&record, "module_path");
  if (!path || path->empty()) return std::nullopt;
  auto method = zq_text(&record, "method");
  if (!method || !is_zoquant_method(*method)) return std::nullopt;
  auto group = zq_group_size(&record);
  if (!group) return std::nullopt;
  // A group size must be absent exactly when the width is 16. 4 bits with group 64 and 16 bits
  // without a group pass; 4 bits without a group and 16 bits with group 64 are refused.
  if ((*bits == 16) != !group->has_value()) return std::nullopt;
  return ZqModuleFields{*path, *method, static_cast<std::uint32_t>(*bits), *group};
}

// The method's own bit rule for plan assignments.
bool zq_method_bits_agree(const std::string& method, std::uint32_t bits) {
  if (method == "bf16") return bits == 16;
  // With bf16 handled above, no other method may claim 16 bits. The order matters, as bf16 would
  // otherwise be refused here as well.
  if (bits == 16) return false;
  if (method == "mxfp4") return bits == 4;
  if (method == "mxfp8") return bits == 8;
  return bits >= 2 && bits <= 15;
}

// Taking a set gives one warning per width, in ascending order, however many modules use it. For
// {3, 4, 7}, 3 names the variable that enables it, 4 is silent, and 7 is reported as not loadable.
void zq_bit_warnings(std::string_view who, const std::set<std::uint32_t>& bits, std::vector<std::string>& warnings) {
  for (std::uint32_t b : bits) {
    if (b == 4 || b == 5 || b == 6 || b == 8 || b == 16) continue;
    std::string tail;
    if (b == 2 || b == 3) {
      tail = "the runtime requires ZO_ENGINE_" + std::to_string(b) + "BIT_EXPERIMENTAL=1 to load it";
    } else {
      tail = "the runtime cannot load it (supported affine bits: [4, 5, 6, 8])";
    }
    warnings.push_back(std::string(who) + " uses " + std::to_string(b) + "-bit affine quantization; " + tail);
  }
}

// The members of an object as a map in which a repeated key keeps its last value.
std::map<std::string_view, const Value*> zq_effective_members(const Value& object) {
  // Keys and pointers borrow from the object, which must outlive the map. The map's ordering by
  // key is also what gives the canonical text its sorted members.
  std::map<std::string_view, const Value*> out;
  for (const auto& [key, value] : object.members()) out[key] = &value;
  return out;
}

// Puts a number in one agreed spelling, since the digest is taken over text. Integers are copied
// digit for digit, so big ones are not rounded through a double, and -0 becomes 0. Numbers with a
// point or exponent go through a double, so 1.50 and 1.5 come out alike.
bool zq_canonical_number(const std::string& text, std::string& out) {
  if (text.find_first_of(".eE") == std::string::npos) {
    out += text == "-0" ? "0" : text;
    return true;
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return false;
  out += base::json::python_repr_f64(d);
  return true;
}

// Steps 7-8 of the report: the plan's own checks, its digest against the manifest and the
// quantised-module map.
void zq_check_plan(const Value& plan, std::optional<double> manifest_effective, DoctorZoquantReport& r,
                   std::optional<bool>& digest_matches, ZoquantModuleMap& planned) {
  // Reads the manifest digest and source model from the report, so both must be stored there
  // before this runs. A failed check does not stop the later ones.
  auto schema = zq_text(&plan, "schema_version");
  if (schema != "zoquant.plan.v1" && schema != "zoquant.plan.v2") {
    r.issues.push_back("unsupported or missing ZOQuant plan schema");
  }
  if (zq_text(&plan, "quantizer") != "zoquant") r.issues.push_back("ZOQuant plan quantizer must be zoquant");

  r.evidence_kind = zq_text(&plan, "evidence_kind");
  if (!r.evidence_kind) {
    r.issues.push_back("ZOQuant plan is missing evidence_kind");
  } else if (*r.evidence_kind == "measured" || *r.evidence_kind == "imported") {
    r.release_quality_evidence = true;
  } else if (*r.evidence_kind != "architecture_prior" && *r.evidence_kind != "measured_development") {
    r.issues.push_back("unsupported ZOQuant evidence_kind " + *r.evidence_kind);
  }

  r.target_bpw = zq_positive(plan.find("target_bpw"));
  r.effective_bpw = zq_positive(plan.find("effective_bpw"));
  if (!r.target_bpw || !r.effective_bpw) r.issues.push_back("ZOQuant plan is missing positive BPW values");
  // Compared only when both values exist, so a missing one is not reported a second time as a
  // difference. The comparison is exact, without a tolerance.
  if (manifest_effective && r.effective_bpw && *manifest_effective != *r.effective_bpw) {
    r.issues.push_back("artifact and plan effective_bpw values differ");
  }

  // The digest covers the canonical text and not the file's bytes, so reformatting the plan or
  // reordering its members does not break the lineage. The file's own bytes are checked separately
  // against the manifest binding.
  std::string canonical;
  if (!write_zoquant_canonical_json(plan, canonical)) {
    r.issues.push_back("ZOQuant plan cannot be canonicalized for lineage validation");
    digest_matches = false;
  } else {
    const std::string digest = base::sha256_hex(canonical);
    // A manifest without plan_sha256 compares unequal, so the result is false, not unknown.
    // digest_matches stays empty only when this function was never reached.
    digest_matches = r.plan_sha256 == digest;
    if (!*digest_matches) {
      r.issues.push_back("ZOQuant plan content digest " + digest + " does not match manifest plan_sha256 " +
                         r.plan_sha256.value_or("missing"));
    }
  }

  std::set<std::uint32_t> bit_set;
  const Value* assignments = plan.find("assignments");
  if (assignments == nullptr || !assignments->is_array()) {
    r.issues.push_back("ZOQuant plan is missing assignments");
  } else {
    std::size_t invalid = 0, duplicates = 0;
    std::set<std::string> seen;
    for (const Value& a : assignments->items()) {
      // Rejected entries are only counted. They add nothing to the widths or the planned map, so a
      // plan made up solely of them also raises the two "no assignments" issues below.
      auto fields = a.is_object() && a.size() > 0 ? zq_module_fields(a) : std::nullopt;
      if (!fields || !zq_method_bits_agree(fields->method, fields->bits)) {
        ++invalid;
        continue;
      }
      bit_set.insert(fields->bits);
      // A duplicate is counted but still processed: the same path at 4 and then 8 bits leaves 8 in
      // the map and both widths in the set. A repeat at 16 bits does not remove an earlier
      // quantized entry.
      if (!seen.insert(fields->module_path).second) ++duplicates;
      // 16-bit modules are not quantized, so no execution record is expected for them; adding them
      // to the map would make them show up as missing.
      if (fields->bits < 16) {
        planned[fields->module_path] = ZoquantPlannedModule{fields->method, fields->bits, fields->group_size};
      }
    }
    if (invalid > 0) {
      r.issues.push_back("ZOQuant plan has " + std::to_string(invalid) +
                         " assignments with invalid module, method, group-size, or bit metadata");
    }
    if (duplicates > 0) {
      r.issues.push_back("ZOQuant plan has " + std::to_string(duplicates) + " duplicate module assignments");
    }
  }

  r.precision_bits.assign(bit_set.begin(), bit_set.end());
  // The 16-bit width counts too, so a plan with 4-bit and 16-bit modules is mixed.
  r.mixed_precision = r.precision_bits.size() > 1;
  zq_bit_warnings("ZOQuant plan", bit_set, r.warnings);
  if (bit_set.empty()) r.issues.push_back("ZOQuant plan has no precision assignments");
  if (planned.empty()) r.issues.push_back("ZOQuant plan has no quantized module assignments");

  const Value* plan_source = plan.find("source_model");
  // Two absent values compare equal here, so a model id missing on both sides raises no issue; it
  // shows in provenance_complete instead.
  if (zq_text(plan_source, "model_id") != r.source_model_id || zq_text(plan_source, "revision") != r.source_revision) {
    r.issues.push_back("artifact and plan source-model provenance differ");
  }
}

// Lineage is valid when the execution names the manifest's plan digest and the plan's content
// produced that digest. If the plan could not be loaded, digest_matches is empty and counts as
// false.
void zq_check_execution(const Value& execution, std::optional<bool> digest_matches, const ZoquantModuleMap& planned,
                        DoctorZoquantReport& r) {
  auto schema = zq_text(&execution, "schema_version");
  if (schema != "zoquant.quantizer-execution.v1" && schema != "zoquant.quantizer-execution.v2") {
    r.issues.push_back("unsupported or missing quantizer-execution schema");
  }
  auto bound = zq_text(&execution, "plan_sha256");
  // Testing bound first keeps two missing digests from comparing equal and passing as a match.
  if (bound && bound == r.plan_sha256) {
    r.lineage_valid = digest_matches.value_or(false);
  } else {
    r.lineage_valid = false;
    r.issues.push_back("artifact and quantizer execution bind different plan digests");
  }
  const Value* records = execution.find("records");
  if (records == nullptr || !records->is_array()) {
    r.issues.push_back("quantizer execution is missing records");
    return;
  }
  // The count includes malformed and repeated records, so it can exceed the number of distinct
  // modules.
  r.quantized_module_count = records->items().size();
  for (const Value& rec : records->items()) {
    const Value* success = zq_member(&rec, "success");
    // The defaults differ on purpose of the counts: a record without a boolean success counts as
    // failed, while a fallback counts only when it is explicitly true. The coverage check below
    // also reports either missing flag as malformed.
    if (success == nullptr || !success->is_bool() || !success->as_bool()) ++r.failed_module_count;
    const Value* fallback = zq_member(&rec, "fallback");
    if (fallback != nullptr && fallback->is_bool() && fallback->as_bool()) ++r.fallback_module_count;
  }
  if (records->items().empty()) r.issues.push_back("quantizer execution contains no module records");
  if (r.failed_module_count > 0) {
    r.issues.push_back("quantizer execution has " + std::to_string(r.failed_module_count) + " failed module records");
  }
  if (r.fallback_module_count > 0) {
    r.issues.push_back("quantizer execution has " + std::to_string(r.fallback_module_count) +
                       " fallback module records");
  }
  validate_zoquant_execution_coverage(*records, planned, r.issues, r.warnings);
}

// Binding check then load of one metadata file; none after a load failure (already an issue).
std::optional<Value> zq_load_bound_file(const fs::path& dir, std::string_view name, const Value& manifest,
                                        std::vector<std::string>& issues) {
  // Binding problems do not prevent the load. A file whose size or hash differs is still parsed
  // and checked, so one run reports its content problems as well.
  validate_zoquant_metadata_file(dir, name, manifest, issues);
  auto loaded = load_json_value(dir / name);
  if (!loaded.ok()) {
    issues.push_back(std::string(name) + " is not readable JSON: " + loaded.error().message);
    return std::nullopt;
  }
  return std::move(loaded).value();
}

Value zq_optional_number(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// The match is exact and case-sensitive, so "AWQ" is not accepted. A method added here also passes
// the bit rule for any width from 2 to 15 unless it gets a case there.
bool is_zoquant_method(std::string_view method) {
  for (std::string_view m : {"awq", "dwq", "gptq", "bf16", "mxfp4", "mxfp8", "affine"}) {
    if (m == method) return true;
  }
  return false;
}

// Appends compact text with sorted keys; array order is kept. For example
// {"b":1.50,"a":[true],"created_at":"x"} becomes {"a":[true],"b":1.5}. On false, which comes from
// a number that does not read as finite, out may hold partial text and must not be hashed.
bool write_zoquant_canonical_json(const Value& value, std::string& out) {
  switch (value.kind()) {
    case base::json::Kind::kNull: out += "null"; return true;
    case base::json::Kind::kBool: out += value.as_bool() ? "true" : "false"; return true;
    case base::json::Kind::kNumber: return zq_canonical_number(value.number_text(), out);
    case base::json::Kind::kString: base::json::write_string(out, value.as_string()); return true;
    case base::json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!write_zoquant_canonical_json(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case base::json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : zq_effective_members(value)) {
        // The timestamp is left out at every nesting level, so regenerating the same plan at
        // another time keeps its digest. The skip stands before the comma logic; after it, a stray
        // comma would be written.
        if (key == "created_at") continue;
        if (!first) out += ',';
        first = false;
        base::json::write_string(out, key);
        out += ':';
        if (!write_zoquant_canonical_json(*member, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// Demands exactly one manifest entry for the file, with a well-formed hash, and then compares size
// and content. An ambiguous or unusable binding ends the check early, as there is nothing definite
// to compare with.
void validate_zoquant_metadata_file(const fs::path& dir, std::string_view file_name, const Value& manifest,
                                    std::vector<std::string>& issues) {
  const std::string name(file_name);
  const Value* files = zq_member(&manifest, "files");
  if (files == nullptr || !files->is_array()) {
    issues.push_back("manifest is missing file bindings");
    return;
  }
  const Value* binding = nullptr;
  for (const Value& entry : files->items()) {
    // Entries that are not objects, or that name another path, are passed over without an issue.
    if (!entry.is_object() || entry.size() == 0 || zq_text(&entry, "path") != name) continue;
    if (binding != nullptr) {
      issues.push_back("manifest binds " + name + " more than once");
      return;
    }
    binding = &entry;
  }
  if (binding == nullptr) {
    issues.push_back("manifest does not bind " + name);
    return;
  }
  const Value* sha = binding->find("sha256");
  if (sha == nullptr || !sha->is_string()) {
    issues.push_back("manifest does not bind " + name);
    return;
  }
  if (!zq_is_hex64(sha)) {
    issues.push_back("manifest has an invalid SHA-256 for " + name);
    return;
  }
  auto size = zq_unsigned(binding->find("size_bytes"), UINT64_MAX);
  // A missing size does not end the check, so the hash is still compared. The size comparison
  // below then fails too, and such a file gets two size issues.
  if (!size) issues.push_back("manifest has no valid size for " + name);
  auto bytes = base::read_file((dir / name).string());
  if (!bytes.ok()) {
    issues.push_back("failed to read " + name + ": " + bytes.error().message);
    return;
  }
  if (!size || *size != bytes->size()) issues.push_back(name + " size differs from the manifest");
  if (base::sha256_hex(*bytes) != sha->as_string()) issues.push_back(name + " SHA-256 differs from the manifest");
}

// Matches execution records with the planned modules in both directions. With a, b and c planned
// and records for a, a and d, it finds one duplicate, one absent from the plan (d) and two missing
// (b and c). Issues carry totals, not module names.
void validate_zoquant_execution_coverage(const Value& records, const ZoquantModuleMap& planned,
                                         std::vector<std::string>& issues, std::vector<std::string>& warnings) {
  std::size_t malformed = 0, duplicates = 0, absent = 0, mismatched = 0;
  std::set<std::string, std::less<>> seen;
  std::set<std::uint32_t> bits;
  if (records.is_array()) {
    for (const Value& rec : records.items()) {
      auto fields = zq_module_fields(rec);
      const Value* success = rec.is_object() ? rec.find("success") : nullptr;
      const Value* fallback = rec.is_object() ? rec.find("fallback") : nullptr;
      // A malformed record is not marked as seen, so a planned module whose only record is
      // malformed is counted as missing as well.
      if (!fields || success == nullptr || !success->is_bool() || fallback == nullptr || !fallback->is_bool()) {
        ++malformed;
        continue;
      }
      // Added before the duplicate test, so the width of a repeated record can still cause a
      // warning.
      bits.insert(fields->bits);
      // Only the first record of a module is compared with the plan; a repeat that disagrees is
      // counted as a duplicate, not as a mismatch.
      if (!seen.insert(fields->module_path).second) {
        ++duplicates;
        continue;
      }
      auto it = planned.find(fields->module_path);
      if (it == planned.end()) {
        ++absent;
      } else if (it->second.bits != fields->bits || it->second.method != fields->method ||
                 it->second.group_size != fields->group_size) {
        ++mismatched;
      }
    }
  }
  std::size_t missing = 0;
  for (const auto& [path, module] : planned) {
    if (!seen.contains(path)) ++missing;
  }
  // Zero counts add nothing, which matters because an issue of any kind makes the metadata
  // invalid.
  const auto count_issue = [&](std::size_t n, std::string_view text) {
    if (n > 0) issues.push_back("quantizer execution has " + std::to_string(n) + std::string(text));
  };
  count_issue(malformed, " malformed module records");
  count_issue(duplicates, " duplicate module records");
  count_issue(absent, " modules absent from the quantization plan");
  count_issue(mismatched, " modules whose method, bits, or group size differ from the plan");
  if (missing > 0) {
    issues.push_back("quantizer execution is missing " + std::to_string(missing) + " planned quantized modules");
  }
  zq_bit_warnings("quantizer execution", bits, warnings);
}

// Returns none when the manifest is not a regular file, so a model without this metadata is not
// treated as faulty. A manifest that exists but cannot be read gives a report holding that single
// issue, as every later check depends on it.
std::optional<DoctorZoquantReport> doctor_zoquant_report(const fs::path& dir) {
  if (!zq_regular_file(dir / kZqManifestFile)) return std::nullopt;
  DoctorZoquantReport r;
  auto loaded = load_json_value(dir / kZqManifestFile);
  if (!loaded.ok()) {
    r.issues.push_back("zoquant_manifest.json is not readable JSON: " + loaded.error().message);
    return r;
  }
  const Value manifest = std::move(loaded).value();

  r.manifest_schema_version = zq_text(&manifest, "schema_version");
  if (r.manifest_schema_version != "zoquant.artifact.v2") {
    r.issues.push_back("unsupported artifact schema " + r.manifest_schema_version.value_or("missing"));
  }
  if (zq_text(&manifest, "format") != "mlx") r.issues.push_back("ZOQuant artifact format must be mlx");
  if (zq_text(&manifest, "quantizer") != "zoquant") r.issues.push_back("ZOQuant artifact quantizer must be zoquant");

  r.measured_total_bpw = zq_positive(zq_member(&manifest, "measured_total_bpw"));
  r.measured_main_bpw = zq_positive(zq_member(&manifest, "measured_main_bpw"));
  if (!r.measured_total_bpw) r.issues.push_back("manifest is missing a positive measured_total_bpw");
  if (!r.measured_main_bpw) r.issues.push_back("manifest is missing a positive measured_main_bpw");
  const std::optional<double> manifest_effective = zq_positive(zq_member(&manifest, "effective_bpw"));
  if (!manifest_effective) r.issues.push_back("manifest is missing a positive effective_bpw");

  const Value* source = zq_member(&manifest, "source_model");
  r.source_model_id = zq_text(source, "model_id");
  r.source_revision = zq_text(source, "revision");
  // Incomplete provenance is recorded in this flag alone and raises no issue, so the metadata can
  // be valid without it.
  r.provenance_complete =
      r.source_model_id && !r.source_model_id->empty() && r.source_revision && !r.source_revision->empty();

  const Value* plan_sha = zq_member(&manifest, "plan_sha256");
  // The text is stored even when it is not a valid digest, so the report shows what the manifest
  // said.
  r.plan_sha256 = zq_text(&manifest, "plan_sha256");
  if (!zq_is_hex64(plan_sha)) r.issues.push_back("manifest plan_sha256 is missing or invalid");

  // Both start empty and are filled by the plan check. If the plan is missing or unreadable they
  // stay so, and the execution check then finds no lineage and counts its well-formed, distinct
  // records as absent from the plan.
  std::optional<bool> digest_matches;
  ZoquantModuleMap planned;
  r.plan_present = zq_regular_file(dir / kZqPlanFile);
  if (!r.plan_present) {
    r.issues.push_back("missing zoquant_plan.json");
  } else if (auto plan = zq_load_bound_file(dir, kZqPlanFile, manifest, r.issues)) {
    zq_check_plan(*plan, manifest_effective, r, digest_matches, planned);
  }

  r.quantizer_execution_present = zq_regular_file(dir / kZqExecutionFile);
  if (!r.quantizer_execution_present) {
    r.issues.push_back("missing zoquant_quantizer_execution.json");
  } else if (auto execution = zq_load_bound_file(dir, kZqExecutionFile, manifest, r.issues)) {
    zq_check_execution(*execution, digest_matches, planned, r);
  }

  r.runtime_metadata_present = zq_regular_file(dir / kZqRuntimeFile);
  if (!r.runtime_metadata_present) {
    r.issues.push_back("missing zoquant_runtime.json");
  } else if (auto runtime = zq_load_bound_file(dir, kZqRuntimeFile, manifest, r.issues)) {
    if (zq_text(&*runtime, "schema_version") != "zoquant.runtime.v1") {
      r.issues.push_back("unsupported or missing ZOQuant runtime schema");
    }
    const Value* recorded = zq_member(&manifest, "runtime");
    // The manifest carries its own copy of the runtime metadata, which must equal the whole parsed
    // file, not just its schema version.
    if (recorded == nullptr || !(*recorded == *runtime)) {
      r.issues.push_back("artifact and zoquant_runtime.json metadata differ");
    }
  }

  // Must come after all checks, since any of them may add an issue.
  r.metadata_valid = r.issues.empty();
  return r;
}

// Absent texts and numbers are written as null, so the set of keys is the same for a full report
// and for one that stopped at an unreadable manifest.
Value to_json(const DoctorZoquantReport& r) {
  Value v = Value::object();
  v.set("metadata_valid", r.metadata_valid);
  v.set("lineage_valid", r.lineage_valid);
  v.set("release_quality_evidence", r.release_quality_evidence);
  v.set("provenance_complete", r.provenance_complete);
  v.set("manifest_schema_version", base::json::or_null(r.manifest_schema_version));
  v.set("evidence_kind", base::json::or_null(r.evidence_kind));
  v.set("source_model_id", base::json::or_null(r.source_model_id));
  v.set("source_revision", base::json::or_null(r.source_revision));
  v.set("plan_sha256", base::json::or_null(r.plan_sha256));
  v.set("plan_present", r.plan_present);
  v.set("quantizer_execution_present", r.quantizer_execution_present);
  v.set("runtime_metadata_present", r.runtime_metadata_present);
  v.set("target_bpw", zq_optional_number(r.target_bpw));
  v.set("effective_bpw", zq_optional_number(r.effective_bpw));
  v.set("measured_total_bpw", zq_optional_number(r.measured_total_bpw));
  v.set("measured_main_bpw", zq_optional_number(r.measured_main_bpw));
  Value bits = Value::array();
  for (std::uint32_t b : r.precision_bits) bits.push_back(Value(static_cast<std::uint64_t>(b)));
  v.set("precision_bits", std::move(bits));
  v.set("mixed_precision", r.mixed_precision);
  v.set("quantized_module_count", Value(r.quantized_module_count));
  v.set("failed_module_count", Value(r.failed_module_count));
  v.set("fallback_module_count", Value(r.fallback_module_count));
  Value issues = Value::array();
  for (const std::string& s : r.issues) issues.push_back(s);
  v.set("issues", std::move(issues));
  Value warnings = Value::array();
  for (const std::string& s : r.warnings) warnings.push_back(s);
  v.set("warnings", std::move(warnings));
  return v;
}

}  // namespace zo::bench
