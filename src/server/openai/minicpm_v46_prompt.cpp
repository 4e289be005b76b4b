/*
 * Turns a chat with inline images into one token list plus normalised pixel data for the images.
 * The renderer at the end drives the rest: it refuses audio and video, reads the model directory
 * into a processor configuration, renders the template with one marker per image, and preprocesses
 * the images. It then swaps the markers for runs of "<unk>", tokenizes the result and finds the
 * runs again by token id. Image order ties the steps together: the n-th collected payload, the
 * n-th marker and the n-th token span must belong to the same image, so counts are compared before
 * anything is paired.
 */
#include "server/openai/minicpm_v46_prompt.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "server/multimodal/patchify.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/media_parts.h"
#include "server/templates/render.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

namespace {

using base::json::Value;

// Written by the content walk and searched for again in the rendered prompt, so both sides must
// use this same text. A message whose own text holds it adds to the marker count, and the request
// is then refused.
constexpr std::string_view kMarker = "<|image_pad|>";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// None for a missing member, a non-number or a value above 2^32 - 1; each caller picks its own
// fallback. Zero passes through, so callers that cannot use it must check for it.
std::optional<std::uint32_t> u32_of(const Value* v) {
  if (v == nullptr || !v->is_number() || !v->as_u64() || *v->as_u64() > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(*v->as_u64());
}

// Two equal positive entries below 2^32; anything else gives 2.
std::uint32_t equal_pair(const Value* v) {
  // The result is never zero, which keeps the downsample factor built from it non-zero. For
  // example [3, 3] gives 3, [1, 1] gives 1, and [2, 3] or [0, 0] fall back to 2.
  if (v == nullptr || !v->is_array() || v->items().size() != 2) return 2;
  const std::optional<std::uint32_t> a = u32_of(&v->items()[0]), b = u32_of(&v->items()[1]);
  return a && b && *a == *b && *a != 0 ? *a : 2;
}

// Requires `text` to be a single token of this tokenizer. The span search compares ids one by one,
// so a delimiter split into several tokens could not be found, and a split "<unk>" would break the
// one token per soft token count.
base::Result<std::uint32_t, ApiError> minicpm_single_token_id(const tokenizer::EngineTokenizer& tok,
                                                              std::string_view text, std::string_view label) {
  auto ids = tok.encode(text, false);
  if (!ids.ok()) {
    return base::err(
        invalid_request("failed to tokenize MiniCPM-V 4.6 " + std::string(label) + ": " + ids.error().to_string()));
  }
  if (ids->size() != 1) {
    return base::err(invalid_request("MiniCPM-V 4.6 expected " + std::string(label) + " `" + std::string(text) +
                                     "` to encode to one token, got " + std::to_string(ids->size())));
  }
  return ids->front();
}

}  // namespace

// Family and version are searched for independently, so they need not be adjacent. "minicpm-v-4-6"
// is not accepted: the hyphenated version counts only when it directly follows a "v", as in
// "v4-6".
bool is_minicpm_v46_model_id(std::string_view model_id) {
  const std::string id = base::ascii_lowercase(model_id);
  const bool family = id.find("minicpm-v") != std::string::npos || id.find("minicpm_v") != std::string::npos ||
                      id.find("minicpmv") != std::string::npos;
  const bool version = id.find("4.6") != std::string::npos || id.find("4_6") != std::string::npos ||
                       id.find("v4-6") != std::string::npos;
  return family && version;
}

base::Result<MiniCpmV46ProcessorConfig, ApiError> minicpm_v46_processor_config(const Value& config, const Value& pre) {
  MiniCpmV46ProcessorConfig c;
  const Value* vision = config.is_object() ? config.find("vision_config") : nullptr;
  if (vision != nullptr && !vision->is_object()) vision = nullptr;
  const Value* pre_patch = pre.is_object() ? pre.find("patch_size") : nullptr;
  // Presence decides the source, not validity: a malformed patch_size in the preprocessor file
  // gives 14 and does not fall through to vision_config.
  if (pre_patch != nullptr) {
    c.patch_size = u32_of(pre_patch).value_or(14);
  } else if (const Value* v = vision != nullptr ? vision->find("patch_size") : nullptr; v != nullptr) {
    c.patch_size = u32_of(v).value_or(14);
  }
  if (const Value* s = pre.is_object() ? pre.find("scale_resolution") : nullptr; s != nullptr) {
    c.scale_resolution = u32_of(s).value_or(448);
  }
  const std::uint32_t window = equal_pair(vision != nullptr ? vision->find("window_kernel_size") : nullptr);
  const std::uint32_t merge = equal_pair(config.is_object() ? config.find("merge_kernel_size") : nullptr);
  const std::uint32_t times = u32_of(config.is_object() ? config.find("merger_times") : nullptr).value_or(1);
  std::uint64_t factor = window;
  // A merge of 1 leaves the factor unchanged, however many times it is applied.
  for (std::uint32_t i = 0; i < times && merge != 1; ++i) {
    // Both operands fit 32 bits here, so the 64-bit product cannot wrap before the check. With
    // merge at least 2 the loop ends within 32 steps: window 2 and merge 2 reach 2^32 at the 31st
    // and stop with the error, however large merger_times is.
    factor *= merge;
    if (factor > kU32Max) return base::err(invalid_request("MiniCPM-V 4.6 spatial downsample factor overflowed"));
  }
  c.downsample = static_cast<std::uint32_t>(factor);
  read_three_floats(pre, "image_mean", c.image_mean);
  read_three_floats(pre, "image_std", c.image_std);
  // An explicit 0 in a file is a valid number and gets past the fallbacks above, so it is refused
  // here; patch_size and downsample later form a divisor. The deviations are divisors too, and
  // isnormal also rules out NaN, infinity and subnormals.
  bool ok = c.patch_size != 0 && c.scale_resolution != 0 && c.downsample != 0;
  for (float s : c.image_std) ok = ok && s > 0.0f && std::isnormal(s);
  if (!ok) return base::err(invalid_request("MiniCPM-V 4.6 processor geometry or normalization is invalid"));
  return c;
}

// Shrinks only pictures whose area exceeds scale², then snaps each side to a multiple of `unit`,
// which must not be zero. With scale 448 and unit 56, 1000x500 has ratio 2, so the height becomes
// 448/√2 ≈ 317 and the width 634, and they snap to 336 and 616. A small picture is not scaled up
// beyond what the snapping needs: 20x20 becomes 56x56.
base::Result<std::pair<std::uint32_t, std::uint32_t>, ApiError> minicpm_v46_best_resize(
    std::uint32_t width, std::uint32_t height, std::uint32_t scale, std::uint32_t patch, std::uint64_t unit) {
  std::uint64_t w = width, h = height;
  // A picture with a zero side has area 0 and skips this branch, so the ratio never divides by
  // zero.
  if (w * h > static_cast<std::uint64_t>(scale) * scale) {
    const double r = static_cast<double>(w) / static_cast<double>(h);
    const double hh = std::min(round_half_away_from_zero(scale / std::sqrt(r)), static_cast<double>(kU32Max));
    // The width comes from the already rounded height, so the order of these two lines affects the
    // result.
    const double ww = std::min(round_half_away_from_zero(r * hh), static_cast<double>(kU32Max));
    h = static_cast<std::uint64_t>(hh);
    w = static_cast<std::uint64_t>(ww);
  }
  if (unit > kU32Max) return base::err(invalid_request("MiniCPM-V 4.6 resize unit overflowed"));
  // The rounding sum is taken in 64 bits: in 32 bits a side within half a unit of 2^32 would wrap
  // and snap to a one-unit target. Every side that fits 32 bits without that wrap gives the same
  // multiple of the unit as the 32-bit sum; only a wrapped one is held at 2^32 - 1 instead.
  auto snap = [&](std::uint64_t v) {
    // Halves round up, because half a unit is added before the integer division. The outer max
    // keeps at least one unit when a side is below half of it.
    return std::max<std::uint64_t>((std::max<std::uint64_t>(v, patch) + unit / 2) / unit, 1) * unit;
  };
  return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(std::min(snap(w), kU32Max)),
                                                 static_cast<std::uint32_t>(std::min(snap(h), kU32Max))};
}

