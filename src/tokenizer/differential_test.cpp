// Differential test against the reference tokenizers library, run through its Python binding
// (PyPI package "tokenizers", pinned in scripts/python/requirements-test.txt and installed by
// scripts/setup.d/python-env.sh): for each real tokenizer file and each hand-written one of
// testdata/small, a few hundred generated texts (mixed scripts, emoji and joiner sequences,
// combining marks, digit runs, every kind of white space, control characters, odd but valid code
// points, added tokens inside text, very long words) are encoded with and without special tokens
// and decoded back with and without skipping special tokens; random id sequences (byte-fallback
// pieces, added tokens, ids past the vocabulary) are decoded too. Every answer must equal the
// reference's. A missing binding or real tokenizer file fails the test under CI and skips it
// elsewhere, naming the set-up step.
//
// Known difference, kept out of the generated texts: character data of different Unicode
// versions. The reference normalises with tables of Unicode 12.1, so a combining mark assigned
// later (U+1AC8, say) has no combining class there and NFC leaves it in place, where our
// utf8proc tables reorder it; and the reference's regex classes know letters newer than the
// system Oniguruma's (U+141EE is \p{L} there, unassigned here). Random code points are
// therefore drawn only from blocks that no version since has changed.
//
// Known difference, on purpose: a special added token marked "normalized" whose normalised form
// differs from its text (none of these files has one) is not skipped by the reference when
// decoding with special tokens skipped, since it looks the decoded form up among the special
// texts; we skip it by id.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/python_client.h"
#include "base/temp_dir.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer::differential {
namespace {

namespace json = base::json;

std::string data_dir() {
  if (const char* env = std::getenv("ZO_TOKENIZER_DATA"); env && *env) return env;
  return ZO_TOKENIZER_DATA;
}

// Reads {"file", "texts", "decodes"} from the file named by argv[1] and writes to the file named
// by argv[2], for every text, the ids without and with special tokens and the decodings of the
// former, and for every id list its two decodings. Prints the library's version, and why it
// refused the tokenizer file when it did (none otherwise).
constexpr std::string_view kOracleScript = R"PY(
import json
import sys

import tokenizers

with open(sys.argv[1], encoding='utf-8') as f:
    spec = json.load(f)
try:
    tok = tokenizers.Tokenizer.from_file(spec['file'])
    # The 1.x interface encodes and decodes with the compiled tokenizer, 0.x with the loaded one.
    if hasattr(tok, 'compile'):
        tok = tok.compile()
except ValueError as e:
    print(json.dumps({'version': tokenizers.__version__, 'refused': str(e)}))
    sys.exit(0)
# One text at a time: a batch would be padded to its longest member. Every flag is given, as the
# defaults differ between the library's versions.
plain = [tok.encode(t, add_special_tokens=False).ids for t in spec['texts']]
special = [tok.encode(t, add_special_tokens=True).ids for t in spec['texts']]
out = {
    'plain': plain,
    'special': special,
    'decoded': [tok.decode(ids, skip_special_tokens=False) for ids in plain],
    'decodedSkip': [tok.decode(ids, skip_special_tokens=True) for ids in plain],
    'decodes': [tok.decode(ids, skip_special_tokens=False) for ids in spec['decodes']],
    'decodesSkip': [tok.decode(ids, skip_special_tokens=True) for ids in spec['decodes']],
}
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    json.dump(out, f, ensure_ascii=False)
print(json.dumps({'version': tokenizers.__version__, 'refused': None}))
)PY";

// Files the reference's 1.x line refuses to read, with a part of its reason, where its 0.x line
// (which wrote their goldens) reads them: a byte-fallback vocabulary lacking some <0xNN> pieces,
// and a Metaspace pre-tokenizer (1.x reads that only after an offline conversion). Under 1.x
// these are compared through their goldens only; under 0.x, here too.
struct Refusal {
  const char* name;
  const char* reason;
};
constexpr Refusal kRefusedByTheNewReference[] = {
    {"bpe_metaspace_fallback", "no byte fallback token for bytes"},
    {"unigram_nmt", "does not support a `Metaspace` pre-tokenizer"},
};

