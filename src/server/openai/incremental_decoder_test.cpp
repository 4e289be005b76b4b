#include "server/openai/incremental_decoder.h"

#include <gtest/gtest.h>

#include "server/openai/channel_filter.h"
#include "server/openai/test_tokenizers.h"

namespace zo::server::openai {
namespace {

using namespace testing;  // NOLINT

std::string push(IncrementalDecoder& d, std::vector<uint32_t> ids) {
  auto r = d.push(ids);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "<error>";
}

TEST(IncrementalDecoder, ReleasesWordsWithTheirLeftContextAndWholeCharacters) {
  TestTokenizerDir dir(MarkerSet::kNone);
  IncrementalDecoder d(dir.load());
  // The first word loses its leading space (start of the text); later words keep theirs.
  EXPECT_EQ(push(d, {kHello}), "Hello");
  EXPECT_EQ(push(d, {kWorld}), " world");
  // The euro sign spans three byte tokens: nothing until the character is complete.
  EXPECT_EQ(push(d, {kE2}), "");
  EXPECT_EQ(push(d, {k82}), "");
  EXPECT_EQ(push(d, {kAC, kBang}), "\xE2\x82\xAC!");
  EXPECT_EQ(push(d, {kWorld}), " world");
  auto rest = d.finish();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
}

TEST(IncrementalDecoder, ConcatenatedDeltasEqualTheWholeDecode) {
  TestTokenizerDir dir(MarkerSet::kNone);
  const std::vector<uint32_t> ids = {kHello, kE2, k82, kAC, kWorld, kE2, k82, kAC, kE2, k82, kAC, kBang, kWorld};
  auto whole = dir.load().decode(ids, true);
  ASSERT_TRUE(whole.ok());
  for (size_t step = 1; step <= 3; ++step) {
    IncrementalDecoder d(dir.load());
    std::string joined;
    for (size_t i = 0; i < ids.size(); i += step) {
      joined += push(d, std::vector<uint32_t>(ids.begin() + i, ids.begin() + std::min(ids.size(), i + step)));
    }
    joined += *d.finish();
    EXPECT_EQ(joined, *whole) << "step " << step;
  }
}

TEST(IncrementalDecoder, FinishReleasesAnIncompleteCharacterAsReplacement) {
  TestTokenizerDir dir(MarkerSet::kNone);
  IncrementalDecoder d(dir.load());
  EXPECT_EQ(push(d, {kHello}), "Hello");
  EXPECT_EQ(push(d, {kE2, k82}), "");
  auto rest = d.finish();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "\xEF\xBF\xBD\xEF\xBF\xBD");  // one replacement per stray byte
}

TEST(IncrementalDecoder, AByteRunMadeInvalidAfterReleaseDoesNotHoldBackTheRest) {
  TestTokenizerDir dir(MarkerSet::kNone);
  // The euro sign is released; a stray continuation byte then makes the whole byte run invalid,
  // so the decode in context turns all four bytes into U+FFFD and no longer begins with the
  // released euro sign. The rest of the stream still arrives, the stray byte as U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  IncrementalDecoder d(dir.load());
  EXPECT_EQ(push(d, {kHello}), "Hello");
  EXPECT_EQ(push(d, {kE2, k82, kAC}), "\xE2\x82\xAC");
  EXPECT_EQ(push(d, {k82}), "");
  EXPECT_EQ(push(d, {kWorld}), r + " world");
  EXPECT_EQ(push(d, {kBang}), "!");
  EXPECT_EQ(*d.finish(), "");
  EXPECT_EQ(*dir.load().decode(std::vector<uint32_t>{kHello, kE2, k82, kAC, k82, kWorld, kBang}, true),
            "Hello" + r + r + r + r + " world!");

  // The same run at the very end: finish releases the stray byte instead of nothing.
  IncrementalDecoder e(dir.load());
  EXPECT_EQ(push(e, {kHello, kE2, k82, kAC}), "Hello\xE2\x82\xAC");
  EXPECT_EQ(push(e, {k82}), "");
  EXPECT_EQ(*e.finish(), r);
}

std::string visible(ChatChannelStreamFilter& f, const tokenizer::EngineTokenizer& tok, std::vector<uint32_t> ids) {
  std::vector<uint32_t> kept = f.filter(ids);
  return *tok.decode(kept, true);
}

TEST(ChatChannelStreamFilter, HarmonyPassesOnlyTheFinalChannel) {
  TestTokenizerDir dir(MarkerSet::kHarmony);
  auto tok = dir.load();
  auto f = ChatChannelStreamFilter::from_tokenizer(tok);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->is_gemma4());
  EXPECT_EQ(
      visible(*f, tok,
              {kChannelH, kAnalysis, kMessage, kWorld, kWorld, kEnd, kChannelH, kFinal, kMessage, kHello, kReturn}),
      "Hello");
  // Back in pass-through after a suppressed channel ends: plain tokens are output.
  auto g = ChatChannelStreamFilter::from_tokenizer(tok);
  EXPECT_EQ(visible(*g, tok, {kChannelH, kAnalysis, kMessage, kWorld, kEnd, kHello}), "Hello");
  // A header spelled in several tokens decodes to " final " after trimming and lower-casing.
  auto h = ChatChannelStreamFilter::from_tokenizer(tok);
  EXPECT_EQ(visible(*h, tok, {kChannelH, kSpace, kFinal, kSpace, kMessage, kHello}), "Hello");
}

TEST(ChatChannelStreamFilter, Gemma4ThoughtChannelAndFallback) {
  TestTokenizerDir dir(MarkerSet::kGemma4);
  auto tok = dir.load();
  {
    auto f = ChatChannelStreamFilter::from_tokenizer(tok);
    ASSERT_TRUE(f && f->is_gemma4());
    f->set_keep_reasoning();
    // Line feeds before "thought" are dropped with it; the channel runs to "<channel|>".
    EXPECT_EQ(visible(*f, tok, {kNewline, kNewline, kThought, kNewline, kWorld, kCloseG, kHello}), "Hello");
    EXPECT_EQ(f->take_reasoning_tokens(), (std::vector<uint32_t>{kThought, kNewline, kWorld}));
    EXPECT_TRUE(f->take_reasoning_tokens().empty());
  }
  {
    // Output that never leaves the thought channel: nothing visible, then the fallback text
    // without its "thought" header line.
    auto f = ChatChannelStreamFilter::from_tokenizer(tok);
    EXPECT_EQ(visible(*f, tok, {kThought, kNewline, kHello, kWorld}), "");
    IncrementalDecoder d(tok);
    EXPECT_EQ(f->take_fallback_text(d), std::optional<std::string>(" Hello world"));
    EXPECT_EQ(f->take_fallback_text(d), std::nullopt);
  }
  {
    // No channel at all: everything passes, leading white space included.
    auto f = ChatChannelStreamFilter::from_tokenizer(tok);
    EXPECT_EQ(f->filter(std::vector<uint32_t>{kNewline, kHello, kWorld}),
              (std::vector<uint32_t>{kNewline, kHello, kWorld}));
    f->set_visible_content();
    IncrementalDecoder d(tok);
    EXPECT_EQ(f->take_fallback_text(d), std::nullopt);
  }
  TestTokenizerDir plain(MarkerSet::kNone);
  EXPECT_FALSE(ChatChannelStreamFilter::from_tokenizer(plain.load()).has_value());
}

}  // namespace
}  // namespace zo::server::openai
