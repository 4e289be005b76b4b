// The Whisper model on synthetic packs: loading rules, the encoder and the cached decoder against
// the double-precision reference, and the transcription procedure against a reference greedy
// decode over the reference logits.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "base/file.h"
#include "base/temp_dir.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/whisper/whisper_model.h"
#include "model/whisper/whisper_transcribe.h"
#include "test_pack/whisper_pack.h"

namespace zo::model::whisper {
namespace {

using tools::WhisperPackOptions;

// The same name appears twice on purpose: a load that reads each listed file once must give the
// same model, so every test going through load_pack also covers a repeated entry.
std::vector<std::string> pack_files() { return {"model.safetensors", "model.safetensors"}; }

WhisperResult<WhisperModel> load_pack(const std::filesystem::path& dir) {
  const std::vector<std::string> files = pack_files();
  return WhisperModel::load(dir, files);
}

// Graphs are lazy, so the cast array must be evaluated before its data can be read. The values are
// copied into the vector because `f` dies on return. The cast lets half-precision results go
// through the same comparison as float32 ones.
std::vector<float> to_floats(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// A size mismatch is recorded as a failure, and the loop then covers only the common prefix, so
// neither span is read past its end.
double max_abs_diff(std::span<const float> got, std::span<const double> want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::abs(got[i] - want[i]));
  return worst;
}

// The fixed seed gives the engine and the reference the same input. Noise stays within 0.1 and the
// sine within 0.5, so samples lie in about [-0.6, 0.6]; the factor 1 + i % 7 runs through 1 to 7,
// which spreads the energy over several frequencies.
std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-0.5f, 0.5f);
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = uni(rng) * 0.2f + 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (1 + i % 7)));
  }
  return s;
}

TEST(WhisperLoadTest, ConfigurationRules) {
  base::TempDir dir("zo-whisper");
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), {}).ok());
  auto text = base::read_file((dir / "config.json").string());
  ASSERT_TRUE(text.ok());
  // Each call edits a fresh copy of the pristine config, so a case carries exactly one change.
  // Only the first match is replaced. A pattern that is no longer in the pack's config fails the
  // expectation, and `replace` then throws because npos is out of range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = *text;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The cases follow the order of the checks: model_type, then positive integer fields, then
  // accepted values. The array "[1]" has no model_type and so fails on the first. 64 mel bins pass
  // the positive-field check and fail later, with their own message. Text contexts 3 and 449 lie
  // one outside each end of the range 4 to 448.
  const std::pair<std::string, std::string> cases[] = {
      {with("\"whisper\"", "\"whisper-large\""), "invalid Whisper config: model_type must be whisper"},
      {with("\"model_type\": \"whisper\"", "\"model_type\": 7"), "invalid Whisper config: model_type must be whisper"},
      {"[1]", "invalid Whisper config: model_type must be whisper"},
      {with("\"n_mels\": 80", "\"n_mels\": 0"), "invalid Whisper config: missing positive field n_mels"},
      {with("\"n_mels\": 80", "\"n_mels\": -80"), "invalid Whisper config: missing positive field n_mels"},
      {with("\"n_mels\": 80", "\"n_mels\": 80.5"), "invalid Whisper config: missing positive field n_mels"},
      {with("\"n_mels\": 80", "\"n_mels\": 64"),
       "invalid Whisper config: Whisper supports 80- or 128-bin mel inputs, got 64"},
      {with("\"n_text_ctx\": 16", "\"n_text_ctx\": 3"),
       "invalid Whisper config: unsupported dimensions WhisperDims { n_mels: 80, n_audio_ctx: 1500, n_audio_state: "
       "16, n_audio_head: 2, n_audio_layer: 1, n_vocab: 51865, n_text_ctx: 3, n_text_state: 16, n_text_head: 2, "
       "n_text_layer: 2 }"},
      {with("\"n_text_ctx\": 16", "\"n_text_ctx\": 449"),
       "invalid Whisper config: unsupported dimensions WhisperDims { n_mels: 80, n_audio_ctx: 1500, n_audio_state: "
       "16, n_audio_head: 2, n_audio_layer: 1, n_vocab: 51865, n_text_ctx: 449, n_text_state: 16, n_text_head: 2, "
       "n_text_layer: 2 }"},
  };
  for (const auto& [config, message] : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load opens it.
    std::ofstream(dir / "config.json", std::ios::trunc) << config;
    auto m = load_pack(dir.path());
    ASSERT_FALSE(m.ok()) << message;
    EXPECT_EQ(m.error().to_string(), message);
  }
  std::ofstream(dir / "config.json", std::ios::trunc) << with("\"n_text_ctx\": 16", "\"n_text_ctx\": 448");
  // 448 is the largest accepted text context (the check does not compare it with the tensors).
  EXPECT_TRUE(load_pack(dir.path()).ok());
}

