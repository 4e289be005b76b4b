/*
 * Turns a chat with images and sound clips into prompt tokens plus the pixel and waveform inputs
 * that belong to them. Settings are read and checked once into a NemotronOmniProcessorConfig,
 * which the budget, grid, image and audio steps then share. The chat is rendered and tokenised
 * with one marker per item, and the marker counts are compared with the media before anything is
 * decoded. Each item is then processed to learn its soft-token count, and only then can the
 * markers be expanded, because that count sets the length of each run. Media and markers are
 * paired purely by order.
 */
#include "server/openai/nemotron_omni_prompt.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "server/multimodal/audio_decode.h"
#include "server/multimodal/patchify.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/media_parts.h"
#include "server/templates/chat_template.h"
#include "server/templates/render.h"

namespace zo::server::openai {

namespace {

using base::json::Value;

constexpr std::uint64_t kOmniU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kOmniU32Max)); }
// The product is formed in 64 bits, where two 32-bit factors always fit, and then clamped: 65536 *
// 65536 gives 4294967295 instead of wrapping to 0.
std::uint32_t sat_mul32(std::uint32_t a, std::uint32_t b) { return sat32(std::uint64_t{a} * b); }

// A non-negative integer below 2^32, or none.
std::optional<std::uint32_t> omni_u32(const Value* v) {
  if (v == nullptr || !v->is_u64() || *v->as_u64() > kOmniU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(*v->as_u64());
}

// The key's value from the preprocessor configuration, else from config.json.
const Value* omni_geometry(const Value& pre, const Value& config, std::string_view key) {
  if (pre.is_object()) {
    if (const Value* v = pre.find(key)) return v;
  }
  return config.is_object() ? config.find(key) : nullptr;
}

// A missing value and an unusable one both end in the fallback. Since omni_geometry stops at the
// first file holding the key, a patch_size of -1 in the preprocessor configuration gives 16 even
// when config.json says 14.
std::uint32_t omni_u32_or(const Value* v, std::uint32_t fallback) {
  if (v == nullptr) return fallback;
  return omni_u32(v).value_or(fallback);
}

ApiError omni_geometry_invalid() {
  return invalid_request("Nemotron H Nano Omni processor geometry or normalization is invalid");
}

}  // namespace

bool is_nemotron_omni_model_id(std::string_view model_id) {
  const std::string id = base::ascii_lowercase(model_id);
  return id.find("nemotron") != std::string::npos && id.find("omni") != std::string::npos;
}

bool is_nemotron_omni_model_dir(const std::filesystem::path& dir) {
  const std::optional<Value> config = read_model_json_file(dir, "config.json");
  const Value* t = config && config->is_object() ? config->find("model_type") : nullptr;
  return t != nullptr && t->is_string() && base::equals_ignore_ascii_case(t->as_string(), "nemotron_h_nano_omni");
}

