// The real checkpoints' tokenizer.json files (scripts/real-models.txt, in the hub cache) encode and
// decode a corpus of multilingual text, code, white-space runs, emoji and special-token text
// exactly as PyPI `tokenizers` does, run from the tests' Python environment on the same file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/python_client.h"
#include "base/real_model_cache.h"
#include "base/temp_dir.h"
#include "tokenizer/tokenizer.h"

namespace zo::tokenizer {
namespace {

using base::json::Value;

// The texts sit in a local static, built once, so repeated calls return the same vector. Their
// order matters: the reference results are matched to them by index alone.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = {
      "",
      "Hello, world! What is the capital of France?",
      "Grüße aus München: Äpfel, Öl und Straßen. Ça va? Où est l'hôtel? ¿Qué tal, señor?",
      "Привет, как дела? Γειά σου Κόσμε. Merhaba dünya. Witaj świecie. Dobrý den.",
      "مرحبا بالعالم. שלום עולם. नमस्ते दुनिया। হ্যালো বিশ্ব। สวัสดีชาวโลก",
      "你好，世界！今天天气很好。こんにちは世界、カタカナとひらがな。안녕하세요 세계",
      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n",
      "#include <vector>\nint main() {\n\tstd::vector<int> v{1, 2, 3};\n\treturn v[0] == 1 ? 0 : -1;\n}\n",
      R"({"key": [1, 2.5e-3, true, null], "nested": {"a\"b": "c\\d"}})",
      "    four leading spaces, then   three, then\t\ttabs\n\n\nand three newlines   ",
      "line one\r\nline two\r\n\r\n  \n\t \n",
      "                                        forty spaces",
      "👋🏽 🇫🇷 👨‍👩‍👧‍👦 ❤️ 🙂🙃 ✨🚀 ⭐️ 1️⃣ 🏳️‍🌈",
      "don't I'll we're they've she'd IT'S Don'T",
      "1234567890 3.14159 -42 1,000,000 0x1F 2026-12-29T07:00:00Z",
      "https://huggingface.co/HuggingFaceTB/SmolLM2-135M-Instruct?x=1&y=2#frag",
      "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n",
      "<|endoftext|>text after<|endoftext|><|endoftext|>",
      "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello there.<|endoftext|>",
      "<|im_start|without the bar <|im_end and <| im_start |>",
      "ﬁ ﬂ ½ ² Å Å é é ｆｕｌｌｗｉｄｔｈ",
      "\x01\x02 control \x7f bytes\u00a0nbsp\u200bzwsp\u3000ideographic space",
  };
  return texts;
}

// Takes the tokenizer file as its first argument and the corpus as its second, and prints one JSON
// array with an object per text, in corpus order. Both decodings start from the ids encoded
// without added special tokens, so the C++ side has to decode those same ids for the results to be
// comparable.
constexpr std::string_view kReferenceScript = R"PY(
import json, sys
from tokenizers import Tokenizer
tok = Tokenizer.from_file(sys.argv[1])
if hasattr(tok, "compile"):  # later releases encode through a compiled tokenizer
    tok = tok.compile()
texts = json.load(open(sys.argv[2], encoding="utf-8"))
out = []
for t in texts:
    plain = tok.encode(t, add_special_tokens=False).ids
    out.append({"plain": list(plain), "special": list(tok.encode(t, add_special_tokens=True).ids),
                "decoded": tok.decode(plain, skip_special_tokens=False),
                "decoded_skip": tok.decode(plain, skip_special_tokens=True)})
print(json.dumps(out))
)PY";

// Each pair is a repository and the commit at which its snapshot is looked up.
std::vector<std::pair<std::string, std::string>> real_models() {
  return base::real_models::listed_models(std::string(ZO_SOURCE_DIR) + "/scripts/real-models.txt");
}

