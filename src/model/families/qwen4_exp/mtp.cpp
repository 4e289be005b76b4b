/*
 * Loads an optional extra prediction head for the qwen4_exp model from mtp.safetensors and fills
 * Qwen4ExpMtpWeights with it. One static table lists the tensors the head must have; MtpGeometry
 * turns it into expected names and shapes, using the trunk's manifest as the measure.
 * load_mtp_sidecar drives the work: it reads the sidecar's header, binds header entries to the
 * expected list, loads and evaluates the arrays, checks them, adjusts the norms and hands the
 * tensors to the builders. Each stage relies on the checks before it, and tensors are removed from
 * one shared map as they are used, so leftovers are detected.
 */
#include "model/families/qwen4_exp/mtp.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/load.h"

namespace zo::model::qwen4_exp {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace ops = mlx_sys::ops;
using core::NativeModelManifest;
using core::NativeTensorDataType;
using core::NativeTensorSpec;

using detail::layout_error;
using detail::same_path;

constexpr uint64_t kHeaderLimit = 67108864;  // 64 MiB
// The presence of this file decides whether a head is loaded; once it exists, the runtime file
// below is required too.
constexpr const char* kSidecarFile = "mtp.safetensors";
constexpr const char* kRuntimeFile = "korve_runtime.json";

// The contract's own refusal: the layout variant with the "qwen4_exp mtp: " part.
base::Err<WeightLoadError> invalid(const std::string& message) {
  return base::err(WeightLoadError::invalid_layer_layout("qwen4_exp mtp: " + message));
}

// How an expected shape follows from the manifest.
enum class ShapeRule : uint8_t { Hidden, PackedNorm, Square, Analog, Router, GateUp, Down };

// One tensor of the contract. Both from_manifest and expected walk the table, so a new row needs a
// ShapeRule whose inputs from_manifest collects.
struct MtpRow {
  const char* name;
  // True takes the analog from the trunk's chosen attention layer and gives the head's tensor
  // layer 0. False requires a trunk tensor that has no layer index, and the head's tensor gets
  // none either.
  bool layer_scoped;
  ShapeRule rule;
  Role role;
  // Marks the tensors that get 1.0 added when the runtime file declares the delta layout.
  bool norm;
};

// The order here is the order of the expected list and of the bound specs. Rows with Role::Other
// have no trunk role to look up, so none of them uses ShapeRule::Analog, and the loader later
// takes them by name.
constexpr MtpRow kMtpRows[] = {
    {"mtp.pre_fc_norm_embedding.weight", false, ShapeRule::Hidden, Role::Other, true},
    {"mtp.pre_fc_norm_hidden.weight", false, ShapeRule::PackedNorm, Role::Other, true},
    {"mtp.fc_embedding.weight", false, ShapeRule::Square, Role::Other, false},
    {"mtp.fc_hidden.weight", false, ShapeRule::Square, Role::Other, false},
    {"mtp.hyper_connection_mixer.hc_norm.weight", false, ShapeRule::Analog, Role::Qwen4ExpHcMixerNorm, true},
    {"mtp.hyper_connection_mixer.input_mix_weight_down.weight", false, ShapeRule::Analog, Role::Qwen4ExpHcMixerMixDown,
     false},
    {"mtp.hyper_connection_mixer.input_mix_weight_up.weight", false, ShapeRule::Analog, Role::Qwen4ExpHcMixerMixUp,
     false},
    {"mtp.layers.0.attn_hyper_connection.hc_norm.weight", true, ShapeRule::Analog, Role::Qwen4ExpAttnHcNorm, true},
    {"mtp.layers.0.attn_hyper_connection.input_mix_weight_down.weight", true, ShapeRule::Analog,
     Role::Qwen4ExpAttnHcMixDown, false},
    {"mtp.layers.0.attn_hyper_connection.input_mix_weight_up.weight", true, ShapeRule::Analog,
     Role::Qwen4ExpAttnHcMixUp, false},
    {"mtp.layers.0.attn_hyper_connection.block_inject_weight.weight", true, ShapeRule::Analog,
     Role::Qwen4ExpAttnHcInject, false},
    {"mtp.layers.0.mlp_hyper_connection.hc_norm.weight", true, ShapeRule::Analog, Role::Qwen4ExpMlpHcNorm, true},
    {"mtp.layers.0.mlp_hyper_connection.input_mix_weight_down.weight", true, ShapeRule::Analog,
     Role::Qwen4ExpMlpHcMixDown, false},
    {"mtp.layers.0.mlp_hyper_connection.input_mix_weight_up.weight", true, ShapeRule::Analog, Role::Qwen4ExpMlpHcMixUp,
     false},
    {"mtp.layers.0.mlp_hyper_connection.block_inject_weight.weight", true, ShapeRule::Analog, Role::Qwen4ExpMlpHcInject,
     false},
    {"mtp.layers.0.self_attn.q_proj.weight", true, ShapeRule::Analog, Role::AttentionQ, false},
    {"mtp.layers.0.self_attn.k_proj.weight", true, ShapeRule::Analog, Role::AttentionK, false},
    {"mtp.layers.0.self_attn.v_proj.weight", true, ShapeRule::Analog, Role::AttentionV, false},
    {"mtp.layers.0.self_attn.o_proj.weight", true, ShapeRule::Analog, Role::AttentionO, false},
    {"mtp.layers.0.self_attn.q_norm.weight", true, ShapeRule::Analog, Role::AttentionQNorm, true},
    {"mtp.layers.0.self_attn.k_norm.weight", true, ShapeRule::Analog, Role::AttentionKNorm, true},
    {"mtp.layers.0.self_attn.indexer.index_qk_proj.weight", true, ShapeRule::Analog, Role::Qwen4ExpIndexerQkProj,
     false},
    {"mtp.layers.0.self_attn.indexer.q_layernorm.weight", true, ShapeRule::Analog, Role::Qwen4ExpIndexerQNorm, true},
    {"mtp.layers.0.self_attn.indexer.k_layernorm.weight", true, ShapeRule::Analog, Role::Qwen4ExpIndexerKNorm, true},
    {"mtp.layers.0.mlp.gate.weight", true, ShapeRule::Router, Role::FfnGateInp, false},
    {"mtp.layers.0.mlp.experts.gate_up_proj", true, ShapeRule::GateUp, Role::FfnGateUpExpsPacked, false},
    {"mtp.layers.0.mlp.experts.down_proj", true, ShapeRule::Down, Role::FfnDownExps, false},
    {"mtp.layers.0.mlp.shared_expert.gate_proj.weight", true, ShapeRule::Analog, Role::FfnSharedExpertGate, false},
    {"mtp.layers.0.mlp.shared_expert.up_proj.weight", true, ShapeRule::Analog, Role::FfnSharedExpertUp, false},
    {"mtp.layers.0.mlp.shared_expert.down_proj.weight", true, ShapeRule::Analog, Role::FfnSharedExpertDown, false},
    {"mtp.layers.0.mlp.shared_expert_gate.weight", true, ShapeRule::Analog, Role::FfnSharedExpertGateInp, false},
};

// These three types are also the ones validate_loaded can map to an MLX dtype. A type added here
// alone would pass binding and then be refused after loading.
bool is_float_type(NativeTensorDataType t) {
  return t == NativeTensorDataType::F16 || t == NativeTensorDataType::Bf16 || t == NativeTensorDataType::F32;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quote(names[i]);
  }
  return out + "]";
}