base::Result<NemotronOmniProcessorConfig, ApiError> nemotron_omni_processor_config(const Value& config,
                                                                                   const Value& pre) {
  NemotronOmniProcessorConfig c;
  c.patch_size = omni_u32_or(omni_geometry(pre, config, "patch_size"), 16);
  float ratio = 0.5f;
  if (const Value* r = omni_geometry(pre, config, "downsample_ratio"); r != nullptr) {
    // A downsample_ratio of the wrong type, or a number with no double value, counts as 0.5 and is
    // not an error.
    const std::optional<double> d = r->is_number() ? r->as_f64() : std::nullopt;
    ratio = d ? static_cast<float>(*d) : 0.5f;
  }
  c.min_num_patches = omni_u32_or(omni_geometry(pre, config, "min_num_patches"), 1024);
  c.max_num_patches = omni_u32_or(omni_geometry(pre, config, "max_num_patches"), 13312);
  c.max_model_len = omni_u32_or(omni_geometry(pre, config, "max_model_len"), 16384);
  const Value* sound = config.is_object() ? config.find("sound_config") : nullptr;
  if (sound != nullptr && !sound->is_object()) sound = nullptr;
  // Sound settings come from config.json alone; the preprocessor configuration is not consulted
  // for them. A sound_config that is not an object was set to null above, so every sound setting
  // then takes its fallback.
  auto sound_u32 = [&](std::string_view key, std::uint32_t fallback) {
    return sound == nullptr ? fallback : omni_u32_or(sound->find(key), fallback);
  };
  c.sampling_rate = sound_u32("sampling_rate", 16000);
  c.hop_length = sound_u32("hop_length", 160);
  c.subsampling_factor = sound_u32("subsampling_factor", 8);
  c.conv_kernel_size = sound_u32("subsampling_conv_kernel_size", 3);
  c.conv_stride = sound_u32("subsampling_conv_stride", 2);
  read_three_floats(pre, "norm_mean", c.norm_mean);
  read_three_floats(pre, "norm_std", c.norm_std);
  const float floor_ratio = std::ldexp(1.0f, -23);
  // The floor keeps the division below away from zero and negative ratios. NaN needs its own test
  // because std::max would return it unchanged. A ratio of 0.5 gives factor 2, and 0.3 gives 3.33,
  // rounded to 3; a ratio above 2 rounds to 0 and is refused below.
  const float safe = std::isnan(ratio) ? floor_ratio : std::max(ratio, floor_ratio);
  const double factor = std::round(static_cast<double>(1.0f / safe));
  c.downsample_factor = factor >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(factor);
  // Later arithmetic leans on these checks. The power-of-two test matches the halving loop that
  // counts audio tokens, and a max_model_len of at least 5 leaves one token after the four the
  // patch budget sets aside. The raw ratio is tested as well, because the floor above has already
  // turned zero or a negative ratio into a usable-looking factor.
  bool ok = c.patch_size != 0 && c.downsample_factor != 0 && c.min_num_patches >= 1 &&
            c.min_num_patches <= c.max_num_patches && c.max_model_len >= 5 && c.sampling_rate != 0 &&
            c.hop_length != 0 && c.subsampling_factor != 0 &&
            (c.subsampling_factor & (c.subsampling_factor - 1)) == 0 && c.conv_kernel_size != 0 && c.conv_stride != 0 &&
            ratio > 0.0f && std::isfinite(ratio);
  // isnormal also refuses infinities and subnormal values, since each pixel is divided by these
  // numbers.
  for (float s : c.norm_std) ok = ok && s > 0.0f && std::isnormal(s);
  if (!ok) return base::err(omni_geometry_invalid());
  return c;
}

base::Result<std::uint32_t, ApiError> nemotron_single_token_id(const tokenizer::EngineTokenizer& tok,
                                                               std::string_view text, std::string_view label) {
  auto ids = tok.encode(text, false);
  if (!ids.ok()) {
    return base::err(invalid_request("failed to tokenize Nemotron H Nano Omni " + std::string(label) + ": " +
                                     ids.error().to_string()));
  }
  // Marker counting and expansion compare single token ids, so a marker that splits into several
  // tokens could never be matched. The label serves only the error text.
  if (ids->size() != 1) {
    return base::err(invalid_request("Nemotron H Nano Omni " + std::string(label) + " `" + std::string(text) +
                                     "` must encode to one token, got " + std::to_string(ids->size())));
  }
  return ids->front();
}

// Gives one patch budget that every image of the request shares. The token limit is converted to
// patches, raised to the minimum for all images together, then clamped to the per-image range.
// With the defaults and one image, 16380 * 4 = 65520 is cut to 13312. With max_model_len 304 and
// two images, 300 * 4 = 1200 is raised to 2 * 1024 = 2048. Zero images, as in a chat with sound
// only, still yields a valid budget.
base::Result<std::uint32_t, ApiError> nemotron_omni_per_image_patch_budget(const NemotronOmniProcessorConfig& c,
                                                                           std::uint64_t images) {
  if (images > kOmniU32Max) return base::err(invalid_request("too many Nemotron H Nano Omni images"));
  const std::uint64_t f2 = std::uint64_t{c.downsample_factor} * c.downsample_factor;
  if (f2 > kOmniU32Max) return base::err(invalid_request("Nemotron H Nano Omni downsample factor overflowed"));
  const std::uint32_t tokens = c.max_model_len >= 4 ? c.max_model_len - 4 : 0;
  const std::uint32_t token_budget = sat_mul32(tokens, static_cast<std::uint32_t>(f2));
  const std::uint32_t floor_budget = sat_mul32(c.min_num_patches, static_cast<std::uint32_t>(images));
  std::uint32_t budget = std::max(token_budget, floor_budget);
  budget = std::min(budget, c.max_num_patches);
  return std::max(budget, c.min_num_patches);
}

