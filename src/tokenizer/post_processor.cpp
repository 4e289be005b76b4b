/*
 * Inserting before_ shifts the existing ids right; their order and values stay unchanged.
 */
#include "tokenizer/post_processor.h"

namespace zo::tokenizer {

void TemplatePostProcessor::process(std::vector<uint32_t>& ids) const {
  ids.insert(ids.begin(), before_.begin(), before_.end());
  ids.insert(ids.end(), after_.begin(), after_.end());
}

}  // namespace zo::tokenizer
