// Lowers the process's file-size limit (RLIMIT_FSIZE) for a scope, with SIGXFSZ ignored so that
// a write past the limit fails with EFBIG ("File too large") instead of ending the process: how
// tests make a write run out of room as it would on a full disk, without a mount. The previous
// limit and signal disposition come back when the scope ends.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace zo::base {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (!ok_) return;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // False when the limit could not be set (the test should fail, not run unlimited).
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace zo::base
