// The operation-wrapper pattern shared by ops, fast and quantised wrappers: count, take the
// thread's GPU stream, make sure the handler is installed, call the entry into an empty slot,
// and apply the failure rule under the entry's name.
#pragma once

#include "mlx_sys/array.h"
#include "mlx_sys/error.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::internal {

template <class Call>
MlxArray run_op(const char* op, Call&& call) {
  op_count::add();
  mlx_stream s = default_gpu_raw();
  install_recoverable_error_handler();
  mlx_array out = mlx_array_new();
  if (call(&out, s) == 0) return MlxArray(out);
  mlx_array_free(out);
  fail_operation(op);
  return MlxArray();
}

inline mlx_array opt_raw(const MlxArray* a) { return a ? a->raw() : mlx_array{nullptr}; }

}  // namespace mlx_sys::internal