// Deterministic on every platform: raw engine output only, no library distributions.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(static_cast<uint32_t>(v.size()))];
  }

 private:
  std::mt19937 rng_;
};

std::string cp(char32_t c) { return to_utf8(c); }

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "Hello",
      "world",
      "the",
      "The",
      "QUICK",
      "don't",
      "we'll",
      "I'M",
      "café",
      "naïve",
      "Straße",
      "İstanbul",
      "ΣΊΣΥΦΟΣ",
      "Ελληνικά",
      "русский",
      "ǅemal",
      "ﬁnance",
      "①②",
      "x²",
      "ＡＢＣ",
      "ｶﾀｶﾅ",
      "我爱自然语言处理",
      "今天天气很好",
      "日本語",
      "ひらがな",
      "カタカナ",
      "한국어",
      "문장",
      "مرحبا",
      "بالعالم",
      "٣٤٥",
      "שלום",
      "עולם",
      "नमस्ते",
      "हिन्दी",
      "ภาษาไทย",
      "ສະບາຍດີ",
      "ᚠᚢᚦ",
      "𝔘𝔫𝔦𝔠𝔬𝔡𝔢",
      "𐍈𐌰",
      "😀",
      "👍🏽",
      "👨\u200d👩\u200d👧\u200d👦",
      "🏳️\u200d🌈",
      "🇫🇷🇯🇵",
      "1️⃣",
      "❤️",
      "✨🎉",
      "e\u0301",
      "a\u0308\u0304",
      "Z\u0351\u0307\u0360a\u0334\u0308l\u0336g\u0335o",
      "\u1100\u1161\u11a8",
      "ᄀ",
      "e\u20dd",
      "123",
      "0",
      "3.14159",
      "1,000,000",
      "2024-01-15",
      "0x1F",
      "１２３",
      "১২৩",
      "٠١٢٣٤٥٦٧٨٩",
      "<div>",
      "&amp;",
      "fn(x)",
      "a[i] += 1;",
      "https://example.com/p?q=1#f",
      "~/.config",
      "__init__",
      "--flag=value",
      "!!!???",
      "...",
      "▁",
      "▁▁x",
      "Ġ",
      "Ċ",
      "<0x41>",
      "<unk>",
      "<s>",
      "</s>",
      "[CLS]",
      "\ufffd",
      "\ufeff",
      "\u200b",
      "\u00ad",
      "\ue000",
      "\uf8ff",
      "\U0010ffff",
      "\U000f0000",
      "\ufffe",
      "\uffff",
      "\u2028",
      "\u2029",
      "\u0085",
  };
  return f;
}

const std::vector<std::string>& spaces() {
  static const std::vector<std::string> s = {
      " ",      "  ",     "   ",    "\t",     "\n",     "\r\n",   "\n\n",   "\r",     "\v",     "\f",
      " \n",    "\n ",    "\t\t",   "\u00a0", "\u1680", "\u2000", "\u2003", "\u2009", "\u200a", "\u202f",
      "\u205f", "\u3000", "\u0085", "\u2028", "\u2029", "",       "",       " ",      " ",      " ",
  };
  return s;
}

std::string control_run(Gen& g) {
  std::string s;
  for (uint32_t n = 1 + g.below(4); n > 0; --n) {
    uint32_t r = g.below(3);
    char32_t c = r == 0 ? g.below(0x20) : r == 1 ? 0x7f : 0x80 + g.below(0x20);
    s += cp(c);
  }
  return s;
}

std::string digit_run(Gen& g) {
  std::string s;
  static const char32_t zeros[] = {U'0', U'\u0660', U'\u06f0', U'\u0966', U'\uff10'};
  char32_t zero = zeros[g.below(5)];
  for (uint32_t n = 1 + g.below(g.below(4) == 0 ? 60 : 9); n > 0; --n) s += cp(zero + g.below(10));
  return s;
}