TEST(WhisperLoadTest, TensorsAndVocabulary) {
  base::TempDir dir("zo-whisper");
  WhisperPackOptions o;
  o.projection_biases = false;  // a checkpoint without projection biases loads
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), o).ok());
  auto m = load_pack(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->compute_type, MlxDtype::Float32);
  EXPECT_FALSE(m->decoder.blocks[0].attn.query.bias.has_value());
  // One audio layer and two text layers are the pack's defaults, the same counts the dimension
  // messages above print.
  EXPECT_EQ(m->encoder.blocks.size(), 1u);
  EXPECT_EQ(m->decoder.blocks.size(), 2u);

  // The encoder loader takes tensors out of the map it is given, so this part reads the file again
  // and works on its own map. With the dimensions of the model that just loaded, the erased bias
  // is the only thing that can fail.
  auto tensors = mlx_sys::io::load_safetensors((dir / "model.safetensors").string());
  ASSERT_TRUE(tensors.ok());
  tensors->erase("encoder.conv1.bias");
  WhisperDims dims = m->dims;
  auto enc = AudioEncoder::load(*tensors, dims, MlxDtype::Float32);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().to_string(), "failed to load Whisper weights: missing tensor encoder.conv1.bias");

  // The vocabulary is the built-in one: the directory has none, and a vocabulary size other than
  // the two multilingual ones fails as a tokenizer error once the weights are in.
  EXPECT_FALSE(std::filesystem::exists(dir / "multilingual.tiktoken"));
  base::TempDir other("zo-whisper");
  tools::WhisperPackOptions english_only;
  english_only.n_vocab = 51864;
  ASSERT_TRUE(tools::write_whisper_pack(other.path(), english_only).ok());
  auto no_vocab = load_pack(other.path());
  ASSERT_FALSE(no_vocab.ok());
  EXPECT_EQ(no_vocab.error().to_string(),
            "invalid Whisper tokenizer contract: supported Whisper multilingual vocabularies are 51865 and 51866, got "
            "51864");
}

// A one-tensor safetensors file holding a 4-byte int32 token embedding.
void write_int_embedding(const std::filesystem::path& path) {
  // A safetensors file is an 8-byte little-endian header length, the JSON header, then the data.
  // The offsets [0,4] count from the end of the header, so they stay right if the header text
  // changes.
  const std::string head = R"({"decoder.token_embedding.weight":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}})";
  const std::uint64_t len = head.size();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(&len), 8);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  // The explicit length is needed: taken as a C string, this literal would end at its first zero
  // byte.
  f.write("\0\0\0\0", 4);
}

