/*
 * Builds the token sequence and pixel patches for a chat that contains inline images or videos.
 * The chat is rendered to text with one pad token per media item, tokenized, and then walked in
 * prompt order: each pad is replaced by as many copies as the item has soft tokens, and the item's
 * patches are recorded with the position where those copies start. Resizing makes both sides
 * multiples of patch size times merge size, and the patch geometry and patch order rely on that.
 * Sizes, pixel limits and normalization come from the model directory's JSON files.
 */
#include "server/openai/qwen3_vl_prompt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "base/text.h"
#include "core/convert/conversion_traits.h"
#include "server/multimodal/patchify.h"
#include "server/multimodal/video_frames.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/media_parts.h"
#include "server/openai/qwen_tools.h"
#include "server/templates/chat_template.h"
#include "server/templates/render.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

namespace {

using base::json::Value;

// Each placeholder holds exactly one pad text between the vision markers; the renderer later finds
// an item by that pad's token id, so the pad must stay a single token.
constexpr std::string_view kImagePlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";
constexpr std::string_view kVideoPlaceholder = "<|vision_start|><|video_pad|><|vision_end|>";
// Frames decoded from one inline video at most.
constexpr std::size_t kQwenVideoMaxFrames = 24;

// Clamps at the 64-bit maximum instead of wrapping, so a huge configured size can't turn into a
// small product. The zero test also protects the division.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A setting from the first place holding `key`: a non-negative integer within `limit` is used;
// any other value there gives the default without consulting the second place.
template <class T>
T first_setting(const Value* first, const Value* second, std::string_view key, T fallback, std::uint64_t limit) {
  for (const Value* place : {first, second}) {
    const Value* v = place != nullptr && place->is_object() ? place->find(key) : nullptr;
    if (v == nullptr) continue;
    // The limit is compared before the cast, so a value too large for T gives the fallback rather
    // than a truncated number.
    if (v->is_number() && v->as_u64() && *v->as_u64() <= limit) return static_cast<T>(*v->as_u64());
    return fallback;
  }
  return fallback;
}

// Unlike first_setting, an unusable value under `key` does not end the search: the entry inside
// "size" is tried next, and nullopt leaves the default to the caller.
std::optional<std::uint64_t> pixel_bound(const Value& pre, std::string_view key, std::string_view size_key) {
  if (const Value* v = pre.is_object() ? pre.find(key) : nullptr; v && v->is_number() && v->as_u64()) {
    return *v->as_u64();
  }
  const Value* size = pre.is_object() ? pre.find("size") : nullptr;
  if (const Value* v = size != nullptr && size->is_object() ? size->find(size_key) : nullptr;
      v && v->is_number() && v->as_u64()) {
    return *v->as_u64();
  }
  return std::nullopt;
}

// The id of a pad text; it must be a single token only when `required` (a kind with no items
// is never searched for).
base::Result<std::uint32_t, ApiError> qwen3_vl_single_placeholder_token(const tokenizer::EngineTokenizer& tok,
                                                                        std::string_view text, std::string_view label,
                                                                        bool required) {
  auto ids = tok.encode(text, false);
  if (!ids.ok()) {
    return base::err(
        invalid_request("failed to tokenize " + std::string(label) + " placeholder: " + ids.error().to_string()));
  }
  // With no items of this kind the id is never searched for, so 0 or the first of several ids does
  // no harm.
  if (!required) return ids->empty() ? 0u : ids->front();
  if (ids->size() != 1) {
    return base::err(invalid_request("qwen3_vl " + std::string(label) + " placeholder must encode to one token, got " +
                                     std::to_string(ids->size())));
  }
  return ids->front();
}

}  // namespace

bool is_qwen3_vl_model_id(std::string_view model_id) {
  const std::string id = base::ascii_lowercase(model_id);
  for (std::string_view key : {"qwen3-vl", "qwen3_vl", "qwen3vl", "qwen3-vl-moe", "qwen3_vl_moe", "qwen3.5", "qwen3_5",
                               "qwen3.6", "qwen3_6", "qwen3-6"}) {
    // Matches anywhere in the lowercased id, so an organization prefix or a quantization suffix
    // does not matter.
    if (id.find(key) != std::string::npos) return true;
  }
  return false;
}

