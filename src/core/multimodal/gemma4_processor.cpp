/*
 * Reads the Gemma 4 settings from a model config and a processor config, and turns images, audio
 * clips and videos into runs of placeholder tokens. from_model_and_processor_config has to run
 * first, because the replacement methods depend on the token ids and caps it fills in. An image
 * goes through gemma4_target_size and compute_soft_tokens to get its count, a clip's count comes
 * from its number of samples, and a video brings its own count per frame. Each run is enclosed by
 * a begin and an end token, and failures come back as Gemma4UnifiedError values.
 */
#include "core/multimodal/gemma4_processor.h"

#include <cmath>

#include "base/text.h"

namespace zo::core {

namespace {

using G4ConfigErr = Gemma4UnifiedError;
using base::json::Value;

// Accepts null and non-object values, so nested lookups can be chained without a check at each
// step.
const Value* g4_lookup(const Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->find(key) : nullptr;
}

// The first present u32 among (value, key) pairs.
std::optional<std::uint32_t> g4_first_u32(std::initializer_list<std::pair<const Value*, std::string_view>> places) {
  // A value that optional_u32 rejects counts as absent and the next place is tried. The test is
  // for presence, so a stored 0 ends the search.
  for (const auto& [v, key] : places) {
    if (auto x = optional_nested_u32(v, key)) return x;
  }
  return std::nullopt;
}

// std::isnormal is false for zero, subnormals, infinities and NaN, so the sign is all that is left
// to test.
bool is_positive_normal(float f) { return std::isnormal(f) && f > 0.0f; }

// Context used to bound the soft-token caps when config.json names none: the text context of the
// Gemma 3/4 families.
constexpr std::uint32_t kG4FallbackContext = 131072;

// Every soft token of one image (or one video frame) is a prompt position, so a cap above the
// model's context can never be met; it would only size the placeholder run and the resized
// picture to match: a cap near 2^32 resizes every image to billions of pixels, an allocation of
// gigabytes per image that exhausts the host's memory and brings the server down.
base::Result<void, G4ConfigErr> g4_check_soft_cap(std::string label, std::uint32_t cap, std::uint32_t context) {
  // A cap equal to the context still passes.
  if (cap <= context) return {};
  return base::err(G4ConfigErr::invalid(std::move(label), "max_soft_tokens " + std::to_string(cap) +
                                                              " exceeds the model context of " +
                                                              std::to_string(context) + " tokens"));
}

// `begin`, then n soft tokens, then `end`.
Gemma4Replacement g4_marked_run(std::uint32_t begin, std::uint32_t n, std::uint32_t soft, std::uint32_t end) {
  Gemma4Replacement r;
  // Widened before adding, since n + 2 in 32 bits would wrap for the largest counts.
  r.tokens.reserve(std::size_t{n} + 2);
  r.tokens.push_back(begin);
  r.tokens.insert(r.tokens.end(), n, soft);
  r.tokens.push_back(end);
  // Counts the soft tokens only, so tokens.size() is larger by the two markers.
  r.soft_token_count = n;
  return r;
}

}  // namespace

std::string Gemma4UnifiedError::message() const {
  switch (kind) {
    case Kind::MissingConfigField: return "missing Gemma4 unified config field " + field;
    case Kind::InvalidConfigField: return "invalid Gemma4 unified config field " + field + ": " + detail;
    case Kind::Text: return detail;
    case Kind::PlaceholderCountMismatch:
      return "expected " + std::to_string(expected) + " " + std::string(modality_text(modality)) +
             " placeholder tokens, found " + std::to_string(found);
  }
  return {};
}

std::optional<std::uint32_t> optional_u32(const Value& value, std::string_view key) {
  const Value* v = g4_lookup(&value, key);
  if (v == nullptr || !v->is_number() || !v->is_u64()) return std::nullopt;
  const std::string& text = v->number_text();
  // Only plain integer spellings are accepted: 16.0 and 1e3 are refused although their values are
  // whole.
  if (text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  const std::optional<std::uint64_t> n = v->as_u64();
  // Too large a value is treated as absent instead of being cut down to its low 32 bits.
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// A value of the wrong type or out of range is reported as missing too, because optional_u32 does
// not tell these cases apart.
base::Result<std::uint32_t, G4ConfigErr> required_u32(const Value& value, std::string_view key) {
  if (auto v = optional_u32(value, key)) return *v;
  return base::err(G4ConfigErr::missing(std::string(key)));
}

std::optional<std::uint32_t> optional_nested_u32(const Value* value, std::string_view key) {
  return value != nullptr ? optional_u32(*value, key) : std::nullopt;
}

// Finds the size that keeps the picture's shape roughly, makes both sides multiples of s = patch *
// kernel, and fits at most max_soft blocks of s by s. With patch 16, kernel 3, max_soft 10 and a
// 200x100 picture, s is 48 and factor is sqrt(23040 / 20000), about 1.073. The sides 214.7 and
// 107.3 are rounded down to 192 and 96. Width, height, patch and kernel must not be zero, as the
// code divides by them; compute_soft_tokens checks this beforehand.
std::pair<std::uint32_t, std::uint32_t> gemma4_target_size(std::uint32_t patch, std::uint32_t kernel,
                                                           std::uint32_t max_soft, std::uint32_t width,
                                                           std::uint32_t height) {
  // Doubles keep the products below from wrapping as 32-bit integers would.
  const double p = patch, k = kernel, m = max_soft, w = width, h = height;
  const double s = p * k;
  const double factor = std::sqrt((k * m * k * p * p) / (w * h));
  double th = s * std::floor(factor * h / s);
  double tw = s * std::floor(factor * w / s);
  if (th == 0 && tw == 0) {
    th = tw = s;
  } else if (th == 0) {
    th = s;
    tw = std::min(std::max(std::floor(w / h) * s, s), s * m);
  } else if (tw == 0) {
    tw = s;
    th = std::min(std::max(std::floor(h / w) * s, s), s * m);
  }
  // Converting a double outside the 32-bit range is undefined in C++, so the limits are handled
  // first. NaN fails the v > 0 test and becomes 0.
  auto to_u32 = [](double v) -> std::uint32_t {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
  };
  return {to_u32(tw), to_u32(th)};
}

base::Result<std::uint32_t, G4ConfigErr> Gemma4UnifiedVisionProcessor::compute_soft_tokens(std::uint32_t width,
                                                                                           std::uint32_t height) const {
  // These checks must come before gemma4_target_size and the divisions below, which would
  // otherwise divide by zero.
  if (width == 0 || height == 0)
    return base::err(G4ConfigErr::invalid("image_size", "width and height must be greater than zero"));
  if (patch_size == 0 || pooling_kernel_size == 0 || max_soft_tokens == 0) {
    return base::err(G4ConfigErr::invalid(
        "vision", "patch_size, pooling_kernel_size, and max_soft_tokens must be greater than zero"));
  }
  // A kernel of 65536 or more makes K x K wrap to 0 (or a wrong value) in 32 bits; such a
  // kernel lies outside any real vision tower and is refused rather than divided by.
  if (pooling_kernel_size >= 65536) {
    return base::err(G4ConfigErr::invalid("vision", "pooling_kernel_size must be below 65536"));
  }
  const auto [tw, th] = gemma4_target_size(patch_size, pooling_kernel_size, max_soft_tokens, width, height);
  // Up to 2^32 cells a side: the product is taken in 64 bits, where it cannot wrap (a wrapped
  // 32-bit product would give a plainly wrong soft-token count, and so a placeholder run that
  // does not match what the encoder produces).
  const std::uint64_t cells = std::uint64_t{tw / patch_size} * (th / patch_size);
  // For a 192x96 target with patch 16 and kernel 3 there are 12 * 6 = 72 cells, and 72 / 9 gives 8
  // soft tokens.
  const std::uint64_t count = cells / (std::uint64_t{pooling_kernel_size} * pooling_kernel_size);
  // The cap is a 32-bit value, so after the minimum the cast cannot lose bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, max_soft_tokens));
}

base::Result<Gemma4UnifiedProcessorConfig, G4ConfigErr> Gemma4UnifiedProcessorConfig::from_model_and_processor_config(
    const Value& model, const Value& processor) {
  Gemma4UnifiedProcessorConfig c;
  const Value* vision_config = g4_lookup(&model, "vision_config");
  if (vision_config == nullptr) return base::err(G4ConfigErr::missing("vision_config"));
  const Value* image_processor = g4_lookup(&processor, "image_processor");
  const Value* feature_extractor = g4_lookup(&processor, "feature_extractor");
  // The second key is consulted only when the first is absent.
  if (feature_extractor == nullptr) feature_extractor = g4_lookup(&processor, "audio_feature_extractor");
  const Value* audio_config = g4_lookup(&model, "audio_config");
  // An explicit JSON null means the same as no audio_config at all.
  if (audio_config != nullptr && audio_config->is_null()) audio_config = nullptr;
  const Value* model_type = g4_lookup(&model, "model_type");
  const bool vision_only = model_type != nullptr && model_type->is_string() &&
                           (model_type->as_string() == "gemma4" || model_type->as_string() == "gemma4_vl" ||
                            model_type->as_string() == "gemma4-vl");
  // An audio_config always counts as a sign of audio. The feature extractor counts only when
  // model_type is not one of the three names above.
  const Value* audio_source = audio_config != nullptr ? audio_config : (vision_only ? nullptr : feature_extractor);
  const bool has_audio = audio_source != nullptr;

  auto patch = g4_first_u32({{image_processor, "patch_size"}, {vision_config, "patch_size"}});
  if (!patch) return base::err(G4ConfigErr::missing("vision.patch_size"));
  auto kernel = g4_first_u32({{image_processor, "pooling_kernel_size"}, {vision_config, "pooling_kernel_size"}});
  if (!kernel) return base::err(G4ConfigErr::missing("vision.pooling_kernel_size"));
  auto model_patch = g4_first_u32({{image_processor, "model_patch_size"}, {vision_config, "model_patch_size"}});
  if (!model_patch) {
    // When no model patch size is given it is patch times kernel, for example 16 * 3 = 48. The
    // 64-bit product lets an overflow be noticed, and it is reported as a missing field.
    const std::uint64_t product = std::uint64_t{*patch} * *kernel;
    if (product > UINT32_MAX) return base::err(G4ConfigErr::missing("vision.model_patch_size"));
    model_patch = static_cast<std::uint32_t>(product);
  }
  ZO_TRY(c.image_token_id, required_u32(model, "image_token_id"));
  // Audio ids are mandatory only when there is an audio source. Otherwise an absent id becomes 0
  // and loading goes on.
  if (has_audio) {
    ZO_TRY(c.audio_token_id, required_u32(model, "audio_token_id"));
  } else {
    c.audio_token_id = optional_u32(model, "audio_token_id").value_or(0);
  }
  c.video_token_id = optional_u32(model, "video_token_id").value_or(0);
  ZO_TRY(c.boi_token_id, required_u32(model, "boi_token_id"));
  ZO_TRY(c.eoi_token_id, required_u32(model, "eoi_token_id"));
  if (has_audio) {
    ZO_TRY(c.boa_token_id, required_u32(model, "boa_token_id"));
    auto eoa = g4_first_u32({{&model, "eoa_token_index"}, {&model, "eoa_token_id"}});
    if (!eoa) return base::err(G4ConfigErr::missing("eoa_token_id"));
    c.eoa_token_id = *eoa;
  } else {
    c.boa_token_id = optional_u32(model, "boa_token_id").value_or(0);
    c.eoa_token_id = g4_first_u32({{&model, "eoa_token_index"}, {&model, "eoa_token_id"}}).value_or(0);
  }
  std::optional<std::uint32_t> max_soft;
  // The image processor's cap takes precedence over the two vision_config keys. There is no
  // built-in default, so loading fails if none of them is usable.
  if (image_processor != nullptr) max_soft = optional_u32(*image_processor, "max_soft_tokens");
  if (!max_soft)
    max_soft = g4_first_u32({{vision_config, "num_soft_tokens"}, {vision_config, "default_output_length"}});
  if (!max_soft) return base::err(G4ConfigErr::missing("vision.max_soft_tokens"));
  c.vision = Gemma4UnifiedVisionProcessor{*patch, *model_patch, *kernel, *max_soft};

  // For the vision-only model types audio stays unset even if an audio_config exists, and
  // audio_replacement_tokens then returns an error.
  if (has_audio && !vision_only) {
    Gemma4UnifiedAudioProcessor a;
    a.audio_seq_length = optional_u32(processor, "audio_seq_length").value_or(750);
    a.sampling_rate = optional_nested_u32(feature_extractor, "sampling_rate").value_or(16000);
    // The places are tried in this order, and a null audio_config or feature_extractor is simply
    // passed over.
    a.audio_samples_per_token = g4_first_u32({{audio_config, "audio_samples_per_token"},
                                              {feature_extractor, "audio_samples_per_token"},
                                              {feature_extractor, "feature_size"},
                                              {audio_config, "audio_embed_dim"}})
                                    .value_or(640);
    c.audio = a;
  }

  // Without an image_processor object, the same keys are read from the top level of the processor
  // config.
  const Value* settings = image_processor != nullptr && image_processor->is_object() ? image_processor : &processor;
  if (settings->is_object()) {
    Gemma4UnifiedImageNormalization& n = c.normalization;
    if (const Value* v = settings->find("do_rescale"); v && v->is_bool()) n.do_rescale = v->as_bool();
    if (const Value* v = settings->find("do_normalize"); v && v->is_bool()) n.do_normalize = v->as_bool();
    if (const Value* v = settings->find("rescale_factor"); v && v->is_number() && v->as_f64()) {
      n.rescale_factor = static_cast<float>(*v->as_f64());
    }
    // Writes to out only after all three numbers have been read, so a malformed array leaves the
    // earlier values whole instead of half replaced.
    auto three = [](const Value* v, std::array<float, 3>& out) {
      if (v == nullptr || !v->is_array() || v->size() != 3) return;
      std::array<float, 3> got{};
      for (size_t i = 0; i < 3; ++i) {
        const Value& e = v->items()[i];
        if (!e.is_number() || !e.as_f64()) return;
        got[i] = static_cast<float>(*e.as_f64());
      }
      out = got;
    };
    three(settings->find("image_mean"), n.image_mean);
    three(settings->find("image_std"), n.image_std);
    // The check is made on the narrowed float: an entry of 1e-50 is positive as a double but
    // becomes 0 as a float, and is refused here. With do_normalize off, image_std is not checked.
    if (n.do_normalize) {
      for (float ch : n.image_std) {
        if (!is_positive_normal(ch)) {
          return base::err(
              G4ConfigErr::text("preprocessor_config.json image_std contains a channel that is not a positive normal "
                                "float32 value (parsed as " +
                                base::float_display(ch) + "); cannot normalize image pixels"));
        }
      }
    }
  }

  // Video frames take over the image patch and kernel settings, and only the soft-token cap
  // differs. The copy has to come after c.vision is filled.
  c.video_vision = c.vision;
  c.video_vision.max_soft_tokens = 70;
  if (const Value* vp = g4_lookup(&processor, "video_processor"); vp != nullptr && vp->is_object()) {
    if (const Value* v = vp->find("max_soft_tokens"); v && v->is_number() && v->is_u64()) {
      if (auto n = v->as_u64()) c.video_vision.max_soft_tokens = static_cast<std::uint32_t>(*n);
    }
    if (const Value* v = vp->find("num_frames"); v && v->is_number() && v->is_u64()) {
      if (auto n = v->as_u64()) c.num_frames = *n;
    }
  }
  // The caps are compared only now, after the video_processor override, so that the final values
  // are the ones checked.
  const std::uint32_t context =
      g4_first_u32({{g4_lookup(&model, "text_config"), "max_position_embeddings"}, {&model, "max_position_embeddings"}})
          .value_or(kG4FallbackContext);
  ZO_RETURN_IF_ERROR(g4_check_soft_cap("vision.max_soft_tokens", c.vision.max_soft_tokens, context));
  ZO_RETURN_IF_ERROR(g4_check_soft_cap("video.max_soft_tokens", c.video_vision.max_soft_tokens, context));
  return c;
}

base::Result<Gemma4Replacement, G4ConfigErr> Gemma4UnifiedProcessorConfig::image_replacement_tokens(
    Gemma4UnifiedImageInput image) const {
  // The count depends on the picture's size alone; an error for a zero side is passed on to the
  // caller.
  ZO_TRY(const std::uint32_t n, vision.compute_soft_tokens(image.width, image.height));
  return g4_marked_run(boi_token_id, n, image_token_id, eoi_token_id);
}

base::Result<Gemma4Replacement, G4ConfigErr> Gemma4UnifiedProcessorConfig::audio_replacement_tokens(
    Gemma4UnifiedAudioInput clip) const {
  if (!audio) return base::err(G4ConfigErr::missing("feature_extractor"));
  std::uint32_t n = 0;
  // An empty clip, or zero samples per token, leaves n at 0, so the result is just the two markers
  // and the division below is never by zero.
  if (clip.sample_count != 0 && audio->audio_samples_per_token != 0) {
    const std::uint64_t per = audio->audio_samples_per_token;
    // Rounds up so that a partly filled last token still counts: at 640 samples per token, 16000
    // samples give 25 tokens and 16001 give 26. audio_seq_length then limits the result.
    n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((clip.sample_count + per - 1) / per, audio->audio_seq_length));
  }
  return g4_marked_run(boa_token_id, n, audio_token_id, eoa_token_id);
}

base::Result<Gemma4VideoReplacement, G4ConfigErr> Gemma4UnifiedProcessorConfig::video_replacement_tokens_with_ranges(
    const Gemma4UnifiedVideoInput& video) const {
  const std::uint32_t f = video.frame_count, t = video.soft_tokens_per_frame;
  if (f == 0 || t == 0) {
    return base::err(G4ConfigErr::invalid("video", "frame_count and soft_tokens_per_frame must be greater than zero"));
  }
  const auto& stamps = video.timestamp_token_ids_per_frame;
  // An empty list means no timestamps at all. Otherwise each frame needs its own entry, because
  // the loop indexes stamps by frame.
  if (!stamps.empty() && stamps.size() != f) {
    return base::err(G4ConfigErr::invalid(
        "video.timestamp_token_ids_per_frame",
        "expected " + std::to_string(f) + " timestamp entries, found " + std::to_string(stamps.size())));
  }
  // The total is taken in 64 bits and tested before anything is appended: 65536 frames of 65536
  // tokens make 2^32 and are refused.
  if (std::uint64_t{f} * t > UINT32_MAX) return base::err(G4ConfigErr::invalid("video", "soft token count overflow"));
  Gemma4VideoReplacement r;
  for (std::uint32_t i = 0; i < f; ++i) {
    if (!stamps.empty()) r.tokens.insert(r.tokens.end(), stamps[i].begin(), stamps[i].end());
    r.tokens.push_back(boi_token_id);
    // Must run after the begin token and before the soft tokens, so that the start is the index of
    // the frame's first soft token. Two frames of 3 tokens without timestamps give (1, 3) and (6,
    // 3); one timestamp token per frame moves them to (2, 3) and (8, 3).
    r.ranges.emplace_back(r.tokens.size(), t);
    r.tokens.insert(r.tokens.end(), t, video_token_id);
    r.tokens.push_back(eoi_token_id);
  }
  return r;
}

}  // namespace zo::core