// The analog of a row in the trunk's manifest: its shape, unpacked when quantised.
LoadResult<std::vector<uint64_t>> analog_shape(const NativeModelManifest& m, const MtpRow& row,
                                               uint32_t attention_layer) {
  // The first match in manifest order wins. A layer-scoped row needs a tensor on exactly
  // attention_layer, while other rows need one with no layer index, so a per-layer tensor of the
  // same role is never mistaken for a global one.
  const NativeTensorSpec* analog = nullptr;
  for (const NativeTensorSpec& s : m.tensors) {
    if (s.role != row.role) continue;
    if (row.layer_scoped ? s.layer_index == attention_layer : !s.layer_index.has_value()) {
      analog = &s;
      break;
    }
  }
  if (analog == nullptr) return invalid(std::string("trunk manifest lacks the geometry analog for ") + row.name);
  std::vector<uint64_t> shape = analog->shape;
  // A quantised tensor stores its last dimension as a count of 32-bit words, so the real width is
  // words * 32 / bits. With 4 bits, a stored width of 256 gives 8192 / 4 = 2048. The other
  // dimensions are unchanged.
  if (analog->quantization) {
    const uint32_t bits = analog->quantization->bits;
    if (shape.empty()) return invalid("trunk analog " + analog->name + " has an empty shape");
    const uint64_t d = shape.back();
    // The limit of 2^59 keeps d * 32 within 64 bits, and testing bits first avoids a division by
    // zero. A width that doesn't divide evenly is refused instead of rounded: 100 words at 6 bits
    // is 3200 bits, which leaves a remainder of 2.
    if (bits == 0 || d >= (uint64_t{1} << 59) || (d * 32) % bits != 0) {
      return invalid("trunk analog " + analog->name + " packed width is not exact for " + std::to_string(bits) +
                     " bits");
    }
    shape.back() = d * 32 / bits;
  } else if (analog->source_quantized) {
    return invalid("trunk analog " + analog->name + " is source-quantized without metadata");
  }
  return shape;
}

