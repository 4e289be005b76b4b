// Streaming the ids of real tokenizer files (from scripts/setup.d/tokenizer-data.sh; skipped when
// absent) through IncrementalDecoder: one id at a time and in chunks, the deltas are valid UTF-8
// (no character is ever split) and, joined with `finish`, give exactly the whole decode. Random
// id lists with byte pieces, special tokens and broken byte sequences are streamed too.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/openai/channel_filter.h"
#include "server/openai/client_stops.h"
#include "server/openai/incremental_decoder.h"
#include "tokenizer/byte_level.h"

namespace zo::server::openai::stream_test {
namespace {

std::filesystem::path real_tokenizer_dir(const std::string& name) {
  std::filesystem::path root;
  if (const char* env = std::getenv("ZO_TOKENIZER_DATA"); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    root = std::filesystem::path(xdg) / "zo-engine/tokenizers";
  } else if (const char* home = std::getenv("HOME")) {
    root = std::filesystem::path(home) / ".cache/zo-engine/tokenizers";
  }
  return root / name;
}

struct Streamed {
  std::string text;
  bool deltas_valid = true;
};

// Streams `ids` in chunks of the sizes `chunk` gives and joins the deltas and the rest.
template <typename Chunk>
Streamed stream(const tokenizer::EngineTokenizer& tok, const std::vector<uint32_t>& ids, Chunk chunk) {
  IncrementalDecoder d(tok);
  Streamed out;
  for (size_t i = 0; i < ids.size();) {
    size_t n = std::min(ids.size() - i, chunk());
    auto delta = d.push(std::span<const uint32_t>(ids.data() + i, n));
    EXPECT_TRUE(delta.ok());
    if (!delta.ok()) return out;
    out.deltas_valid = out.deltas_valid && base::is_valid_utf8(*delta);
    out.text += *delta;
    i += n;
  }
  auto rest = d.finish();
  EXPECT_TRUE(rest.ok());
  if (rest.ok()) out.text += *rest;
  return out;
}

const char* const kTexts[] = {
    "Hello world, how are you today? I'm fine; thanks.",
    "  leading spaces\tand\ttabs\n\nnew lines  ",
    "我爱自然语言处理。今天天气很好！日本語のテキスト、한국어 문장.",
    "Emoji: 😀👍🏽👨\u200d👩\u200d👧\u200d👦 🇫🇷 ❤️ ✨🎉 1️⃣",
    "مرحبا بالعالم، שלום עולם, नमस्ते, ภาษาไทย",
    "Combining: e\u0301 a\u0308\u0304 Z\u0351\u0307a\u0334l\u0336g\u0335o",
    "Digits 1234567890 ٣٤٥ ১২৩ １２３ 3.14159 0x1F",
    "def f(x):\n    return {\"k\": [1, 2, 3]}  # ✓\n",
    "Control \x01\x07\x1b[0m\x7f end \u00a0\u3000\u2028\ufeff\U0010ffff\ue000",
    "▁ metaspace ▁▁ and Ġ byte-level marks <0x41> <unk>",
};

class RealTokenizerStream : public ::testing::TestWithParam<const char*> {};

TEST_P(RealTokenizerStream, DeltasJoinToTheWholeDecodeAndNeverSplitACharacter) {
  const std::filesystem::path dir = real_tokenizer_dir(GetParam());
  if (!std::filesystem::exists(dir / "tokenizer.json")) {
    GTEST_SKIP() << (dir / "tokenizer.json").string() << " is missing (scripts/setup.d/tokenizer-data.sh)";
  }
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(dir.string());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  std::mt19937 rng(7);

  // Encoded texts: the stream gives back what the whole decode gives.
  for (const char* text : kTexts) {
    auto ids = tok->encode(text, false);
    ASSERT_TRUE(ids.ok());
    const std::string whole = *tok->decode(*ids, true);
    for (size_t step : {1, 2, 3}) {
      Streamed s = stream(*tok, *ids, [&] { return step; });
      EXPECT_EQ(s.text, whole) << GetParam() << " step " << step << ": " << text;
      EXPECT_TRUE(s.deltas_valid) << GetParam() << ": " << text;
    }
  }

  // Random ids: byte pieces (byte-fallback "<0xNN>" tokens, or the byte-level alphabet's
  // single-byte tokens), special tokens and ordinary ones, in random chunks.
  // A stop string that spans token boundaries (and splits characters across tokens): the
  // decoder's deltas through the stop scanner give the whole decode cut before the stop's first
  // occurrence, one id at a time.
  for (const char* text : kTexts) {
    auto ids = tok->encode(text, false);
    ASSERT_TRUE(ids.ok());
    const std::string whole = *tok->decode(*ids, true);
    std::vector<size_t> starts;  // character boundaries
    for (size_t i = 0; i < whole.size(); ++i) {
      if ((static_cast<unsigned char>(whole[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(whole.size());
    if (starts.size() < 8) continue;
    for (size_t from : {starts.size() / 3, starts.size() / 2, starts.size() - 5}) {
      const std::string stop = whole.substr(starts[from], starts[from + 3] - starts[from]);
      IncrementalDecoder d(*tok);
      StopSequenceScanner scanner({stop});
      std::string out;
      for (size_t i = 0; i < ids->size() && !scanner.stopped(); ++i) {
        auto delta = d.push(std::span<const uint32_t>(ids->data() + i, 1));
        ASSERT_TRUE(delta.ok());
        auto pushed = scanner.push(*delta);
        EXPECT_TRUE(base::is_valid_utf8(pushed.text));
        out += pushed.text;
      }
      if (!scanner.stopped()) {
        auto pushed = scanner.push(*d.finish());
        out += pushed.text;
      }
      EXPECT_TRUE(scanner.stopped()) << GetParam() << ": stop " << stop << " in " << whole;
      EXPECT_EQ(out, whole.substr(0, whole.find(stop))) << GetParam() << ": stop " << stop;
    }
  }

  // Random ids: byte pieces, special tokens and ordinary ones, in random chunks.
  std::vector<uint32_t> bytes;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    if (auto id = tok->token_to_id(name)) bytes.push_back(*id);
  }
  // Byte-fallback vocabularies ("<0xNN>" pieces) decode a run of byte pieces as a whole, so a
  // later byte can turn released text into replacement characters; byte-level ones decode every
  // prefix of the bytes the same way.
  const bool byte_fallback = !bytes.empty();
  if (!byte_fallback) {
    // A byte-level vocabulary holds every single byte as a token of one stand-in character.
    for (int b = 0; b < 256; ++b) {
      if (auto id = tok->token_to_id(tokenizer::byte_level_char(static_cast<unsigned char>(b)))) bytes.push_back(*id);
    }
  }
  ASSERT_FALSE(bytes.empty());
  auto is_byte = [&](uint32_t id) { return std::find(bytes.begin(), bytes.end(), id) != bytes.end(); };
  auto is_skipped = [&](uint32_t id) {
    auto t = tok->id_to_token(id);
    return t && tok->tokenizer().is_special_token(*t);
  };
  const auto& added = tok->tokenizer().added_tokens();
  const uint32_t vocab = static_cast<uint32_t>(tok->tokenizer().vocab_size());
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint32_t> ids;
    for (uint32_t n = 1 + rng() % 24; n > 0; --n) {
      uint32_t r = rng() % 10;
      if (r < 4) {
        ids.push_back(bytes[rng() % bytes.size()]);
      } else if (r < 5 && !added.empty()) {
        ids.push_back(added[rng() % added.size()].id);
      } else {
        ids.push_back(rng() % vocab);
      }
    }
    const std::string whole = *tok->decode(ids, true);
    Streamed s = stream(*tok, ids, [&] { return static_cast<size_t>(1 + rng() % 3); });
    EXPECT_TRUE(s.deltas_valid);
    // Where byte pieces meet (skipped special tokens in between do not separate them), a
    // byte-fallback run may be contradicted after release; elsewhere the stream is exact.
    bool runs_meet = false;
    std::optional<uint32_t> last;
    size_t after_last_byte = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (is_skipped(ids[i])) continue;
      if (is_byte(ids[i])) {
        runs_meet = runs_meet || (last && is_byte(*last));
        after_last_byte = i + 1;
      }
      last = ids[i];
    }
    std::string expected = whole;
    if (byte_fallback && runs_meet) {
      // Nothing after the last byte piece is lost: the stream ends with the same text as the
      // whole decode does.
      const std::string head = *tok->decode(std::span<const uint32_t>(ids.data(), after_last_byte), true);
      ASSERT_TRUE(whole.starts_with(head));
      const std::string tail = whole.substr(head.size());
      if (s.text.ends_with(tail)) continue;
      expected = "... " + tail;
    } else if (s.text == whole) {
      continue;
    }
    if (++failures <= 5) {
      std::string list;
      for (uint32_t id : ids) list += std::to_string(id) + " ";
      ADD_FAILURE() << GetParam() << ": ids " << list << "\n streamed " << s.text << "\n expected " << expected;
    }
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, RealTokenizerStream,
                         ::testing::Values("qwen3", "llama3", "gemma3", "deepseek_v3", "llama2", "gptoss"));

// The harmony filter on the real gpt-oss ids, streamed one id at a time: the analysis channel
// vanishes, a header spelled in several tokens (" Final ") still selects the answer, and no
// marker reaches the text.
TEST(RealTokenizerStream, HarmonyChannelsOfTheRealGptOssVocabulary) {
  const std::filesystem::path dir = real_tokenizer_dir("gptoss");
  if (!std::filesystem::exists(dir / "tokenizer.json")) {
    GTEST_SKIP() << (dir / "tokenizer.json").string() << " is missing (scripts/setup.d/tokenizer-data.sh)";
  }
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(dir.string());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  struct Case {
    const char* output;
    const char* visible;
  } cases[] = {
      {"<|channel|>analysis<|message|>The user greets; answer with 😀.<|end|><|channel|>final<|message|>Hello 😀 "
       "there!<|return|>",
       "Hello 😀 there!"},
      {"<|channel|>commentary<|message|>tool talk<|end|>Plain <|channel|> Final <|message|>é€<|return|>", "Plain é€"},
      {"<|channel|>analysis<|message|>only thinking<|end|>", ""},
  };
  for (const auto& c : cases) {
    auto ids = tok->encode(c.output, false);
    ASSERT_TRUE(ids.ok());
    auto filter = ChatChannelStreamFilter::from_tokenizer(*tok);
    ASSERT_TRUE(filter.has_value());
    ASSERT_FALSE(filter->is_gemma4());
    IncrementalDecoder d(*tok);
    std::string text;
    for (uint32_t id : *ids) {
      std::vector<uint32_t> kept = filter->filter(std::span<const uint32_t>(&id, 1));
      text += *d.push(kept);
    }
    text += *d.finish();
    EXPECT_EQ(text, c.visible) << c.output;
  }
}

}  // namespace
}  // namespace zo::server::openai::stream_test
