// Document feature layout and the prompt splice, on an encoder without blocks or layers (the
// stages themselves are checked against the reference elsewhere): every row of the assembled
// features is traced back to its view cell or separator.

#include <gtest/gtest.h>

#include <cmath>

#include "core/multimodal/unlimited_ocr_inputs.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/ocr/unlimited_ocr_document.h"

namespace zo::model::ocr {
namespace {

// doc_row cuts rows at this width, and the projector output, image_newline and view_separator must
// all share it to be laid out in one feature matrix.
constexpr int32_t kDocWidth = 6;  // text width D of the fixture

// The sine values are deterministic and stay within 0.5 of zero. The phase moves by 0.71 per
// element, so neighbouring rows hold different numbers and a row written to the wrong place fails
// the exact comparisons below.
MlxArray doc_filled(std::vector<int32_t> shape, float seed) {
  std::size_t n = 1;
  for (int32_t d : shape) n *= static_cast<std::size_t>(d);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(seed + 0.71f * static_cast<float>(i));
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// sam.blocks and clip.layers stay empty, so sam_forward shrinks to the patch embedding, position
// table, neck and two closing convolutions, and clip_forward to class token, positions and norm.
// The widths must still chain: net_3 ends at 1024, the width CLIP works in.
UnlimitedOcrVisionWeights doc_encoder() {
  float seed = 0;
  // The seed moves before each tensor is filled, so no two tensors start at the same phase;
  // image_newline and view_separator therefore differ, and swapping them would be caught.
  auto arr = [&](std::vector<int32_t> shape) { return doc_filled(std::move(shape), seed += 1.0f); };
  auto conv = [&](int32_t out, int32_t k, int32_t in, int stride, int pad) {
    // Weights are laid out [out, k, k, in], with channels last like the views.
    return DenseLinearLikeConv{arr({out, k, k, in}), arr({out}), stride, pad};
  };
  auto norm = [&](int32_t c) { return LayerNormW{arr({c}), arr({c}), 1e-6f}; };
  UnlimitedOcrVisionWeights w;
  // Kernel 16 with stride 16 turns 1024 pixels into 64 cells and 640 into 40, which are the sides
  // of the two position tables that follow.
  w.sam.patch_embed = conv(8, 16, 3, 16, 0);
  w.sam.pos_embed = arr({1, 64, 64, 8});
  w.sam.pos_embed_local = arr({1, 40, 40, 8});
  w.sam.neck0 = conv(8, 1, 8, 1, 0);
  w.sam.neck1 = norm(8);
  w.sam.neck2 = conv(8, 3, 8, 1, 1);
  w.sam.neck3 = norm(8);
  // Kernel 3, stride 2 and padding 1 halve an even side. Together with net_3 that takes 64 to 32
  // to 16 for the global view, and 40 to 20 to 10 for a tile.
  w.sam.net_2 = conv(8, 3, 8, 2, 1);
  w.sam.net_3 = conv(1024, 3, 8, 2, 1);
  w.clip.class_embedding = arr({1024});
  // 257 is the class token plus 16 * 16 cells, and 101 is the class token plus 10 * 10.
  // clip_forward chooses between the tables by this row count.
  w.clip.position_embedding = arr({257, 1024});
  w.clip.position_embedding_local = arr({101, 1024});
  w.clip.pre_layrnorm = norm(1024);
  w.projector = QuantizedWeight::dense(arr({kDocWidth, 1024 + 1024}));  // CLIP then SAM cells
  w.image_newline = arr({kDocWidth});
  w.view_separator = arr({kDocWidth});
  return w;
}

// The cast lets bfloat16 results be read as floats without losing a bit, and the eval must come
// before data_f32 because the array is still an unevaluated graph until then.
std::vector<float> doc_values(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// Rows are counted over all leading dimensions: in values taken from a [2, 100, D] array, cell 34
// of tile 1 is row 134. The caller keeps the row in range, as nothing is checked here.
std::vector<float> doc_row(const std::vector<float>& m, std::size_t row) {
  return {m.begin() + static_cast<std::ptrdiff_t>(row * kDocWidth),
          m.begin() + static_cast<std::ptrdiff_t>((row + 1) * kDocWidth)};
}

// Packed RGB, three bytes per pixel. As 7 and 256 share no factor, the bytes run through all 256
// values before they repeat.
std::vector<std::uint8_t> doc_page(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7) % 256);
  return p;
}

TEST(UnlimitedOcrDocument, GlobalAndLocalLayout) {
  const UnlimitedOcrVisionWeights w = doc_encoder();
  const std::vector<float> newline = doc_values(w.image_newline);
  const std::vector<float> separator = doc_values(w.view_separator);

  auto plain = preprocess_document_rgb_u8(doc_page(300, 200), 300, 200, false);
  ASSERT_TRUE(plain.ok());
  auto features = document_features(w, *plain);
  ASSERT_TRUE(features.ok()) << features.error().to_string();
  // Without cropping there are only global rows: 16 lines of 16 cells and a newline, then one
  // separator, so 16 * 17 + 1 = 273.
  EXPECT_EQ(features->shape(), (std::vector<int32_t>{273, kDocWidth}));
  const std::vector<float> rows = doc_values(*features);
  // Projecting the same view again gives the expected cells before any layout, so the exact
  // comparison below tests where rows end up, not what the encoder computes.
  const std::vector<float> cells = doc_values(project_view_cells(w, plain->global_view));
  for (std::size_t r = 0; r < 16; ++r) {
    // A feature line is 17 rows long but a cell line only 16, so cell (1, 0) is row 16 of the
    // cells and row 17 of the features.
    for (std::size_t c = 0; c < 16; ++c) ASSERT_EQ(doc_row(rows, r * 17 + c), doc_row(cells, r * 16 + c));
    ASSERT_EQ(doc_row(rows, r * 17 + 16), newline);
  }
  EXPECT_EQ(doc_row(rows, 272), separator);

  // One column, two rows of tiles: 20 lines of 10 cells and a newline come first.
  ASSERT_EQ(core::unlimited_ocr_crop_grid(700, 1400, true), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  auto tiled = preprocess_document_rgb_u8(doc_page(700, 1400), 700, 1400, true);
  ASSERT_TRUE(tiled.ok());
  auto both = document_features(w, *tiled);
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  // The local part has 2 * 10 lines of 1 * 10 cells plus a newline, 20 * 11 = 220 rows, and the
  // global part adds its 273.
  EXPECT_EQ(both->shape(), (std::vector<int32_t>{220 + 273, kDocWidth}));
  const std::vector<float> all = doc_values(*both);
  const std::vector<float> local = doc_values(project_view_cells(w, *tiled->local_tiles));  // [2, 100, D]
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 10; ++x) {
      // With one column of tiles the tile depends on y alone. For y = 13 and x = 4 it is tile 1,
      // cell 3 * 10 + 4 = 34, so feature row 147 must equal local row 134.
      const std::size_t tile = y / 10, cell = (y % 10) * 10 + x;
      ASSERT_EQ(doc_row(all, y * 11 + x), doc_row(local, tile * 100 + cell)) << y << "," << x;
    }
    ASSERT_EQ(doc_row(all, y * 11 + 10), newline);
  }
  // The global block starts at row 220, so its separator, row 272 within the block, is the last of
  // the 493 rows.
  EXPECT_EQ(doc_row(all, 220 + 272), separator);
}

// The shapes and the crop grid alone decide these refusals; the filled values play no part. 255 is
// one cell short of 16 * 16, and 99 one short of a 10 x 10 tile.
TEST(UnlimitedOcrDocument, LayoutFailures) {
  const UnlimitedOcrVisionWeights w = doc_encoder();
  const std::string prefix = "Unlimited-OCR image feature assembly failed: ";
  EXPECT_EQ(
      assemble_global_rows(doc_filled({1, 255, kDocWidth}, 1), w.image_newline, w.view_separator).error().to_string(),
      prefix + "projected token count 255 is not a square grid");
  EXPECT_EQ(
      assemble_global_rows(doc_filled({2, 256, kDocWidth}, 1), w.image_newline, w.view_separator).error().to_string(),
      prefix + "batch size > 1 not supported in base path");
  EXPECT_EQ(assemble_local_rows(doc_filled({3, 100, kDocWidth}, 1), 1, 2, w.image_newline).error().to_string(),
            prefix + "local tile batch 3 does not match 1x2 crop grid");
  // One tile does match 1 * 1, yet the call is refused: a 1x1 grid means no local tiles, and it
  // fails with the same text as a wrong batch.
  EXPECT_EQ(assemble_local_rows(doc_filled({1, 100, kDocWidth}, 1), 1, 1, w.image_newline).error().to_string(),
            prefix + "local tile batch 1 does not match 1x1 crop grid");
  EXPECT_EQ(assemble_local_rows(doc_filled({2, 99, kDocWidth}, 1), 1, 2, w.image_newline).error().to_string(),
            prefix + "local projected feature grid is 99, expected 10x10");
}

TEST(UnlimitedOcrDocument, ErrorDisplayTexts) {
  // The bytes C3 97 are the multiplication sign in UTF-8. The literal is split after each one
  // because a hex escape takes in every hex digit that follows, and 1024 would become part of it.
  const std::pair<UnlimitedOcrError, const char*> cases[] = {
      {UnlimitedOcrError::vision_weights_missing(), "Unlimited-OCR vision weights are not loaded"},
      {UnlimitedOcrError::weight_missing("sam.patch_embed.proj.weight"),
       "Unlimited-OCR weight missing: sam.patch_embed.proj.weight"},
      {UnlimitedOcrError::pixel_values(),
       "Unlimited-OCR pixel_values empty or not divisible by 3\xC3\x97"
       "1024\xC3\x97"
       "1024"},
      {UnlimitedOcrError::soft_token_mismatch(272, 273),
       "Unlimited-OCR soft-token count mismatch: prompt has 272 image tokens, vision produced 273"},
      {UnlimitedOcrError::feature_assembly("batch size > 1 not supported in base path"),
       "Unlimited-OCR image feature assembly failed: batch size > 1 not supported in base path"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(spec_to_string(error), text);
}

TEST(UnlimitedOcrDocument, SpliceRunsAndMismatch) {
  constexpr std::uint32_t kImage = 9;
  const MlxArray embeddings = doc_filled({1, 10, kDocWidth}, 3);
  const MlxArray features = doc_filled({3, kDocWidth}, 8);
  const std::vector<float> base = doc_values(embeddings);
  const std::vector<float> rows = doc_values(features);
  struct Case {
    std::vector<std::uint32_t> prompt;
    std::vector<std::size_t> positions;
  };
  // Both prompts hold three image tokens for the three feature rows, so only their spacing differs
  // between the cases.
  const Case cases[] = {
      {{1, 2, kImage, kImage, kImage, 5, 6, 7, 8, 4}, {2, 3, 4}},  // one run
      {{1, 2, kImage, kImage, 5, 6, 7, kImage, 8, 4}, {2, 3, 7}},  // split in two runs: row by row
  };
  for (const Case& c : cases) {
    auto out = splice_document_features(embeddings, features, c.prompt, kImage);
    ASSERT_TRUE(out.ok());
    const std::vector<float> got = doc_values(*out);
    // k advances only at an image position, so feature rows are used up in order. In the second
    // case position 7 must receive row 2, and every text position must keep its base row.
    for (std::size_t p = 0, k = 0; p < 10; ++p) {
      const bool image = k < c.positions.size() && c.positions[k] == p;
      EXPECT_EQ(doc_row(got, p), image ? doc_row(rows, k) : doc_row(base, p)) << p;
      if (image) ++k;
    }
  }
  // The prompt and the embeddings agree at 272, so the one surplus feature row is the only thing
  // that can cause the refusal.
  std::vector<std::uint32_t> prompt(272, kImage);
  auto mismatch =
      splice_document_features(doc_filled({1, 272, kDocWidth}, 1), doc_filled({273, kDocWidth}, 2), prompt, kImage);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(),
            "Unlimited-OCR soft-token count mismatch: prompt has 272 image tokens, vision produced 273");
}

// The runner's splice: page preprocessed, encoded, laid out and written over the image tokens of
// bfloat16 embeddings; a model without the encoder refuses.
TEST(UnlimitedOcrDocument, PrefillEmbeddings) {
  constexpr std::uint32_t kImage = 9;
  core::UnlimitedOcrRuntimeInputs inputs;
  inputs.image_token_id = kImage;
  inputs.soft_token_count = 273;
  inputs.cropping = false;
  inputs.images.push_back({300, 200, doc_page(300, 200)});
  std::vector<std::uint32_t> tokens = {1, 2};
  // Two text tokens, 273 image tokens and a closing text token make 276, the length of the
  // embeddings built below; the image rows sit at positions 2 to 274.
  tokens.insert(tokens.end(), 273, kImage);
  tokens.push_back(3);
  const MlxArray text = doc_filled({1, 276, kDocWidth}, 4);

  const ModelConfig config;
  ModelWeights bare;
  ModelWeights weights;
  // `own` is kept as a typed pointer so the test can reach the same encoder later for its expected
  // rows. `bare` never gets a family, which is what a model without the encoder looks like here.
  auto own = std::make_shared<UnlimitedOcrModelWeights>();
  own->vision = std::make_shared<const UnlimitedOcrVisionWeights>(doc_encoder());
  weights.family = own;
  // The page is taken and preprocessed first, whatever the model holds; then the encoder's
  // absence is checked.
  core::UnlimitedOcrRuntimeInputs no_page = inputs;
  no_page.images.clear();
  core::UnlimitedOcrRuntimeInputs bad_page = inputs;
  // One byte less leaves 179999 where a 300 x 200 page needs 180000.
  bad_page.images[0].rgb_bytes.pop_back();
  struct Refusal {
    const char* name;
    const ModelWeights* weights;
    const core::UnlimitedOcrRuntimeInputs* inputs;
    const char* prefix;
  };
  const Refusal refusals[] = {
      {"no encoder", &bare, &inputs, "Unlimited-OCR vision weights are not loaded"},
      {"no encoder, no page", &bare, &no_page, "Unlimited-OCR request has no image"},
      {"no encoder, broken page", &bare, &bad_page,
       "Unlimited-OCR pixel_values empty or not divisible by 3\u00d71024\u00d71024"},
      {"no page", &weights, &no_page, "Unlimited-OCR request has no image"},
      {"broken page", &weights, &bad_page,
       "Unlimited-OCR pixel_values empty or not divisible by 3\u00d71024\u00d71024"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = unlimited_ocr_prefill_embeddings(config, *r.weights, *r.inputs, text, tokens);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), r.prefix);
  }
  auto spliced = unlimited_ocr_prefill_embeddings(config, weights, inputs, text, tokens);
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  EXPECT_EQ(spliced->dtype(), mlx_sys::MlxDtype::Bfloat16);
  auto doc = preprocess_document_rgb_u8(inputs.images[0].rgb_bytes, 300, 200, false);
  ASSERT_TRUE(doc.ok());
  // The expected rows get the same cast as the spliced result; left in float32 they would differ
  // by the rounding to bfloat16.
  const MlxArray features = mlx_sys::ops::astype(*document_features(*own->vision, *doc), mlx_sys::MlxDtype::Bfloat16);
  const std::vector<float> got = doc_values(*spliced);
  const std::vector<float> rows = doc_values(features);
  const std::vector<float> base = doc_values(mlx_sys::ops::astype(text, mlx_sys::MlxDtype::Bfloat16));
  // The four checks take both edges of the image run: positions 0 and 275 keep their text, while 2
  // and 274 hold the first and last feature rows, the position minus 2.
  EXPECT_EQ(doc_row(got, 0), doc_row(base, 0));
  EXPECT_EQ(doc_row(got, 2), doc_row(rows, 0));
  EXPECT_EQ(doc_row(got, 274), doc_row(rows, 272));
  EXPECT_EQ(doc_row(got, 275), doc_row(base, 275));

  // An embedding multiplier scales the token embeddings, not the feature rows written over them.
  ModelConfig scaled;
  scaled.hidden_states_scale = 2.0f;
  auto multiplied = unlimited_ocr_prefill_embeddings(scaled, weights, inputs, text, tokens);
  ASSERT_TRUE(multiplied.ok()) << multiplied.error();
  const std::vector<float> scaled_got = doc_values(*multiplied);
  // Doubling only raises the exponent, so the scaled bfloat16 values can be compared exactly.
  std::vector<float> doubled = doc_row(base, 0);
  for (float& v : doubled) v *= 2.0f;
  EXPECT_EQ(doc_row(scaled_got, 0), doubled);
  EXPECT_EQ(doc_row(scaled_got, 2), doc_row(rows, 0));

  // The first pop removes the closing text token and the second an image token, which leaves 274
  // tokens with 272 images. The embeddings passed below are 274 long to match.
  tokens.pop_back();
  tokens.pop_back();  // one image token short
  auto mismatch = unlimited_ocr_prefill_embeddings(config, weights, inputs, doc_filled({1, 274, kDocWidth}, 4), tokens);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(),
            "Unlimited-OCR soft-token count mismatch: prompt has 272 image tokens, vision produced 273");
}

}  // namespace
}  // namespace zo::model::ocr