// The texts of the configuration and weight-file failures, and the order of the tensor files:
// they are read sorted, and a later file's tensor replaces an earlier one of the same name.
TEST(WhisperLoadTest, FileFailuresAndOrder) {
  base::TempDir dir("zo-whisper");
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), {}).ok());
  write_int_embedding(dir / "a-int.safetensors");
  write_int_embedding(dir / "z-int.safetensors");
  const std::string root = dir.path().string();
  auto load = [&](std::vector<std::string> files) { return WhisperModel::load(dir.path(), files); };

  // "a-int" sorts before the model file, whose float embedding then replaces the int one.
  auto early = load({"model.safetensors", "a-int.safetensors"});
  // The int file is listed last but sorts first. Were the files read in the order given, its
  // embedding would win and the load would fail on the element type, so success here proves the
  // sorting.
  ASSERT_TRUE(early.ok()) << early.error().to_string();
  EXPECT_EQ(early->compute_type, MlxDtype::Float32);

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string message;  // exact, or a prefix when it ends with the library's own text
    bool prefix;
  };
  // The first case is the mirror image: "z-int" is listed first but sorts after "model", so its
  // int embedding replaces the float one. In the second, "absent" sorts before "model", and the
  // message continues with the library's own wording, hence the prefix match.
  const Case cases[] = {
      {"later int embedding wins",
       {"z-int.safetensors", "model.safetensors"},
       "failed to load Whisper weights: decoder token embedding must be floating point, got Int32",
       false},
      {"absent file",
       {"model.safetensors", "absent.safetensors"},
       "failed to load Whisper weights: load " + root + "/absent.safetensors: ",
       true},
  };
  // "z-int" changes its content for one check. The table above is already built but not yet run,
  // and its first case needs the int embedding back.
  std::filesystem::remove(dir / "z-int.safetensors");
  {
    // A file holding only unrelated tensors leaves the embedding missing.
    const std::string head = R"({"other":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const std::uint64_t len = head.size();
    std::ofstream f(dir / "z-int.safetensors", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(&len), 8);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    f.write("\0\0\0\0", 4);
  }
  auto missing = load({"z-int.safetensors"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "failed to load Whisper weights: missing decoder.token_embedding.weight in native checkpoint");
  // Restores the int embedding that the first case relies on; without this line that case would
  // load the unrelated tensor and succeed.
  write_int_embedding(dir / "z-int.safetensors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load(c.files);
    ASSERT_FALSE(m.ok());
    if (c.prefix) {
      // With a start position of 0, `rfind` can match only at index 0, which makes this a
      // starts-with test.
      EXPECT_EQ(m.error().to_string().rfind(c.message, 0), 0u) << m.error().to_string();
    } else {
      EXPECT_EQ(m.error().to_string(), c.message);
    }
  }

  // The weight file is still good from here on, so both remaining failures come from the config
  // alone: first one that does not parse, then one that is absent.
  std::ofstream(dir / "config.json", std::ios::trunc) << "{";
  auto unparsable = load({"model.safetensors"});
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().to_string().rfind("invalid Whisper config: parse config.json: ", 0), 0u)
      << unparsable.error().to_string();
  std::filesystem::remove(dir / "config.json");
  auto unread = load({"model.safetensors"});
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().to_string(),
            "invalid Whisper config: read " + root + "/config.json: No such file or directory (os error 2)");
}

TEST(WhisperLoadTest, HalfPackComputesInHalf) {
  base::TempDir dir("zo-whisper");
  WhisperPackOptions o;
  o.dtype = tools::TestPackFloat::F16;
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), o).ok());
  auto m = load_pack(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->compute_type, MlxDtype::Float16);
  // The sinusoidal table is computed in float32 and has to be stored in the compute type. Adding a
  // float32 table to float16 activations would promote everything after it to float32.
  EXPECT_EQ(m->encoder.positional.dtype(), MlxDtype::Float16);
}

TEST(WhisperLoadTest, PositionalTable) {
  // With width 5, half is 2: columns 0 and 1 hold sines, 2 and 3 cosines, and 4 is left over. Row
  // 2 starts at index 10, so index 11 is sin(2 * 0.0001) and index 13 the cosine of the same
  // angle.
  const std::vector<float> t = encoder_positional_table(3, 5);  // odd width: last column stays 0
  const double inc = std::log(10000.0);                         // half 2: ln(10000) / 1
  EXPECT_FLOAT_EQ(t[2 * 5 + 1], static_cast<float>(std::sin(2.0 * std::exp(-inc))));
  EXPECT_FLOAT_EQ(t[2 * 5 + 3], static_cast<float>(std::cos(2.0 * std::exp(-inc))));
  EXPECT_EQ(t[2 * 5 + 4], 0.0f);
}

class WhisperForwardTest : public ::testing::TestWithParam<tools::TestPackFloat> {};

