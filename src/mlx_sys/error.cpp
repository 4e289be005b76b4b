/*
 * Catches the error text that MLX reports through its callback and keeps it per thread until a
 * wrapper asks for it. A wrapper calls prepare_error_capture, then the runtime, and on failure
 * fail_operation, which throws outside a compiled-closure body and only records inside one. The
 * handler is installed under a process-wide lock along with a version check, whose outcome is
 * remembered.
 */
#include "mlx_sys/error.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "mlx_sys/zo_shim.h"

namespace mlx_sys {
namespace {

struct ThreadSlots {
  std::optional<std::string> last_error;
  bool quiet = false;
  uint32_t closure_depth = 0;
  uint64_t op_count = 0;
  ~ThreadSlots();
};

// Set once the thread's slots are destroyed; trivially destructible so readable after.
thread_local bool t_slots_gone = false;
thread_local ThreadSlots t_slots;

ThreadSlots::~ThreadSlots() { t_slots_gone = true; }

// Gives null once this thread's slots are destroyed, as when a later destructor still frees
// arrays, so callers must handle null.
ThreadSlots* slots() { return t_slots_gone ? nullptr : &t_slots; }

enum class Install { kNotDone, kDone, kFailed };
std::atomic<bool> g_install_done{false};
zo::base::Mutex g_install_mu;
Install g_install ZO_GUARDED_BY(g_install_mu) = Install::kNotDone;
std::string g_install_error ZO_GUARDED_BY(g_install_mu);

}  // namespace

void fatal(const std::string& message) { throw MlxFatalError(message); }

void recording_error_handler(const char* msg, void* /*data*/) {
  try {
    std::string text = msg ? zo::base::utf8_lossy(msg) : std::string("unknown MLX error");
    ThreadSlots* s = slots();
    // Quiet mode silences only stderr; the text is still recorded below.
    if (!(s && s->quiet)) {
      std::string line = "mlx error: " + text + "\n";
      (void)std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (s) s->last_error = std::move(text);
  } catch (...) {
  }
}

void install_recoverable_error_handler() {
  if (g_install_done.load(std::memory_order_acquire)) return;
  zo::base::MutexLock lock(g_install_mu);
  // Checked again under the lock, because another thread may have finished installing while this
  // one waited.
  if (g_install == Install::kDone) return;
  if (g_install == Install::kFailed) fatal(g_install_error);
  // The handler goes in before the version check, so that the check's own error text lands in the
  // slot read below.
  mlx_set_error_handler(&recording_error_handler, nullptr, nullptr);
  if (zo_shim_check_mlx_version() == 0) {
    g_install = Install::kDone;
    g_install_done.store(true, std::memory_order_release);
    return;
  }
  auto text = take_last_error();
  g_install_error = text && !text->empty() ? *text : "MLX version check failed with no detail";
  g_install = Install::kFailed;
  fatal(g_install_error);
}

void reset_installation_for_testing() {
  zo::base::MutexLock lock(g_install_mu);
  g_install = Install::kNotDone;
  g_install_done.store(false);
  g_install_error.clear();
}

void prepare_error_capture() {
  install_recoverable_error_handler();
  // Inside a closure body the slot is left alone: the text of an earlier failure must survive
  // later wrapper calls until the closure call reports it.
  if (ThreadSlots* s = slots(); s && s->closure_depth == 0) s->last_error.reset();
}

std::optional<std::string> take_last_error() {
  ThreadSlots* s = slots();
  if (!s) return std::nullopt;
  std::optional<std::string> out = std::move(s->last_error);
  // Moving from an optional leaves it holding a moved-from string, so without the reset the slot
  // would still look filled.
  s->last_error.reset();
  return out;
}

std::string last_error_message(const std::string& op) {
  auto text = take_last_error();
  if (!text) return op + " failed with an unreported MLX error";
  return op + " failed: " + *text;
}

void ensure_error_slot(const std::string& op) {
  ThreadSlots* s = slots();
  if (s && !s->last_error) s->last_error = op + " failed inside a compiled-closure body (poison mode)";
}

void poison_slot(const std::string& text) {
  // Overwrites whatever is there, unlike ensure_error_slot, which keeps existing text.
  if (ThreadSlots* s = slots()) s->last_error = text;
}

void fail_operation(const std::string& op) {
  if (in_closure_body()) {
    ensure_error_slot(op);
    return;
  }
  fatal(last_error_message(op));
}

bool in_closure_body() { return closure_body_depth() != 0; }
uint32_t closure_body_depth() {
  ThreadSlots* s = slots();
  return s ? s->closure_depth : 0;
}
void enter_closure_body() {
  // A depth rather than a flag, so that leaving a nested body does not end poison mode for the
  // outer one.
  if (ThreadSlots* s = slots(); s && s->closure_depth != std::numeric_limits<uint32_t>::max()) ++s->closure_depth;
}
void leave_closure_body() {
  if (ThreadSlots* s = slots(); s && s->closure_depth != 0) --s->closure_depth;
}

bool quiet_capture() {
  ThreadSlots* s = slots();
  return s && s->quiet;
}
void set_quiet_capture(bool quiet) {
  if (ThreadSlots* s = slots()) s->quiet = quiet;
}

namespace op_count {
uint64_t get() {
  ThreadSlots* s = slots();
  return s ? s->op_count : 0;
}
void add(uint64_t n) {
  ThreadSlots* s = slots();
  if (!s) return;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // Saturates instead of wrapping: with the count at max - 2, adding 5 gives max.
  s->op_count = s->op_count > max - n ? max : s->op_count + n;
}
void set_for_testing(uint64_t value) {
  if (ThreadSlots* s = slots()) s->op_count = value;
}
}  // namespace op_count

}  // namespace mlx_sys
