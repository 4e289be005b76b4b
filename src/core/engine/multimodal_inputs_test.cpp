/*
 * Feeds JSON text through the reader of RequestMultimodalInputs and checks what comes out: the
 * error text, the parsed records, the prompt validation and the media key. The helpers build small
 * media items whose counts agree with their geometry, so a test can change one thing at a time.
 * Text goes through read_ok when it must parse and through read_multimodal_error when it must be
 * refused. The last test skips JSON and fills the family records directly, because it compares the
 * keys of layouts that hold identical values.
 */
#include "core/engine/multimodal_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "core/engine/multimodal_inputs_json.h"

namespace zo::core {
namespace {

namespace json = base::json;

// Returns the refusal as path, colon, message. An error at the root has an empty path, so its text
// starts with ": ". If the text parses after all, the helper records a test failure and returns an
// empty string, so the caller's comparison fails too.
std::string read_multimodal_error(const std::string& text) {
  auto r = json::from_text<RequestMultimodalInputs>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().path + ": " + r.error().message;
}

// A valid 32x32 Qwen3-VL image (2x2 patches of 16, merged 2x2 into one soft token) at `start`.
std::string qwen_item(int start, const char* value = "0.5") {
  // Writes 4 patches x 3 values = 12 numbers, matching num_patches 4 and patch_dim 3 below.
  // Validation can then only fail on the position or on the provider count. `value` fills each
  // patch entry, which lets two items differ in content alone.
  std::string patches;
  for (int i = 0; i < 4 * 3; ++i) patches += std::string(i ? "," : "") + value;
  return R"({"placeholder_index": )" + std::to_string(start) + R"(, "soft_token_count": 1, "patches": [)" + patches +
         R"(], "num_patches": 4, "patch_dim": 3, "height": 32, "width": 32, "patch_size": 16,
            "spatial_merge_size": 2})";
}

// A 4x4 MiniCPM-V image at `start`: 4 x 4 x 3 = 48 zeros. Patches of 2 give a 2x2 grid, and the
// downsample factor of 2 folds that into the single soft token declared here.
std::string minicpm_item(int start) {
  std::string px;
  for (int i = 0; i < 4 * 4 * 3; ++i) px += std::string(i ? "," : "") + "0";
  return R"({"placeholder_index": )" + std::to_string(start) + R"(, "soft_token_count": 1, "pixel_values": [)" + px +
         R"(], "height": 4, "width": 4, "patch_size": 2, "spatial_downsample_factor": 2})";
}

// A parse failure is recorded without stopping the test, and an empty envelope comes back in its
// place. A caller that dereferences a provider member relies on the parse having succeeded.
RequestMultimodalInputs read_ok(const std::string& text) {
  auto r = json::from_text<RequestMultimodalInputs>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : RequestMultimodalInputs{};
}

// Absent, null and given-but-empty members have to behave alike: no provider, valid even against
// an empty prompt, and the empty media key. That key differs from nullopt, which bars prefix
// reuse, so a text-only request must not end up with nullopt.
TEST(RequestMultimodalInputs, EmptyForms) {
  // The forms cover a missing member, a null one beside an unknown key, short arrays, and members
  // whose lists are empty or left out. The last text gives qwen3_vl as a positional array whose
  // first element is an empty image list.
  for (const char* text : {"{}", R"({"qwen3_vl": null, "other": [1, {"x": 2}]})", "[]", "[null, null, null]",
                           R"({"qwen3_vl": {"images": []}, "nemotron_omni": {}})", R"({"qwen3_vl": [[]]})"}) {
    RequestMultimodalInputs in = read_ok(text);
    EXPECT_TRUE(in.is_empty()) << text;
    EXPECT_TRUE(in.validate_for_prompt_tokens({}).ok()) << text;
    EXPECT_EQ(request_media_key(&in, "m"), std::optional<std::string>("")) << text;
  }
  EXPECT_TRUE(RequestMultimodalInputs{}.is_empty());
  // A null pointer counts as a request without media, so it gets the empty key as well.
  EXPECT_EQ(request_media_key(nullptr, "m"), std::optional<std::string>(""));
}