base::Result<core::MiniCpmV46ImageRuntimeInput, ApiError> preprocess_minicpm_v46_image(
    std::span<const std::uint8_t> bytes, const MiniCpmV46ProcessorConfig& c) {
  ZO_TRY(multimodal::RgbImage image, probe_and_decode_rgb(bytes, "MiniCPM-V 4.6 image"));
  if (image.width == 0 || image.height == 0) {
    return base::err(invalid_request("MiniCPM-V 4.6 image dimensions must be positive"));
  }
  // Multiplied in 64 bits so that a product above 32 bits arrives intact at the resize, which
  // refuses it, instead of wrapping to a small unit.
  const std::uint64_t unit = static_cast<std::uint64_t>(c.patch_size) * c.downsample;
  ZO_TRY(const auto target, minicpm_v46_best_resize(image.width, image.height, c.scale_resolution, c.patch_size, unit));
  const auto [w, h] = target;
  if (w != image.width || h != image.height) image = multimodal::resize_catmull_rom(image, w, h);
  core::MiniCpmV46ImageRuntimeInput out;
  out.height = h;
  out.width = w;
  out.patch_size = c.patch_size;
  out.spatial_downsample_factor = c.downsample;
  // One soft token stands for a unit x unit square: 616x336 with unit 56 gives 6 * 11 = 66. This
  // count sets how many "<unk>" are written and is compared with the encoded span later.
  out.soft_token_count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(h / unit) * (w / unit), kU32Max));
  out.pixel_values.reserve(static_cast<std::size_t>(h) * w * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(h) * w; ++i) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Pixels are interleaved RGB, row after row, and the output keeps that order. With mean and
      // deviation 0.5, byte 0 maps to -1 and byte 255 to 1.
      const float byte = image.pixels[i * 3 + ch];
      out.pixel_values.push_back((byte / 255.0f - c.image_mean[ch]) / c.image_std[ch]);
    }
  }
  return out;
}

