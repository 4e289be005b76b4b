// The Whisper log-mel front end against a direct DFT in doubles, and the vocabulary tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "base/hash.h"
#include "model/whisper/whisper_mel.h"
#include "model/whisper/whisper_tokenizer.h"
#include "test_pack/whisper_pack.h"

namespace zo::model::whisper {
namespace {

// Checks the constants that create() builds once and log_mel then reuses: the refusal text for
// another bin count, the Hann window and the lowest filter.
TEST(WhisperMelTest, Construction) {
  auto bad = WhisperMel::create(64);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Whisper supports 80- or 128-bin mel inputs, got 64");
  auto m80 = WhisperMel::create(80);
  auto m128 = WhisperMel::create(128);
  ASSERT_TRUE(m80.ok() && m128.ok());
  EXPECT_EQ(m80->window()[0], 0.0f);
  EXPECT_EQ(m80->window()[200], 1.0f);
  // The window divides by 400, not 399, so it is periodic: entry 399 equals entry 1. A symmetric
  // window would end on 0 like entry 0, and this line would fail.
  EXPECT_EQ(m80->window()[399], m80->window()[1]);
  // The lowest filter spans 0 to 2 mel steps; bin 1 (40 Hz) lies on its falling edge. With 128
  // bins the filter is narrower (46.8 Hz instead of 74.5 Hz) and its normaliser larger.
  auto lowest_at_40hz = [](double n_mels) {
    // With 80 bins the step is 45.2456 / 81 * 66.67 = 37.24 Hz, so the falling edge at 40 Hz gives
    // (74.48 - 40) / 37.24 = 0.926, and the normaliser 2 / 74.48 brings the weight to about
    // 0.0249.
    const double step = 45.245640471924965 / (n_mels + 1) * 200.0 / 3.0;  // Hz per mel step, linear region
    return 2.0 / (2 * step) * std::max(0.0, std::min(40.0 / step, (2 * step - 40.0) / step));
  };
  // Index 1 is row 0, bin 1, because the filters are stored row by row with 201 weights each.
  EXPECT_NEAR(m80->filters()[1], lowest_at_40hz(80), 1e-7);
  EXPECT_NEAR(m128->filters()[1], lowest_at_40hz(128), 1e-7);
  EXPECT_EQ(m128->filters()[2], 0.0f);  // 80 Hz is past the narrower filter
}

TEST(WhisperMelTest, SilenceAndFrameCounts) {
  auto mel = WhisperMel::create(80);
  ASSERT_TRUE(mel.ok());
  // 30 seconds at 16 kHz, which makes 480000 / 160 = 3000 frames.
  const std::vector<float> silence(480000, 0.0f);
  const LogMel m = mel->log_mel(silence);
  EXPECT_EQ(m.frames, 3000u);
  ASSERT_EQ(m.values.size(), 3000u * 80u);
  // With no power each sum takes the 1e-10 floor, so log10 gives -10. The maximum is then -10 as
  // well, the clamp at -18 changes nothing, and (-10 + 4) / 4 is exactly -1.5. ASSERT stops at the
  // first mismatch instead of printing up to 240,000 of them.
  for (float v : m.values) ASSERT_EQ(v, -1.5f);
  // The frame count is samples / 160 (integer division), the matrix frames x n_mels.
  const struct { std::size_t samples, frames; } counts[] = {{0, 0}, {159, 0}, {160, 1}, {161, 1}, {480001, 3000}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.samples);
    const LogMel got = mel->log_mel(std::vector<float>(c.samples, 0.5f));
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(got.values.size(), c.frames * 80u);
  }
}

// Sine, random and short signals (reflection clamped) against the reference, both bin counts.
TEST(WhisperMelTest, MatchesDirectDftReference) {
  struct Case {
    const char* name;
    std::size_t n_mels;
    std::vector<float> samples;
  };
  // A fixed seed keeps the noise the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<float> noise(4000);
  for (float& x : noise) x = uni(rng);
  std::vector<float> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = 0.7f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  std::vector<float> tone_and_quiet = sine;
  // Scaling the amplitude by 1e-6 lowers the power by 12 decades, more than the 8 that the clamp
  // keeps below the maximum. Frames 17 to 29 read only quiet samples (frame 17 starts at 17 * 160
  // - 200 = 2520), so this case exercises the clamp across frames.
  for (std::size_t i = 2400; i < tone_and_quiet.size(); ++i) tone_and_quiet[i] *= 1e-6f;  // a loud tone lifts the top
  // 170 samples make one frame, which covers signal indices -200 to 199. Index -200 reflects to
  // 200, past the last sample 169, and is clamped to it; index 199 reflects to 2 * 169 - 199 =
  // 139.
  std::vector<float> tiny(170);
  for (float& x : tiny) x = uni(rng);
  const Case cases[] = {{"noise80", 80, noise},
                        {"noise128", 128, noise},
                        {"sine80", 80, sine},
                        {"tone_quiet", 80, tone_and_quiet},
                        {"short", 128, tiny}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mel = WhisperMel::create(c.n_mels);
    ASSERT_TRUE(mel.ok());
    const std::vector<float> got = mel->log_mel(c.samples).values;
    const std::vector<double> want = tools::whisper_reference_log_mel(c.samples, static_cast<std::uint32_t>(c.n_mels));
    // The sizes must agree before the loop below indexes both vectors with one counter.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    // The output is already divided by 4, so 2e-4 here allows 8e-4 in log10 units, a relative
    // power error of about 0.18%.
    EXPECT_LT(worst, 2e-4);
  }
}

// The Part's literal construction: the extended signal spelled out as index lists (front
// 200, 199, ..., 1; back L-2, ..., L-201, clamped into the signal), filters from the printed
// constants, a direct DFT per frame, all in doubles. An impulse near each end makes a wrong
// reflection order visible in the first and last frames.
TEST(WhisperMelTest, MatchesLiteralConstruction) {
  // The lengths give 6, 2 and 1 frames. At 190 the only frame covers signal indices -200 to 199
  // and so reads beyond both ends: the impulse at 183 comes back at 195, and the front indices
  // past 189 are clamped.
  for (std::size_t len : {1000u, 450u, 190u}) {
    SCOPED_TRACE(len);
    std::vector<float> x(len, 0.0f);
    x[3] = 1.0f;
    x[len - 7] = -0.8f;
    for (std::size_t i = 0; i < len; ++i) x[i] += 0.01f * static_cast<float>(i % 13);
    // Signed on purpose: for 190 samples the back loop runs down to last - 200 = -11, which an
    // unsigned index would wrap to a huge value.
    const auto last = static_cast<std::ptrdiff_t>(len) - 1;
    auto clamped = [&](std::ptrdiff_t i) { return static_cast<double>(x[std::clamp<std::ptrdiff_t>(i, 0, last)]); };
    std::vector<double> ext;
    // The reflection stops at 1, so sample 0 is not repeated at the join. The back loop starts at
    // last - 1 for the same reason, and each side adds 200 entries.
    for (std::ptrdiff_t i = 200; i >= 1; --i) ext.push_back(clamped(i));
    for (float v : x) ext.push_back(v);
    for (std::ptrdiff_t i = last - 1; i >= last - 200; --i) ext.push_back(clamped(i));
    ASSERT_EQ(ext.size(), len + 400);

    const std::size_t n_mels = 80;
    // Filter j rises from edge j to j + 1 and falls to j + 2, so 80 filters need 82 edges.
    std::vector<double> hz(n_mels + 2);
    for (std::size_t i = 0; i < hz.size(); ++i) {
      // Edge 26 has mel 14.52 and stays on the linear branch at about 968 Hz; edge 27 has mel
      // 15.08 and is the first on the exponential branch, at about 1,006 Hz. Edge 81 lands on
      // 8,000 Hz.
      const double m = static_cast<double>(i) / (n_mels + 1) * 45.245640471924965;
      hz[i] = m >= 14.999999999999998 ? 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912)
                                      : m * 66.66666666666667;
    }
    const std::size_t frames = len / 160;
    std::vector<double> want(frames * n_mels);
    // One maximum for the whole signal, not one per frame, because the clamp is relative to the
    // loudest cell anywhere.
    double top = -INFINITY;
    for (std::size_t f = 0; f < frames; ++f) {
      std::vector<double> power(201);
      for (std::size_t k = 0; k < 201; ++k) {
        std::complex<double> acc = 0;
        for (std::size_t i = 0; i < 400; ++i) {
          const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / 400);
          acc += w * ext[f * 160 + i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i) / 400);
        }
        // std::norm is the squared magnitude, which matches the unscaled r * r + i * i in log_mel;
        // std::abs would give the amplitude instead.
        power[k] = std::norm(acc);
      }
      for (std::size_t j = 0; j < n_mels; ++j) {
        double sum = 0;
        for (std::size_t k = 0; k < 201; ++k) {
          const double b = static_cast<double>(k) * 40.0;
          const double tri =
              std::max(0.0, std::min((b - hz[j]) / (hz[j + 1] - hz[j]), (hz[j + 2] - b) / (hz[j + 2] - hz[j + 1])));
          // The factor 2 / width gives each triangle unit area over frequency, so wide high
          // filters do not outweigh narrow low ones.
          sum += 2.0 / (hz[j + 2] - hz[j]) * tri * power[k];
        }
        want[f * n_mels + j] = std::log10(std::max(sum, 1e-10));
        top = std::max(top, want[f * n_mels + j]);
      }
    }
    // Needs a second pass, since the maximum is known only after the last frame. With a maximum of
    // 2, a cell at 2 becomes 1.5 and one at -10 is raised to -6 and becomes -0.5.
    for (double& v : want) v = (std::max(v, top - 8.0) + 4.0) / 4.0;

    auto mel = WhisperMel::create(n_mels);
    ASSERT_TRUE(mel.ok());
    const std::vector<float> got = mel->log_mel(x).values;
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, 2e-4);
  }
}