bool is_qwen3_vl_family(std::string_view f) { return core::family_traits_or_checkpoint_spelling(f).qwen_visual_prompt; }

base::Result<Qwen3VlProcessorConfig, ApiError> load_qwen3_vl_processor_config(const std::filesystem::path& dir) {
  const std::optional<Value> config = read_model_json_file(dir, "config.json");
  if (!config) return base::err(invalid_request("Qwen visual preprocessing requires a readable config.json"));
  // Only config.json is required. Without a preprocessor file the empty object makes the lookups
  // below fall through to vision_config or the defaults.
  const Value pre = read_model_json_file(dir, "preprocessor_config.json").value_or(Value::object());
  const Value* vision = config->is_object() ? config->find("vision_config") : nullptr;
  if (vision != nullptr && !vision->is_object()) vision = nullptr;
  Qwen3VlProcessorConfig c;
  constexpr std::uint64_t k32 = std::numeric_limits<std::uint32_t>::max();
  c.patch_size = first_setting<std::uint32_t>(&pre, vision, "patch_size", 16, k32);
  c.temporal_patch_size = first_setting<std::uint32_t>(&pre, vision, "temporal_patch_size", 2, k32);
  // The two files use different names for the merge size, so one first_setting call can't cover
  // both. The mere presence of "merge_size" selects the preprocessor file, even if its value then
  // turns out unusable and gives 2.
  const Value* merge_first = pre.is_object() && pre.find("merge_size") != nullptr ? &pre : nullptr;
  c.merge_size = merge_first != nullptr ? first_setting<std::uint32_t>(&pre, nullptr, "merge_size", 2, k32)
                                        : first_setting<std::uint32_t>(vision, nullptr, "spatial_merge_size", 2, k32);
  c.min_pixels = pixel_bound(pre, "min_pixels", "shortest_edge").value_or(4096);
  c.max_pixels = pixel_bound(pre, "max_pixels", "longest_edge").value_or(16777216);
  // These sizes are divisors in the resize, the patch grid and the grouping of video frames, so
  // zero must be refused before any of that runs.
  if (c.patch_size == 0 || c.temporal_patch_size == 0 || c.merge_size == 0) {
    return base::err(invalid_request("Qwen visual patch, temporal patch, and merge sizes must be positive"));
  }
  // One merged token covers factor x factor pixels. With patch 16 and merge 2, factor is 32 and f2
  // is 1024, so the default maximum of 16777216 is cut to 1024 * 1024 = 1048576 pixels, or 1024
  // tokens. The floor of f2 leaves room for one token.
  const std::uint64_t factor = sat_mul(c.patch_size, c.merge_size), f2 = sat_mul(factor, factor);
  c.max_pixels = std::max(std::min(c.max_pixels, sat_mul(f2, 1024)), f2);
  // Must follow the line above, because the minimum is capped by the already clamped maximum; the
  // resize expects min_pixels not to exceed max_pixels.
  c.min_pixels = std::max(std::min(c.min_pixels, c.max_pixels), f2);
  read_three_floats(pre, "image_mean", c.image_mean);
  read_three_floats(pre, "image_std", c.image_std);
  for (float s : c.image_std) {
    // Each channel is divided by its deviation. The negated comparison also catches NaN, and
    // isnormal refuses infinity and subnormal values that would blow up the quotient.
    if (!(s > 0.0f) || !std::isnormal(s)) {
      return base::err(invalid_request("Qwen visual image_std contains a non-positive or non-normal channel (" +
                                       base::float_display(s) + ")"));
    }
  }
  return c;
}