TEST(RequestMultimodalInputs, RefusedForms) {
  // The repeat is refused even though both values are null, and the error belongs to the root. The
  // next check repeats a key one level down, where the path names the member that holds the
  // duplicate.
  EXPECT_EQ(read_multimodal_error(R"({"qwen3_vl": null, "qwen3_vl": null})"), ": duplicate field `qwen3_vl`");
  EXPECT_EQ(read_multimodal_error(R"({"qwen3_vl": {"images": [], "images": []}})"),
            "qwen3_vl: duplicate field `images`");
  // The array form has five places, so a sixth element is refused even when it is null. Only the
  // refusal matters here, not its wording.
  EXPECT_FALSE(read_multimodal_error("[null, null, null, null, null, null]").empty());
  // A root that is neither an object nor an array is refused. This includes null, which is
  // accepted for a member but not for the envelope itself.
  for (const char* text : {R"("x")", "5", "null"}) {
    EXPECT_NE(read_multimodal_error(text).find("expected struct RequestMultimodalInputs"), std::string::npos) << text;
  }
  struct Case {
    std::string text;
    std::string want;
  };
  // Each case pairs a text with its complete error. The path names members by key and list
  // elements by index, as in `qwen3_vl.images[0]`, while fields of a record given as a positional
  // array appear by number, as in `span[3]`.
  const std::vector<Case> cases = {
      {R"({"qwen3_vl": 5})", "qwen3_vl: invalid type: integer `5`, expected struct Qwen3VlRuntimeInputs"},
      {R"({"qwen3_vl": {"images": [7]}})",
       "qwen3_vl.images[0]: invalid type: integer `7`, expected struct Qwen3VlImageRuntimeInput"},
      {R"({"qwen3_vl": {"images": [{"placeholder_index": 0, "soft_token_count": 1, "patches": [], "num_patches": 1,
           "patch_dim": 1, "height": 1, "width": 1, "patch_size": 1}]}})",
       "qwen3_vl.images[0]: missing field `spatial_merge_size`"},
      {R"({"qwen3_vl": {"images": [[0, 1, [], 1, 1, 1, 1]]}})",
       "qwen3_vl.images[0]: invalid length 7, expected struct Qwen3VlImageRuntimeInput with 12 elements"},
      {R"({"minicpm_v46": {"images": [[0, 1, [], 1, 1]]}})",
       "minicpm_v46.images[0]: invalid length 5, expected struct MiniCpmV46ImageRuntimeInput with 7 elements"},
      {R"({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 2, "images": [{"width": 1, "height": 1,
           "rgb_bytes": [256]}]}})",
       "unlimited_ocr.images[0].rgb_bytes[0]: invalid value: integer `256`, expected u8"},
      {R"({"unlimited_ocr": [1, 2]})",
       "unlimited_ocr: invalid length 3, expected struct UnlimitedOcrRuntimeInputs with 4 elements"},
      {R"({"nemotron_omni": {"images": [{"placeholder_index": 0, "soft_token_count": 1, "pixel_values": [],
           "height": 1, "width": 1}]}})",
       "nemotron_omni.images[0]: missing field `patch_size`"},
      {R"({"nemotron_omni": {"audios": [[0, 1, [0.5]]]}})",
       "nemotron_omni.audios[0]: invalid length 3, expected struct NemotronOmniAudioRuntimeInput with 4 elements"},
      {R"({"gemma4_unified": {"images": [{"span": {"modality": "picture", "placeholder_index": 0,
           "replacement_start": 0, "soft_token_count": 1, "replacement_token_count": 3}, "pixel_values": [],
           "pixel_position_ids": []}], "audios": [], "videos": []}})",
       "gemma4_unified.images[0].span.modality: unknown variant `picture`, expected one of `image`, `audio`, `video`"},
      {R"({"gemma4_unified": {"images": [], "audios": []}})", "gemma4_unified: missing field `videos`"},
      {R"({"gemma4_unified": {"images": [{"span": ["image", 0, 0, 1], "pixel_values": [], "pixel_position_ids": []}],
           "audios": [], "videos": []}})",
       "gemma4_unified.images[0].span: invalid length 4, expected struct Gemma4UnifiedTokenSpan with 5 elements"},
      {R"({"gemma4_unified": {"images": [{"span": ["image", 0, 0, -1, 3], "pixel_values": [],
           "pixel_position_ids": []}], "audios": [], "videos": []}})",
       "gemma4_unified.images[0].span[3]: invalid value: integer `-1`, expected u32"},
      // Every record read as a positional array names itself and its element count when short.
      {R"({"gemma4_unified": [[], []]})",
       "gemma4_unified: invalid length 2, expected struct Gemma4UnifiedRuntimeInputs with 3 elements"},
      {R"({"gemma4_unified": {"images": [[["image", 0, 0, 1, 3]]], "audios": [], "videos": []}})",
       "gemma4_unified.images[0]: invalid length 1, expected struct Gemma4UnifiedImageRuntimeInput with 3 elements"},
      {R"({"gemma4_unified": {"images": [], "audios": [[["audio", 0, 0, 1, 3]]], "videos": []}})",
       "gemma4_unified.audios[0]: invalid length 1, expected struct Gemma4UnifiedAudioRuntimeInput with 4 elements"},
      {R"({"gemma4_unified": {"images": [], "audios": [], "videos": [[["video", 0, 0, 1, 3], []]]}})",
       "gemma4_unified.videos[0]: invalid length 2, expected struct Gemma4UnifiedVideoRuntimeInput with 5 elements"},
      {R"({"gemma4_unified": {"images": [], "audios": [], "videos": [[["video", 0, 0, 1, 3], [[0]], [], [], 1]]}})",
       "gemma4_unified.videos[0][1][0]: invalid length 1, expected struct Gemma4UnifiedSoftTokenRange "
       "with 2 elements"},
      {R"({"nemotron_omni": {"images": [[0, 1, [], 1, 1]]}})",
       "nemotron_omni.images[0]: invalid length 5, expected struct NemotronOmniImageRuntimeInput with 7 elements"},
      {R"({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 2, "images": [[1, 1]]}})",
       "unlimited_ocr.images[0]: invalid length 2, expected struct UnlimitedOcrImageRuntimeInput with 3 elements"},
  };
  // The comparison is exact, so changing a record's name, its element count or the path format
  // breaks these cases.
  for (const Case& c : cases) EXPECT_EQ(read_multimodal_error(c.text), c.want) << c.text;
}

