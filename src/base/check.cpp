#include "base/check.h"

namespace zo::base {

void check_failed(const char* expr, const char* file, int line, const std::string& detail) {
  std::string msg = "check failed: ";
  msg += expr;
  msg += " at ";
  msg += file;
  msg += ':';
  msg += std::to_string(line);
  if (!detail.empty()) {
    msg += ": ";
    msg += detail;
  }
  throw CheckFailure(msg);
}

void fatal_text(const std::string& text) { throw CheckFailure(text); }

}  // namespace zo::base