// Picks a height and width, in that order, that are multiples of `factor` and roughly keep the
// aspect ratio. Each side is first rounded to the nearest multiple; if the area is then out of
// range, both sides are rescaled from the input size, not from the rounded one. The input sides
// are raised to 1 so that an empty picture does not divide by zero.
std::pair<std::uint32_t, std::uint32_t> qwen3_vl_smart_resize(std::uint32_t h_in, std::uint32_t w_in,
                                                              std::uint32_t factor, std::uint64_t min_pixels,
                                                              std::uint64_t max_pixels) {
  const double h = std::max<std::uint32_t>(h_in, 1), w = std::max<std::uint32_t>(w_in, 1), f = factor;
  double hb = std::max(round_half_away_from_zero(h / f), 1.0) * f;
  double wb = std::max(round_half_away_from_zero(w / f), 1.0) * f;
  if (hb * wb > static_cast<double>(max_pixels)) {
    // Rounding down keeps the area under the maximum. With factor 32 and a maximum of 1048576,
    // 2000 x 3000 first rounds to 2016 x 3008; beta is about 2.39, which gives 26 and 39 blocks,
    // or 832 x 1248. The lower bound of one block per side can still push a very long picture over
    // the maximum.
    const double beta = std::sqrt(h * w / static_cast<double>(max_pixels));
    hb = std::max(std::floor(h / beta / f), 1.0) * f;
    wb = std::max(std::floor(w / beta / f), 1.0) * f;
  } else if (hb * wb < static_cast<double>(min_pixels)) {
    // Rounding up here makes sure the minimum is reached. With factor 32 and a minimum of 4096, 30
    // x 40 first becomes 32 x 32; beta is about 1.85, which gives 2 and 3 blocks, or 64 x 96.
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (h * w));
    hb = std::max(std::ceil(h * beta / f), 1.0) * f;
    wb = std::max(std::ceil(w * beta / f), 1.0) * f;
  }
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(hb, kMax)), static_cast<std::uint32_t>(std::min(wb, kMax))};
}

