// Loading errors, lookups, edge cases of single components and concurrent use. Encodings of
// whole files are compared with reference goldens in golden_test.cpp.
#include "tokenizer/tokenizer.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "tokenizer/precompiled.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {
namespace {

// A tokenizer.json around `parts` (a JSON fragment of members), with a small BPE model unless
// the fragment brings its own.
std::string doc(const std::string& parts, const std::string& model = "") {
  std::string m =
      model.empty()
          ? R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<unk>": 3}, "merges": ["a b"], "unk_token": "<unk>"})"
          : model;
  return "{" + parts + (parts.empty() ? "" : ", ") + "\"model\": " + m + "}";
}

std::string load_error(const std::string& json) {
  auto t = Tokenizer::from_json(json);
  return t.ok() ? "(loaded)" : t.error();
}

TEST(TokenizerLoad, ErrorsNameTheProblem) {
  struct Case {
    std::string json, expected;
  } cases[] = {
      {doc(R"("normalizer": {"type": "Foo"})"), "unknown normalizer type \"Foo\""},
      {doc(R"("pre_tokenizer": {"type": "Bar"})"), "unknown pre-tokenizer type \"Bar\""},
      {doc(R"("decoder": {"type": "Baz"})"), "unknown decoder type \"Baz\""},
      {doc(R"("post_processor": {"type": "Qux"})"), "unknown post-processor type \"Qux\""},
      {doc("", R"({"type": "Zed", "vocab": {}})"), "unknown model type \"Zed\""},
      {doc(R"("normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"lowercase": true}]})"),
       "a normalizer has no \"type\""},
      {doc(R"("normalizer": {"type": "Replace", "pattern": {"String": "x"}})"),
       "normalizer \"Replace\": missing field \"content\""},
      {doc(R"("pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(ab"}, "behavior": "Isolated"})"),
       "pre-tokenizer \"Split\": invalid regex \"(ab\": end pattern with unmatched parenthesis"},
      {doc(R"("pre_tokenizer": {"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Sideways"})"),
       "pre-tokenizer \"Split\": unknown split behavior \"Sideways\""},
      {doc(R"("decoder": {"type": "Strip", "content": "ab", "start": 1, "stop": 0})"),
       "decoder \"Strip\": field \"content\" must be a single character"},
      {doc("", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a c"]})"),
       "model \"BPE\": merge token \"c\" is not in the vocabulary"},
      {doc("", R"({"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]})"),
       "model \"BPE\": merged token \"ab\" is not in the vocabulary"},
      {doc("", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]})"),
       "model \"BPE\": merge \"a\" is not two tokens separated by a blank"},
      {doc("", R"({"type": "BPE", "vocab": {"a": -1}, "merges": []})"),
       "model \"BPE\": a token id must be a non-negative integer"},
      {doc("", R"({"type": "Unigram", "vocab": [["a", 0.0]], "unk_id": 4})"),
       "model \"Unigram\": unk_id 4 is outside the vocabulary"},
      {doc(R"("truncation": {"direction": "Right"})"), "truncation: missing field \"max_length\""},
      {doc(R"("truncation": {"max_length": 8, "direction": "Up"})"), "truncation: unknown direction \"Up\""},
      {doc(R"("padding": {"strategy": "Longest"})"),
       "padding: \"strategy\" must be \"BatchLongest\" or {\"Fixed\": n}"},
      {R"({"added_tokens": []})", "missing field \"model\""},
      {"[]", "a tokenizer description must be a JSON object"},
      {"{\"model\": ", "EOF while parsing a value at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.json), c.expected) << c.json;
}