// Encoder output and the logits of a prompt pass and two cached single-token steps.
TEST_P(WhisperForwardTest, MatchesReference) {
  base::TempDir dir("zo-whisper");
  WhisperPackOptions o;
  o.dtype = GetParam();
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), o).ok());
  auto model = load_pack(dir.path());
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  const tools::WhisperRefTensors ref = tools::whisper_pack_tensors(o);
  // Half precision keeps 11 significant bits against 24 for float32, so its bound is thirty times
  // wider. These are absolute differences.
  const double tol = o.dtype == tools::TestPackFloat::F32 ? 2e-3 : 6e-2;

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-1.5f, 1.5f);
  std::vector<float> mel(3000 * o.n_mels);
  for (float& x : mel) x = uni(rng);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(mel.data()), mel.size() * 4);
  // The buffer is laid out frame by frame, the value for a frame and bin being at frame * 80 +
  // bin. The literal 80 must agree with `o.n_mels`, which sized the buffer.
  const MlxArray x = MlxArray::from_raw_data(bytes, {1, 3000, 80}, MlxDtype::Float32);
  const MlxArray xa = encoder_forward(model->encoder, x);
  EXPECT_EQ(xa.shape(), (std::vector<int32_t>{1, 1500, 16}));
  const std::vector<double> mel_d(mel.begin(), mel.end());
  const std::vector<double> xa_ref = tools::whisper_reference_encoder(ref, o, mel_d);
  EXPECT_LT(max_abs_diff(to_floats(xa), xa_ref), tol);

  const std::vector<std::uint32_t> tokens = {50258, 50259, 50359, 50363, 1234, 220};
  // One empty entry per decoder block. The first pass fills them; later steps extend the self
  // entries and reuse the cross entries, so both must live across the whole loop.
  KvCaches self(2), cross(2);
  auto ids = [](std::span<const std::uint32_t> v) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4);
    return MlxArray::from_raw_data(b, {1, static_cast<int32_t>(v.size())}, MlxDtype::Uint32);
  };
  for (std::size_t step = 0; step < 3; ++step) {
    // Step 0 feeds the four prompt tokens at position 0; steps 1 and 2 feed one token each at
    // positions 4 and 5. The offset has to equal the number of positions already cached, or the
    // token would get the wrong positional row.
    const std::size_t start = step == 0 ? 0 : 3 + step;
    const std::size_t count = step == 0 ? 4 : 1;
    const MlxArray logits =
        decoder_forward(model->decoder, ids(std::span(tokens).subspan(start, count)), xa, start, self, cross);
    // The cached length grows 4, 5, 6, which shows that a step appends to the cache instead of
    // replacing it.
    EXPECT_EQ(self[0]->keys.shape()[1], static_cast<int32_t>(start + count));
    const std::vector<double> want =
        tools::whisper_reference_logits(ref, o, xa_ref, std::span(tokens).subspan(0, start + count));
    // The reference has no cache and returns a row for every token so far, while the engine
    // returns rows only for the tokens just fed. At step 1 that is the last of five rows.
    const std::vector<double> last(want.end() - static_cast<std::ptrdiff_t>(count * o.n_vocab), want.end());
    // The reference decodes from its own encoder output, so the engine's encoder error also enters
    // this difference; the bound is four times the encoder's.
    EXPECT_LT(max_abs_diff(to_floats(logits), last), 4 * tol) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, WhisperForwardTest,
                         ::testing::Values(tools::TestPackFloat::F32, tools::TestPackFloat::F16));

TEST(WhisperArgmaxTest, MasksAndHalfLogits) {
  const float neg = -std::numeric_limits<float>::infinity();
  const std::vector<float> values = {0.5f, 3.0f, 2.0f, -1.0f};
  MlxArray logits =
      mlx_sys::ops::astype(mlx_sys::ops::reshape(MlxArray::from_f32_slice(values), {1, 1, 4}), MlxDtype::Float16);
  auto mask = [](std::vector<float> m) { return mlx_sys::ops::reshape(MlxArray::from_f32_slice(m), {1, 4}); };
  const MlxArray open = mask({0, 0, 0, 0});
  const MlxArray no_best = mask({0, neg, 0, 0});
  const MlxArray only_last = mask({neg, neg, neg, 0});
  // Unmasked, index 1 wins with 3.0. Masking it leaves index 2 with 2.0. With both masks, -inf
  // plus -inf stays -inf, so only index 3 remains and wins although its -1.0 is the lowest logit.
  EXPECT_EQ(*argmax_with_masks(logits, 0, 4, open, nullptr), 1u);
  EXPECT_EQ(*argmax_with_masks(logits, 0, 4, open, &no_best), 2u);
  EXPECT_EQ(*argmax_with_masks(logits, 0, 4, no_best, &only_last), 3u);
}