namespace {

std::uint32_t vl_sat32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The pixel side of one merged token, which is the multiple both picture sides are resized to.
std::uint32_t vl_patch_factor(const Qwen3VlProcessorConfig& c) { return vl_sat32(sat_mul(c.patch_size, c.merge_size)); }

base::Result<void, ApiError> vl_check_aspect_ratio(const multimodal::RgbImage& image, std::string_view what) {
  // Sides are raised to 1 so a zero dimension can't divide by zero. A ratio of exactly 200 still
  // passes.
  const double lo = std::max<std::uint32_t>(std::min(image.width, image.height), 1);
  const double hi = std::max<std::uint32_t>(std::max(image.width, image.height), 1);
  if (hi / lo > 200.0) {
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.1f", hi / lo);
    return base::err(invalid_request("Qwen visual " + std::string(what) + " aspect ratio " + ratio + " exceeds 200"));
  }
  return {};
}

// The geometry of pictures resized to h x w, `groups` temporal groups of them.
Qwen3VlPatchifiedMedia vl_patch_geometry(const Qwen3VlProcessorConfig& c, std::uint32_t h, std::uint32_t w,
                                         std::uint32_t groups) {
  Qwen3VlPatchifiedMedia out;
  const std::uint32_t p = c.patch_size, m = c.merge_size, t = c.temporal_patch_size;
  // The divisions are exact because h and w are multiples of p * m. For 64 x 96 with patch 16,
  // merge 2, temporal patch 2 and one group, the grid is 4 x 6: 24 patches of 3 * 2 * 16 * 16 =
  // 1536 floats, and 2 * 3 = 6 soft tokens.
  const std::uint64_t gh = h / p, gw = w / p;
  out.soft_token_count = vl_sat32(sat_mul(groups, (gh / m) * (gw / m)));
  out.patch_dim = vl_sat32(sat_mul(3ull * t, sat_mul(p, p)));
  out.num_patches = vl_sat32(sat_mul(groups, gh * gw));
  out.height = h;
  out.width = w;
  out.patch_size = p;
  out.temporal_patch_size = t;
  out.merge_size = m;
  out.grid_t = groups;
  return out;
}

// Appends the patches of one temporal group: `copies[tt]` is the picture (already h x w) read by
// temporal copy tt. Order: block row, block column, row and column in the block, then inside a
// patch channel, temporal copy, pixel row, pixel column.
void vl_append_group_patches(std::span<const multimodal::RgbImage* const> copies, const Qwen3VlProcessorConfig& c,
                             std::vector<float>& out) {
  const std::uint32_t p = c.patch_size, m = c.merge_size, t = c.temporal_patch_size;
  // Width and height are read from the first copy and used to index all of them, so every copy
  // must have the same size.
  const std::uint32_t w = copies.front()->width, gh = copies.front()->height / p, gw = w / p;
  for (std::uint32_t bh = 0; bh < gh / m; ++bh) {
    for (std::uint32_t bw = 0; bw < gw / m; ++bw) {
      // The m x m patches of a block are written one after another, so the patches that share a
      // soft token are adjacent in the output.
      for (std::uint32_t mh = 0; mh < m; ++mh) {
        for (std::uint32_t mw = 0; mw < m; ++mw) {
          for (std::uint32_t ch = 0; ch < 3; ++ch) {
            for (std::uint32_t tt = 0; tt < t; ++tt) {
              const std::vector<std::uint8_t>& pixels = copies[tt]->pixels;
              for (std::uint32_t r = 0; r < p; ++r) {
                // With m = 2 and p = 16, block row 1, inner row 0 and r = 3 give pixel row (1 * 2
                // + 0) * 16 + 3 = 35.
                const std::size_t row = static_cast<std::size_t>(bh * m + mh) * p + r;
                for (std::uint32_t q = 0; q < p; ++q) {
                  const std::size_t col = static_cast<std::size_t>(bw * m + mw) * p + q;
                  const float byte = pixels[(row * w + col) * 3 + ch];
                  // Pixels are interleaved RGB bytes. With mean 0.5 and deviation 0.5, byte 0
                  // becomes -1 and byte 255 becomes 1.
                  out.push_back((byte / 255.0f - c.image_mean[ch]) / c.image_std[ch]);
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace

base::Result<Qwen3VlPatchifiedMedia, ApiError> patchify_qwen3_vl_image(std::span<const std::uint8_t> bytes,
                                                                       const Qwen3VlProcessorConfig& c) {
  ZO_TRY(multimodal::RgbImage image, probe_and_decode_rgb(bytes, "image"));
  ZO_RETURN_IF_ERROR(vl_check_aspect_ratio(image, "input"));
  const auto [h, w] = qwen3_vl_smart_resize(image.height, image.width, vl_patch_factor(c), c.min_pixels, c.max_pixels);
  // The resize function takes width before height, the reverse of the pair returned above. A
  // picture that already fits is left untouched.
  if (h != image.height || w != image.width) image = multimodal::resize_catmull_rom(image, w, h);
  Qwen3VlPatchifiedMedia out = vl_patch_geometry(c, h, w, 1);
  if (out.soft_token_count == 0) return base::err(invalid_request("qwen3_vl image collapsed to zero soft tokens"));
  out.patches.reserve(static_cast<std::size_t>(out.num_patches) * out.patch_dim);
  // An image is one temporal group whose copies all read the same pixels.
  const std::vector<const multimodal::RgbImage*> copies(c.temporal_patch_size, &image);
  vl_append_group_patches(copies, c, out.patches);
  return out;
}

base::Result<Qwen3VlPatchifiedMedia, ApiError> patchify_qwen3_vl_video(std::span<const multimodal::RgbImage> frames,
                                                                       const Qwen3VlProcessorConfig& c) {
  if (frames.empty()) return base::err(invalid_request("Qwen visual video decoded to zero frames"));
  const std::uint64_t t = c.temporal_patch_size;
  // Rounds up, so a short last group still counts: 5 frames with a temporal patch size of 2 make 3
  // groups.
  const std::uint64_t groups = (frames.size() + t - 1) / t;
  if (groups > std::numeric_limits<std::uint32_t>::max()) {
    return base::err(invalid_request("Qwen visual video has too many temporal patch groups"));
  }
  // The first frame alone decides the aspect check and the target size; the other frames are
  // resized to match it.
  ZO_RETURN_IF_ERROR(vl_check_aspect_ratio(frames.front(), "video"));
  // The frames share the image budget: each gets 1024 / groups merged tokens at most.
  const std::uint32_t factor = vl_patch_factor(c);
  const std::uint64_t f2 = sat_mul(factor, factor);
  // With 12 groups each gets 1024 / 12 = 85 merged tokens of area. The inner bound of 1 keeps the
  // product from becoming zero when there are more than 1024 groups; such a video is then refused
  // by the token count below.
  const std::uint64_t max_pixels =
      std::max(std::min(c.max_pixels, sat_mul(f2, std::max<std::uint64_t>(1024 / groups, 1))), f2);
  // The share of one group may be smaller than the configured minimum, so the minimum is lowered
  // to it.
  const std::uint64_t min_pixels = std::min(max_pixels, c.min_pixels);
  const auto [h, w] =
      qwen3_vl_smart_resize(frames.front().height, frames.front().width, factor, min_pixels, max_pixels);
  Qwen3VlPatchifiedMedia out = vl_patch_geometry(c, h, w, static_cast<std::uint32_t>(groups));
  // The total can still pass 1024, because the resize gives each side at least one block. With
  // factor 32 and a large enough pixel limit, 24 frames of 64 x 12800 in 12 groups become 1 x 130
  // blocks each, or 1560 tokens.
  if (out.soft_token_count == 0 || out.soft_token_count > 1024) {
    return base::err(
        invalid_request("Qwen visual video produced invalid soft-token count " + std::to_string(out.soft_token_count)));
  }
  std::vector<multimodal::RgbImage> resized;
  std::vector<const multimodal::RgbImage*> sized(frames.size());
  // `sized` keeps pointers into this vector, so it must never reallocate while being filled;
  // reserving one slot per frame guarantees that.
  resized.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].height == h && frames[i].width == w) {
      sized[i] = &frames[i];
    } else {
      resized.push_back(multimodal::resize_catmull_rom(frames[i], w, h));
      sized[i] = &resized.back();
    }
  }
  out.patches.reserve(static_cast<std::size_t>(out.num_patches) * out.patch_dim);
  std::vector<const multimodal::RgbImage*> copies(t);
  for (std::uint64_t g = 0; g < groups; ++g) {
    // Clamping to the last index repeats the final frame in an incomplete group: with 5 frames and
    // t = 2, group 2 reads frames 4 and 4.
    for (std::uint64_t tt = 0; tt < t; ++tt) copies[tt] = sized[std::min<std::uint64_t>(g * t + tt, frames.size() - 1)];
    vl_append_group_patches(copies, c, out.patches);
  }
  return out;
}

// Returns the start of each match in ascending order, overlapping matches included. An empty
// needle matches nothing, as does one longer than the input.
std::vector<std::size_t> find_subsequence_starts(std::span<const std::uint32_t> ids,
                                                 std::span<const std::uint32_t> needle) {
  std::vector<std::size_t> out;
  if (needle.empty() || needle.size() > ids.size()) return out;
  for (std::size_t i = 0; i + needle.size() <= ids.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), ids.begin() + static_cast<std::ptrdiff_t>(i))) out.push_back(i);
  }
  return out;
}

// Returns nullopt when there is no inline media to place, an error when the request or its media
// can't be used, and otherwise the expanded tokens with the patches for each item. Cheap request
// checks run before the tokenizer is loaded, and the placeholders are matched to the items before
// pixels are decoded.
base::Result<std::optional<Qwen3VlRenderedChat>, ApiError> render_qwen3_vl_chat_with_media(
    std::string_view model_id, const ChatRenderFacts& facts, const std::filesystem::path& model_dir,
    std::span<const OpenAiChatMessage> messages, const std::optional<Value>& tools,
    const std::optional<Value>& tool_choice, const ChatPromptRenderOptions& options, const MediaCheck& check,
    const state::BlockingTaskControl* control) {
  using None = std::optional<Qwen3VlRenderedChat>;
  if (!messages_contain_inline_media(messages)) return None{};
  ZO_RETURN_IF_ERROR(validate_openai_tool_names(messages, tools, tool_choice));
  for (const OpenAiChatMessage& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const OpenAiChatContentPart& part : m.content->parts()) {
      if (chat_content_part_kind(part.type) == ChatContentPartKind::kAudio) {
        return base::err(unsupported_modality("qwen3_vl chat accepts image_url media only; audio is not supported"));
      }
    }
  }
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(model_dir.string());
  if (!tok.ok()) {
    return base::err(
        invalid_request("failed to load tokenizer for qwen3_vl multimodal chat: " + tok.error().to_string()));
  }
  ZO_TRY(const Qwen3VlProcessorConfig config, load_qwen3_vl_processor_config(model_dir));

  // The served model's template and tool style, resolved once at load from its manifest family
  // and id into the value every route reads; a template taken from the id alone would render a
  // Qwen3-VL pack served under a custom --model-id as plain text, without its ChatML turns.
  const QwenToolStyle style = facts.tool_style;
  const ChatPromptTemplate family = facts.chat_template;
  CollectedMedia media;
  std::vector<MlxLmChatMessage> list;
  for (const OpenAiChatMessage& m : messages) {
    ZO_TRY_WITH(const auto role, normalize_role(m.role), chat_error_response);
    // Items are appended to `media` as their placeholders are written, message by message. This
    // shared order is what later lets the nth pad of a kind stand for the nth item of that kind.
    ZO_TRY(std::string text,
           render_content_collecting_media(m.content, kImagePlaceholder, "", kVideoPlaceholder, media));
    append_qwen_assistant_history(model_id, role, text, m, style, options.preserve_thinking);
    list.push_back({std::string(role), std::move(text)});
  }
  // The early test only looks for inline media in the messages; what was really collected decides
  // here.
  if (media.images.empty() && media.videos.empty()) return None{};
  // Runs after the media loop, so the tool text is added to messages whose placeholders are
  // already in place.
  list = prepend_qwen_tool_contract(std::move(list), model_id, family, style, tools, tool_choice);
  ZO_TRY_WITH(auto rendered,
              render_prompt_with_template_and_framing(model_id, family, list, options.enable_thinking, options.framing),
              chat_error_response);
  auto ids = tok->encode(rendered.text, false);
  if (!ids.ok())
    return base::err(invalid_request("failed to tokenize qwen3_vl chat prompt: " + ids.error().to_string()));
  // The image pad must be a single token even for a request with videos only; the video pad is
  // held to that only when there are videos.
  ZO_TRY(const std::uint32_t image_pad, qwen3_vl_single_placeholder_token(*tok, "<|image_pad|>", "image", true));
  ZO_TRY(const std::uint32_t video_pad,
         qwen3_vl_single_placeholder_token(*tok, "<|video_pad|>", "video", !media.videos.empty()));

  // One span per collected item at its pad token, walked in prompt order.
  struct Span {
    std::size_t position;
    std::uint32_t pad;
    bool video;
    // Position in media.images or media.videos, depending on `video`.
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(media.images.size() + media.videos.size());
  for (auto [pad, count, video, what] : {std::tuple{image_pad, media.images.size(), false, "image"},
                                         std::tuple{video_pad, media.videos.size(), true, "video"}}) {
    if (count == 0) continue;
    const std::uint32_t needle[] = {pad};
    const std::vector<std::size_t> starts = find_subsequence_starts(*ids, needle);
    // Pads and items are paired by order alone, so the counts must agree. If message text itself
    // adds a pad token, the pairing would be ambiguous and the request is refused.
    if (starts.size() != count) {
      return base::err(invalid_request("qwen3_vl " + std::string(what) + " placeholders " +
                                       std::to_string(starts.size()) + " != collected " + what + "s " +
                                       std::to_string(count)));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) spans.push_back({starts[i], pad, video, i});
  }
  // Images and videos were searched for separately; sorting merges them so the walk below can copy
  // the prompt from front to back.
  std::sort(spans.begin(), spans.end(), [](const Span& l, const Span& r) { return l.position < r.position; });

  // Videos are decoded under the media job's control. A caller that builds the request without a
  // media job passes none; decoding a client's video there would have no time limit at all (an
  // arbitrarily long decode driven by outside input), so it gets a control with the job's limit.
  std::optional<state::BlockingTaskControl> own_control;
  if (control == nullptr && !media.videos.empty()) {
    own_control.emplace(state::MediaPreprocessor::kTimeLimit);
    // `own_control` is declared outside this block so that the pointer stays valid through the
    // loop, which dereferences `control` for each video.
    control = &*own_control;
  }
  Qwen3VlRenderedChat out;
  // Index of the first prompt token not yet copied to the output.
  std::size_t cursor = 0;
  for (const Span& span : spans) {
    // Asked before each item, so a time limit can end the request between two expensive decodes.
    if (check) {
      if (base::Status s = check(); !s.ok()) return base::err(api_error(408, "media_timeout", s.error()));
    }
    // Also keeps the copied range below from running backwards.
    if (span.position < cursor) return base::err(invalid_request("overlapping qwen3_vl media placeholders"));
    out.tokens.insert(out.tokens.end(), ids->begin() + static_cast<std::ptrdiff_t>(cursor),
                      ids->begin() + static_cast<std::ptrdiff_t>(span.position));
    Qwen3VlPatchifiedMedia media_item;
    if (!span.video) {
      ZO_TRY(media_item, patchify_qwen3_vl_image(media.images[span.index], config));
    } else {
      auto frames =
          multimodal::decode_video_frames_with_control(media.videos[span.index], kQwenVideoMaxFrames, *control);
      if (!frames.ok()) return base::err(media_error_response(frames.error()));
      std::vector<multimodal::RgbImage> pictures;
      pictures.reserve(frames->size());
      for (multimodal::VideoFrame& f : *frames) pictures.push_back(std::move(f.image));
      ZO_TRY(media_item, patchify_qwen3_vl_video(pictures, config));
    }
    core::Qwen3VlImageRuntimeInput item;
    // Taken after the preceding text is copied and before the pads are added, so it is a position
    // in the expanded output. With pads at 5 and 10 in `ids` and 6 soft tokens for the first item,
    // the second item starts at 5 + 6 + 4 = 15.
    item.placeholder_index = out.tokens.size();
    item.soft_token_count = media_item.soft_token_count;
    item.patches = std::move(media_item.patches);
    item.num_patches = media_item.num_patches;
    item.patch_dim = media_item.patch_dim;
    item.grid_t = media_item.grid_t;
    item.height = media_item.height;
    item.width = media_item.width;
    item.patch_size = media_item.patch_size;
    item.temporal_patch_size = media_item.temporal_patch_size;
    item.spatial_merge_size = media_item.merge_size;
    item.is_video = span.video;
    out.tokens.insert(out.tokens.end(), item.soft_token_count, span.pad);
    out.inputs.images.push_back(std::move(item));
    // Skips the original pad, which the repeated ones have replaced.
    cursor = span.position + 1;
  }
  // Copies what follows the last item, including its closing vision marker.
  out.tokens.insert(out.tokens.end(), ids->begin() + static_cast<std::ptrdiff_t>(cursor), ids->end());
  // Checked against the final length, since the placeholder positions refer to the expanded
  // tokens.
  if (auto valid = out.inputs.validate_for_prompt_len(out.tokens.size()); !valid.ok()) {
    return base::err(invalid_request("qwen3_vl multimodal inputs invalid: " + valid.error().message()));
  }
  return std::optional<Qwen3VlRenderedChat>(std::move(out));
}

}  // namespace zo::server::openai
