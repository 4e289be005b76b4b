/*
 * Turns a failed check into a thrown CheckFailure, either with a message assembled from its pieces
 * or with the caller's text unchanged.
 */
#include "base/check.h"

namespace zo::base {

void check_failed(const char* expr, const char* file, int line, const std::string& detail) {
  std::string msg = "check failed: ";
  msg += expr;
  msg += " at ";
  msg += file;
  msg += ':';
  msg += std::to_string(line);
  // ZO_CHECK passes an empty detail, so its message ends at the line number.
  if (!detail.empty()) {
    msg += ": ";
    msg += detail;
  }
  throw CheckFailure(msg, file, line);
}

void fatal_text_at(const std::string& text, const char* file, int line) { throw CheckFailure(text, file, line); }

void fatal_text_at(const std::string& text, const CallerSite& where) {
  throw CheckFailure(text, where.file, where.line);
}

}  // namespace zo::base