TEST(TokenizerLoad, OlderFilesWithoutModelType) {
  // Untagged models are recognised by their fields, as the reference library does.
  auto t =
      Tokenizer::from_json(doc(R"("pre_tokenizer": {"type": "WhitespaceSplit"})",
                               R"({"vocab": {"[UNK]": 0, "un": 1, "##able": 2}, "max_input_chars_per_word": 100})"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*(*t)->encode("unable x", false), (std::vector<uint32_t>{1, 2, 0}));
  auto u = Tokenizer::from_json(doc("", R"({"vocab": [["<unk>", 0.0], ["a", -1.0]], "unk_id": 0})"));
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(*(*u)->encode("aa?", false), (std::vector<uint32_t>{1, 1, 0}));
}

TEST(TokenizerEncode, ModelErrorsWithoutUnknownToken) {
  auto t = Tokenizer::from_json(doc("", R"({"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->encode("b", false).error(), "unknown token \"<unk>\" is not in the vocabulary");
  auto u = Tokenizer::from_json(doc("", R"({"type": "Unigram", "vocab": [["a", -1.0]]})"));
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE((*u)->encode("ab", false).ok());
  // BPE without an unknown token drops characters it cannot encode.
  auto b = Tokenizer::from_json(doc("", R"({"type": "BPE", "vocab": {"a": 0}, "merges": []})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*(*b)->encode("xax", false), (std::vector<uint32_t>{0}));
}

TEST(TokenizerEncode, LongWordIsLinear) {
  // 100k characters in one piece: each merge is a heap operation, so this stays fast.
  auto t = Tokenizer::from_json(doc(""));
  ASSERT_TRUE(t.ok());
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "ab";
  auto ids = (*t)->encode(text, false);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 50000u);
  EXPECT_EQ(ids->front(), 2u);
  EXPECT_EQ(*(*t)->decode(*ids, false).value().begin(), 'a');
}

TEST(TokenizerEncode, SharedAcrossThreads) {
  auto t = Tokenizer::from_json(doc(R"("pre_tokenizer": {"type": "Whitespace"})"));
  ASSERT_TRUE(t.ok());
  auto tok = *t;
  auto expected = *tok->encode("ab ba a b aab", false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        std::string word(static_cast<size_t>(k % 17 + i), 'a');
        ASSERT_TRUE(tok->encode(word + "b", false).ok());
        EXPECT_EQ(*tok->encode("ab ba a b aab", false), expected);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(TokenizerEncode, BatchPaddingToTheLongest) {
  auto t = Tokenizer::from_json(doc(
      R"("pre_tokenizer": {"type": "Whitespace"},
         "padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 4, "pad_id": 3},
         "truncation": {"max_length": 6, "direction": "Right", "strategy": "LongestFirst", "stride": 0})"));
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::string_view> texts{"ab", "a b a", "a a a a a a a a"};
  auto batch = (*t)->encode_batch(texts, false);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)[0], (std::vector<uint32_t>{3, 3, 3, 3, 3, 3, 3, 2}));
  EXPECT_EQ((*batch)[1], (std::vector<uint32_t>{3, 3, 3, 3, 3, 0, 1, 0}));
  EXPECT_EQ((*batch)[2], (std::vector<uint32_t>{3, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*(*t)->encode("a b", false), (std::vector<uint32_t>{3, 3, 0, 1}));
}

TEST(TokenizerLookup, AddedTokensFirst) {
  auto t = Tokenizer::from_json(doc(
      R"("added_tokens": [{"id": 4, "content": "<s>", "special": true}, {"id": 2, "content": "ab", "special": false}])"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->token_to_id("<s>"), 4u);
  EXPECT_EQ((*t)->token_to_id("a"), 0u);
  EXPECT_EQ((*t)->token_to_id("zz"), std::nullopt);
  EXPECT_EQ((*t)->id_to_token(4), "<s>");
  EXPECT_EQ((*t)->id_to_token(1), "b");
  EXPECT_TRUE((*t)->is_special_token("<s>"));
  EXPECT_FALSE((*t)->is_special_token("ab"));
  EXPECT_EQ((*t)->vocab_size(), 5u);
  EXPECT_EQ(*(*t)->encode("a<s>b", false), (std::vector<uint32_t>{0, 4, 1}));
}

// Chat prompts mark the bytes that came from message content; a control token forged there must
// be encoded as text, while the same token outside those bytes stays one control token.
TEST(TokenizerEncode, SpecialTokensInLiteralRangesStayText) {
  auto t = Tokenizer::from_json(doc(
      R"("added_tokens": [{"id": 4, "content": "<e>", "special": true, "rstrip": true},)"
      R"( {"id": 5, "content": "<"}, {"id": 6, "content": "e"}, {"id": 7, "content": ">"}, {"id": 8, "content": "bb"}])",
      R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<unk>": 3}, "merges": ["a b"], "unk_token": "<unk>"})"));
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& tok = **t;
  //                 0123456789
  std::string text = "<e>a<e>bb<e> a";
  struct Case {
    std::vector<TextRange> literal;
    std::vector<uint32_t> ids;
  };
  const Case cases[] = {
      {{}, {4, 0, 4, 8, 4, 0}},
      // The middle token lies in user content: it becomes its characters; "bb" is not special
      // and is still split out.
      {{{3, 9}}, {4, 0, 5, 6, 7, 8, 4, 0}},
      // A range that touches only the white space an rstrip token swallows leaves the token.
      {{{12, 14}}, {4, 0, 4, 8, 4, 0}},
      {{{0, 14}}, {5, 6, 7, 0, 5, 6, 7, 8, 5, 6, 7, 3, 0}},
      // Unsorted ranges, one nested in another: the outer range still covers the middle token
      // although the nested one, which starts later, ends before it.
      {{{12, 14}, {2, 3}, {0, 8}}, {5, 6, 7, 0, 5, 6, 7, 8, 4, 0}},
      {{{12, 14}, {3, 9}}, {4, 0, 5, 6, 7, 8, 4, 0}},
  };
  for (const auto& c : cases) {
    auto ids = tok.encode_with_literal_ranges(text, false, c.literal);
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, c.ids) << (c.literal.empty() ? 0 : c.literal[0].begin);
  }
  EXPECT_EQ(*tok.encode(text, false), cases[0].ids);
}

// What the reference library keeps and drops, character class by character class.
TEST(Normalizers, BertCleansControlsFormatsAndPrivateUseAndStripsOnlyNonspacingMarks) {
  struct Case {
    std::string in, bert, strip_accents;
  } cases[] = {
      // Controls (Cc), formats (Cf) and private use (Co) go; tab and line feed become blanks.
      {"a\x01\u200b\u00ad\ue000\U000f0000\tb\n", "a b ", "a\x01\u200b\u00ad\ue000\U000f0000\tb\n"},
      // Unassigned code points and noncharacters (Cn) stay.
      {"a\u0378\ufffe\U0010ffffb", "a\u0378\ufffe\U0010ffffb", "a\u0378\ufffe\U0010ffffb"},
      // BERT drops nonspacing marks only (after NFD: the accent of "é", the emoji variation
      // selector); enclosing marks (keycap, circle) and spacing vowel signs stay. The
      // StripAccents normaliser drops every mark.
      {"\u00e9 1\ufe0f\u20e3 e\u20dd \u0915\u093f", "e 1\u20e3 e\u20dd \u0915\u093f", "\u00e9 1 e \u0915"},
  };
  BertNormalizer bert(/*clean_text=*/true, /*handle_chinese_chars=*/false, /*strip_accents=*/true, /*lowercase=*/false);
  for (const auto& c : cases) {
    std::string b = c.in, s = c.in;
    bert.normalize(b);
    StripAccentsNormalizer().normalize(s);
    EXPECT_EQ(b, c.bert) << c.in;
    EXPECT_EQ(s, c.strip_accents) << c.in;
  }
}

TEST(PreTokenizers, UnicodeScriptsJoinsCharactersOfNoScriptToTheirNeighbours) {
  // Private use, unassigned code points and noncharacters split nothing, like blanks; a piece
  // of nothing else is dropped.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a\ue000b", {"a\ue000b"}},     {"ab\u0378\u0416", {"ab\u0378", "\u0416"}},
      {"\ue000\ufffe\U0010ffff", {}}, {"  \ue000x", {"x"}},
      {"a \u0416", {"a ", "\u0416"}},
  };
  for (const auto& c : cases) {
    std::vector<Piece> pieces{Piece{c.in, true}};
    UnicodeScriptsPreTokenizer().pre_tokenize(pieces);
    std::vector<std::string> texts;
    for (const auto& p : pieces) texts.push_back(p.text);
    EXPECT_EQ(texts, c.out) << c.in;
  }
}

TEST(TokenizerDecode, NormalizedAddedTokensDecodeInTheirNormalizedForm) {
  // "ＸＹ" is matched in NFKC-normalised text as "XY", and a byte-level decoder can only turn
  // that form back into text; special tokens are still skipped by id.
  auto t = Tokenizer::from_json(
      doc(R"("normalizer": {"type": "NFKC"}, "decoder": {"type": "ByteLevel"},)"
          R"( "added_tokens": [{"id": 4, "content": "ＸＹ", "normalized": true, "special": false},)"
          R"( {"id": 5, "content": "ＭＡＳＫ", "normalized": true, "special": true},)"
          R"( {"id": 6, "content": "ＲＡＷ", "normalized": false, "special": false}])"));
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& tok = **t;
  EXPECT_EQ(*tok.encode("aＸＹＭＡＳＫＲＡＷ", false), (std::vector<uint32_t>{0, 4, 5, 6}));
  EXPECT_EQ(*tok.decode(std::vector<uint32_t>{0, 4, 5, 6}, false), "aXYMASKＲＡＷ");
  EXPECT_EQ(*tok.decode(std::vector<uint32_t>{0, 4, 5, 6}, true), "aXYＲＡＷ");
  // The vocabulary entry itself is unchanged (the tokenize route's pieces show it).
  EXPECT_EQ(tok.id_to_token(4), "ＸＹ");
}

TEST(Decoders, StripNeverCutsPastTheMiddle) {
  // A token shorter than start + stop becomes empty (the reference library panics here).
  std::vector<std::string> tokens{" ", "  x  ", "y"};
  StripDecoder(' ', 1, 1).decode_chain(tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"", " x ", "y"}));
}

TEST(Precompiled, CorruptCharsmapsNeverReadOutOfBounds) {
  // Random tries: lookups must stay inside the unit array and the string table.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    size_t units = rng() % 64;
    std::string blob(4, '\0');
    uint32_t size = static_cast<uint32_t>(units * 4);
    for (int k = 0; k < 4; ++k) blob[k] = static_cast<char>(size >> (8 * k));
    for (size_t k = 0; k < units * 4 + rng() % 16; ++k) blob.push_back(static_cast<char>(rng()));
    auto p = PrecompiledNormalizer::from_bytes(blob);
    ASSERT_TRUE(p.ok());
    std::string text = "ab\xC3\xA9 \xEF\xAC\x81x\xE2\x91\xA0";
    (*p)->normalize(text);
  }
  EXPECT_EQ(PrecompiledNormalizer::from_bytes(std::string("\x10\0\0\0", 4)).error(),
            "the precompiled charsmap is truncated");
}

// The hand-written charsmap maps the reserved U+2065 to "é". Grapheme clusters break around
// such a reserved default-ignorable code point as around a control, so the nonspacing mark
// after it is a cluster of its own and stays, instead of being replaced with U+2065's mapping.
TEST(Precompiled, ReservedIgnorableCodePointsEndAGraphemeCluster) {
  auto text = base::read_file(std::string(ZO_SOURCE_DIR) + "/src/tokenizer/testdata/small/unigram_precompiled.json");
  ASSERT_TRUE(text.ok());
  auto doc = base::json::parse(text.value());
  ASSERT_TRUE(doc.ok());
  const auto& steps = doc->find("normalizer")->find("normalizers")->items();
  auto p = PrecompiledNormalizer::from_base64(steps[0].find("precompiled_charsmap")->as_string());
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\u2065y", "x\u00e9y"},
      {"x\u2065\u05b6y", "x\u00e9\u05b6y"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    (*p)->normalize(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Regex, FindAllAndEmptyMatches) {
  auto re = Regex::compile("x*");
  ASSERT_TRUE(re.ok());
  // An empty match right after a match is skipped; other empty matches count.
  EXPECT_EQ((*re)->find_all("axxb"), (std::vector<Span>{{0, 0}, {1, 3}, {4, 4}}));
  EXPECT_EQ((*re)->find_all(""), (std::vector<Span>{{0, 0}}));
  auto words = Regex::compile(R"(\p{L}+|\p{N})");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ((*words)->find_all("h\xC3\xA9 12"), (std::vector<Span>{{0, 3}, {4, 5}, {5, 6}}));
  EXPECT_EQ(Regex::compile("[a-").error(), "invalid regex \"[a-\": premature end of char-class");
}

TEST(Unicode, LossyConversionReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace zo::tokenizer