LoadResult<std::string> read_small_file(const fs::path& path) {
  // An unreadable runtime description is a file problem, like a missing sidecar.
  auto text = base::read_file(path.string());
  if (!text.ok()) {
    return base::err(
        WeightLoadError::weight_file_missing("cannot read " + path.string() + ": " + text.error().message));
  }
  return std::move(text).value();
}

// "mlx_multiplier" (true) or "raw_hf_delta" (false).
LoadResult<bool> norm_layout(const fs::path& root, const fs::path& canonical_root) {
  ZO_TRY(const fs::path path, resolve_in_root(root, canonical_root, kRuntimeFile));
  ZO_TRY(const std::string text, read_small_file(path));
  auto doc = json::parse(text);
  if (!doc.ok()) return invalid("cannot parse " + path.string() + ": " + doc.error().to_string());
  // A document that isn't an object is treated like one without the key. There is no default
  // layout, because using the wrong one would shift every norm by 1 without any error in shape or
  // dtype.
  const json::Value* v = doc->is_object() ? doc->find("mtp_norm_layout") : nullptr;
  if (v == nullptr) return invalid(std::string(kRuntimeFile) + " must explicitly declare mtp_norm_layout");
  if (v->is_string() && v->as_string() == "mlx_multiplier") return true;
  if (v->is_string() && v->as_string() == "raw_hf_delta") return false;
  return invalid(std::string(kRuntimeFile) + " mtp_norm_layout must be raw_hf_delta or mlx_multiplier, got " +
                 json::write(*v));
}

// Loaded arrays against their bound specs.
base::Result<void, WeightLoadError> validate_loaded(const std::vector<NativeTensorSpec>& bound,
                                                    const LoadedTensors& loaded) {
  // The bound names are distinct, so equal counts plus finding every bound name below prove that
  // the map holds no extra tensor.
  if (loaded.size() != bound.size()) {
    return invalid("loaded " + std::to_string(loaded.size()) + " tensors, contract declares " +
                   std::to_string(bound.size()));
  }
  for (const NativeTensorSpec& spec : bound) {
    auto it = loaded.find(spec.name);
    if (it == loaded.end()) return base::err(WeightLoadError::tensor_not_found(spec.name));
    // Stays empty for a type with no mapping, which then gives an error instead of a comparison
    // against a wrong dtype.
    std::optional<mlx_sys::MlxDtype> want;
    if (spec.dtype == NativeTensorDataType::F16) want = mlx_sys::MlxDtype::Float16;
    if (spec.dtype == NativeTensorDataType::Bf16) want = mlx_sys::MlxDtype::Bfloat16;
    if (spec.dtype == NativeTensorDataType::F32) want = mlx_sys::MlxDtype::Float32;
    if (!want) return invalid(spec.name + " has an unsupported dtype");
    std::vector<uint64_t> shape;
    // MLX reports dimensions as int32, so they are widened to compare with the declared 64-bit
    // shape.
    for (int32_t d : it->second.shape()) shape.push_back(static_cast<uint64_t>(d));
    if (it->second.dtype() != *want || shape != spec.shape) {
      return invalid(spec.name + " loaded as " + mlx_sys::debug_name(it->second.dtype()) + " " +
                     base::shape_text(shape) + ", declared " + mlx_sys::debug_name(*want) + " " +
                     base::shape_text(spec.shape));
    }
  }
  return {};
}

// "raw_hf_delta" norms are stored as deltas around 1: each norm tensor of the expected list that
// was loaded becomes float32 with 1.0 added. "mlx_multiplier" norms are used as stored.
base::Result<void, WeightLoadError> apply_norm_layout(bool is_multiplier, const std::vector<ExpectedTensor>& expected,
                                                      LoadedTensors& loaded) {
  // Stored multipliers need no change and have already been evaluated by the caller, so there is
  // nothing more to do.
  if (is_multiplier) return {};
  const MlxArray one = MlxArray::from_f32(1.0f);
  for (const ExpectedTensor& e : expected) {
    auto it = loaded.find(e.name);
    if (!e.norm || it == loaded.end()) continue;
    // A stored 0.0 becomes 1.0 and a stored -0.25 becomes 0.75. The cast comes first so that the
    // sum is computed in float32 even for F16 or BF16 input. The array may then differ from its
    // declared dtype, which is why validate_loaded has to run before this.
    it->second = ops::add(ops::astype(it->second, mlx_sys::MlxDtype::Float32), one);
  }
  // MLX operations are lazy, so the additions above are only recorded. Evaluating here computes
  // them now and turns a failure into a load error instead of one at first use.
  std::vector<const MlxArray*> all;
  for (const auto& [name, array] : loaded) all.push_back(&array);
  if (auto st = mlx_sys::try_eval(all); !st.ok()) return layout_error("Deraz Ariz MTP norm evaluation: " + st.error());
  return {};
}