// Shares one generated vocabulary text between the tokenizer tests. The function-local static is
// built on first use, and the reference stays valid for later tests, which copy it before changing
// it.
class WhisperTokenizerTest : public ::testing::Test {
 protected:
  static const std::string& vocab() {
    static const std::string text = tools::whisper_test_vocabulary();
    return text;
  }
};

// Language ids start at 50259, so 99 languages end at 50357 and translate follows at 50358. The
// larger vocabulary puts "yue" on that id and moves translate, transcribe, no_timestamps and
// timestamp_begin up by one, while eot and sot stay put.
TEST_F(WhisperTokenizerTest, SpecialIdsAndLanguages) {
  struct Case {
    std::size_t n_vocab;
    std::size_t languages;
    std::uint32_t translate, transcribe, no_timestamps, timestamp_begin;
    std::optional<std::uint32_t> yue;
  };
  const Case cases[] = {{51865, 99, 50358, 50359, 50363, 50364, std::nullopt},
                        {51866, 100, 50359, 50360, 50364, 50365, 50358}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_vocab);
    auto tok = WhisperTokenizer::create(c.n_vocab, vocab());
    ASSERT_TRUE(tok.ok()) << tok.error();
    EXPECT_EQ(tok->languages().size(), c.languages);
    EXPECT_EQ(tok->translate(), c.translate);
    EXPECT_EQ(tok->transcribe(), c.transcribe);
    EXPECT_EQ(tok->no_timestamps(), c.no_timestamps);
    EXPECT_EQ(tok->timestamp_begin(), c.timestamp_begin);
    EXPECT_EQ(tok->language_token("yue"), c.yue);
    EXPECT_EQ(tok->eot(), 50257u);
    EXPECT_EQ(tok->sot(), 50258u);
    const auto& s = tok->suppress_tokens();
    EXPECT_EQ(s.size(), 88u);
    // binary_search is only meaningful on a sorted range, so the order is checked before the two
    // membership tests. They expect the start token in the list and the end token outside it.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    EXPECT_TRUE(std::binary_search(s.begin(), s.end(), tok->sot()));
    EXPECT_FALSE(std::binary_search(s.begin(), s.end(), tok->eot()));
    EXPECT_EQ(tok->blank(), 220u);
    EXPECT_EQ(tok->bytes()[tok->blank()], " ");
    EXPECT_EQ(tok->bytes()[50256], "");
  }
  auto tok = WhisperTokenizer::create(51865, vocab());
  ASSERT_TRUE(tok.ok());
  // Case and surrounding whitespace are ignored, but only bare codes match: a full name or a
  // region suffix gives no token. The last literal is split in two because "d" and "e" are hex
  // digits and would otherwise be read as part of the escape before them.
  const std::pair<const char*, std::optional<std::uint32_t>> lookups[] = {{" EN ", 50259},
                                                                          {"En", 50259},
                                                                          {"english", std::nullopt},
                                                                          {"zh-cn", std::nullopt},
                                                                          {"", std::nullopt},
                                                                          {"HAW", 50259 + 93},
                                                                          {"\xc2\xa0"
                                                                           "de\t",
                                                                           50261}};
  for (const auto& [text, want] : lookups) EXPECT_EQ(tok->language_token(text), want) << text;
}