std::string long_word(Gen& g) {
  std::string s;
  uint32_t kind = g.below(4);
  uint32_t n = 200 + g.below(1200);
  for (uint32_t i = 0; i < n; ++i) {
    if (kind == 0) {
      s.push_back('x');
    } else if (kind == 1) {
      s.push_back(static_cast<char>('a' + g.below(26)));
    } else if (kind == 2) {
      s += cp(0x4e00 + g.below(0x5000));
    } else {
      s += g.below(2) ? "ab" : "é";
    }
  }
  return s;
}

// Code points from blocks whose assignments, categories and combining classes have not moved
// across the Unicode versions of our character data and the reference's (see the note at the
// test), weighted towards those where normalisers and pre-tokenizer classes differ most.
std::string random_code_points(Gen& g) {
  static const char32_t ranges[][2] = {
      {0x20, 0x7e},       {0xa0, 0x2ff},      {0x300, 0x36f},    {0x370, 0x3ff},   {0x400, 0x4ff},   {0x591, 0x5ea},
      {0x620, 0x6ff},     {0x900, 0x97f},     {0xe00, 0xe5b},    {0x1100, 0x11ff}, {0x1e00, 0x1fff}, {0x2000, 0x206f},
      {0x2070, 0x20be},   {0x2190, 0x23fa},   {0x2460, 0x27bf},  {0x3000, 0x30ff}, {0x4e00, 0x9fa5}, {0xac00, 0xd7a3},
      {0xe000, 0xf8ff},   {0xf900, 0xfa2d},   {0xfb00, 0xfb4f},  {0xfe30, 0xfe4f}, {0xff00, 0xffef}, {0x1d400, 0x1d7ff},
      {0x1f300, 0x1f5ff}, {0x1f600, 0x1f64f}, {0x20000, 0x2a6d6}};
  constexpr uint32_t n_ranges = sizeof ranges / sizeof ranges[0];
  std::string s;
  for (uint32_t n = 1 + g.below(12); n > 0; --n) {
    const auto& r = ranges[g.below(n_ranges)];
    s += cp(r[0] + g.below(r[1] - r[0] + 1));
  }
  return s;
}

// The first `n` code points of `s` (whole characters only, so the text stays valid UTF-8).
std::string head(const std::string& s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    i += utf8_len(static_cast<unsigned char>(s[i]));
    --n;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Texts of one tokenizer: the shared generated ones plus some with its added tokens inside.
std::vector<std::string> texts_for(const Tokenizer& tok, uint32_t seed) {
  Gen g(seed);
  std::vector<std::string> texts = {"", " ", "\n", "a", "  leading and trailing  ", "\t\n\r\v\f \u00a0\u3000"};
  for (const auto& f : fragments()) texts.push_back(f);
  for (const auto& s : spaces()) {
    texts.push_back("a" + s + "b");
    texts.push_back(s + "x" + s + s);
  }
  for (int i = 0; i < 400; ++i) {
    std::string t;
    for (uint32_t n = 1 + g.below(8); n > 0; --n) {
      uint32_t r = g.below(22);
      if (r >= 20) {
        t += random_code_points(g);
      } else if (r < 11) {
        t += g.pick(fragments());
      } else if (r < 15) {
        t += g.pick(spaces());
      } else if (r < 17) {
        t += digit_run(g);
      } else if (r < 19) {
        t += control_run(g);
      } else {
        t += long_word(g);
      }
      if (g.below(3) == 0) t += g.pick(spaces());
    }
    texts.push_back(std::move(t));
  }
  // Added tokens (special and not) in text: alone, glued to words, between white space, twice
  // in a row, and cut short (a prefix of a token is ordinary text).
  const auto& added = tok.added_tokens();
  if (!added.empty()) {
    for (int i = 0; i < 80; ++i) {
      const std::string& a = added[g.below(static_cast<uint32_t>(added.size()))].content;
      const std::string& b = added[g.below(static_cast<uint32_t>(added.size()))].content;
      switch (i % 6) {
        case 0: texts.push_back(a); break;
        case 1: texts.push_back("Hi" + a + "there" + b); break;
        case 2:
          texts.push_back(g.pick(spaces()) + a + g.pick(spaces()) + g.pick(fragments()) + g.pick(spaces()));
          break;
        case 3: texts.push_back(a + a + " " + b + "\n" + b); break;
        case 4: texts.push_back("x " + head(a, a.size() / 2 + 1) + " " + a.substr(head(a, 1).size()) + " y"); break;
        default: texts.push_back(g.pick(fragments()) + a + digit_run(g) + b + g.pick(fragments())); break;
      }
    }
  }
  return texts;
}

// Random id lists for decoding: any vocabulary id, added ids, ids past the end, and runs of
// byte pieces (where the vocabulary has them) that may or may not form whole characters.
std::vector<std::vector<uint32_t>> decodes_for(const Tokenizer& tok, uint32_t seed) {
  Gen g(seed);
  const uint32_t vocab = static_cast<uint32_t>(tok.vocab_size());
  std::vector<uint32_t> byte_ids;
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    if (auto id = tok.token_to_id(name)) byte_ids.push_back(*id);
  }
  const auto& added = tok.added_tokens();
  std::vector<std::vector<uint32_t>> out;
  for (int i = 0; i < 120; ++i) {
    std::vector<uint32_t> ids;
    for (uint32_t n = g.below(16); n > 0; --n) {
      uint32_t r = g.below(10);
      if (r < 5) {
        ids.push_back(g.below(vocab));
      } else if (r < 7 && !added.empty()) {
        ids.push_back(added[g.below(static_cast<uint32_t>(added.size()))].id);
      } else if (r < 9 && !byte_ids.empty()) {
        ids.push_back(g.pick(byte_ids));
      } else if (r == 9) {
        ids.push_back(vocab + g.below(1000));
      }
    }
    out.push_back(std::move(ids));
  }
  return out;
}

