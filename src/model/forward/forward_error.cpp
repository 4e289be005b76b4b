/*
 * Formats the text of two helpers; an unsupported feature and a failed write to standard error
 * both end in a fatal error.
 */
#include "model/forward/forward_error.h"

#include <cstdio>

#include "base/check.h"

namespace zo::model::forward {

void forward_not_supported(const std::string& what, base::CallerSite where) {
  base::fatal_text_at(what + " is not supported yet", where);
}

void prefill_debug_line(const std::string& text) {
  if (std::fprintf(stderr, "%s\n", text.c_str()) < 0) ZO_FATAL_TEXT("failed to write prefill debug line");
}

}  // namespace zo::model::forward