TEST(RequestMultimodalInputs, ReadsFamilyRecords) {
  // Uses the array form of the envelope: the third place is qwen3_vl, after two nulls for the
  // providers declared before it. Reordering the members of RequestMultimodalInputs would make
  // this text mean another provider.
  RequestMultimodalInputs q = read_ok("[null, null, {\"images\": [" + qwen_item(2) + "]}]");
  ASSERT_NE(q.qwen3_vl_present(), nullptr);
  const Qwen3VlImageRuntimeInput& it = q.qwen3_vl->images[0];
  // qwen_item gives nine of the record's twelve members. These three are the ones it leaves out,
  // so the values checked here are the reader's defaults for a still image.
  EXPECT_EQ(it.grid_t, 1u);
  EXPECT_EQ(it.temporal_patch_size, 2u);
  EXPECT_FALSE(it.is_video);
  // The item sits at position 2. A prompt of 5 tokens contains that position, while one of 2
  // tokens ends at position 1, so the second call must fail with index 2 and length 2 in both
  // error forms.
  std::vector<std::uint32_t> prompt(5, 0);
  EXPECT_TRUE(q.validate_for_prompt_tokens(prompt).ok());
  auto bad = q.validate_for_prompt_tokens(std::vector<std::uint32_t>(2, 0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "qwen3_vl image placeholder_index 2 out of prompt range [0, 2)");
  EXPECT_EQ(bad.error().debug_string(), "Qwen3Vl(PlaceholderOutOfRange(2, 2))");

  // Reading does not check a payload against its geometry: this image has one patch position but
  // no pixel values and still parses. It counts as present because the images list holds an item.
  RequestMultimodalInputs g = read_ok(R"({"gemma4_unified": {"images": [{"span": {"modality": {"image": null},
      "placeholder_index": 0, "replacement_start": 0, "soft_token_count": 1, "replacement_token_count": 3},
      "pixel_values": [], "pixel_position_ids": [[0, 0]]}], "audios": [], "videos": []}})");
  EXPECT_FALSE(g.is_empty());  // the single-key variant form of the modality
  EXPECT_EQ(g.gemma4_unified->images[0].pixel_position_ids[0], (Gemma4PatchPosition{0, 0}));
  RequestMultimodalInputs o = read_ok(R"({"unlimited_ocr": {"image_token_id": 3, "soft_token_count": 273,
      "images": [{"width": 1, "height": 1, "rgb_bytes": [1, 2, 3]}]}})");
  // The text leaves `cropping` out, so this is its default.
  EXPECT_TRUE(o.unlimited_ocr->cropping);
  RequestMultimodalInputs n = read_ok(R"({"nemotron_omni": {"audios": [{"placeholder_index": 0,
      "soft_token_count": 1, "samples": [1e39], "sample_rate": 16000}]}})");
  // 1e39 lies beyond the largest float, about 3.4e38. The reader turns it into infinity and does
  // not refuse the number.
  EXPECT_TRUE(std::isinf(n.nemotron_omni->audios[0].samples[0]));
}

