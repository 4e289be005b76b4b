// The Whisper contract: the speech model keeps its checkpoint's tensor names, so the manifest is
// checked against the model's own `config.json` and a table of named tensor shapes. A checkpoint
// of the transformers layout is checked through its native names, dimensions and shapes: the
// model hub serves Whisper only in that layout, so checking the native names alone would refuse
// every Whisper checkpoint as it is downloaded (core/manifest/whisper_layout.h).

#include <string_view>
#include <unordered_map>

#include "base/file.h"
#include "base/json.h"
#include "core/manifest/manifest_json.h"
#include "core/manifest/validate_internal.h"
#include "core/manifest/whisper_layout.h"

namespace zo::core::validate_internal {
namespace {

struct WhisperConfig {
  std::uint64_t n_mels, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_vocab, n_text_ctx, n_text_state,
      n_text_head, n_text_layer;
};

base::Result<WhisperConfig, NativeModelError> read_config(const base::json::Value& v) {
  WhisperConfig c{};
  const std::pair<const char*, std::uint64_t*> keys[] = {
      {"n_mels", &c.n_mels},
      {"n_audio_ctx", &c.n_audio_ctx},
      {"n_audio_state", &c.n_audio_state},
      {"n_audio_head", &c.n_audio_head},
      {"n_audio_layer", &c.n_audio_layer},
      {"n_vocab", &c.n_vocab},
      {"n_text_ctx", &c.n_text_ctx},
      {"n_text_state", &c.n_text_state},
      {"n_text_head", &c.n_text_head},
      {"n_text_layer", &c.n_text_layer},
  };
  for (const auto& [key, out] : keys) {
    ZO_TRY(*out, whisper_positive_config_u32(v, key));
  }
  return c;
}

// The native shape of the first entry of each native name, so a lookup costs the same for every
// layer.
class TensorIndex {
 public:
  explicit TensorIndex(const std::vector<NativeTensorSpec>& tensors) {
    for (const NativeTensorSpec& t : tensors) {
      std::optional<NativeWhisperTensor> hub = native_whisper_tensor(t.name);
      if (hub && hub->native.empty()) continue;
      by_name_.emplace(hub ? hub->native : t.name, native_whisper_shape(t.name, t.shape));
    }
  }
  Status expect(const std::string& name, const std::vector<std::uint64_t>& shape) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return invalid("Whisper manifest is missing tensor " + name);
    if (it->second != shape) {
      return invalid("Whisper tensor " + name + " shape " + format_shape(it->second) + ", expected " +
                     format_shape(shape));
    }
    return {};
  }

 private:
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_name_;
};

}  // namespace

Status validate_whisper_manifest(const std::filesystem::path& root_dir, const NativeModelManifest& m) {
  for (const NativeTensorSpec& t : m.tensors) {
    if (t.role != Role::Other || t.layer_index) {
      return invalid("Whisper tensors must preserve exact checkpoint names with role=other");
    }
  }
  for (const NativeTensorSpec& t : m.tensors) {
    if (t.source_quantized) {
      return invalid("Whisper native runtime currently requires floating-point weights");
    }
  }
  const std::filesystem::path path = root_dir / "config.json";
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    return base::err(
        NativeModelError::read_manifest(path, std::error_code(bytes.error().code, std::generic_category())));
  }
  auto doc = base::json::parse(*bytes);
  if (!doc.ok()) {
    return base::err(NativeModelError::parse_manifest(path, doc.error().to_string()));
  }
  const base::json::Value* model_type = doc->is_object() ? doc->find("model_type") : nullptr;
  if (model_type == nullptr || !model_type->is_string() || model_type->as_string() != "whisper") {
    return invalid("Whisper manifest requires config.json model_type=whisper");
  }
  ZO_TRY(const WhisperConfig c, read_config(native_whisper_config(*doc)));
  const std::uint64_t s = c.n_audio_state;
  if (s != c.n_text_state) {
    return invalid("Whisper audio/text state widths must match, got " + num(s) + "/" + num(c.n_text_state));
  }
  if (s % c.n_audio_head != 0 || s % c.n_text_head != 0) {
    return invalid("Whisper state widths must divide evenly across attention heads");
  }
  if (c.n_vocab != 51865 && c.n_vocab != 51866) {
    return invalid("Whisper native tokenizer supports multilingual vocabularies 51865/51866, got " + num(c.n_vocab));
  }
  if (m.layer_count != c.n_audio_layer || m.hidden_size != s || m.attention_head_count != c.n_audio_head ||
      m.attention_head_dim != s / c.n_audio_head || m.vocab_size != c.n_vocab) {
    return invalid("Whisper manifest architecture does not match config.json");
  }
  const TensorIndex index(m.tensors);
  ZO_RETURN_IF_ERROR(index.expect("encoder.conv1.weight", {s, 3, c.n_mels}));
  ZO_RETURN_IF_ERROR(index.expect("encoder.conv2.weight", {s, 3, s}));
  ZO_RETURN_IF_ERROR(index.expect("encoder.ln_post.weight", {s}));
  ZO_RETURN_IF_ERROR(index.expect("decoder.token_embedding.weight", {c.n_vocab, s}));
  ZO_RETURN_IF_ERROR(index.expect("decoder.positional_embedding", {c.n_text_ctx, s}));
  ZO_RETURN_IF_ERROR(index.expect("decoder.ln.weight", {s}));
  // The layer counts equal the manifest's layer_count (audio) or are bounded by the first
  // missing name (text), so these loops end at the first absent block.
  for (std::uint64_t i = 0; i < c.n_audio_layer; ++i) {
    const std::string block = "encoder.blocks." + num(i) + ".";
    ZO_RETURN_IF_ERROR(index.expect(block + "attn.query.weight", {s, s}));
    ZO_RETURN_IF_ERROR(index.expect(block + "mlp1.weight", {4 * s, s}));
    ZO_RETURN_IF_ERROR(index.expect(block + "mlp2.weight", {s, 4 * s}));
  }
  for (std::uint64_t i = 0; i < c.n_text_layer; ++i) {
    const std::string block = "decoder.blocks." + num(i) + ".";
    for (const char* part :
         {"attn.query.weight", "cross_attn.query.weight", "cross_attn.key.weight", "cross_attn.value.weight"}) {
      ZO_RETURN_IF_ERROR(index.expect(block + part, {s, s}));
    }
  }
  if (c.n_audio_ctx != 1500 || c.n_text_ctx > 448) {
    return invalid("Whisper runtime expects n_audio_ctx=1500 and n_text_ctx<=448, got " + num(c.n_audio_ctx) + "/" +
                   num(c.n_text_ctx));
  }
  return {};
}

}  // namespace zo::core::validate_internal