json::Value ids_value(const std::vector<uint32_t>& ids) {
  json::Value a = json::Value::array();
  for (uint32_t id : ids) a.push_back(json::Value(id));
  return a;
}

std::vector<uint32_t> ids_of(const json::Value& v) {
  std::vector<uint32_t> ids;
  for (const auto& x : v.items()) ids.push_back(static_cast<uint32_t>(*x.as_u64()));
  return ids;
}

std::string quoted(const std::string& s) { return json::write(json::Value(s)); }

// Compares our answers for the tokenizer file `file` (called `name`) with the reference's.
void check_against_reference(const std::string& name, const std::string& file) {
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.ok()) << tok.error();
  uint32_t seed = 2166136261u;  // FNV-1a of the name: a fixed seed per file
  for (char c : name) seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
  const std::vector<std::string> texts = texts_for(**tok, seed);
  const std::vector<std::vector<uint32_t>> decodes = decodes_for(**tok, seed * 31);

  // A folder of this run's own: runs of the suite side by side (other build trees) must not
  // share, or delete, each other's input and output files.
  const base::TempDir scratch("zo_tokdiff_" + name);
  const std::filesystem::path& dir = scratch.path();
  json::Value input = json::Value::object();
  input.set("file", json::Value(file));
  json::Value tv = json::Value::array();
  for (const auto& t : texts) tv.push_back(json::Value(t));
  input.set("texts", std::move(tv));
  json::Value dv = json::Value::array();
  for (const auto& d : decodes) dv.push_back(ids_value(d));
  input.set("decodes", std::move(dv));
  std::ofstream(dir / "input.json") << json::write(input);
  auto run = base::python_client::run_script(dir, kOracleScript,
                                             {(dir / "input.json").string(), (dir / "output.json").string()}, {},
                                             std::chrono::seconds(300));
  ASSERT_TRUE(run.ok()) << run.error();
  const json::Value* refused = run->find("refused");
  ASSERT_TRUE(refused != nullptr) << json::write(*run);
  if (!refused->is_null()) {
    const std::string version = run->find("version")->as_string();
    const auto known = std::find_if(std::begin(kRefusedByTheNewReference), std::end(kRefusedByTheNewReference),
                                    [&](const Refusal& r) { return name == r.name; });
    ASSERT_TRUE(known != std::end(kRefusedByTheNewReference) && version.rfind("1.", 0) == 0 &&
                refused->as_string().find(known->reason) != std::string::npos)
        << "the reference " << version << " refused " << file << ": " << refused->as_string();
    ::testing::Test::RecordProperty("reference_refused", "tokenizers " + version + ": " + refused->as_string());
    return;
  }
  std::ifstream in(dir / "output.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto out = json::parse(text);
  ASSERT_TRUE(out.ok()) << out.error().to_string();

  int failures = 0;
  auto report = [&](const std::string& what) {
    if (++failures <= 12) ADD_FAILURE() << name << ": " << what;
  };
  const auto& plain = out->find("plain")->items();
  const auto& special = out->find("special")->items();
  const auto& decoded = out->find("decoded")->items();
  const auto& decoded_skip = out->find("decodedSkip")->items();
  ASSERT_EQ(plain.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    auto ours = (*tok)->encode(t, false);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::vector<uint32_t> ref = ids_of(plain[i]);
    if (*ours != ref)
      report("encode differs for " + quoted(t) + "\n ours " + json::write(ids_value(*ours)) + "\n ref  " +
             json::write(plain[i]));
    auto ours_special = (*tok)->encode(t, true);
    ASSERT_TRUE(ours_special.ok()) << ours_special.error();
    if (*ours_special != ids_of(special[i])) report("encode with special tokens differs for " + quoted(t));
    if (*(*tok)->decode(ref, false) != decoded[i].as_string()) {
      report("decode differs for the ids of " + quoted(t) + "\n ours " + quoted(*(*tok)->decode(ref, false)) +
             "\n ref  " + quoted(decoded[i].as_string()));
    }
    if (*(*tok)->decode(ref, true) != decoded_skip[i].as_string()) {
      report("decode skipping special tokens differs for the ids of " + quoted(t));
    }
  }
  const auto& ref_decodes = out->find("decodes")->items();
  const auto& ref_decodes_skip = out->find("decodesSkip")->items();
  ASSERT_EQ(ref_decodes.size(), decodes.size());
  for (size_t i = 0; i < decodes.size(); ++i) {
    const std::string ours = *(*tok)->decode(decodes[i], false);
    if (ours != ref_decodes[i].as_string()) {
      report("decode differs for " + json::write(ids_value(decodes[i])) + "\n ours " + quoted(ours) + "\n ref  " +
             quoted(ref_decodes[i].as_string()));
    }
    if (*(*tok)->decode(decodes[i], true) != ref_decodes_skip[i].as_string()) {
      report("decode skipping special tokens differs for " + json::write(ids_value(decodes[i])));
    }
  }
  EXPECT_EQ(failures, 0);
}

