// Closure entries: host callbacks wrapped as runtime callables, application and compilation,
// and the vector-of-texts entries.
#include <memory>

#include "array/transforms.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {
namespace {

// Frees a handle made during a callable call on every path.
struct VecGuard {
  mlx_vector_array h{nullptr};
  ~VecGuard() {
    if (h.ctx) typed_delete(h);
  }
};

}  // namespace
}  // namespace zo_shim

using namespace zo_shim;

mlx_vector_string mlx_vector_string_new() {
  ZO_SHIM_GUARD(mlx_vector_string{nullptr}, { return new_handle<mlx_vector_string>({}); })
}

int mlx_vector_string_append_value(mlx_vector_string vec,
                                   const char* text){ZO_SHIM_GUARD(1,
                                                                   {
                                                                     unwrap_ref(vec).emplace_back(text ? text : "");
                                                                     return 0;
                                                                   })}

mlx_closure mlx_closure_new_func_payload(mlx_closure_callback callback, void* payload, void (*dtor)(void*)) {
  ZO_SHIM_GUARD(mlx_closure{nullptr}, {
    if (callback == nullptr) fail("closure callback is null");
    std::shared_ptr<void> owner;
    // shared_ptr calls the deleter itself if its control block cannot be allocated.
    owner = std::shared_ptr<void>(payload, [dtor](void* p) {
      if (dtor) dtor(p);
    });
    ClosureFn fn = [callback, owner](const std::vector<za::Array>& inputs) {
      VecGuard in{new_handle<mlx_vector_array>(inputs)};
      VecGuard out;
      if (callback(&out.h, in.h, owner.get()) != 0) fail("closure callback failed");
      if (out.h.ctx == nullptr) fail("closure callback produced no output vector");
      auto* head = static_cast<BoxHeader*>(out.h.ctx);
      if (head->magic != kMagicVectorArray) fail(kWrongMagic);
      std::vector<za::Array> result = std::move(unwrap_ref(out.h));
      return result;
    };
    return new_handle<mlx_closure>(std::move(fn));
  })
}

int mlx_closure_apply(mlx_vector_array* res, mlx_closure cls, mlx_vector_array input) {
  ZO_SHIM_GUARD(1, {
    const ClosureFn& fn = unwrap_ref(cls);
    const auto& in = unwrap_ref(input);
    std::vector<za::Array> out = fn(in);
    set_slot(res, std::move(out));
    return 0;
  })
}

int mlx_closure_free(mlx_closure cls) { return typed_delete(cls); }

int mlx_compile(mlx_closure* res, mlx_closure cls, bool shapeless) {
  ZO_SHIM_GUARD(1, {
    if (res == nullptr) fail("expected a non-null mlx_closure output");
    // The compiler keeps its own copy of the callable (sharing the payload owner), so the
    // payload lives until both the source and the compiled closure are freed.
    ClosureFn fn = za::compile(unwrap_ref(cls), shapeless);
    set_slot(res, std::move(fn));
    return 0;
  })
}
