// Small tokenizer files for the tests of the stream pieces, written into temporary model
// directories. Header-only test support; not used by the library.
//
// The word-level vocabulary decodes like a SentencePiece model ("▁" is a space, a decode drops
// its first leading space, "<0xNN>" tokens are raw bytes), so a word's text depends on its left
// neighbour and one character can span several tokens.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai::testing {

// Ids of the test vocabulary (the marker sets take the ids after the words).
enum TestToken : uint32_t {
  kUnk = 0,
  kHello = 1,    // "▁Hello"
  kWorld = 2,    // "▁world"
  kE2 = 3,       // byte E2
  k82 = 4,       // byte 82
  kAC = 5,       // byte AC   (E2 82 AC is the euro sign)
  kBang = 6,     // "!"
  kSpace = 7,    // " "
  kNewline = 8,  // "\n"
  kThought = 9,  // "thought"
  kFinal = 10,   // "final"
  kAnalysis = 11,
  kChannelH = 12,  // "<|channel|>"      (harmony set)
  kMessage = 13,   // "<|message|>"
  kEnd = 14,       // "<|end|>"
  kReturn = 15,    // "<|return|>"
  kOpenG = 12,     // "<|channel>"       (Gemma 4 set)
  kCloseG = 13,    // "<channel|>"
};

enum class MarkerSet { kNone, kHarmony, kGemma4 };

inline std::string test_tokenizer_json(MarkerSet markers) {
  std::string added = R"({"id":0,"content":"<unk>","special":true})";
  if (markers == MarkerSet::kHarmony) {
    added += R"(,{"id":12,"content":"<|channel|>","special":true},{"id":13,"content":"<|message|>","special":true},)"
             R"({"id":14,"content":"<|end|>","special":true},{"id":15,"content":"<|return|>","special":true})";
  } else if (markers == MarkerSet::kGemma4) {
    added += R"(,{"id":12,"content":"<|channel>","special":true},{"id":13,"content":"<channel|>","special":true})";
  }
  return R"({"added_tokens":[)" + added + R"(],
    "model":{"type":"WordLevel","unk_token":"<unk>","vocab":{"<unk>":0,"\u2581Hello":1,"\u2581world":2,
      "<0xE2>":3,"<0x82>":4,"<0xAC>":5,"!":6," ":7,"\n":8,"thought":9,"final":10,"analysis":11}},
    "decoder":{"type":"Sequence","decoders":[
      {"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
      {"type":"ByteFallback"},{"type":"Fuse"},
      {"type":"Strip","content":" ","start":1,"stop":0}]}})";
}

// A temporary model directory holding one of the tokenizers; removed with the object.
class TestTokenizerDir {
 public:
  explicit TestTokenizerDir(MarkerSet markers) {
    std::ofstream(dir_ / "tokenizer.json") << test_tokenizer_json(markers);
  }
  std::string path() const { return dir_.path().string(); }
  tokenizer::EngineTokenizer load() const { return *tokenizer::EngineTokenizer::from_model_dir_cached(path()); }

 private:
  base::TempDir dir_{"zo-openai-tok"};
};

}  // namespace zo::server::openai::testing
