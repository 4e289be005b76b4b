/*
 * Turns a checkpoint directory into a ready Whisper model. WhisperModel::load validates
 * config.json into dimensions, then gathers the tensors of the listed files into one map under
 * native names, evaluating them file by file. The encoder and decoder loaders take their weights
 * out of that map by name, down through blocks, attention and dense layers, so each tensor has one
 * owner and a missing required one stops the load. The type of the token embedding sets the
 * compute type and must be read before the decoder takes that tensor. Failures come back as a
 * WhisperError whose kind picks the message prefix.
 */
#include "model/whisper/whisper_model.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/file.h"
#include "core/manifest/whisper_layout.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::whisper {

namespace ops = mlx_sys::ops;

std::string WhisperError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "invalid Whisper config: " + text_;
    case Kind::WeightLoad: return "failed to load Whisper weights: " + text_;
    case Kind::Tokenizer: return "invalid Whisper tokenizer contract: " + text_;
    case Kind::Eval: return "Whisper MLX evaluation failed: " + text_;
    case Kind::UnsupportedLanguage: return "unsupported Whisper language: " + text_;
  }
  // Reached only if the kind holds no listed value; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return text_;
}

namespace {

// Ties a config key to the field it fills. Parsing and printing both walk the same table, so a new
// dimension needs one row here to be required, read and shown.
struct DimKey {
  const char* name;
  std::size_t WhisperDims::*member;
};
// The order matters for messages: the first missing key in this order is the one reported, and
// debug_string prints the fields in it.
constexpr DimKey kWhisperDimKeys[] = {
    {"n_mels", &WhisperDims::n_mels},
    {"n_audio_ctx", &WhisperDims::n_audio_ctx},
    {"n_audio_state", &WhisperDims::n_audio_state},
    {"n_audio_head", &WhisperDims::n_audio_head},
    {"n_audio_layer", &WhisperDims::n_audio_layer},
    {"n_vocab", &WhisperDims::n_vocab},
    {"n_text_ctx", &WhisperDims::n_text_ctx},
    {"n_text_state", &WhisperDims::n_text_state},
    {"n_text_head", &WhisperDims::n_text_head},
    {"n_text_layer", &WhisperDims::n_text_layer},
};

std::string block_name(const char* stack, std::size_t i) { return std::string(stack) + std::to_string(i); }

// One file's tensors under their native names: a tensor of the transformers layout is renamed
// (or dropped, when the native layout computes or shares it), and its convolution weights are
// reordered to the (out, kernel, in) order conv1d reads. The hub's Whisper checkpoints come in
// that layout (and their config.json in its key names, read by native_whisper_config), so a
// hub checkpoint loads as it is served instead of failing on its tensor names.
WhisperTensors native_tensors(mlx_sys::io::TensorMap loaded) {
  WhisperTensors tensors;
  for (auto& [name, array] : loaded) {
    // Three outcomes: no value means the name is not a hub name and is kept as it is, an empty
    // native name means the tensor is dropped, and anything else is the new name.
    const std::optional<core::NativeWhisperTensor> hub = core::native_whisper_tensor(name);
    if (!hub) {
      tensors.insert_or_assign(name, std::move(array));
    } else if (!hub->native.empty()) {
      // Swapping the last two axes turns (out, in, kernel) into (out, kernel, in), for example
      // (384, 80, 3) into (384, 3, 80). contiguous then lays the data out in that order instead of
      // leaving a strided view.
      tensors.insert_or_assign(hub->native,
                               hub->pytorch_conv_order ? ops::contiguous(ops::transpose(array, {0, 2, 1})) : array);
    }
  }
  return tensors;
}

}  // namespace