TEST(RequestMultimodalInputs, OneProviderAndMediaKeys) {
  // An empty Qwen3-VL member beside one MiniCPM-V image: only MiniCPM-V is present and keyed.
  RequestMultimodalInputs one =
      read_ok(R"({"qwen3_vl": {"images": []}, "minicpm_v46": {"images": [)" + minicpm_item(1) + "]}}");
  EXPECT_EQ(one.present_provider_count(), 1);
  std::vector<std::uint32_t> prompt(3, 0);
  EXPECT_TRUE(one.validate_for_prompt_tokens(prompt).ok());
  // The envelope adds nothing of its own to the key: it must equal what the one present family
  // computes for the same model identity.
  EXPECT_EQ(request_media_key(&one, "model"), std::optional(one.minicpm_v46->media_prefix_key("model")));

  // Both items would fit the 3-token prompt, at positions 0 and 1. The refusal can therefore only
  // come from there being two providers.
  RequestMultimodalInputs two = read_ok(R"({"qwen3_vl": {"images": [)" + qwen_item(0) +
                                        R"(]}, "minicpm_v46": {"images": [)" + minicpm_item(1) + "]}}");
  auto r = two.validate_for_prompt_tokens(prompt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "multimodal request may select only one provider schema");
  EXPECT_EQ(r.error().debug_string(), "MultipleProviders");

  // Same media, same model: same key; another model, other values or another order: another key.
  const std::string a = "{\"qwen3_vl\": {\"images\": [" + qwen_item(0) + "," + qwen_item(1, "0.25") + "]}}";
  // The placements are the same as in `a`, but the values 0.5 and 0.25 change places. A key that
  // ignored which item holds which values would come out equal.
  const std::string b = "{\"qwen3_vl\": {\"images\": [" + qwen_item(0, "0.25") + "," + qwen_item(1) + "]}}";
  // `qa` and `qa2` are parsed separately from one text, so equal keys show that the key depends on
  // content and not on the object it is computed from.
  RequestMultimodalInputs qa = read_ok(a), qa2 = read_ok(a), qb = read_ok(b);
  const auto ka = request_media_key(&qa, "model");
  ASSERT_TRUE(ka.has_value());
  EXPECT_EQ(ka->size(), 64u);
  EXPECT_EQ(ka, request_media_key(&qa2, "model"));
  EXPECT_NE(ka, request_media_key(&qa, "other-model"));
  EXPECT_NE(ka, request_media_key(&qb, "model"));

  RequestMultimodalInputs ocr = read_ok(R"({"unlimited_ocr": {"image_token_id": 3, "soft_token_count": 273,
      "images": [{"width": 1, "height": 1, "rgb_bytes": [1, 2, 3]}]}})");
  // This payload is present and not empty, yet it has no key, so its request never reuses a cached
  // prefix. A caller must keep this nullopt apart from the empty text of a request without media.
  EXPECT_EQ(request_media_key(&ocr, "model"), std::nullopt);
}