// The procedure, greedily over the reference logits: language detection, prompt, masks and the
// length limit, window by window.
struct RefTranscript {
  std::string text;
  std::optional<std::string> language;
};

RefTranscript reference_transcript(const tools::WhisperRefTensors& ref, const WhisperPackOptions& o,
                                   const WhisperTokenizer& tok, std::span<const float> samples,
                                   std::optional<std::string> language, bool translate) {
  // Rounds up to whole windows of 480000 samples: 1 and 480000 samples give one window, 480001
  // give two, and none give zero.
  const std::size_t windows = (samples.size() + 479999) / 480000;
  std::vector<float> padded(windows * 480000, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  // The features are computed once over the whole padded signal and then cut into 3000 frames per
  // window, one frame for every 160 samples.
  const std::vector<double> mel = tools::whisper_reference_log_mel(padded, o.n_mels);
  std::optional<std::string> detected;
  std::string text;
  // The comparison is strict, so the lowest id wins a tie. If nothing is allowed the result is 0.
  auto best_of = [&](const std::vector<double>& logits, std::size_t row, auto allowed) {
    std::uint32_t best = 0;
    double top = -INFINITY;
    for (std::uint32_t v = 0; v < o.n_vocab; ++v) {
      if (allowed(v) && logits[row * o.n_vocab + v] > top) top = logits[row * o.n_vocab + v], best = v;
    }
    return best;
  };
  const auto& sup = tok.suppress_tokens();
  // `binary_search` needs the suppression list in ascending order. The upper limit also rules out
  // every timestamp token.
  auto not_suppressed = [&](std::uint32_t v) {
    return v < tok.timestamp_begin() && !std::binary_search(sup.begin(), sup.end(), v);
  };
  for (std::size_t w = 0; w < windows; ++w) {
    const std::vector<double> window(mel.begin() + static_cast<std::ptrdiff_t>(w * 3000 * o.n_mels),
                                     mel.begin() + static_cast<std::ptrdiff_t>((w + 1) * 3000 * o.n_mels));
    const std::vector<double> xa = tools::whisper_reference_encoder(ref, o, window);
    // A language found in the first window is kept for the later ones, so detection runs at most
    // once per transcript.
    std::string code = language ? *language : detected.value_or("");
    if (!language && !detected) {
      // Detection runs the decoder on the start token alone and compares only the language ids.
      // They are consecutive from 50259, so subtracting that gives the index in the language
      // table.
      const std::uint32_t sot[] = {tok.sot()};
      const std::uint32_t best = best_of(tools::whisper_reference_logits(ref, o, xa, sot), 0, [&](std::uint32_t v) {
        return v >= 50259 && v < 50259 + tok.languages().size();
      });
      detected = tok.languages()[best - 50259].code;
      code = *detected;
    }
    // Every window starts again from this four-token prompt; no text is carried over from the
    // window before.
    std::vector<std::uint32_t> seq = {tok.sot(), *tok.language_token(code),
                                      translate ? tok.translate() : tok.transcribe(), tok.no_timestamps()};
    // Row 3 is the last prompt position, the one that predicts the first token. Only here are the
    // blank 220 and the end token barred, so a window cannot end before it has produced a token,
    // provided the context has room for one.
    std::uint32_t current = best_of(tools::whisper_reference_logits(ref, o, xa, seq), 3,
                                    [&](std::uint32_t v) { return not_suppressed(v) && v != 220 && v != tok.eot(); });
    std::string bytes;
    while (current != tok.eot()) {
      const std::size_t l = seq.size() - 4;
      // `l` counts the tokens decoded so far, without the prompt. With a context of 16 the first
      // limit stops at 8 tokens; with 5 the second stops at 1. The test comes before the push, so
      // a token predicted at the limit is dropped.
      if (l >= o.n_text_ctx / 2 || l + 4 >= o.n_text_ctx) break;
      seq.push_back(current);
      // Ids above the end token are special and add no text, though they stay in the sequence and
      // influence the next prediction.
      if (current < tok.eot()) bytes += tok.bytes()[current];
      current = best_of(tools::whisper_reference_logits(ref, o, xa, seq), seq.size() - 1, not_suppressed);
    }
    text += bytes;
  }
  // Trimming happens once, after the windows are joined, so whitespace at a seam between windows
  // survives. Text of nothing but whitespace becomes empty.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
  // A language given by the caller is returned exactly as passed. For " EN " the engine must
  // resolve the code for the prompt and still report " EN ".
  return {text, language ? language : detected};
}

TEST(WhisperTranscribeTest, MatchesReferenceProcedure) {
  base::TempDir dir("zo-whisper");
  WhisperPackOptions o;
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), o).ok());
  auto model = load_pack(dir.path());
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  const tools::WhisperRefTensors ref = tools::whisper_pack_tensors(o);

  struct Case {
    const char* name;
    std::size_t samples;
    std::optional<std::string> language;
    bool translate;
  };
  // The sample counts sit on the window boundaries. In the last case the second window holds a
  // single real sample followed by silence, and it reuses the language detected in the first.
  const Case cases[] = {
      {"one sample, detected", 1, std::nullopt, false},
      {"exact window, given code", 480000, std::string(" EN "), false},
      {"two windows, translate", 480001, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> signal = random_signal(c.samples, 11);
    auto got = transcribe_speech(*model, signal, c.language, c.translate);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const RefTranscript want = reference_transcript(ref, o, model->tokenizer, signal, c.language, c.translate);
    EXPECT_EQ(got->text, want.text);
    EXPECT_EQ(got->language, want.language);
    // Without this, an engine and a reference that both produced nothing would count as a match.
    EXPECT_FALSE(got->text.empty());
    // Windows of 8 tokens at most (n_text_ctx 16).
    EXPECT_LE(got->tokens.size(), 8u * ((c.samples + 479999) / 480000));
  }
}

