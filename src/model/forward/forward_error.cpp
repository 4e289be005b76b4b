#include "model/forward/forward_error.h"

#include <cstdio>

#include "base/check.h"

namespace zo::model::forward {

void forward_not_supported(const std::string& what) { base::fatal_text(what + " is not supported yet"); }

void prefill_debug_line(const std::string& text) {
  if (std::fprintf(stderr, "%s\n", text.c_str()) < 0) base::fatal_text("failed to write prefill debug line");
}

}  // namespace zo::model::forward
