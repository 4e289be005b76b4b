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
  throw CheckFailure(msg, file, line);
}

void fatal_text_at(const std::string& text, const char* file, int line) { throw CheckFailure(text, file, line); }

void fatal_text_at(const std::string& text, const CallerSite& where) {
  throw CheckFailure(text, where.file, where.line);
}

std::string fault_location(const std::exception& e) {
  const auto* failure = dynamic_cast<const CheckFailure*>(&e);
  if (failure == nullptr || failure->file() == nullptr) return std::string();
  return std::string(failure->file()) + ':' + std::to_string(failure->line());
}

std::string fault_at_field(const std::exception_ptr& e) {
  if (!e) return std::string();
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    const std::string at = fault_location(ex);
    return at.empty() ? at : " fault_at=" + at;
  } catch (...) {
    return std::string();
  }
}

}  // namespace zo::base