// Removes and returns the loaded tensor `name`.
LoadResult<MlxArray> take_required_plain(LoadedTensors& loaded, const std::string& name) {
  auto it = loaded.find(name);
  if (it == loaded.end()) return base::err(WeightLoadError::tensor_not_found(name));
  MlxArray out = std::move(it->second);
  loaded.erase(it);
  return out;
}

}  // namespace

// Collects what expected() needs: the trunk shape for each Analog row, plus the hidden and expert
// sizes. It fails at the first row with no usable analog, so a returned geometry is complete for
// the table.
LoadResult<MtpGeometry> MtpGeometry::from_manifest(const NativeModelManifest& m) {
  std::optional<uint32_t> attention_layer;
  // Stops at the first attention layer, whose tensors stand as the pattern for the head's single
  // layer. A layer whose kind can't be determined is passed over, not reported.
  for (uint32_t i = 0; i < m.layer_count && !attention_layer; ++i) {
    auto kind = layer_kind(m.layer_types, i);
    if (kind.ok() && *kind == Qwen4ExpLayerKind::Attention) attention_layer = i;
  }
  if (!attention_layer) return invalid("trunk manifest has no attention layer to derive geometry from");
  MtpGeometry g;
  for (const MtpRow& row : kMtpRows) {
    // The other rules are computed from the plain sizes or from another row's shape, so they need
    // no lookup in the manifest.
    if (row.rule != ShapeRule::Analog) continue;
    ZO_TRY(std::vector<uint64_t> shape, analog_shape(m, row, *attention_layer));
    g.analogs.emplace_back(row.role, std::move(shape));
  }
  g.hidden = m.hidden_size;
  if (!m.moe.expert_count) return layout_error("qwen4_exp manifest is missing moe.expert_count");
  if (!m.moe.expert_intermediate_size)
    return layout_error("qwen4_exp manifest is missing moe.expert_intermediate_size");
  g.expert_count = *m.moe.expert_count;
  g.expert_intermediate = *m.moe.expert_intermediate_size;
  return g;
}

