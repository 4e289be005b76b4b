/*
 * Loads the optional mtp.safetensors beside a model, merges its tensors into the model's table and
 * derives the policy for running them. Control starts in load_mtp_sidecar, which snapshots the
 * file, loads it, unifies the tensor names and inserts them, then reads korve_runtime.json through
 * the small parsers above it. Environment variables can override or replace some of the described
 * values. A sidecar that cannot be used yields an empty policy and a log line instead of an error,
 * so the model still loads without it. The one piece of shared state is the known export identity,
 * guarded by its mutex.
 */
#include "model/weights/mtp_sidecar.h"

#include <algorithm>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "mlx_sys/io.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/parse.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switches.h"
#include "model/weights/vision_sidecar.h"

namespace zo::model {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr const char* kMtpLogTarget = "zo_mlx::weights";
constexpr std::string_view kLanguageModelMtpPrefix = "language_model.mtp.";

base::Mutex g_known_export_mutex;
// Written only by set_known_mtp_export_for_testing. While it is empty, resolve_mtp_norm_layout
// returns the declared layout without opening the manifest.
std::optional<KnownMtpExport> g_known_export ZO_GUARDED_BY(g_known_export_mutex);

// Returns a copy, so the caller can read the manifest and hash the file without holding the lock.
std::optional<KnownMtpExport> known_mtp_export() {
  base::MutexLock lock(g_known_export_mutex);
  return g_known_export;
}

// A signed 32-bit decimal with an optional sign and nothing else.
std::optional<std::int32_t> parse_i32_text(std::string_view text) {
  // Parsing in 64 bits first lets the range check see values just outside: 2147483648 parses but
  // is then refused, not wrapped.
  std::optional<std::int64_t> v = base::parse_int(text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Numbers held as floating point are refused, as are integers outside the 32-bit range; a missing
// key arrives as null and gives nothing.
std::optional<std::int32_t> json_i32(const json::Value* v) {
  if (v == nullptr || !v->is_number() || v->is_f64()) return std::nullopt;
  std::optional<std::int64_t> n = v->as_i64();
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

bool valid_draft_head_bits(std::int32_t bits) {
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}
bool valid_draft_head_group(std::int32_t group) { return group == 32 || group == 64 || group == 128; }

// Specs from the environment and from the runtime description both pass through here. An
// unsupported value drops the whole spec and is not rounded to a near one.
std::optional<DraftLmHeadSpec> checked_spec(std::int32_t bits, std::int32_t group) {
  if (!valid_draft_head_bits(bits) || !valid_draft_head_group(group)) return std::nullopt;
  return DraftLmHeadSpec{bits, group};
}

bool is_string_equal(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string() == expected;
}
bool is_u64_equal(const json::Value* v, std::uint64_t expected) {
  // as_u64 gives an optional, and an empty one is unequal to any number, so a negative value fails
  // here too.
  return v != nullptr && v->is_number() && !v->is_f64() && v->as_u64() == expected;
}

// Every provenance check of the manifest except the digest, in the documented order.
bool manifest_names_known_export(const json::Value& m, const KnownMtpExport& known) {
  if (!m.is_object()) return false;
  if (!is_string_equal(m.find("schema_version"), "zoquant.protected-tensor-sidecar.v1")) return false;
  if (!is_string_equal(m.find("role"), "mtp")) return false;
  if (!is_u64_equal(m.find("tensor_count"), known.tensor_count)) return false;
  if (!is_string_equal(m.find_path({"source_model", "format"}), "mlx")) return false;
  if (!is_string_equal(m.find_path({"source_model", "architecture"}), known.source_architecture)) return false;
  if (!is_string_equal(m.find_path({"output", "path"}), "mtp.safetensors")) return false;
  if (!is_u64_equal(m.find_path({"output", "size_bytes"}), known.sidecar_size)) return false;
  const json::Value* id = m.find_path({"source_model", "model_id"});
  const json::Value* rev = m.find_path({"source_model", "revision"});
  if (id == nullptr || rev == nullptr || !id->is_string() || !rev->is_string()) return false;
  // Id and revision must match as a pair: the first id with the second revision is refused unless
  // the two revisions are equal.
  const bool pair_a = id->as_string() == known.model_id_a && rev->as_string() == known.revision_a;
  const bool pair_b = id->as_string() == known.model_id_b && rev->as_string() == known.revision_b;
  if (!pair_a && !pair_b) return false;
  // This is the digest the manifest states. resolve_mtp_norm_layout hashes the sidecar itself
  // afterwards.
  return is_string_equal(m.find_path({"output", "sha256"}), known.sha256);
}

// A missing file and malformed JSON give the same empty result, so callers cannot tell them apart.
std::optional<json::Value> read_json_file(const fs::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// Starting values for recommended_draft_sampler, which keeps those the description does not
// replace.
core::SamplingSettings MtpSidecarPolicy::empty_draft_sampling() {
  core::SamplingSettings s;
  s.temperature = 0.7f;
  s.top_p = 0.95f;
  s.top_k = 20;
  s.ngram_window = 128;
  return s;
}

// Each field is replaced on its own: a description with only top_k = 40 keeps temperature 0.7 and
// top_p 0.95. Fields of the wrong type are skipped without a log line.
core::SamplingSettings recommended_draft_sampler(const json::Value& description) {
  core::SamplingSettings s = MtpSidecarPolicy::empty_draft_sampling();
  const json::Value* r = description.is_object() ? description.find("recommended_draft_sampler") : nullptr;
  if (r == nullptr || !r->is_object()) return s;
  if (const json::Value* t = r->find("temperature"); t && t->is_number() && t->as_f64()) {
    s.temperature = static_cast<float>(*t->as_f64());
  }
  if (const json::Value* k = r->find("top_k"); k && k->is_number() && !k->is_f64() && k->as_u64()) {
    s.top_k = static_cast<std::uint32_t>(*k->as_u64());
  }
  if (const json::Value* p = r->find("top_p"); p && p->is_number() && p->as_f64()) {
    s.top_p = static_cast<float>(*p->as_f64());
  }
  return s;
}

// Falls back to 1 when the key is absent or not an unsigned integer. A stated 0 is passed on, and
// the depth policy keeps it at 0.
std::size_t runtime_depth_max(const json::Value& description) {
  const json::Value* d = description.is_object() ? description.find("mtp_depth_max") : nullptr;
  if (d == nullptr || !d->is_number() || d->is_f64() || !d->as_u64()) return 1;
  return static_cast<std::size_t>(*d->as_u64());
}

// The explicit number wins over the free text. An unsupported number such as 5 is logged and the
// text is tried next; with no text either, the result is empty.
std::optional<std::uint32_t> parse_mtp_sidecar_bits_hint(const json::Value& description) {
  if (!description.is_object()) return std::nullopt;
  if (const json::Value* b = description.find("mtp_sidecar_bits")) {
    std::optional<std::int32_t> bits = json_i32(b);
    if (bits && (*bits == 2 || *bits == 4 || *bits == 6 || *bits == 8 || *bits == 16)) {
      return static_cast<std::uint32_t>(*bits);
    }
    ZO_WARN(kMtpLogTarget,
            "malformed mtp_sidecar_bits in MTP runtime config; falling back to the mtp_sidecar free-text heuristic "
            "value={}",
            json::write(*b));
  }
  const json::Value* text = description.find("mtp_sidecar");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  std::string upper = text->as_string();
  // Upper-cases ASCII letters only, independent of the locale, so "int8" and "8bit" match the
  // markers below.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  // Text with neither marker counts as 4 bits, even when it says nothing about bits.
  const std::uint32_t bits =
      upper.find("INT8") != std::string::npos || upper.find("8BIT") != std::string::npos ? 8u : 4u;
  ZO_DEBUG(kMtpLogTarget,
           "guessed MTP sidecar bits from mtp_sidecar free text; declare mtp_sidecar_bits to make this explicit "
           "bits={}",
           bits);
  return bits;
}

// The variable can lower the depth but not raise it: with depth 3, a value of 2 gives 2 and a
// value of 5 gives 3. Unset, negative or unreadable values leave the depth as it was.
std::size_t apply_mtp_max_depth_cap(std::size_t depth) {
  std::optional<std::string> raw = base::env_var_now("ZO_MLX_MTP_MAX_DEPTH");
  if (!raw) return depth;
  std::string_view t = base::trim_unicode_white_space(*raw);
  if (t.starts_with('-')) return depth;
  std::optional<std::uint64_t> v = base::parse_uint(t);
  return v ? static_cast<std::size_t>(std::min<std::uint64_t>(*v, depth)) : depth;
}

std::size_t apply_mtp_depth_policy(std::size_t depth) {
  // Presence alone decides here: even an unreadable value bypasses the throughput switch below,
  // and the depth then stays as described.
  if (base::env_var_now("ZO_MLX_MTP_MAX_DEPTH").has_value()) return apply_mtp_max_depth_cap(depth);
  // A depth of 0 stays 0; the switch replaces a positive depth and does not turn drafting on.
  if (depth > 0 && fastpath::qwen_linear_throughput_mtp_enabled()) {
    return static_cast<std::size_t>(fastpath::qwen_linear_throughput_mtp_depth());
  }
  return depth;
}

bool runtime_draft_lm_head_spec_enabled() {
  std::optional<std::string> raw = base::env_var_now("ZO_MLX_MTP_USE_RUNTIME_DRAFT_LM_HEAD");
  // Any value other than exactly "0" enables it, so "false" does as well.
  return raw.has_value() && *raw != "0";
}

// Bits are required and the group size is optional. A group that is unset or not a number becomes
// 64, but a readable unsupported one such as 48 discards the spec.
std::optional<DraftLmHeadSpec> draft_lm_head_spec_from_env() {
  std::optional<std::string> bits_raw = base::env_var_now("ZO_MLX_MTP_DRAFT_LM_HEAD_BITS");
  std::optional<std::int32_t> bits = bits_raw ? parse_i32_text(*bits_raw) : std::nullopt;
  if (!bits) return std::nullopt;
  std::optional<std::string> group_raw = base::env_var_now("ZO_MLX_MTP_DRAFT_LM_HEAD_GROUP_SIZE");
  std::optional<std::int32_t> group = group_raw ? parse_i32_text(*group_raw) : std::nullopt;
  return checked_spec(*bits, group.value_or(64));
}

std::optional<DraftLmHeadSpec> draft_lm_head_spec_from_runtime(const json::Value& description) {
  const json::Value* r = description.is_object() ? description.find("recommended_draft_lm_head") : nullptr;
  if (r == nullptr || !r->is_object()) return std::nullopt;
  // A missing or non-string mode is accepted as affine; any other named mode is refused, since the
  // spec holds only bits and a group size.
  if (const json::Value* mode = r->find("mode"); mode && mode->is_string() && mode->as_string() != "affine") {
    return std::nullopt;
  }
  std::optional<std::int32_t> bits = json_i32(r->find("bits"));
  if (!bits) return std::nullopt;
  std::optional<std::int32_t> group = json_i32(r->find("group_size"));
  return checked_spec(*bits, group.value_or(64));
}

// stat follows symbolic links, so the snapshot describes the target file. An empty result means
// the file could not be examined, which the loader treats as absent.
std::optional<SidecarFileSnapshot> sidecar_file_snapshot(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  SidecarFileSnapshot s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool mtp_sidecar_verification_is_stale(MtpNormLayout declared, const std::optional<SidecarFileSnapshot>& before,
                                       const std::optional<SidecarFileSnapshot>& after) {
  // Only this declaration can lead to hashing and a changed layout, so for other layouts a file
  // that changed meanwhile does not count as stale.
  if (declared != MtpNormLayout::RawHfDelta) return false;
  if (!before || !after) return true;
  // Device and inode reveal a file swapped by rename, even one of equal size. The change time
  // reveals an edit whose modification time was set back.
  return before->device != after->device || before->inode != after->inode || before->size != after->size ||
         !same_time(before->mtime, after->mtime) || !same_time(before->ctime, after->ctime);
}

// An absent or non-string value is quietly undeclared; an unknown string is logged first.
MtpNormLayout parse_mtp_norm_layout(const json::Value& description) {
  const json::Value* v = description.is_object() ? description.find("mtp_norm_layout") : nullptr;
  if (v == nullptr || !v->is_string()) return MtpNormLayout::Undeclared;
  const std::string& s = v->as_string();
  if (s == "raw_hf_delta") return MtpNormLayout::RawHfDelta;
  if (s == "mlx_multiplier") return MtpNormLayout::MlxMultiplier;
  ZO_WARN(kMtpLogTarget, "unknown mtp_norm_layout in korve_runtime.json; using auto-detection value={}", s);
  return MtpNormLayout::Undeclared;
}

// Changes a declared raw_hf_delta to mlx_multiplier only if the manifest names the known export
// and the file's own digest agrees. The manifest is checked first because hashing reads the whole
// sidecar. In every other case the declared layout stands.
MtpNormLayout resolve_mtp_norm_layout(const fs::path& dir, const json::Value& description) {
  const MtpNormLayout declared = parse_mtp_norm_layout(description);
  if (declared != MtpNormLayout::RawHfDelta) return declared;
  std::optional<KnownMtpExport> known = known_mtp_export();
  if (!known) return declared;
  std::optional<json::Value> manifest = read_json_file(dir / "zoquant_mtp_sidecar_manifest.json");
  if (!manifest || !manifest_names_known_export(*manifest, *known)) return declared;
  auto digest = file_sha256_hex(dir / "mtp.safetensors");
  if (digest.ok() && *digest == known->sha256) {
    ZO_WARN(kMtpLogTarget,
            "Correcting known ZOQuant Pryn MTP norm metadata: using existing MLX multipliers; artifact files "
            "unchanged sha256={}",
            *digest);
    return MtpNormLayout::MlxMultiplier;
  }
  ZO_WARN(kMtpLogTarget,
          "Known Pryn MTP export identity has different sidecar bytes; retaining declared norm layout, repack with "
          "corrected metadata");
  return declared;
}

void set_known_mtp_export_for_testing(std::optional<KnownMtpExport> identity) {
  base::MutexLock lock(g_known_export_mutex);
  g_known_export = std::move(identity);
}

// The order of steps matters: snapshot, load, evaluate, insert, resolve the layout, snapshot
// again. Returns before the insertion leave `tensors` untouched.
MtpSidecarPolicy load_mtp_sidecar(const fs::path& dir, LoadedTensors& tensors,
                                  const core::NativeModelManifest& manifest) {
  MtpSidecarPolicy empty;
  if (manifest.deepseek_v4.is_enabled()) return empty;
  if (std::optional<std::string> skip = base::env_var_now("ZO_MLX_SKIP_MTP_SIDECAR");
      skip && fastpath::parse_bool_value(*skip)) {
    return empty;
  }
  const fs::path path = dir / "mtp.safetensors";
  if (!sidecar_file_snapshot(path)) return empty;
  // Taken before loading and compared after hashing, so that the loaded tensors and the verified
  // digest can be tied to the same file contents.
  const std::optional<SidecarFileSnapshot> before = sidecar_file_snapshot(path);

  auto loaded = mlx_sys::io::load_safetensors(path.string());
  if (!loaded.ok()) {
    ZO_ERROR(kMtpLogTarget, "MTP sidecar exists but failed to load; continuing without MTP path={} error={}",
             path.string(), loaded.error());
    return empty;
  }
  LoadedTensors normalized;
  for (auto& [name, array] : *loaded) {
    // "language_model.mtp.x" becomes "mtp.x" and other names stay as they are. A file holding both
    // forms of one name therefore collides, which is why the names are gathered in a separate map
    // first.
    std::string key = name.size() >= kLanguageModelMtpPrefix.size() && name.starts_with(kLanguageModelMtpPrefix)
                          ? "mtp." + name.substr(kLanguageModelMtpPrefix.size())
                          : name;
    if (normalized.contains(key)) {
      ZO_ERROR("vi_vazare_rur::weights",
               "MTP sidecar namespace normalization produced a duplicate tensor target=vi_vazare_rur tensor={}", key);
      ZO_ERROR(kMtpLogTarget, "MTP sidecar has no recognizable tensor namespace; continuing without MTP path={}",
               path.string());
      return empty;
    }
    normalized.emplace(std::move(key), std::move(array));
  }
  loaded->clear();
  {
    std::vector<const mlx_sys::MlxArray*> refs;
    refs.reserve(normalized.size());
    for (const auto& [name, array] : normalized) refs.push_back(&array);
    // MLX loads files lazily, so evaluation is what reads the tensor bytes. It has to happen
    // before the second snapshot, or a later read could see a different file.
    if (!refs.empty()) mlx_sys::eval(refs);
  }
  std::vector<std::string> inserted;
  inserted.reserve(normalized.size());
  for (auto& [name, array] : normalized) {
    // The names are kept so that the stale path below can erase these entries. An entry of the
    // same name already in the table is replaced.
    inserted.push_back(name);
    tensors.insert_or_assign(name, std::move(array));
  }

  std::optional<json::Value> description = read_json_file(dir / "korve_runtime.json");
  // The tensors stay in the table without a description. Depth starts at 1 and is subject only to
  // the cap variable, not to the throughput switch.
  if (!description) {
    MtpSidecarPolicy p;
    p.depth = apply_mtp_max_depth_cap(1);
    p.draft_sampling.temperature = apply_draft_temperature_override().value_or(0.7f);
    p.draft_lm_head_spec = draft_lm_head_spec_from_env();
    return p;
  }
  MtpSidecarPolicy p;
  p.draft_sampling = recommended_draft_sampler(*description);
  p.bits_hint = parse_mtp_sidecar_bits_hint(*description);
  p.depth = apply_mtp_depth_policy(runtime_depth_max(*description));
  // Kept apart from the resolved layout: a corrected one reads mlx_multiplier, and the stale check
  // would then pass without comparing the snapshots.
  const MtpNormLayout declared = parse_mtp_norm_layout(*description);
  p.norm_layout = resolve_mtp_norm_layout(dir, *description);
  if (mtp_sidecar_verification_is_stale(declared, before, sidecar_file_snapshot(path))) {
    ZO_ERROR(kMtpLogTarget, "MTP sidecar changed during load and verification; refusing compatibility override");
    for (const std::string& name : inserted) tensors.erase(name);
    return empty;
  }
  // The override comes last so that it wins over the temperature in the description.
  if (std::optional<float> t = apply_draft_temperature_override()) p.draft_sampling.temperature = *t;
  p.draft_lm_head_spec = std::nullopt;
  // The runtime spec is used only when enabled; if it is missing or invalid, the environment spec
  // takes its place.
  if (runtime_draft_lm_head_spec_enabled()) p.draft_lm_head_spec = draft_lm_head_spec_from_runtime(*description);
  if (!p.draft_lm_head_spec) p.draft_lm_head_spec = draft_lm_head_spec_from_env();
  return p;
}

}  // namespace zo::model