base::Result<std::pair<std::uint32_t, std::uint32_t>, ApiError> nemotron_omni_grid(const NemotronOmniProcessorConfig& c,
                                                                                   std::uint32_t budget,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height) {
  const std::uint32_t p = c.patch_size, m = c.downsample_factor;
  if (p == 0 || budget == 0 || width == 0 || height == 0 || m == 0) {
    return base::err(invalid_request("Nemotron H Nano Omni image geometry must be positive"));
  }
  // Half a patch is added before rounding, so an exact fit gains one: 448 / 16 is 28, and 28.5
  // rounds to 29. It also means that even a one-pixel side gives at least one patch.
  const double rows0 = round_half_away_from_zero(static_cast<double>(height) / p + 0.5);
  const double cols0 = round_half_away_from_zero(static_cast<double>(width) / p + 0.5);
  const double area0 = std::max(std::min(rows0 * cols0, 4294967295.0), 1.0);
  // Capped at 1, so this step can only shrink the grid. The sides are floored afterwards, which
  // keeps the product within the budget unless a side has to be lifted to 1.
  const double s = std::min(std::sqrt(static_cast<double>(budget) / area0), 1.0);
  std::uint32_t rows = std::max<std::uint32_t>(sat32(static_cast<std::uint64_t>(std::floor(s * rows0))), 1);
  std::uint32_t cols = std::max<std::uint32_t>(sat32(static_cast<std::uint64_t>(std::floor(s * cols0))), 1);
  const std::uint64_t area = std::uint64_t{rows} * cols;
  // Small pictures are enlarged to the minimum, but only when the budget lies above it. 29 x 29 is
  // 841 patches, below 1024, so both sides are scaled by 32/29 to 32; rounding up keeps the area
  // from landing short.
  if (budget > c.min_num_patches && area <= kOmniU32Max && area < c.min_num_patches) {
    const double t =
        std::sqrt(static_cast<double>(c.min_num_patches) / static_cast<double>(std::max<std::uint64_t>(area, 1)));
    rows = sat32(static_cast<std::uint64_t>(std::ceil(t * rows)));
    cols = sat32(static_cast<std::uint64_t>(std::ceil(t * cols)));
  }
  // Each side must be a multiple of the downsample factor. It goes up if the grid still fits the
  // budget, else down, but never below one factor. Rows are settled first and columns use the new
  // row count: at a budget of 13312, 115 x 115 cannot take 116 rows (13340), so it drops to 114,
  // and then 116 columns fit (13224).
  if (const std::uint32_t r = rows % m; r != 0) {
    const std::uint32_t up = sat32(std::uint64_t{rows} + (m - r));
    rows = sat_mul32(up, cols) <= budget ? up : std::max(rows - r, m);
  }
  if (const std::uint32_t r = cols % m; r != 0) {
    const std::uint32_t up = sat32(std::uint64_t{cols} + (m - r));
    cols = sat_mul32(rows, up) <= budget ? up : std::max(cols - r, m);
  }
  return std::pair<std::uint32_t, std::uint32_t>{std::max<std::uint32_t>(rows, 1), std::max<std::uint32_t>(cols, 1)};
}

base::Result<NemotronOmniProcessedImage, ApiError> preprocess_nemotron_omni_image(std::span<const std::uint8_t> bytes,
                                                                                  const NemotronOmniProcessorConfig& c,
                                                                                  std::uint32_t budget) {
  ZO_TRY(multimodal::RgbImage image, probe_and_decode_rgb(bytes, "Nemotron H Nano Omni image"));
  ZO_TRY(const auto grid, nemotron_omni_grid(c, budget, image.width, image.height));
  const auto [rows, cols] = grid;
  const std::uint32_t w = sat_mul32(c.patch_size, cols), h = sat_mul32(c.patch_size, rows);
  // Each side was rounded by itself, so the aspect ratio may shift slightly. A picture that
  // already has the target size is not resampled.
  if (w != image.width || h != image.height) image = multimodal::resize_catmull_rom(image, w, h);
  NemotronOmniProcessedImage out;
  out.height = h;
  out.width = w;
  // One soft token covers a square of factor x factor patches. The grid sides are multiples of the
  // factor, so nothing is lost in the division: 32 * 32 / 4 = 256.
  out.soft_token_count = sat_mul32(rows, cols) / sat_mul32(c.downsample_factor, c.downsample_factor);
  const std::size_t plane = std::size_t{h} * w;
  out.pixel_values.resize(3 * plane);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Moves interleaved RGB bytes into separate planes, scaling to 0..1 before the mean and
      // deviation are applied. In a two-pixel image, the green of the second pixel is read from
      // index 4 and written to index 3.
      out.pixel_values[ch * plane + i] =
          (static_cast<float>(image.pixels[i * 3 + ch]) / 255.0f - c.norm_mean[ch]) / c.norm_std[ch];
    }
  }
  return out;
}