// Pairs the n-th start with the n-th end by rank alone. Nested delimiters such as 7 7 8 8
// therefore pass as (1, 2) and (2, 3); the renderer's check that a span holds nothing but "<unk>"
// turns them down.
base::Result<std::vector<std::pair<std::size_t, std::size_t>>, ApiError> minicpm_image_bounds(
    std::span<const std::uint32_t> ids, std::uint32_t start_id, std::uint32_t end_id) {
  std::vector<std::size_t> starts, ends;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == start_id) starts.push_back(i + 1);
    if (ids[i] == end_id) ends.push_back(i);
  }
  if (starts.size() != ends.size()) {
    return base::err(invalid_request("MiniCPM-V 4.6 encoded prompt contains " + std::to_string(starts.size()) +
                                     " image starts and " + std::to_string(ends.size()) + " image ends"));
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (ends[i] < starts[i]) return base::err(invalid_request("MiniCPM-V 4.6 image end appeared before image start"));
    out.emplace_back(starts[i], ends[i]);
  }
  return out;
}

base::Result<std::optional<MiniCpmV46RenderedChat>, ApiError> render_minicpm_v46_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages) {
  using None = std::optional<MiniCpmV46RenderedChat>;
  if (messages.empty()) return base::err(empty_chat_messages_error());
  // Refusing by type first means no file is read and no payload decoded for such a request. A part
  // of unknown type has no kind, matches neither test, and is refused later by the content walk.
  for (const OpenAiChatMessage& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const OpenAiChatContentPart& part : m.content->parts()) {
      const std::optional<ChatContentPartKind> kind = chat_content_part_kind(part.type);
      if (kind == ChatContentPartKind::kVideo) {
        return base::err(unsupported_modality("MiniCPM-V 4.6 video input is not implemented; use image_url media"));
      }
      if (kind == ChatContentPartKind::kAudio) {
        return base::err(unsupported_modality("MiniCPM-V 4.6 accepts image_url media only; audio is not supported"));
      }
    }
  }
  // The tokenizer and configuration load before it is known whether there are images, so a chat
  // with text parts only also fails here when they cannot be read.
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(model_dir.string());
  if (!tok.ok()) {
    return base::err(invalid_request("failed to load tokenizer for MiniCPM-V 4.6 chat: " + tok.error().to_string()));
  }
  const std::optional<Value> config = read_model_json_file(model_dir, "config.json");
  if (!config) return base::err(invalid_request("MiniCPM-V 4.6 preprocessing requires a readable config.json"));
  const Value pre = read_model_json_file(model_dir, "preprocessor_config.json").value_or(Value::object());
  ZO_TRY(const MiniCpmV46ProcessorConfig processor, minicpm_v46_processor_config(*config, pre));

  CollectedMedia media;
  std::vector<MlxLmChatMessage> list;
  for (const OpenAiChatMessage& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    // `media` is shared by all messages, so payloads gather in conversation order. The audio and
    // video placeholders can be empty because those parts were refused above.
    ZO_TRY(std::string text, render_content_collecting_media(m.content, kMarker, "", "", media));
    list.push_back({std::string(role), std::move(text)});
  }
  if (media.images.empty()) return None{};
  ZO_TRY_WITH(auto rendered, render_prompt(model_id, list), chat_error_response);
  const std::string& prompt = rendered.text;
  std::size_t markers = 0;
  // Counted in the rendered prompt, not in the messages, so a marker that the template drops or
  // repeats is noticed before any image is decoded to pixels.
  for (std::size_t at = prompt.find(kMarker); at != std::string::npos; at = prompt.find(kMarker, at + kMarker.size())) {
    ++markers;
  }
  if (markers != media.images.size()) {
    return base::err(invalid_request("MiniCPM-V 4.6 prompt contains " + std::to_string(markers) +
                                     " image markers but " + std::to_string(media.images.size()) +
                                     " images were provided"));
  }
  std::vector<core::MiniCpmV46ImageRuntimeInput> images;
  std::uint64_t soft_total = 0;
  for (const std::vector<std::uint8_t>& bytes : media.images) {
    ZO_TRY(core::MiniCpmV46ImageRuntimeInput image, preprocess_minicpm_v46_image(bytes, processor));
    soft_total += image.soft_token_count;
    images.push_back(std::move(image));
  }
  std::string expanded;
  // Five is the length of "<unk>". This is only a capacity estimate: the two delimiters take 15
  // characters where the marker took 13.
  expanded.reserve(prompt.size() + 5 * soft_total);
  std::size_t cursor = 0, index = 0;
  // The search runs over the untouched prompt from `cursor`, so inserted text is never scanned
  // again.
  for (std::size_t at = prompt.find(kMarker); at != std::string::npos; at = prompt.find(kMarker, cursor)) {
    expanded.append(prompt, cursor, at - cursor);
    if (index >= images.size()) return base::err(invalid_request("MiniCPM-V 4.6 image marker expansion underflow"));
    expanded += "<image>";
    for (std::uint32_t i = 0; i < images[index].soft_token_count; ++i) expanded += "<unk>";
    expanded += "</image>";
    ++index;
    cursor = at + kMarker.size();
  }
  expanded.append(prompt, cursor, std::string::npos);
  auto ids = tok->encode(expanded, false);
  if (!ids.ok())
    return base::err(invalid_request("failed to tokenize MiniCPM-V 4.6 prompt: " + ids.error().to_string()));
  ZO_TRY(const std::uint32_t start_id, minicpm_single_token_id(*tok, "<image>", "image start"));
  ZO_TRY(const std::uint32_t end_id, minicpm_single_token_id(*tok, "</image>", "image end"));
  ZO_TRY(const std::uint32_t unk_id, minicpm_single_token_id(*tok, "<unk>", "image placeholder"));
  ZO_TRY(const auto bounds, minicpm_image_bounds(*ids, start_id, end_id));
  // Message text that spells out the delimiters can yield extra spans; pairing them with images
  // would shift the later ones.
  if (bounds.size() != images.size()) {
    return base::err(invalid_request("MiniCPM-V 4.6 encoded prompt contains " + std::to_string(bounds.size()) +
                                     " image spans but " + std::to_string(images.size()) + " images were provided"));
  }
  MiniCpmV46RenderedChat out;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [start, end] = bounds[i];
    // Confirms that tokenizing kept the run intact, neither merging nor splitting placeholders.
    // For "<image>" at 10 and 66 soft tokens, start is 11 and end is 77.
    const bool all_unk =
        std::all_of(ids->begin() + static_cast<std::ptrdiff_t>(start), ids->begin() + static_cast<std::ptrdiff_t>(end),
                    [&](std::uint32_t id) { return id == unk_id; });
    if (end - start != images[i].soft_token_count || !all_unk) {
      return base::err(invalid_request("MiniCPM-V 4.6 image placeholder span has " + std::to_string(end - start) +
                                       " tokens; expected " + std::to_string(images[i].soft_token_count) +
                                       " `<unk>` tokens"));
    }
    // Indexes the first "<unk>" in the final token list, not the "<image>" before it.
    images[i].placeholder_index = start;
  }
  out.inputs.images = std::move(images);
  // The ids are moved only after the span checks have read them, and validation follows because it
  // needs the final token count.
  out.tokens = std::move(ids).value();
  if (auto valid = out.inputs.validate_for_prompt_len(out.tokens.size()); !valid.ok()) {
    return base::err(invalid_request("MiniCPM-V 4.6 multimodal inputs invalid: " + valid.error().message()));
  }
  return std::optional<MiniCpmV46RenderedChat>(std::move(out));
}

}  // namespace zo::server::openai