WhisperResult<WhisperDims> WhisperDims::from_config(const base::json::Value& config) {
  WhisperDims d;
  for (const DimKey& key : kWhisperDimKeys) {
    // A config that is not an object finds no key, so it fails on the first one with "missing
    // positive field n_mels".
    const base::json::Value* v = config.is_object() ? config.find(key.name) : nullptr;
    const auto n = v != nullptr && v->is_u64() ? v->as_u64() : std::nullopt;
    // Zero is refused here, before the checks below take remainders by the head counts, where a
    // zero would divide by zero.
    if (!n || *n == 0) return base::err(WhisperError::config(std::string("missing positive field ") + key.name));
    d.*key.member = static_cast<std::size_t>(*n);
  }
  // Every decoding window starts with the four-token prompt at positions 0..3, so a text context
  // shorter than that could never transcribe anything: its first prompt pass would fail on the
  // positional rows and take the generation worker down with it.
  if (d.n_audio_ctx != 1500 || d.n_audio_state != d.n_text_state || d.n_audio_state % d.n_audio_head != 0 ||
      d.n_text_state % d.n_text_head != 0 || d.n_text_ctx < kWhisperPromptTokens || d.n_text_ctx > 448) {
    // Among the refused cases are widths that the heads do not divide: 384 with 6 heads passes,
    // 384 with 5 leaves 4 over. MultiHeadAttention::load relies on this for its division.
    return base::err(WhisperError::config("unsupported dimensions " + d.debug_string()));
  }
  return d;
}

std::string WhisperDims::debug_string() const {
  std::string s = "WhisperDims {";
  // Starts as a space and becomes a comma after the first field, giving "WhisperDims { n_mels: 80,
  // n_audio_ctx: 1500, ... }".
  const char* sep = " ";
  for (const DimKey& key : kWhisperDimKeys) {
    s += sep;
    s += key.name;
    s += ": " + std::to_string(this->*key.member);
    sep = ", ";
  }
  return s + " }";
}

// Moves the tensor out and erases its entry, so a second request for the same name fails as
// missing. The move has to come before the erase, which destroys the entry.
WhisperResult<MlxArray> take_required(WhisperTensors& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) return base::err(WhisperError::weights("missing tensor " + name));
  MlxArray a = std::move(it->second);
  tensors.erase(it);
  return a;
}

WhisperResult<DenseLinear> DenseLinear::load(WhisperTensors& tensors, const std::string& prefix) {
  DenseLinear d;
  ZO_TRY(d.weight, take_required(tensors, prefix + ".weight"));
  // A missing bias is not an error: the field stays empty, as for the cross-attention key.
  // LayerNormWeights::load, by contrast, requires both tensors.
  if (auto it = tensors.find(prefix + ".bias"); it != tensors.end()) {
    d.bias = std::move(it->second);
    tensors.erase(it);
  }
  return d;
}

WhisperResult<LayerNormWeights> LayerNormWeights::load(WhisperTensors& tensors, const std::string& prefix) {
  LayerNormWeights n;
  ZO_TRY(n.weight, take_required(tensors, prefix + ".weight"));
  ZO_TRY(n.bias, take_required(tensors, prefix + ".bias"));
  return n;
}

WhisperResult<MultiHeadAttention> MultiHeadAttention::load(WhisperTensors& tensors, const std::string& prefix,
                                                           std::size_t n_state, std::size_t n_head) {
  MultiHeadAttention a;
  a.n_head = n_head;
  a.head_dim = n_state / n_head;
  // This is head_dim to the power -1/4. Applied to both query and key it multiplies out to the
  // usual 1 / sqrt(head_dim): for 64 it is about 0.354, and its square is 1/8.
  a.scale = std::pow(static_cast<float>(a.head_dim), -0.25f);
  ZO_TRY(a.query, DenseLinear::load(tensors, prefix + ".query"));
  ZO_TRY(a.key, DenseLinear::load(tensors, prefix + ".key"));
  ZO_TRY(a.value, DenseLinear::load(tensors, prefix + ".value"));
  ZO_TRY(a.out, DenseLinear::load(tensors, prefix + ".out"));
  return a;
}

