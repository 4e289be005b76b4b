// The incremental detokeniser of streamed replies on arbitrary token ids (in range and past
// the vocabulary), pushed in pieces of varying length, with the small test tokenizers of every
// kind. What push releases must be whole UTF-8 characters.
//
// Input: byte 0 picks the tokenizer, byte 1 the largest piece length; then the ids, two bytes
// each (big-endian), taken modulo a little more than the vocabulary size.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/text.h"
#include "fuzz_target.h"
#include "server/openai/incremental_decoder.h"
#include "tokenizer/tokenizer.h"

namespace zo::fuzz::incremental_decoder_target {

using TokenizerPtr = std::shared_ptr<const tokenizer::Tokenizer>;

const std::vector<TokenizerPtr>& tokenizers() {
  static const std::vector<TokenizerPtr> all = [] {
    std::vector<TokenizerPtr> out;
    std::vector<std::filesystem::path> files;
    const auto dir = std::filesystem::path(ZO_FUZZ_SOURCE_DIR) / "src/tokenizer/testdata/small";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto tok = tokenizer::Tokenizer::from_file(f.string());
      if (tok.ok()) out.push_back(*tok);
    }
    return out;
  }();
  return all;
}

}  // namespace zo::fuzz::incremental_decoder_target

ZO_FUZZ_TARGET(incremental_decoder) {
  const auto& all = zo::fuzz::incremental_decoder_target::tokenizers();
  ZO_FUZZ_EXPECT(incremental_decoder, !all.empty());
  zo::fuzz::InputReader in(data, size);
  const auto& tok = all[in.take_byte() % all.size()];
  const size_t max_piece = 1 + in.take_byte() % 8;
  const uint32_t id_range = static_cast<uint32_t>(tok->vocab_size()) + 4;

  std::vector<uint32_t> ids;
  while (in.left() >= 2) {
    const uint32_t raw = uint32_t{in.take_byte()} << 8 | in.take_byte();
    ids.push_back(raw % id_range);
  }
  zo::server::openai::IncrementalDecoder decoder(zo::tokenizer::EngineTokenizer(tok, std::nullopt));
  size_t piece = 1;
  for (size_t at = 0; at < ids.size(); at += piece, piece = 1 + (piece * 5 + at) % max_piece) {
    const size_t n = std::min(piece, ids.size() - at);
    auto delta = decoder.push(std::span<const uint32_t>(ids.data() + at, n));
    if (!delta.ok()) return 0;
    ZO_FUZZ_EXPECT(incremental_decoder, zo::base::is_valid_utf8(*delta));
  }
  (void)decoder.finish();
  auto again = decoder.finish();
  ZO_FUZZ_EXPECT(incremental_decoder, again.ok() && again->empty());
  return 0;
}
