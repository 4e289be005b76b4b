// tokenizer.json loading: any document either fails with an error or gives a tokenizer that
// encodes and decodes a few fixed texts and id ranges without failing badly.
#include <array>
#include <vector>

#include "fuzz_target.h"
#include "tokenizer/tokenizer.h"

ZO_FUZZ_TARGET(tokenizer_json) {
  auto tok = zo::tokenizer::Tokenizer::from_json(zo::fuzz::as_text(data, size));
  if (!tok.ok()) return 0;
  static constexpr std::array<std::string_view, 4> kTexts = {"Hello world", "  <s> caf\xc3\xa9 [word] 12345\n\t</s>",
                                                             "\xe2\x96\x81x \xf0\x9f\x98\x80", ""};
  for (std::string_view text : kTexts) {
    for (bool special : {false, true}) {
      auto ids = (*tok)->encode(text, special);
      if (ids.ok()) (void)(*tok)->decode(*ids, !special);
    }
  }
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 64; ++i) ids.push_back(i);
  ids.push_back(0xFFFFFFFFu);
  (void)(*tok)->decode(ids, false);
  (void)(*tok)->decode(ids, true);
  return 0;
}
