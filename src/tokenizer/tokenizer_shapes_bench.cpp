// Encoding and decoding speed on the input shapes that make a tokenizer slow when it does
// quadratic work: long text without blanks, long runs of one character, text full of added
// tokens, and many literal ranges (a rendered chat prompt). Each shape is timed at two sizes, so a
// time that grows faster than the input shows up as a ratio well above the size ratio (labelled
// "bench", not in CI).
//   zo_tokenizer_shapes_bench [tokenizer-data-dir] [family...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

using zo::tokenizer::TextRange;
using zo::tokenizer::Tokenizer;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A text of about `bytes` bytes and the literal ranges to encode it with.
struct Input {
  std::string text;
  std::vector<TextRange> literal;
};

std::string repeat_to(std::string_view unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

struct Shape {
  const char* name;
  std::function<Input(const Tokenizer&, size_t)> make;
};

std::vector<Shape> shapes() {
  return {
      {"words",
       [](const Tokenizer&, size_t n) {
         return Input{repeat_to("the quick brown fox jumps over ", n), {}};
       }},
      {"no-blanks",
       [](const Tokenizer&, size_t n) {
         return Input{repeat_to("thequickbrownfoxjumps", n), {}};
       }},
      {"one-letter",
       [](const Tokenizer&, size_t n) {
         return Input{std::string(n, 'a'), {}};
       }},
      {"blanks",
       [](const Tokenizer&, size_t n) {
         return Input{std::string(n, ' ') + "x", {}};
       }},
      {"newlines",
       [](const Tokenizer&, size_t n) {
         return Input{std::string(n, '\n') + "x", {}};
       }},
      {"digits",
       [](const Tokenizer&, size_t n) {
         return Input{std::string(n, '7'), {}};
       }},
      {"punctuation",
       [](const Tokenizer&, size_t n) {
         return Input{std::string(n, '!'), {}};
       }},
      {"cjk",
       [](const Tokenizer&, size_t n) {
         return Input{repeat_to("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96", n), {}};
       }},
      {"emoji",
       [](const Tokenizer&, size_t n) {
         return Input{repeat_to("\xF0\x9F\x98\x80", n), {}};
       }},
      {"added-tokens",
       [](const Tokenizer& tok, size_t n) {
         // The tokenizer's added tokens in turn (up to 256 of them), between short words.
         std::string unit;
         size_t count = 0;
         for (const auto& t : tok.added_tokens()) {
           if (++count > 256) break;
           unit += "hi " + t.content + " ";
         }
         if (unit.empty()) unit = "hi there ";
         return Input{repeat_to(unit, n), {}};
       }},
      {"chat-ranges",
       [](const Tokenizer&, size_t n) {
         // A long conversation: markup between many short message contents.
         Input in;
         while (in.text.size() < n) {
           in.text += "<|im_start|>user\n";
           size_t b = in.text.size();
           in.text += "What is the weather like today?";
           in.literal.push_back({b, in.text.size()});
           in.text += "<|im_end|>\n<|im_start|>assistant\n";
           b = in.text.size();
           in.text += "It is sunny.";
           in.literal.push_back({b, in.text.size()});
           in.text += "<|im_end|>\n";
         }
         return in;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::string(ZO_TOKENIZER_DATA);
  std::vector<std::string> families;
  for (int i = 2; i < argc; ++i) families.emplace_back(argv[i]);
  if (families.empty()) families = {"llama3", "qwen3", "gemma3", "llama2", "gptoss", "deepseek_v3"};
  constexpr size_t kSmall = 100000, kLarge = 400000;
  std::printf("%-12s %-13s %10s %10s %7s %10s %10s %7s\n", "family", "shape", "enc 100k s", "enc 400k s", "ratio",
              "dec 100k s", "dec 400k s", "ratio");
  for (const auto& family : families) {
    auto tok = Tokenizer::from_file(dir + "/" + family + "/tokenizer.json");
    if (!tok.ok()) {
      std::fprintf(stderr, "%s: %s\n", family.c_str(), tok.error().c_str());
      continue;
    }
    for (const Shape& shape : shapes()) {
      double enc[2] = {0, 0}, dec[2] = {0, 0};
      size_t sizes[2] = {kSmall, kLarge};
      bool ok = true;
      for (int k = 0; k < 2 && ok; ++k) {
        Input in = shape.make(**tok, sizes[k]);
        auto t0 = std::chrono::steady_clock::now();
        auto ids = (*tok)->encode_with_literal_ranges(in.text, false, in.literal);
        enc[k] = seconds_since(t0);
        if (!ids.ok()) {
          std::fprintf(stderr, "%s %s: %s\n", family.c_str(), shape.name, ids.error().c_str());
          ok = false;
          break;
        }
        t0 = std::chrono::steady_clock::now();
        auto text = (*tok)->decode(*ids, false);
        dec[k] = seconds_since(t0);
        if (!text.ok()) ok = false;
      }
      if (!ok) continue;
      std::printf("%-12s %-13s %10.4f %10.4f %7.1f %10.4f %10.4f %7.1f\n", family.c_str(), shape.name, enc[0], enc[1],
                  enc[1] / std::max(enc[0], 1e-9), dec[0], dec[1], dec[1] / std::max(dec[0], 1e-9));
      std::fflush(stdout);
    }
  }
  return 0;
}