WhisperResult<ResidualAttentionBlock> ResidualAttentionBlock::load(WhisperTensors& tensors, const std::string& prefix,
                                                                   std::size_t n_state, std::size_t n_head,
                                                                   bool cross) {
  ResidualAttentionBlock b;
  ZO_TRY(b.attn, MultiHeadAttention::load(tensors, prefix + ".attn", n_state, n_head));
  ZO_TRY(b.attn_ln, LayerNormWeights::load(tensors, prefix + ".attn_ln"));
  // Only decoder blocks attend to the audio. Encoder blocks pass false, which leaves both
  // cross-attention fields empty and asks for no such tensors.
  if (cross) {
    ZO_TRY(b.cross_attn, MultiHeadAttention::load(tensors, prefix + ".cross_attn", n_state, n_head));
    ZO_TRY(b.cross_attn_ln, LayerNormWeights::load(tensors, prefix + ".cross_attn_ln"));
  }
  ZO_TRY(b.mlp1, DenseLinear::load(tensors, prefix + ".mlp1"));
  ZO_TRY(b.mlp2, DenseLinear::load(tensors, prefix + ".mlp2"));
  ZO_TRY(b.mlp_ln, LayerNormWeights::load(tensors, prefix + ".mlp_ln"));
  return b;
}