// Counts the frames, then applies one strided convolution length formula per halving of the
// subsampling factor. With the defaults, 16000 samples make 101 frames, and three rounds give 51,
// 26 and 13. An empty clip still has one frame and gives one token.
base::Result<std::uint32_t, ApiError> nemotron_omni_audio_soft_tokens(std::uint64_t samples,
                                                                      const NemotronOmniProcessorConfig& c) {
  auto len = static_cast<std::int64_t>(samples / c.hop_length + 1);
  // Signed arithmetic is needed because a kernel wider than the padded length makes v negative.
  // The length then becomes 0, and if it ends there the clip is refused below.
  const std::int64_t kernel = c.conv_kernel_size, pad = 2 * ((kernel - 1) / 2);
  for (std::uint32_t f = c.subsampling_factor; f > 1; f >>= 1) {
    const std::int64_t v = len + pad - kernel;
    len = v < 0 ? 0 : v / c.conv_stride + 1;
  }
  if (len < 1 || static_cast<std::uint64_t>(len) > kOmniU32Max) {
    return base::err(invalid_request("Nemotron H Nano Omni audio resolves to an invalid soft-token count"));
  }
  return static_cast<std::uint32_t>(len);
}

base::Result<std::optional<NemotronOmniRenderedChat>, ApiError> render_nemotron_omni_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages) {
  using None = std::optional<NemotronOmniRenderedChat>;
  if (messages.empty()) return base::err(empty_chat_messages_error());
  // Video is refused by its part type before the tokenizer or any model file is loaded.
  for (const OpenAiChatMessage& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const OpenAiChatContentPart& part : m.content->parts()) {
      if (chat_content_part_kind(part.type) == ChatContentPartKind::kVideo) {
        return base::err(
            unsupported_modality("Nemotron H Nano Omni video input is not implemented; use image_url media"));
      }
    }
  }
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(model_dir.string());
  if (!tok.ok()) {
    return base::err(
        invalid_request("failed to load tokenizer for Nemotron H Nano Omni chat: " + tok.error().to_string()));
  }
  // These loads come before the check for media, so a text-only chat also returns their errors
  // instead of None. Only config.json is required; without a preprocessor configuration the null
  // value makes every geometry lookup go to config.json.
  const std::optional<Value> config = read_model_json_file(model_dir, "config.json");
  if (!config) return base::err(invalid_request("Nemotron H Nano Omni preprocessing requires a readable config.json"));
  const Value pre = read_model_json_file(model_dir, "preprocessor_config.json").value_or(Value());
  ZO_TRY(const NemotronOmniProcessorConfig c, nemotron_omni_processor_config(*config, pre));

  CollectedMedia media;
  std::vector<MlxLmChatMessage> list;
  for (const OpenAiChatMessage& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    // The collected media and the markers in the text follow message order, and the expansion
    // below depends on that to pair the nth marker with the nth item.
    ZO_TRY(std::string text, render_content_collecting_media(m.content, "<image>", "<so_embedding>", "", media));
    list.push_back({std::string(role), std::move(text)});
  }
  if (media.images.empty() && media.audios.empty()) return None{};
  ZO_TRY_WITH(
      auto rendered,
      render_prompt_with_template_and_framing(model_id, for_model_id(model_id), list, false, DeepSeekFraming::Auto),
      chat_error_response);
  auto ids = tok->encode(rendered.text, false);
  if (!ids.ok()) {
    return base::err(invalid_request("failed to tokenize Nemotron H Nano Omni prompt: " + ids.error().to_string()));
  }
  // All six ids are resolved whichever media the chat holds, so a tokenizer without the sound
  // markers refuses an image-only chat too.
  ZO_TRY(const std::uint32_t image_id, nemotron_single_token_id(*tok, "<image>", "image context"));
  ZO_TRY(const std::uint32_t img_start, nemotron_single_token_id(*tok, "<img>", "image start"));
  ZO_TRY(const std::uint32_t img_end, nemotron_single_token_id(*tok, "</img>", "image end"));
  ZO_TRY(const std::uint32_t sound_id, nemotron_single_token_id(*tok, "<so_embedding>", "sound context"));
  ZO_TRY(const std::uint32_t sound_start, nemotron_single_token_id(*tok, "<so_start>", "sound start"));
  ZO_TRY(const std::uint32_t sound_end, nemotron_single_token_id(*tok, "<so_end>", "sound end"));
  // Marker text typed by the user encodes to the same id and would shift the pairing, so a count
  // that differs from the media is refused here, before the cost of decoding.
  const auto image_markers = static_cast<std::size_t>(std::count(ids->begin(), ids->end(), image_id));
  if (image_markers != media.images.size()) {
    return base::err(invalid_request("Nemotron H Nano Omni prompt contains " + std::to_string(image_markers) +
                                     " image markers but " + std::to_string(media.images.size()) +
                                     " images were provided"));
  }
  const auto sound_markers = static_cast<std::size_t>(std::count(ids->begin(), ids->end(), sound_id));
  if (sound_markers != media.audios.size()) {
    return base::err(invalid_request("Nemotron H Nano Omni prompt contains " + std::to_string(sound_markers) +
                                     " audio markers but " + std::to_string(media.audios.size()) +
                                     " clips were provided"));
  }
  ZO_TRY(const std::uint32_t budget, nemotron_omni_per_image_patch_budget(c, media.images.size()));
  std::vector<core::NemotronOmniImageRuntimeInput> images;
  for (const std::vector<std::uint8_t>& bytes : media.images) {
    ZO_TRY(NemotronOmniProcessedImage processed, preprocess_nemotron_omni_image(bytes, c, budget));
    core::NemotronOmniImageRuntimeInput image;
    image.soft_token_count = processed.soft_token_count;
    image.pixel_values = std::move(processed.pixel_values);
    image.height = processed.height;
    image.width = processed.width;
    image.patch_size = c.patch_size;
    image.spatial_downsample_factor = c.downsample_factor;
    images.push_back(std::move(image));
  }
  std::vector<core::NemotronOmniAudioRuntimeInput> clips;
  // The limit handed to the decoder is 300 seconds at the target rate, which is 4,800,000 samples
  // at 16000.
  const std::size_t cap = sat_mul32(300, c.sampling_rate);
  for (const std::vector<std::uint8_t>& bytes : media.audios) {
    ZO_TRY_WITH(auto wave, multimodal::decode_audio_waveform(bytes, c.sampling_rate, cap), media_error_response);
    core::NemotronOmniAudioRuntimeInput clip;
    // The sample count has to be read before the waveform is moved into the clip on the next line.
    ZO_TRY(clip.soft_token_count, nemotron_omni_audio_soft_tokens(wave.size(), c));
    clip.samples = std::move(wave);
    clip.sample_rate = c.sampling_rate;
    clips.push_back(std::move(clip));
  }
  NemotronOmniRenderedChat out;
  std::size_t next_image = 0, next_clip = 0;
  for (const std::uint32_t t : *ids) {
    if (t == sound_id) {
      if (next_clip >= clips.size())
        return base::err(invalid_request("Nemotron H Nano Omni audio expansion underflow"));
      core::NemotronOmniAudioRuntimeInput& clip = clips[next_clip++];
      out.tokens.push_back(sound_start);
      // Taken after the start token is pushed, so it is the position of the first soft token in
      // the expanded prompt. A clip of 4 tokens following one text token gets index 2: text,
      // start, four markers, end.
      clip.placeholder_index = out.tokens.size();
      out.tokens.insert(out.tokens.end(), clip.soft_token_count, sound_id);
      out.tokens.push_back(sound_end);
    } else if (t == image_id) {
      if (next_image >= images.size())
        return base::err(invalid_request("Nemotron H Nano Omni image expansion underflow"));
      core::NemotronOmniImageRuntimeInput& image = images[next_image++];
      out.tokens.push_back(img_start);
      image.placeholder_index = out.tokens.size();
      out.tokens.insert(out.tokens.end(), image.soft_token_count, image_id);
      out.tokens.push_back(img_end);
    } else {
      out.tokens.push_back(t);
    }
  }
  if (next_image != images.size()) return base::err(invalid_request("Nemotron H Nano Omni image expansion overflow"));
  if (next_clip != clips.size()) return base::err(invalid_request("Nemotron H Nano Omni audio expansion overflow"));
  // Moved only after the loop, which writes each placeholder_index through references into these
  // vectors.
  out.inputs.images = std::move(images);
  out.inputs.audios = std::move(clips);
  // The placeholder positions refer to the expanded tokens, so they are checked against that
  // length and not that of the tokenised text.
  if (auto valid = out.inputs.validate_for_prompt_len(out.tokens.size()); !valid.ok()) {
    return base::err(invalid_request("Nemotron H Nano Omni multimodal inputs invalid: " + valid.error().message()));
  }
  return std::optional<NemotronOmniRenderedChat>(std::move(out));
}

}  // namespace zo::server::openai
