/*
 * Translates Whisper checkpoints in the transformers layout into the native one: config keys,
 * tensor names and convolution weight shapes. Tensor names go through fixed tables, first for
 * whole names and then for per-layer parts, and a name that fits neither gives nullopt. Config
 * keys are translated only when the config is recognised as transformers, so a native config
 * passes through unchanged. The functions share no mutable state and can be called in any order,
 * but the shape function needs the tensor's original name, not its translated one.
 */
#include "core/manifest/whisper_layout.h"

#include <charconv>
#include <span>
#include <utility>

namespace zo::core {
namespace {

struct Rename {
  std::string_view from;
  std::string_view to;
};

// The parts of an encoder or decoder layer, before the ".weight" / ".bias" suffix.
constexpr Rename kLayerParts[] = {
    {"self_attn.q_proj", "attn.query"},
    {"self_attn.k_proj", "attn.key"},
    {"self_attn.v_proj", "attn.value"},
    {"self_attn.out_proj", "attn.out"},
    {"self_attn_layer_norm", "attn_ln"},
    {"encoder_attn.q_proj", "cross_attn.query"},
    {"encoder_attn.k_proj", "cross_attn.key"},
    {"encoder_attn.v_proj", "cross_attn.value"},
    {"encoder_attn.out_proj", "cross_attn.out"},
    {"encoder_attn_layer_norm", "cross_attn_ln"},
    {"fc1", "mlp1"},
    {"fc2", "mlp2"},
    {"final_layer_norm", "mlp_ln"},
};

// The tensors of a stack outside its layers, full names after the stack's prefix.
constexpr Rename kEncoderTensors[] = {
    {"conv1.weight", "encoder.conv1.weight"},
    {"conv1.bias", "encoder.conv1.bias"},
    {"conv2.weight", "encoder.conv2.weight"},
    {"conv2.bias", "encoder.conv2.bias"},
    {"layer_norm.weight", "encoder.ln_post.weight"},
    {"layer_norm.bias", "encoder.ln_post.bias"},
    {"embed_positions.weight", ""},
};
constexpr Rename kDecoderTensors[] = {
    {"embed_tokens.weight", "decoder.token_embedding.weight"},
    {"embed_positions.weight", "decoder.positional_embedding"},
    {"layer_norm.weight", "decoder.ln.weight"},
    {"layer_norm.bias", "decoder.ln.bias"},
};

// Matches the full transformers names only, so a native "encoder.conv1.weight" is never
// transposed, and neither are the biases.
bool is_conv_weight(std::string_view name) {
  return name == "model.encoder.conv1.weight" || name == "model.encoder.conv2.weight";
}

// "layers.{i}.{part}.{suffix}" under a stack: "{blocks}{i}.{native part}.{suffix}".
std::optional<std::string> layer_tensor(std::string_view rest, std::string_view blocks) {
  // For example, "layers.3.self_attn.q_proj.weight" with blocks "encoder.blocks." becomes
  // "encoder.blocks.3.attn.query.weight".
  constexpr std::string_view kLayers = "layers.";
  if (!rest.starts_with(kLayers)) return std::nullopt;
  rest.remove_prefix(kLayers.size());
  const std::size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  unsigned long long index = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, index);
  // The number must fill the whole segment, so "3x", "-1" and an overflowing index are refused.
  // The parsed value is then dropped, because the output reuses the original digits.
  if (ec != std::errc() || end != rest.data() + dot) return std::nullopt;
  const std::string_view layer = rest.substr(0, dot);
  std::string_view part = rest.substr(dot + 1);
  std::string_view suffix;
  // The suffix is cut from the end because a part can itself contain dots, as "self_attn.q_proj"
  // does.
  for (std::string_view s : {std::string_view(".weight"), std::string_view(".bias")}) {
    if (part.ends_with(s)) suffix = s;
  }
  if (suffix.empty()) return std::nullopt;
  part.remove_suffix(suffix.size());
  for (const Rename& r : kLayerParts) {
    if (r.from == part) return std::string(blocks) + std::string(layer) + "." + std::string(r.to) + std::string(suffix);
  }
  return std::nullopt;
}

std::optional<std::string> stack_tensor(std::string_view rest, std::span<const Rename> tensors,
                                        std::string_view blocks) {
  for (const Rename& r : tensors) {
    if (r.from == rest) return std::string(r.to);
  }
  return layer_tensor(rest, blocks);
}

}  // namespace

bool is_transformers_whisper_config(const base::json::Value& config) {
  // A config that has both keys counts as native.
  return config.is_object() && config.find("d_model") != nullptr && config.find("n_audio_state") == nullptr;
}

base::json::Value native_whisper_config(const base::json::Value& config) {
  base::json::Value out = config;
  if (!is_transformers_whisper_config(config)) return out;
  for (const WhisperDimKey& key : kWhisperDimKeys) {
    // A native key already present wins over its transformers counterpart.
    if (out.find(key.native) != nullptr) continue;
    if (const base::json::Value* v = config.find(key.transformers)) out.set(key.native, *v);
  }
  return out;
}

// Accepts an integer from 1 to `max` inclusive. A refusal carries the key actually looked up, so
// for a transformers config it names the key that file uses.
base::Result<std::uint32_t, WhisperDimRefusal> whisper_config_dim(const base::json::Value& config,
                                                                  std::string_view native, std::uint32_t max) {
  std::string key(native);
  if (is_transformers_whisper_config(config) && config.find(native) == nullptr) {
    for (const WhisperDimKey& k : kWhisperDimKeys) {
      if (k.native == native) key = k.transformers;
    }
  }
  const base::json::Value* v = config.is_object() ? config.find(key) : nullptr;
  if (v == nullptr) return base::err(WhisperDimRefusal{std::move(key), ""});
  if (std::optional<std::uint64_t> n = v->is_u64() ? v->as_u64() : std::nullopt; n && *n >= 1 && *n <= max) {
    return static_cast<std::uint32_t>(*n);
  }
  // A present but unusable value, such as 0, is returned as JSON text; a missing key was refused
  // above without one.
  return base::err(WhisperDimRefusal{std::move(key), base::json::write(*v)});
}

std::optional<NativeWhisperTensor> native_whisper_tensor(std::string_view name) {
  constexpr std::string_view kEncoder = "model.encoder.";
  constexpr std::string_view kDecoder = "model.decoder.";
  std::optional<std::string> native;
  if (name == "proj_out.weight") {
    native = "";  // the output projection is the token embedding
  } else if (name.starts_with(kEncoder)) {
    native = stack_tensor(name.substr(kEncoder.size()), kEncoderTensors, "encoder.blocks.");
  } else if (name.starts_with(kDecoder)) {
    native = stack_tensor(name.substr(kDecoder.size()), kDecoderTensors, "decoder.blocks.");
  }
  // Tests the optional and not the text, so a name mapped to an empty string still returns a
  // result.
  if (!native) return std::nullopt;
  return NativeWhisperTensor{std::move(*native), is_conv_weight(name)};
}

std::vector<std::uint64_t> native_whisper_shape(std::string_view name, std::vector<std::uint64_t> shape) {
  // Swaps the last two dimensions: {384, 80, 3} becomes {384, 3, 80}. Any other rank is returned
  // as it is, which also keeps the indexing in bounds.
  if (is_conv_weight(name) && shape.size() == 3) std::swap(shape[1], shape[2]);
  return shape;
}

}  // namespace zo::core