// Computes the sinusoidal table row by row: sines in the first half of the columns, cosines in the
// second. With n_state 4, row p holds sin(p), sin(p / 10000), cos(p), cos(p / 10000).
std::vector<float> encoder_positional_table(std::size_t n_ctx, std::size_t n_state) {
  std::vector<float> table(n_ctx * n_state, 0.0f);
  const std::size_t half = n_state / 2;
  // Treating half as at least 2 keeps the divisor at 1 or more; a half of 1 would otherwise divide
  // by zero and a half of 0 would wrap around.
  const double increment = std::log(10000.0) / static_cast<double>(std::max<std::size_t>(half, 2) - 1);
  for (std::size_t p = 0; p < n_ctx; ++p) {
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = static_cast<double>(p) * std::exp(-increment * static_cast<double>(j));
      table[p * n_state + j] = static_cast<float>(std::sin(angle));
      table[p * n_state + half + j] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

WhisperResult<AudioEncoder> AudioEncoder::load(WhisperTensors& tensors, const WhisperDims& dims, MlxDtype compute) {
  AudioEncoder e;
  // The table is always computed and a stored one is never looked up, so the encoder does not
  // depend on what the checkpoint holds for it.
  const std::vector<float> table = encoder_positional_table(dims.n_audio_ctx, dims.n_audio_state);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(table.data()),
                                            table.size() * sizeof(float));
  e.positional = MlxArray::from_raw_data(
      bytes, {static_cast<int32_t>(dims.n_audio_ctx), static_cast<int32_t>(dims.n_audio_state)}, MlxDtype::Float32);
  // Matches the weights' type, because MLX promotes a half-precision array to 32-bit when it is
  // added to a 32-bit one, and that would carry on through the later layers.
  if (compute != MlxDtype::Float32) e.positional = ops::astype(e.positional, compute);
  for (std::size_t i = 0; i < dims.n_audio_layer; ++i) {
    ZO_TRY(ResidualAttentionBlock b, ResidualAttentionBlock::load(tensors, block_name("encoder.blocks.", i),
                                                                  dims.n_audio_state, dims.n_audio_head, false));
    e.blocks.push_back(std::move(b));
  }
  ZO_TRY(e.conv1_weight, take_required(tensors, "encoder.conv1.weight"));
  ZO_TRY(e.conv1_bias, take_required(tensors, "encoder.conv1.bias"));
  ZO_TRY(e.conv2_weight, take_required(tensors, "encoder.conv2.weight"));
  ZO_TRY(e.conv2_bias, take_required(tensors, "encoder.conv2.bias"));
  ZO_TRY(e.ln_post, LayerNormWeights::load(tensors, "encoder.ln_post"));
  return e;
}

WhisperResult<TextDecoder> TextDecoder::load(WhisperTensors& tensors, const WhisperDims& dims) {
  TextDecoder d;
  for (std::size_t i = 0; i < dims.n_text_layer; ++i) {
    ZO_TRY(ResidualAttentionBlock b, ResidualAttentionBlock::load(tensors, block_name("decoder.blocks.", i),
                                                                  dims.n_text_state, dims.n_text_head, true));
    d.blocks.push_back(std::move(b));
  }
  ZO_TRY(d.token_embedding, take_required(tensors, "decoder.token_embedding.weight"));
  // Unlike the encoder's table, the decoder's positions are weights and must be present in the
  // checkpoint.
  ZO_TRY(d.positional, take_required(tensors, "decoder.positional_embedding"));
  ZO_TRY(d.ln, LayerNormWeights::load(tensors, "decoder.ln"));
  d.n_text_state = dims.n_text_state;
  return d;
}

WhisperResult<WhisperModel> WhisperModel::load(const std::filesystem::path& dir, std::span<const std::string> files) {
  const std::filesystem::path config_path = dir / "config.json";
  auto text = base::read_file(config_path.string());
  if (!text.ok()) {
    return base::err(WhisperError::config("read " + config_path.string() + ": " + text.error().message));
  }
  auto doc = base::json::parse(*text);
  if (!doc.ok()) return base::err(WhisperError::config("parse config.json: " + doc.error().to_string()));
  // Checked on the document as read, before its keys are converted, so a config for another model
  // is refused by type and not by a missing dimension.
  const base::json::Value* model_type = doc->is_object() ? doc->find("model_type") : nullptr;
  if (model_type == nullptr || !model_type->is_string() || model_type->as_string() != "whisper") {
    return base::err(WhisperError::config("model_type must be whisper"));
  }
  // The conversion to native key names comes first, so from_config only has to know one set of
  // keys.
  ZO_TRY(const WhisperDims dims, WhisperDims::from_config(core::native_whisper_config(*doc)));

  // The set drops files listed twice and fixes the load order by path. If two files hold the same
  // tensor name, the one later in path order wins, whatever order the caller used.
  std::set<std::filesystem::path> paths;
  for (const std::string& f : files) paths.insert(dir / f);
  WhisperTensors tensors;
  for (const std::filesystem::path& path : paths) {
    auto loaded = mlx_sys::io::load_safetensors(path.string());
    if (!loaded.ok()) return base::err(WhisperError::weights("load " + path.string() + ": " + loaded.error()));
    WhisperTensors file = native_tensors(std::move(loaded).value());
    std::vector<const MlxArray*> arrays;
    arrays.reserve(file.size());
    for (const auto& [name, array] : file) arrays.push_back(&array);
    // Forces the lazy reads and transposes now, so a failure is reported with its file instead of
    // surfacing in a first transcription. The pointers refer into file, which must not change
    // until this returns.
    if (auto done = mlx_sys::try_eval(arrays); !done.ok()) {
      return base::err(WhisperError::eval("materialize " + path.string() + ": " + done.error()));
    }
    for (auto& [name, array] : file) tensors.insert_or_assign(name, std::move(array));
  }
  tensors.erase("alignment_heads");
  // Only looked up, not taken: TextDecoder::load still needs to find it in the map.
  auto embedding = tensors.find("decoder.token_embedding.weight");
  if (embedding == tensors.end()) {
    return base::err(WhisperError::weights("missing decoder.token_embedding.weight in native checkpoint"));
  }
  const MlxDtype compute = embedding->second.dtype();
  // Integer types are refused because this type becomes the one the encoder's position table is
  // cast to.
  if (compute != MlxDtype::Float16 && compute != MlxDtype::Float32 && compute != MlxDtype::Bfloat16) {
    return base::err(WhisperError::weights(std::string("decoder token embedding must be floating point, got ") +
                                           mlx_sys::debug_name(compute)));
  }
  ZO_TRY(AudioEncoder encoder, AudioEncoder::load(tensors, dims, compute));
  ZO_TRY(TextDecoder decoder, TextDecoder::load(tensors, dims));
  // from_config accepts any positive vocabulary size and bin count; the limits to 51865 or 51866
  // and to 80 or 128 are enforced here and on the next line. Both calls return plain text errors,
  // which the last argument wraps into a WhisperError.
  ZO_TRY_WITH(WhisperTokenizer tokenizer, WhisperTokenizer::create(dims.n_vocab), WhisperError::tokenizer);
  ZO_TRY_WITH(auto mel, WhisperMel::create(dims.n_mels), WhisperError::config);
  return WhisperModel{std::move(encoder), std::move(decoder), std::move(tokenizer), std::move(mel), dims, compute};
}

}  // namespace zo::model::whisper