// Requests whose items hold the same values but splice them elsewhere, or lay them out as
// another grid, frame split or feature shape, are other media and get other keys.
TEST(RequestMultimodalInputs, MediaKeysFollowPlacementAndLayout) {
  using Edit = std::function<void(RequestMultimodalInputs&)>;
  // Checks that the base key is repeatable, then that each edit changes it. The base key is taken
  // before the first edit runs. The edited payloads are not validated, so an edit may describe a
  // geometry that its own counts contradict. A failing ASSERT_TRUE leaves only this lambda, not
  // the whole test.
  auto differs = [](const RequestMultimodalInputs& base, const std::vector<std::pair<const char*, Edit>>& edits) {
    const auto key = request_media_key(&base, "model");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key, request_media_key(&base, "model"));
    for (const auto& [what, edit] : edits) {
      RequestMultimodalInputs other = base;
      edit(other);
      EXPECT_NE(key, request_media_key(&other, "model")) << what;
    }
  };

  // Qwen3-VL: the 4 x 8 patches of a 32 x 64 picture (patch 8), merged 2 x 2 into 8 soft tokens
  // at position 3.
  Qwen3VlImageRuntimeInput q;
  q.placeholder_index = 3;
  q.soft_token_count = 8;
  q.num_patches = 32;
  q.patch_dim = 2;
  // 32 patches x 2 values = 64 equal numbers. Because the values are all the same, the edits below
  // can only change the key through placement or layout fields.
  q.patches.assign(64, 0.5f);
  q.height = 32, q.width = 64;
  q.patch_size = 8;
  q.spatial_merge_size = 2;
  RequestMultimodalInputs qwen;
  qwen.qwen3_vl = Qwen3VlRuntimeInputs{{q}};
  differs(qwen,
          {
              {"placement", [](auto& r) { r.qwen3_vl->images[0].placeholder_index = 4; }},
              {"transposed", [](auto& r) { std::swap(r.qwen3_vl->images[0].height, r.qwen3_vl->images[0].width); }},
              {"two frames",
               [](auto& r) {
                 // Two frames of 4 x 4 patches are again 32 patches, the same count as one frame
                 // of 4 x 8. Only the grid tells the two apart.
                 auto& i = r.qwen3_vl->images[0];
                 i.grid_t = 2, i.height = 32, i.width = 32;
               }},
              {"patch split",
               [](auto& r) {
                 // 16 x 4 is still 64 values, so the patch data is byte for byte the same and only
                 // its division into patches differs.
                 auto& i = r.qwen3_vl->images[0];
                 i.num_patches = 16, i.patch_dim = 4;
               }},
          });

  // Gemma 4 unified: a picture of two patches, a clip of 2 x 3 features, a video of two frames.
  Gemma4UnifiedRuntimeInputs g;
  g.images.resize(1);
  // The span fields are modality, placeholder index, replacement start, soft token count and
  // replacement token count. This picture covers positions 1 to 4, the clip 6 to 9 and the video
  // 12 to 19, so the three do not overlap.
  g.images[0].span = {Gemma4UnifiedModality::Image, 0, 1, 2, 4};
  g.images[0].pixel_values.assign(6, 0.25f);
  g.images[0].pixel_position_ids = {{0, 0}, {1, 0}};
  g.audios.resize(1);
  g.audios[0].span = {Gemma4UnifiedModality::Audio, 0, 6, 2, 4};
  g.audios[0].input_features.assign(6, 0.25f);
  g.audios[0].frame_count = 2, g.audios[0].feature_count = 3;
  g.videos.resize(1);
  g.videos[0].span = {Gemma4UnifiedModality::Video, 0, 12, 2, 8};
  // One range per frame, each a start and a length: the frames put one soft token at 13 and one at
  // 16, which makes up the span's 2 soft tokens.
  g.videos[0].soft_token_ranges = {{13, 1}, {16, 1}};
  g.videos[0].pixel_values.assign(6, 0.25f);
  g.videos[0].pixel_position_ids = {{0, 0}, {0, 0}};
  g.videos[0].frame_count = 2;
  RequestMultimodalInputs gemma;
  gemma.gemma4_unified = g;
  differs(gemma,
          {
              {"image placement", [](auto& r) { r.gemma4_unified->images[0].span.replacement_start = 2; }},
              {"image positions",
               [](auto& r) {
                 r.gemma4_unified->images[0].pixel_position_ids[1] = {0, 1};
               }},
              {"image padding",
               [](auto& r) {
                 r.gemma4_unified->images[0].pixel_position_ids.push_back({-1, -1});
               }},
              {"audio placement", [](auto& r) { r.gemma4_unified->audios[0].span.replacement_start = 7; }},
              {"audio shape",
               [](auto& r) {
                 auto& a = r.gemma4_unified->audios[0];
                 // 3 x 2 features take the same 6 values as 2 x 3, so the key has to take in the
                 // shape as well as the samples.
                 a.frame_count = 3, a.feature_count = 2;
               }},
              {"video frame start", [](auto& r) { r.gemma4_unified->videos[0].soft_token_ranges[1].start = 17; }},
              {"video frames", [](auto& r) { r.gemma4_unified->videos[0].frame_count = 1; }},
              {"video without ranges", [](auto& r) { r.gemma4_unified->videos[0].soft_token_ranges.clear(); }},
              {"picture as video",
               [](auto& r) {
                 // Moves the picture's span, values and positions into a video record placed ahead
                 // of the existing video. With no ranges and a frame count of 0 the new record
                 // adds no layout of its own, so the key has to tell one kind of media from the
                 // other.
                 Gemma4UnifiedVideoRuntimeInput v;
                 v.span = r.gemma4_unified->images[0].span;
                 v.span.modality = Gemma4UnifiedModality::Video;
                 v.pixel_values = r.gemma4_unified->images[0].pixel_values;
                 v.pixel_position_ids = r.gemma4_unified->images[0].pixel_position_ids;
                 v.frame_count = 0;
                 r.gemma4_unified->images.clear();
                 r.gemma4_unified->videos.insert(r.gemma4_unified->videos.begin(), v);
               }},
          });
}

}  // namespace
}  // namespace zo::core