// The built-in vocabulary is the published multilingual one: 816,730 bytes in 50,257 lines.
TEST_F(WhisperTokenizerTest, BuiltInVocabulary) {
  const std::string_view text = builtin_whisper_vocabulary();
  EXPECT_EQ(text.size(), 816730u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50257);
  EXPECT_EQ(text.substr(text.size() - 8), "= 50256\n");
  for (std::size_t n_vocab : {51865u, 51866u}) {
    // No text is passed here, unlike in the other tests, so the tokenizer must supply the
    // vocabulary itself.
    auto tok = WhisperTokenizer::create(n_vocab);
    ASSERT_TRUE(tok.ok()) << tok.error();
    EXPECT_EQ(tok->bytes()[0], "!");
    EXPECT_EQ(tok->bytes()[220], " ");
    EXPECT_EQ(tok->bytes()[50255], "\xe5\x9c\xba");
    EXPECT_EQ(tok->bytes()[50256], "");
    EXPECT_EQ(tok->suppress_tokens().size(), 88u);
  }
  auto wrong = WhisperTokenizer::create(64);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "supported Whisper multilingual vocabularies are 51865 and 51866, got 64");
}

TEST_F(WhisperTokenizerTest, RefusesBrokenVocabularies) {
  const std::string good = vocab();
  auto replace_line = [&](std::size_t rank, const std::string& line) {
    std::string text = good;
    std::size_t start = 0;
    for (std::size_t i = 0; i < rank; ++i) start = text.find('\n', start) + 1;
    const std::size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
  };
  // In order: no rank, a rank that is no number, a rank already used by another line, a rank one
  // past the last valid 50256, a bad base64 character, and a text without its last line. For that
  // one, rfind starts before the final line feed and so finds the end of the line before the last.
  const std::pair<std::string, std::string> cases[] = {
      {replace_line(2, "IQ=="), "invalid multilingual.tiktoken line 3"},
      {replace_line(2, "IQ== x2"), "invalid multilingual.tiktoken rank on line 3: invalid digit found in string"},
      {replace_line(2, "IQ== 1"), "invalid or duplicate multilingual.tiktoken rank 1"},
      {replace_line(2, "IQ== 50257"), "invalid or duplicate multilingual.tiktoken rank 50257"},
      {replace_line(2, "I*== 2"),
       "invalid multilingual.tiktoken base64 on line 3: invalid base64 character at offset 1"},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), "multilingual.tiktoken is missing rank 50256"},
  };
  for (const auto& [text, message] : cases) {
    auto tok = WhisperTokenizer::create(51865, text);
    ASSERT_FALSE(tok.ok()) << message;
    EXPECT_EQ(tok.error(), message);
  }
  // The vocabulary text is valid here, so the refusal can only come from the size.
  auto wrong = WhisperTokenizer::create(51864, good);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "supported Whisper multilingual vocabularies are 51865 and 51866, got 51864");
  // Carriage returns before the line feeds are dropped.
  std::string crlf;
  // Both branches build a std::string because the conditional operator needs one common type.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(WhisperTokenizer::create(51865, crlf).ok());
}

}  // namespace
}  // namespace zo::model::whisper
