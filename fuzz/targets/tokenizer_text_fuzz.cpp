// Encoding and decoding arbitrary bytes with real tokenizer kinds (byte-level BPE, Metaspace
// BPE with byte fallback, Unigram, WordPiece, WordLevel; the small test tokenizers, and the
// real downloaded ones when ZO_FUZZ_TOKENIZER_DATA names their folder).
//
// Input: byte 0 picks the tokenizer and the switches, the rest is the text; its bytes also
// give the ids decoded, four at a time.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/env.h"
#include "fuzz_target.h"
#include "tokenizer/tokenizer.h"

namespace zo::fuzz::tokenizer_text_target {

using TokenizerPtr = std::shared_ptr<const tokenizer::Tokenizer>;

void load_folder(const std::filesystem::path& dir, std::vector<TokenizerPtr>& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto tok = tokenizer::Tokenizer::from_file(f.string());
    if (tok.ok()) out.push_back(*tok);
  }
}

const std::vector<TokenizerPtr>& tokenizers() {
  static const std::vector<TokenizerPtr> all = [] {
    std::vector<TokenizerPtr> out;
    load_folder(std::filesystem::path(ZO_FUZZ_SOURCE_DIR) / "src/tokenizer/testdata/small", out);
    if (std::optional<std::string> extra = zo::base::env_bytes_now("ZO_FUZZ_TOKENIZER_DATA")) load_folder(*extra, out);
    return out;
  }();
  return all;
}

}  // namespace zo::fuzz::tokenizer_text_target

ZO_FUZZ_TARGET(tokenizer_text) {
  const auto& all = zo::fuzz::tokenizer_text_target::tokenizers();
  ZO_FUZZ_EXPECT(tokenizer_text, !all.empty());
  zo::fuzz::InputReader in(data, size);
  const uint8_t pick = in.take_byte();
  const auto& tok = all[pick % all.size()];
  const bool special = (pick & 0x80) != 0;
  const std::string_view text = in.rest();

  auto ids = tok->encode(text, special);
  if (ids.ok()) (void)tok->decode(*ids, !special);
  // The middle third of the text as literal content, as chat prompts mark message content.
  std::vector<zo::tokenizer::TextRange> literal = {{text.size() / 3, 2 * text.size() / 3}};
  (void)tok->encode_with_literal_ranges(text, special, literal);

  std::vector<uint32_t> raw_ids;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    uint32_t id = 0;
    for (size_t b = 0; b < 4; ++b) id = id << 8 | static_cast<uint8_t>(text[i + b]);
    raw_ids.push_back(id % 4096);
  }
  (void)tok->decode(raw_ids, special);
  return 0;
}
