// Failure rule of the array wrappers (namespace mlx_sys).
//
// Every wrapper reaches the flat interface (zo_shim.h); a failed call surfaces in one way:
//   - a fatal error of the operation: MlxFatalError carrying "<entry> failed: <library text>"
//     (the generation worker catches it and reports its message);
//   - an error value from the try_ wrappers;
//   - inside a compiled-closure body (poison mode), an empty result with the text left in
//     LAST_ERROR for the closure's caller.
// All slots here are per thread; a failure on one thread is never seen on another.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace mlx_sys {

// Ends the current array operation. Thrown only by the wrappers of this library.
class MlxFatalError : public std::runtime_error {
 public:
  explicit MlxFatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

// The handler registered with the shim: echoes "mlx error: <text>" on stderr unless
// QUIET_CAPTURE is set, and stores the text in LAST_ERROR.
void recording_error_handler(const char* msg, void* data);

// Registers the handler and runs the version gate, once per process. A refused gate throws
// MlxFatalError here and on every later call, on any thread.
void install_recoverable_error_handler();
void prepare_error_capture();
std::string last_error_message(const std::string& op);
std::optional<std::string> take_last_error();
void ensure_error_slot(const std::string& op);
void poison_slot(const std::string& text);

// Failure of an operation wrapper: poison mode inside closure bodies, else fatal.
void fail_operation(const std::string& op);

bool in_closure_body();
uint32_t closure_body_depth();
// Raised and lowered only by the closure trampoline.
void enter_closure_body();
void leave_closure_body();

bool quiet_capture();
void set_quiet_capture(bool quiet);

// Saves QUIET_CAPTURE, sets it, restores it on scope exit.
class QuietCaptureScope {
 public:
  QuietCaptureScope() : previous_(quiet_capture()) { set_quiet_capture(true); }
  ~QuietCaptureScope() { set_quiet_capture(previous_); }
  QuietCaptureScope(const QuietCaptureScope&) = delete;
  QuietCaptureScope& operator=(const QuietCaptureScope&) = delete;

 private:
  bool previous_;
};

namespace op_count {
// Saturating per-thread count of requested array operations.
uint64_t get();
void add(uint64_t n = 1);
// REQUIRES: tests only.
void set_for_testing(uint64_t value);
}  // namespace op_count

// REQUIRES: tests only. Forgets the process-wide installation so the next wrapper call runs
// the version gate again.
void reset_installation_for_testing();

}  // namespace mlx_sys