// Expects an array of non-negative integers: as_u64 is dereferenced without a check, which relies
// on the script printing plain token ids.
std::vector<uint32_t> reference_ids(const Value& v) {
  std::vector<uint32_t> out;
  for (const Value& id : v.items()) out.push_back(static_cast<uint32_t>(*id.as_u64()));
  return out;
}

// Writes the corpus once, then for each listed model runs the Python script and this library on
// the same tokenizer.json. Four results are compared per text: the ids with and without special
// tokens, and the decoded text with special tokens kept and skipped.
TEST(RealTokenizers, EncodeAndDecodeAsPyPiTokenizers) {
  ZO_REQUIRE_PYTHON_CLIENT("tokenizers");
  const auto models = real_models();
  // With an empty list the loop below would not run, and the test would pass without comparing
  // anything.
  ASSERT_FALSE(models.empty());
  base::TempDir dir;
  Value texts = Value::array();
  for (const std::string& t : corpus()) texts.push_back(Value(t));
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(dir.path() / "corpus.json") << base::json::write(texts);
  for (const auto& [repo, commit] : models) {
    ZO_REQUIRE_REAL_MODEL(snapshot, repo, commit);
    const std::filesystem::path file = snapshot / "tokenizer.json";
    if (!std::filesystem::exists(file)) continue;  // a checkpoint without a fast tokenizer
    auto tok = Tokenizer::from_file(file.string());
    ASSERT_TRUE(tok.ok()) << repo << ": " << tok.error();
    // One Python process handles the whole corpus for a model, so the interpreter and the
    // tokenizer load once per model and not once per text.
    auto reference = base::python_client::run_script(dir.path(), kReferenceScript,
                                                     {file.string(), (dir.path() / "corpus.json").string()}, {});
    ASSERT_TRUE(reference.ok()) << reference.error();
    // The loop indexes both lists with n, so a reference of another length has to stop the test
    // here.
    ASSERT_EQ(reference->items().size(), corpus().size());
    size_t equal = 0;
    for (size_t n = 0; n < corpus().size(); ++n) {
      const std::string& text = corpus()[n];
      const Value& want = reference->items()[n];
      auto plain = (*tok)->encode(text, false);
      auto special = (*tok)->encode(text, true);
      // Fatal, unlike the comparisons below, because the results are dereferenced next.
      ASSERT_TRUE(plain.ok() && special.ok()) << repo << ": " << text;
      EXPECT_EQ(*plain, reference_ids(*want.find("plain"))) << repo << ": " << text;
      EXPECT_EQ(*special, reference_ids(*want.find("special"))) << repo << " (with special tokens): " << text;
      // Decodes the library's own ids, so an encoding mismatch usually shows up in the decoded
      // comparison as well.
      auto decoded = (*tok)->decode(*plain, false);
      auto decoded_skip = (*tok)->decode(*plain, true);
      ASSERT_TRUE(decoded.ok() && decoded_skip.ok()) << repo << ": " << text;
      EXPECT_EQ(*decoded, want.find("decoded")->as_string()) << repo << " (decoded): " << text;
      EXPECT_EQ(*decoded_skip, want.find("decoded_skip")->as_string()) << repo << " (decoded, skipping): " << text;
      // The EXPECT lines record a failure but carry on, so the conditions are tested again here to
      // count the texts on which all four results agree.
      if (*plain == reference_ids(*want.find("plain")) && *special == reference_ids(*want.find("special")) &&
          *decoded == want.find("decoded")->as_string() && *decoded_skip == want.find("decoded_skip")->as_string()) {
        ++equal;
      }
    }
    // The tally is stored as a test property and printed too, so a failing model still shows how
    // many texts matched.
    RecordProperty(repo, std::to_string(equal) + " of " + std::to_string(corpus().size()));
    std::printf("%s: %zu of %zu texts equal\n", repo.c_str(), equal, corpus().size());
  }
}

}  // namespace
}  // namespace zo::tokenizer
