// The engine's Whisper on the real openai/whisper-tiny checkpoint against transformers' Whisper
// (tools/reference/whisper_reference.py): the log-mel front end on a spoken clip, the greedy
// transcription of every clip (ids and text), and the vocabulary's special ids against the
// checkpoint's own files. The checkpoint is read where the hub cache keeps it, in the
// transformers layout the hub serves, and never written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/python_client.h"
#include "base/real_model_cache.h"
#include "model/whisper/whisper_model.h"
#include "model/whisper/whisper_transcribe.h"

namespace zo::model::whisper {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr const char* kRepo = "openai/whisper-tiny";

fs::path testdata() { return fs::path(ZO_SOURCE_DIR) / "src" / "model" / "whisper" / "testdata"; }

const json::Value& reference() {
  static const json::Value doc = [] {
    auto text = base::read_file((testdata() / "whisper_tiny_reference.json").string());
    if (!text.ok()) return json::Value();
    auto parsed = json::parse(*text);
    return parsed.ok() ? std::move(parsed).value() : json::Value();
  }();
  return doc;
}

// The snapshot of the reference's checkpoint, or the reason it is missing with the set-up step
// that downloads it.
base::Result<fs::path> snapshot() {
  const std::string commit = reference().is_object() ? reference().find("commit")->as_string() : "";
  if (auto dir = base::real_models::snapshot(kRepo, commit); dir && !commit.empty()) return *dir;
  return base::err(base::real_models::missing_message(kRepo, commit));
}

// 16-bit PCM mono WAV samples scaled to [-1, 1), as the audio routes read them.
std::vector<float> read_clip(const fs::path& path) {
  auto bytes = base::read_file(path.string());
  if (!bytes.ok() || bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0) return {};
  const std::string& b = *bytes;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  std::vector<float> out;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32(at + 4);
    if (b.compare(at, 4, "fmt ") == 0) {
      std::uint16_t format = 0, channels = 0, bits = 0;
      std::memcpy(&format, b.data() + at + 8, 2);
      std::memcpy(&channels, b.data() + at + 10, 2);
      std::memcpy(&bits, b.data() + at + 22, 2);
      if (format != 1 || channels != 1 || u32(at + 12) != 16000 || bits != 16) return {};
    } else if (b.compare(at, 4, "data") == 0) {
      for (std::size_t i = at + 8; i + 2 <= std::min<std::size_t>(b.size(), at + 8 + size); i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, b.data() + i, 2);
        out.push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

std::vector<std::uint32_t> ids(const json::Value& v) {
  std::vector<std::uint32_t> out;
  for (const json::Value& x : v.items()) out.push_back(static_cast<std::uint32_t>(x.as_u64().value_or(0)));
  return out;
}

// The engine's front end over the 30-second window of the feature clip, at the frames the
// reference recorded, and the mean, minimum and maximum of the whole matrix.
TEST(WhisperRealTest, LogMelMatchesTheReferenceFeatures) {
  ASSERT_TRUE(reference().is_object()) << "cannot read the reference file in " << testdata();
  const json::Value& f = *reference().find("features");
  std::vector<float> samples = read_clip(testdata() / (f.find("clip")->as_string() + ".wav"));
  ASSERT_FALSE(samples.empty());
  samples.resize(kWhisperWindowSamples, 0.0f);
  auto mel = WhisperMel::create(80);
  ASSERT_TRUE(mel.ok());
  const std::vector<float> got = mel->log_mel(samples).values;
  ASSERT_EQ(got.size(), kWhisperWindowFrames * 80);

  // The reference computes its transform in double precision; a 32-bit float FFT and filter
  // product differ from it by rounding, which the logarithm turns into absolute differences
  // far below the features' spread (-0.7 ... 1.3).
  constexpr double kTolerance = 2e-4;
  double worst = 0;
  const std::vector<std::uint32_t> frames = ids(*f.find("frames"));
  const auto& rows = f.find("values")->items();
  ASSERT_EQ(rows.size(), frames.size());
  for (std::size_t r = 0; r < frames.size(); ++r) {
    const auto& want = rows[r].items();
    ASSERT_EQ(want.size(), 80u);
    for (std::size_t j = 0; j < 80; ++j) {
      worst = std::max(worst, std::abs(got[frames[r] * 80 + j] - *want[j].as_f64()));
    }
  }
  EXPECT_LT(worst, kTolerance);
  double sum = 0;
  for (float v : got) sum += v;
  EXPECT_NEAR(sum / static_cast<double>(got.size()), *f.find("mean")->as_f64(), kTolerance);
  EXPECT_NEAR(*std::min_element(got.begin(), got.end()), *f.find("min")->as_f64(), kTolerance);
  EXPECT_NEAR(*std::max_element(got.begin(), got.end()), *f.find("max")->as_f64(), kTolerance);
  std::printf("log-mel: largest difference from the reference %.3g\n", worst);
}

// One load of the real checkpoint for the checks below.
class WhisperRealModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = snapshot();
    if (!dir.ok()) {
      missing_ = new std::string(dir.error());
      return;
    }
    dir_ = new fs::path(*dir);
    const std::string files[] = {"model.safetensors"};
    auto loaded = WhisperModel::load(*dir, files);
    if (!loaded.ok()) {
      load_error_ = new std::string(loaded.error().to_string());
      return;
    }
    model_ = new WhisperModel(std::move(loaded).value());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
    delete missing_;
    delete load_error_;
    model_ = nullptr;
    dir_ = nullptr;
    missing_ = load_error_ = nullptr;
  }
  void SetUp() override {
    if (missing_ != nullptr) {
      if (base::python_client::under_ci()) FAIL() << *missing_;
      GTEST_SKIP() << *missing_;
    }
    ASSERT_EQ(load_error_, nullptr) << *load_error_;
  }

  static inline WhisperModel* model_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* missing_ = nullptr;
  static inline std::string* load_error_ = nullptr;
};

// Greedy decoding of every clip: the ids equal the reference's up to the first step the
// reference decided by a margin a 16-bit brain float computation could reverse (the clips are
// chosen to have none), and the text equals the reference's.
TEST_F(WhisperRealModelTest, TranscribesEveryClipAsTheReference) {
  constexpr double kNearTie = 0.25;
  const std::uint32_t eot = static_cast<std::uint32_t>(*reference().find("eot")->as_u64());
  for (const json::Value& clip : reference().find("clips")->items()) {
    const std::string name = clip.find("name")->as_string();
    SCOPED_TRACE(name);
    const std::vector<float> samples = read_clip(testdata() / clip.find("file")->as_string());
    ASSERT_EQ(samples.size(), *clip.find("samples")->as_u64());
    auto said = transcribe_speech(*model_, samples, "en", false);
    ASSERT_TRUE(said.ok()) << said.error().to_string();

    // Both sequences with the end of text that closed them, so that stopping is compared too.
    std::vector<std::uint32_t> want = ids(*clip.find("tokens"));
    want.push_back(eot);
    std::vector<std::uint32_t> got = said->tokens;
    got.push_back(eot);
    const auto& margins = clip.find("margins")->items();
    ASSERT_EQ(margins.size(), want.size());
    std::size_t decided = 0;
    while (decided < want.size() && *margins[decided].as_f64() > kNearTie) ++decided;
    std::size_t equal = 0;
    while (equal < std::min(got.size(), want.size()) && got[equal] == want[equal]) ++equal;
    EXPECT_GE(equal, decided) << "the engine's ids leave the reference's at step " << equal;
    EXPECT_EQ(said->text, clip.find("text")->as_string());
    EXPECT_EQ(said->language, "en");
    std::printf("%s: %zu of %zu steps equal (%zu decided); engine \"%s\"\n", name.c_str(), equal, want.size(), decided,
                said->text.c_str());
  }
}

// Without a language the first window detects it: English for the English clips.
TEST_F(WhisperRealModelTest, DetectsEnglish) {
  const json::Value& clip = reference().find("clips")->items().front();
  const std::vector<float> samples = read_clip(testdata() / clip.find("file")->as_string());
  auto said = transcribe_speech(*model_, samples, std::nullopt, false);
  ASSERT_TRUE(said.ok()) << said.error().to_string();
  EXPECT_EQ(said->language, "en");
  EXPECT_EQ(said->text, clip.find("text")->as_string());
}

// The vocabulary's special ids, language table and suppression list are the checkpoint's own
// (added_tokens.json, vocab.json, generation_config.json, config.json), and every id the decoding can
// produce or mask lies inside the token embedding.
TEST_F(WhisperRealModelTest, VocabularyMatchesTheCheckpointFiles) {
  auto read_json = [](const fs::path& path) {
    auto text = base::read_file(path.string());
    EXPECT_TRUE(text.ok()) << path;
    if (!text.ok()) return json::Value();
    auto doc = json::parse(*text);
    return doc.ok() ? std::move(doc).value() : json::Value();
  };
  const json::Value added = read_json(*dir_ / "added_tokens.json");
  const json::Value vocab = read_json(*dir_ / "vocab.json");  // holds <|endoftext|>
  const json::Value generation = read_json(*dir_ / "generation_config.json");
  const json::Value config = read_json(*dir_ / "config.json");
  const WhisperTokenizer& tok = model_->tokenizer;
  auto id_of = [&](const std::string& token) -> std::optional<std::uint64_t> {
    const json::Value* v = added.find(token);
    if (v == nullptr) v = vocab.find(token);
    return v != nullptr ? v->as_u64() : std::nullopt;
  };

  const std::size_t n_vocab = model_->dims.n_vocab;
  EXPECT_EQ(n_vocab, 51865u);
  EXPECT_EQ(model_->decoder.token_embedding.shape()[0], static_cast<std::int32_t>(n_vocab));
  EXPECT_EQ(config.find("vocab_size")->as_u64(), n_vocab);
  const std::pair<const char*, std::uint64_t> specials[] = {
      {"<|endoftext|>", tok.eot()},
      {"<|startoftranscript|>", tok.sot()},
      {"<|translate|>", tok.translate()},
      {"<|transcribe|>", tok.transcribe()},
      {"<|notimestamps|>", tok.no_timestamps()},
      {"<|0.00|>", tok.timestamp_begin()},
      {"<|30.00|>", n_vocab - 1},  // the last timestamp is the last row of the embedding
  };
  for (const auto& [token, want] : specials) EXPECT_EQ(id_of(token), want) << token;
  // The three markers without a member of their own are suppressed.
  const auto& suppressed = tok.suppress_tokens();
  for (const char* marker : {"<|startoflm|>", "<|startofprev|>", "<|nocaptions|>"}) {
    ASSERT_TRUE(id_of(marker).has_value()) << marker;
    EXPECT_TRUE(std::binary_search(suppressed.begin(), suppressed.end(), *id_of(marker))) << marker;
  }
  // Every language code of the table is the checkpoint's token of that code, and the table is
  // the checkpoint's whole language list.
  const json::Value* languages = generation.find("lang_to_id");
  ASSERT_NE(languages, nullptr);
  EXPECT_EQ(languages->size(), tok.languages().size());
  for (const WhisperLanguage& l : tok.languages()) {
    EXPECT_EQ(id_of("<|" + l.code + "|>"), l.token) << l.code;
    const json::Value* listed = languages->find("<|" + l.code + "|>");
    EXPECT_TRUE(listed != nullptr && listed->as_u64() == l.token) << l.code;
  }
  std::vector<std::uint32_t> want_suppressed = ids(*config.find("suppress_tokens"));
  std::sort(want_suppressed.begin(), want_suppressed.end());
  EXPECT_EQ(suppressed, want_suppressed);
  EXPECT_EQ(ids(*generation.find("begin_suppress_tokens")),
            (std::vector<std::uint32_t>{kWhisperBlankToken, tok.eot()}));
  EXPECT_LT(suppressed.back(), n_vocab);
  EXPECT_EQ(tok.bytes()[kWhisperBlankToken], " ");
}

}  // namespace
}  // namespace zo::model::whisper