// Short text contexts: a window decodes at most min(n_text_ctx / 2, n_text_ctx - 4) tokens, so
// a context of exactly the prompt's four positions transcribes to nothing (but still detects).
TEST(WhisperTranscribeTest, ShortTextContexts) {
  // The limits for 4, 5 and 7 are min(2, 0) = 0, min(2, 1) = 1 and min(3, 3) = 3 tokens, so both
  // terms of the minimum are exercised.
  for (std::uint32_t ctx : {4u, 5u, 7u}) {
    SCOPED_TRACE(ctx);
    base::TempDir dir("zo-whisper");
    WhisperPackOptions o;
    o.n_text_ctx = ctx;
    ASSERT_TRUE(tools::write_whisper_pack(dir.path(), o).ok());
    auto model = load_pack(dir.path());
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    const std::vector<float> signal = random_signal(3000, 5);
    auto got = transcribe_speech(*model, signal, std::nullopt, false);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const RefTranscript want =
        reference_transcript(tools::whisper_pack_tensors(o), o, model->tokenizer, signal, std::nullopt, false);
    EXPECT_EQ(got->text, want.text);
    EXPECT_EQ(got->language, want.language);
    // Detection needs only one position, so it works even where the prompt fills the whole
    // context.
    ASSERT_TRUE(got->language.has_value());
    if (ctx == 4) {
      EXPECT_EQ(got->text, "");
    }
    // The subtraction is unsigned; it cannot wrap because the smallest context tried is 4.
    EXPECT_LE(got->tokens.size(), std::min<std::size_t>(ctx / 2, ctx - 4));
  }
}

TEST(WhisperTranscribeTest, LanguageRules) {
  base::TempDir dir("zo-whisper");
  ASSERT_TRUE(tools::write_whisper_pack(dir.path(), {}).ok());
  auto model = load_pack(dir.path());
  ASSERT_TRUE(model.ok());
  // No samples: the language is echoed unchecked and the model is not run.
  auto empty = transcribe_speech(*model, {}, std::string("klingon"), false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->language, "klingon");
  EXPECT_EQ(transcribe_speech(*model, {}, std::nullopt, false)->language, std::nullopt);
  // A single sample is enough to make a window, and with it the language is checked. "english" is
  // a name, not a code, so it is rejected, and the error text holds just the string that was
  // passed.
  const std::vector<float> one(1, 0.25f);
  auto bad = transcribe_speech(*model, one, std::string("english"), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), WhisperError::Kind::UnsupportedLanguage);
  EXPECT_EQ(bad.error().text(), "english");
}

}  // namespace
}  // namespace zo::model::whisper