class ReferenceDifferential : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceDifferential, EncodeAndDecodeMatch) {
  const std::string name = GetParam();
  const std::string file = data_dir() + "/" + name + "/tokenizer.json";
  if (!std::filesystem::exists(file)) {
    const std::string why = file + " is missing: run bash scripts/setup.d/tokenizer-data.sh";
    if (base::python_client::under_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ZO_REQUIRE_PYTHON_CLIENT("tokenizers");
  check_against_reference(name, file);
}

INSTANTIATE_TEST_SUITE_P(Files, ReferenceDifferential,
                         ::testing::Values("qwen3", "llama3", "gemma3", "deepseek_v3", "llama2", "gptoss"));

// The hand-written files of testdata/small (Unigram, WordPiece, WordLevel, the BPE variants, the
// normalisers, pre-tokenizers and decoders they carry) on the same generated texts.
std::vector<std::string> small_files() {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(ZO_SOURCE_DIR) + "/src/tokenizer/testdata/small")) {
    names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ReferenceDifferentialSmall : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceDifferentialSmall, EncodeAndDecodeMatch) {
  ZO_REQUIRE_PYTHON_CLIENT("tokenizers");
  check_against_reference(GetParam(),
                          std::string(ZO_SOURCE_DIR) + "/src/tokenizer/testdata/small/" + GetParam() + ".json");
}

INSTANTIATE_TEST_SUITE_P(Files, ReferenceDifferentialSmall, ::testing::ValuesIn(small_files()),
                         [](const auto& file) { return file.param; });

}  // namespace
}  // namespace zo::tokenizer::differential
