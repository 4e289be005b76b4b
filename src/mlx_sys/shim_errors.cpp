// Error recording, the registered error handler and the runtime version gate.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "mlx_sys/shim_internal.h"
#include "mlx_sys/shim_version.h"

namespace {

// The thread's last recorded failure; the buffer handed to the handler. A failure recorded
// after the buffer was destroyed at thread exit (by another thread-local's destructor) still
// reaches the handler, through a text of its own.
struct ThreadErrorText {
  std::string text;
  ~ThreadErrorText();
};
thread_local bool t_error_text_gone = false;  // trivially destructible: readable after the text
thread_local ThreadErrorText zo_tls_error;
ThreadErrorText::~ThreadErrorText() { t_error_text_gone = true; }

struct Registration {
  zo::base::Mutex zo_error_handler_mutex;
  mlx_error_handler_func handler ZO_GUARDED_BY(zo_error_handler_mutex) = nullptr;
  std::shared_ptr<void> user_data ZO_GUARDED_BY(zo_error_handler_mutex);  // deleter runs the registered destructor
};

Registration& registration() {
  static auto* reg = new Registration;  // never destroyed: errors may be set while statics go
  return *reg;
}

}  // namespace

void zo_set_error(const char* msg) {
  std::string late;
  std::string& text = t_error_text_gone ? late : zo_tls_error.text;
  text = msg ? msg : "";
  mlx_error_handler_func handler;
  std::shared_ptr<void> data;
  {
    Registration& reg = registration();
    zo::base::MutexLock lock(reg.zo_error_handler_mutex);
    handler = reg.handler;
    data = reg.user_data;
  }
  if (handler) handler(text.c_str(), data.get());
}

void zo_set_current_error() {
  std::exception_ptr e = std::current_exception();
  if (!e) {
    zo_set_error("unknown error (no active exception)");
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    zo_set_error(ex.what());
  } catch (...) {
    zo_set_error("unknown MLX exception");
  }
}

void mlx_set_error_handler(mlx_error_handler_func handler, void* data, void (*dtor)(void*)) {
  std::shared_ptr<void> owner;
  if (data != nullptr || dtor != nullptr) {
    try {
      owner = std::shared_ptr<void>(data, [dtor](void* p) {
        if (dtor) dtor(p);
      });
    } catch (...) {
      // shared_ptr already called the deleter on the data when its control block failed.
      throw;
    }
  }
  std::shared_ptr<void> previous;
  {
    Registration& reg = registration();
    zo::base::MutexLock lock(reg.zo_error_handler_mutex);
    reg.handler = handler;
    previous = std::move(reg.user_data);
    reg.user_data = std::move(owner);
  }
  // `previous` released here, outside the lock; a running handler call keeps its own reference.
}

namespace zo_shim {

namespace {
const char* g_version_override = nullptr;
}

void set_runtime_version_for_testing(const char* version) { g_version_override = version; }

const char* runtime_version() { return g_version_override ? g_version_override : kRuntimeVersion; }

}  // namespace zo_shim

int zo_shim_check_version_text(const char* version) {
  try {
    if (version == nullptr) {
      zo_set_error("libmlx returned a null version string");
      return 1;
    }
    int major = -1, minor = -1, patch = -1;
    if (std::sscanf(version, "%d.%d.%d", &major, &minor, &patch) < 3) {
      zo_set_error((std::string("could not parse runtime MLX version '") + version + "'").c_str());
      return 1;
    }
    if (major == 0 && minor == 32 && patch == 3) return 0;
    std::string msg = std::string(
                          "MLX version mismatch: mlx-sys was compiled against MLX 0.32.3 headers but the "
                          "loaded libmlx reports ") +
                      version +
                      ". The shim calls the library's native interface directly, so a version skew can crash "
                      "the process or silently corrupt memory; rebuild against the installed library or point "
                      "MLX_LIB_DIR and MLX_INCLUDE_DIR at a matching one.";
    zo_set_error(msg.c_str());
    return 1;
  } catch (...) {
    zo_set_current_error();
    return 1;
  }
}

int zo_shim_check_mlx_version() { return zo_shim_check_version_text(zo_shim_mlx_version()); }

const char* zo_shim_mlx_version() { return zo_shim::runtime_version(); }
