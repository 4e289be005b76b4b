/*
 * Turns C++ graph functions into runtime closures, compiles them and applies them. new_dyn puts
 * the function on the heap as the closure's payload, closure_trampoline runs it when the runtime
 * calls back, and closure_dtor deletes it. compile ties its result to the calling thread, and
 * try_apply refuses to run it on another; a wrong thread or a failed application comes back as an
 * error value.
 */
#include "mlx_sys/closure.h"

#include <cstdlib>

#include "base/text.h"
#include "mlx_sys/error.h"

namespace mlx_sys {

std::string MlxClosureApplyError::text() const {
  if (kind == Kind::WrongThread) {
    return "compiled MLX closure cannot be applied on thread " + zo::base::thread_id_text(current) +
           "; it was compiled on " + zo::base::thread_id_text(compiled_on);
  }
  return message;
}

namespace {
struct Payload {
  MlxClosure::GraphFn fn;
};
}  // namespace

// Returns 0 with *out set on success, or 1 with *out untouched on failure.
int closure_trampoline(mlx_vector_array* out, mlx_vector_array input, void* payload) {
  MlxVectorArray in = MlxVectorArray::borrowed(input);
  std::vector<MlxArray> results;
  enter_closure_body();
  bool failed = false;
  // Nothing may cross the flat interface: a fatal error (or any other exception, such as a
  // broken invariant) inside the body fails this call; its text has already been reported.
  try {
    results = static_cast<Payload*>(payload)->fn(in);
  } catch (...) {
    failed = true;
  }
  // Reached after success and failure alike, since the catch swallows everything; without it the
  // thread would stay in poison mode.
  leave_closure_body();
  if (failed) return 1;
  for (const MlxArray& r : results) {
    // An empty array is how an operation that failed inside the body shows itself.
    if (r.is_empty()) return 1;  // the non-empty results free themselves
  }
  mlx_vector_array vec = mlx_vector_array_new();
  for (const MlxArray& r : results) {
    if (mlx_vector_array_append_value(vec, r.raw()) != 0) {
      mlx_vector_array_free(vec);
      return 1;
    }
  }
  *out = vec;
  return 0;
}

void closure_dtor(void* payload) {
  try {
    delete static_cast<Payload*>(payload);
  } catch (...) {
    // An exception must not pass into the runtime that called this, and a destructor callback has
    // no status to return.
    std::abort();
  }
}

MlxClosure MlxClosure::new_dyn(GraphFn fn) {
  auto* payload = new Payload{std::move(fn)};
  // With no thread recorded, try_apply skips its thread check for an uncompiled closure.
  return MlxClosure(mlx_closure_new_func_payload(closure_trampoline, payload, closure_dtor), std::nullopt);
}

MlxClosure::~MlxClosure() {
  if (h_.ctx) mlx_closure_free(h_);
}

zo::base::Result<MlxClosure> MlxClosure::compile(bool shapeless) const {
  prepare_error_capture();
  mlx_closure out{nullptr};
  if (mlx_compile(&out, h_, shapeless) != 0) {
    if (out.ctx) mlx_closure_free(out);
    return zo::base::err(last_error_message("mlx_compile"));
  }
  return MlxClosure(out, zo::base::current_thread_number());
}

zo::base::Result<std::vector<MlxArray>, MlxClosureApplyError> MlxClosure::try_apply(
    const std::vector<const MlxArray*>& inputs) const {
  uint64_t current = zo::base::current_thread_number();
  if (compiled_on_ && *compiled_on_ != current) {
    return zo::base::err(MlxClosureApplyError{MlxClosureApplyError::Kind::WrongThread, *compiled_on_, current, "", ""});
  }
  // Counted after the thread check, so a refused call adds nothing.
  op_count::add();
  MlxVectorArray in(mlx_vector_array_new());
  for (const MlxArray* a : inputs) {
    prepare_error_capture();
    if (mlx_vector_array_append_value(in.raw(), a->raw()) != 0) fail_operation("mlx_vector_array_append_value");
  }
  prepare_error_capture();
  mlx_vector_array out{nullptr};
  auto mlx_error = [](std::string message) {
    return zo::base::err(
        MlxClosureApplyError{MlxClosureApplyError::Kind::Mlx, 0, 0, std::move(message), "mlx_closure_apply"});
  };
  if (mlx_closure_apply(&out, h_, in.raw()) != 0) {
    if (out.ctx) mlx_vector_array_free(out);
    return mlx_error(last_error_message("mlx_closure_apply"));
  }
  // A zero status alone does not prove success: text recorded during the call also makes it fail,
  // and the outputs are freed first.
  if (auto text = take_last_error()) {
    mlx_vector_array_free(out);
    return mlx_error(*text);
  }
  MlxVectorArray result(out);
  return result.to_vec();
}

}  // namespace mlx_sys