LoadResult<std::vector<ExpectedTensor>> MtpGeometry::expected() const {
  // Returns a pointer into analogs, or null when the role wasn't collected. Its users copy the
  // shape straight away.
  auto analog_of = [&](Role role) -> const std::vector<uint64_t>* {
    for (const auto& [r, shape] : analogs) {
      if (r == role) return &shape;
    }
    return nullptr;
  };
  const uint64_t h = hidden, e = expert_count, inter = expert_intermediate;
  std::vector<ExpectedTensor> out;
  for (const MtpRow& row : kMtpRows) {
    // Layer-scoped rows are given layer 0, the head's own numbering, whatever index the trunk's
    // attention layer had.
    ExpectedTensor t{row.name, row.role, {}, row.layer_scoped ? LayerSelector(0) : std::nullopt, row.norm};
    switch (row.rule) {
      case ShapeRule::Hidden: t.shape = {h}; break;
      // This norm covers the packed streams, not one hidden vector, so it borrows the shape of the
      // mixer norm, which the table collects as an Analog row.
      case ShapeRule::PackedNorm: {
        const std::vector<uint64_t>* packed = analog_of(Role::Qwen4ExpHcMixerNorm);
        if (packed == nullptr) return invalid("missing packed hidden geometry");
        t.shape = *packed;
        break;
      }
      case ShapeRule::Square: t.shape = {h, h}; break;
      case ShapeRule::Analog: {
        const std::vector<uint64_t>* shape = analog_of(row.role);
        if (shape == nullptr) return invalid(std::string("missing geometry analog for ") + row.name);
        t.shape = *shape;
        break;
      }
      case ShapeRule::Router: t.shape = {e, h}; break;
      // The gate and up projections share one tensor, hence the doubled middle dimension. With 4
      // experts, an intermediate size of 8 and a hidden size of 16, this is {4, 16, 16} and the
      // down tensor below is {4, 16, 8}.
      case ShapeRule::GateUp: t.shape = {e, 2 * inter, h}; break;
      case ShapeRule::Down: t.shape = {e, h, inter}; break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Parses only the safetensors header and reads no tensor data. Failures to open or read are
// reported as a missing weight file, while bad content is reported as an invalid layout. The specs
// carry no role or layer; bind_declared_specs adds those.
LoadResult<std::vector<NativeTensorSpec>> read_sidecar_header_specs(const fs::path& sidecar) {
  auto missing = [&](const std::string& what) {
    return base::err(WeightLoadError::weight_file_missing(sidecar.string() + ": " + what));
  };
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return missing(base::last_os_error_text());
  std::error_code ec;
  const uint64_t file_size = fs::file_size(sidecar, ec);
  if (ec) return missing(base::os_error_text(ec.value()));
  unsigned char len_bytes[8];
  if (!in.read(reinterpret_cast<char*>(len_bytes), 8)) return missing("failed to fill whole buffer");
  uint64_t n = 0;
  // The length is stored little-endian, and building it byte by byte gives the same result on any
  // host. Bytes 10 27 followed by zeros, in hex, give 10000.
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(len_bytes[i]) << (8 * i);
  // Checked before the buffer is allocated, so a corrupt length can't ask for a huge amount of
  // memory. It also keeps 8 + n below from overflowing.
  if (n < 1 || n > kHeaderLimit) {
    return invalid("sidecar header length " + std::to_string(n) + " is outside 1..=" + std::to_string(kHeaderLimit));
  }
  std::string text(n, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(n))) return missing("failed to fill whole buffer");
  auto doc = json::parse(text);
  if (!doc.ok()) return invalid("cannot parse sidecar header: " + doc.error().to_string());
  if (!doc->is_object()) return invalid("sidecar header is not an object");
  // Offsets in the header count from the first data byte, which follows the 8 length bytes and the
  // n header bytes. With n = 1000, data_offsets [0, 4096] become offset 1008 and length 4096, and
  // the file must hold at least 5104 bytes.
  const uint64_t base_offset = 8 + n;
  std::vector<NativeTensorSpec> specs;
  for (const auto& member : doc->members()) {
    const std::string& key = member.first;
    // The format reserves this key for free-form text; it describes no tensor and would otherwise
    // be refused as malformed.
    if (key == "__metadata__") continue;
    const json::Value& entry = member.second;
    auto malformed = [&] { return invalid("sidecar header entry " + key + " is malformed"); };
    const json::Value* dtype = entry.is_object() ? entry.find("dtype") : nullptr;
    if (dtype == nullptr || !dtype->is_string()) return malformed();
    const std::optional<NativeTensorDataType> parsed = core::dtype_from_safetensors(dtype->as_string());
    if (!parsed) return invalid("sidecar tensor " + key + " has unsupported dtype " + dtype->as_string());
    NativeTensorSpec spec;
    spec.name = key;
    spec.dtype = *parsed;
    const json::Value* shape = entry.find("shape");
    if (shape == nullptr || !shape->is_array()) return malformed();
    for (const json::Value& d : shape->items()) {
      if (!d.as_u64()) return malformed();
      spec.shape.push_back(*d.as_u64());
    }
    const json::Value* offsets = entry.find("data_offsets");
    if (offsets == nullptr || !offsets->is_array() || offsets->items().size() != 2) return malformed();
    const std::optional<uint64_t> begin = offsets->items()[0].as_u64(), end = offsets->items()[1].as_u64();
    // Requiring begin <= end keeps the length subtraction below from wrapping. Equal offsets are
    // accepted and give a length of zero.
    if (!begin || !end || *begin > *end) return malformed();
    if (*begin > std::numeric_limits<uint64_t>::max() - base_offset) return malformed();
    // The subtraction form tests for overflow before the sum is made, so the comparison with
    // file_size never sees a wrapped value.
    if (*end > std::numeric_limits<uint64_t>::max() - base_offset || base_offset + *end > file_size) {
      return invalid("sidecar tensor " + key + " extends past its file");
    }
    spec.file = kSidecarFile;
    spec.offset_bytes = base_offset + *begin;
    spec.length_bytes = *end - *begin;
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Checks a set of specs against the contract and returns them in the order of the expected list,
// with role and layer filled in. The loader uses it for the manifest's entries and for the
// sidecar's header, so both meet the same rules. The first failure ends the call.
LoadResult<std::vector<NativeTensorSpec>> bind_declared_specs(const std::vector<ExpectedTensor>& expected,
                                                              std::span<const NativeTensorSpec> specs,
                                                              const fs::path& root, const fs::path& canonical_root,
                                                              const fs::path& sidecar,
                                                              const std::optional<WeightIndex>& index) {
  // Holds pointers into specs, which stay valid for the length of this call. A repeated name is
  // refused because only one of the two entries could be bound.
  std::map<std::string, const NativeTensorSpec*> by_name;
  for (const NativeTensorSpec& s : specs) {
    if (!by_name.emplace(s.name, &s).second) return invalid("duplicate tensor " + s.name);
  }
  std::set<std::string> expected_names;
  for (const ExpectedTensor& e : expected) expected_names.insert(e.name);
  std::vector<std::string> unsupported, missing;
  for (const auto& [name, spec] : by_name) {
    // Extra names are gathered first so that one error lists them all, and the same is done for
    // missing names below.
    if (!expected_names.contains(name)) unsupported.push_back(name);  // map order: ascending
  }
  if (!unsupported.empty()) return invalid("unsupported sidecar tensors " + quoted_list(unsupported));
  for (const ExpectedTensor& e : expected) {
    if (!by_name.contains(e.name)) missing.push_back(e.name);
  }
  if (!missing.empty()) return invalid("missing sidecar tensors " + quoted_list(missing));
  std::vector<NativeTensorSpec> bound;
  for (const ExpectedTensor& e : expected) {
    // The two checks above make the name sets equal, so at() always finds its entry.
    const NativeTensorSpec& s = *by_name.at(e.name);
    if (s.source_quantized || s.quantization || s.quantized_source) {
      return invalid(e.name + " is quantized; this contract requires resident BF16/F16/F32");
    }
    if (!is_float_type(s.dtype)) {
      return invalid(e.name + " must be BF16/F16/F32, got " + core::dtype_display_name(s.dtype));
    }
    // The shape must match exactly, dimension by dimension. A trunk shape was unpacked in
    // analog_shape, so a quantised trunk can still be compared with a float head.
    if (s.shape != e.shape) {
      return invalid(e.name + " shape " + base::shape_text(s.shape) + " disagrees with manifest geometry " +
                     base::shape_text(e.shape));
    }
    ZO_TRY(const fs::path file, resolve_in_root(root, canonical_root, s.file));
    // Compares the resolved file, not the text of the name, so a spec that points at another
    // weight file is refused even if its shape and dtype fit.
    if (!same_path(file, sidecar)) {
      return invalid(e.name + " is bound to " + s.file + " instead of " + kSidecarFile);
    }
    if (index) {
      // An index that doesn't mention the tensor is accepted. Only an entry that places it in a
      // different file is a conflict.
      if (auto it = index->find(e.name); it != index->end() && !same_path(it->second, sidecar)) {
        return invalid(e.name + " conflicts with its file index");
      }
      const std::string base = base_tensor_name(e.name);
      // Scales or biases beside the tensor mark it as quantised even when its own spec says
      // nothing about it.
      if (index->contains(base + ".scales") || index->contains(base + ".biases")) {
        return invalid(e.name + " has quantization sidecars in the file index");
      }
    }
    NativeTensorSpec b = s;
    // Role and layer come from the contract and replace whatever the spec carried, because header
    // specs have neither and the builders are called with layer 0 or none.
    b.role = e.role;
    b.layer_index = e.layer;
    bound.push_back(std::move(b));
  }
  return bound;
}

// An empty optional means that there is no head, which is a normal outcome; once the sidecar
// exists, each failed check is an error. The trunk must already be loaded, since its stream
// geometry, schedule, embedding and output weights are reused.
LoadResult<std::optional<Qwen4ExpMtpWeights>> load_mtp_sidecar(const fs::path& root, const NativeModelManifest& m,
                                                               const Qwen4ExpWeights& trunk) {
  std::error_code ec;
  // The error code overload doesn't throw, and a path whose status can't be read counts as having
  // no sidecar.
  if (!fs::is_regular_file(root / kSidecarFile, ec)) return std::optional<Qwen4ExpMtpWeights>();
  if (!trunk.target_schedule.available()) {
    return layout_error("Deraz Ariz target schedule is unavailable: " + trunk.target_schedule.unavailable_reason);
  }
  if (m.model_family != "qwen4_exp") {
    return invalid("requires model_family qwen4_exp, got " + base::debug_quote(m.model_family));
  }
  const Qwen4ExpStreamGeometry& g = trunk.stream_geometry;
  // The head is built with the trunk's stream geometry but checked against manifest sizes, so the
  // two have to agree before either is used.
  if (static_cast<uint64_t>(g.hidden) != m.hidden_size || !m.qwen4_exp.hc_count ||
      static_cast<int64_t>(*m.qwen4_exp.hc_count) != g.streams) {
    return invalid("trunk stream layout disagrees with manifest");
  }
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    return base::err(WeightLoadError::weight_file_missing("cannot resolve root " + root.string() + ": " +
                                                          base::os_error_text(ec.value())));
  }
  ZO_TRY(const bool multiplier, norm_layout(root, canonical_root));
  std::vector<ExpectedTensor> expected;
  {
    // The geometry is not kept once the expected list is made.
    ZO_TRY(const MtpGeometry geometry, MtpGeometry::from_manifest(m));
    ZO_TRY(expected, geometry.expected());
  }
  ZO_TRY(const fs::path sidecar, resolve_in_root(root, canonical_root, kSidecarFile));
  // The manifest may list the head's tensors or leave them out. If it lists any with this prefix,
  // it must list the whole set, because binding refuses missing names.
  std::vector<NativeTensorSpec> declared;
  for (const NativeTensorSpec& s : m.tensors) {
    if (s.name.starts_with("mtp.")) declared.push_back(s);
  }
  ZO_TRY(const std::vector<NativeTensorSpec> header, read_sidecar_header_specs(sidecar));
  ZO_TRY(const std::optional<WeightIndex> index, read_weight_index(root, canonical_root));
  if (!declared.empty()) {
    ZO_TRY(const std::vector<NativeTensorSpec> bound_declared,
           bind_declared_specs(expected, declared, root, canonical_root, sidecar, index));
    for (const NativeTensorSpec& d : bound_declared) {
      // The header hasn't been bound yet at this point, so a tensor that the manifest declares may
      // still be absent from it.
      auto it = std::find_if(header.begin(), header.end(), [&](const auto& h) { return h.name == d.name; });
      if (it == header.end()) return invalid("sidecar header is missing " + d.name);
      // Offsets and lengths are compared as well as dtype and shape, which catches a sidecar whose
      // tensors have moved since the manifest was made.
      if (it->dtype != d.dtype || it->shape != d.shape || it->offset_bytes != d.offset_bytes ||
          it->length_bytes != d.length_bytes) {
        return invalid("sidecar header disagrees with manifest for " + d.name);
      }
    }
  }
  // The header is bound in both cases, and this result, not the manifest's, is what the loading
  // and building below use.
  ZO_TRY(const std::vector<NativeTensorSpec> bound,
         bind_declared_specs(expected, header, root, canonical_root, sidecar, index));
  std::set<std::string> names;
  for (const NativeTensorSpec& s : bound) names.insert(s.name);
  auto read =
      mlx_sys::io::load_safetensors_mmap_filtered(sidecar.string(), mlx_sys::io::SafetensorsFilter::Only, names);
  if (!read.ok()) return base::err(WeightLoadError::weight_file_missing(read.error()));
  LoadedTensors tensors;
  for (auto& [name, array] : *read) tensors.emplace(name, std::move(array));
  {
    std::vector<const MlxArray*> all;
    for (const auto& [name, array] : tensors) all.push_back(&array);
    // Loaded arrays are lazy, so this forces the reads now. A failed read is then reported here,
    // before the values are adjusted or handed to a builder.
    if (auto st = mlx_sys::try_eval(all); !st.ok()) return layout_error("Deraz Ariz MTP evaluation: " + st.error());
  }
  // Has to come before the norm step, which can change a norm's dtype to float32 and so break the
  // match with its declared type.
  ZO_RETURN_IF_ERROR(validate_loaded(bound, tensors));
  ZO_RETURN_IF_ERROR(apply_norm_layout(multiplier, expected, tensors));

  const float eps = m.rms_norm_eps.value_or(1e-6f);
  const float theta = m.rope_theta ? static_cast<float>(*m.rope_theta) : 10000.0f;
  ZO_TRY(const uint32_t rotary_dim, rotary_dims_of(m));
  const core::NativeQwen4ExpConfig& x = m.qwen4_exp;
  // Each entry pairs a manifest key with a pointer to its optional, so that the error can name the
  // absent one. Passing this loop is what makes the dereferences of these fields below valid.
  const std::pair<const char*, const std::optional<uint32_t>*> required[] = {
      {"hc_lowrank", &x.hc_lowrank},
      {"indexer_n_heads", &x.indexer_n_heads},
      {"indexer_kv_heads", &x.indexer_kv_heads},
      {"indexer_head_dim", &x.indexer_head_dim},
      {"indexer_compress_ratio", &x.indexer_compress_ratio},
      {"indexer_budget", &x.indexer_budget}};
  for (const auto& [key, value] : required) {
    if (!*value) return layout_error(std::string("qwen4_exp manifest is missing ") + key);
  }
  auto qsa = QsaConfig::create(*x.indexer_n_heads, *x.indexer_kv_heads, *x.indexer_head_dim, rotary_dim,
                               *x.indexer_compress_ratio, *x.indexer_budget, m.hidden_size, eps, theta);
  if (!qsa.ok()) return invalid("qsa config: " + qsa.error());
  auto attention = Qwen4ExpAttentionConfig::create(m.hidden_size, m.attention_head_count, m.kv_head_count,
                                                   m.attention_head_dim, rotary_dim, theta, eps);
  if (!attention.ok()) return invalid("attention config: " + attention.error());

  // The head's own taps: the trunk's roles under labels that name the head in their errors.
  constexpr ResidualRoles kHeadMixer{kMixerRoles.norm, kMixerRoles.down, kMixerRoles.up, std::nullopt, "mtp_hc_mixer"};
  constexpr ResidualRoles kHeadAttn{kAttnRoles.norm, kAttnRoles.down, kAttnRoles.up, kAttnRoles.inject, "mtp_attn_hc"};
  constexpr ResidualRoles kHeadMlp{kMlpRoles.norm, kMlpRoles.down, kMlpRoles.up, kMlpRoles.inject, "mtp_mlp_hc"};
  const TensorSpecs specs = bound;
  Qwen4ExpMtpWeights w;
  // The layer argument must match what binding assigned: none for the mixer and 0 for the layer's
  // own parts. Each step here must remove the tensors it uses from the map for the leftover check
  // below to pass.
  ZO_TRY(w.head.hc_mixer, take_gated_residual(specs, tensors, std::nullopt, g, *x.hc_lowrank, eps, kHeadMixer));
  ZO_TRY(Qwen4ExpGatedResidual attn_hc, take_gated_residual(specs, tensors, 0, g, *x.hc_lowrank, eps, kHeadAttn));
  ZO_TRY(Qwen4ExpGatedResidual mlp_hc, take_gated_residual(specs, tensors, 0, g, *x.hc_lowrank, eps, kHeadMlp));
  ZO_TRY(Qwen4ExpAttention qsa_layer, build_qsa_attention(specs, tensors, 0, *attention, *qsa));
  if (!m.moe.expert_count) return layout_error("qwen4_exp manifest is missing moe.expert_count");
  if (!m.moe.expert_intermediate_size)
    return layout_error("qwen4_exp manifest is missing moe.expert_intermediate_size");
  // The two expert sizes were already required when the geometry was built; this count is needed
  // only for building the experts.
  if (!m.moe.experts_per_token) return layout_error("qwen4_exp manifest is missing moe.experts_per_token");
  ZO_TRY(Qwen4ExpMoe moe,
         build_moe(specs, tensors, 0, m.hidden_size, *m.moe.expert_count, *m.moe.expert_intermediate_size,
                   *m.moe.experts_per_token, m.moe_norm_topk_prob, nullptr));
  // The next four carry Role::Other, which can't tell them apart, so they are fetched by full
  // name.
  ZO_TRY(w.pre_fc_norm_embedding, take_required_plain(tensors, "mtp.pre_fc_norm_embedding.weight"));
  ZO_TRY(w.pre_fc_norm_hidden, take_required_plain(tensors, "mtp.pre_fc_norm_hidden.weight"));
  ZO_TRY(w.fc_embedding, take_named_weight(specs, tensors, "mtp.fc_embedding.weight"));
  ZO_TRY(w.fc_hidden, take_named_weight(specs, tensors, "mtp.fc_hidden.weight"));
  // A leftover means that the table lists a tensor that no builder used, so a new row also needs
  // code that consumes it.
  if (!tensors.empty()) return invalid("tensor " + tensors.begin()->first + " was loaded but not consumed");
  w.head.layers.push_back(
      Qwen4ExpLayerWeights{std::move(attn_hc), std::move(mlp_hc), std::move(qsa_layer), std::move(moe), std::nullopt});
  // The table has no embedding or output tensors, so the head takes both from the trunk.
  w.head.embedding = trunk.embedding;
  w.head.lm_head = trunk.lm_head;
  w.head.stream_geometry = g;
  w.head.target_schedule = trunk.target_schedule;
  w.streams = g.streams;
  w.hidden = g.hidden;
  w.width = g.width;
  w.eps = eps;
  return std::optional<Qwen4ExpMtpWeights>(std::move(w));
}

}  // namespace zo::model::qwen4_exp
