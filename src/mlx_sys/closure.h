// Graph functions as runtime closures, their compilation and application (mlx_sys::closure).
//
//   MlxClosure c = MlxClosure::new_dyn([](const MlxVectorArray& in) {
//     MlxArray x = in.get(0);
//     return std::vector<MlxArray>{ops::exp(x)};
//   });
//   auto compiled = c.compile(false);          // bound to this thread
//   auto out = compiled.value().try_apply({&x});
// Inside a body every wrapper is in poison mode: a failure gives an empty array and the
// closure call then fails with the recorded text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mlx_sys/stream.h"

namespace mlx_sys {

struct MlxClosureApplyError {
  enum class Kind { WrongThread, Mlx } kind = Kind::Mlx;
  uint64_t compiled_on = 0;
  uint64_t current = 0;
  std::string message;
  std::string op;
  std::string text() const;
};

class MlxClosure {
 public:
  using GraphFn = std::function<std::vector<MlxArray>(const MlxVectorArray&)>;

  static MlxClosure new_dyn(GraphFn fn);
  MlxClosure(MlxClosure&& other) noexcept : h_(other.h_), compiled_on_(other.compiled_on_) { other.h_.ctx = nullptr; }
  MlxClosure(const MlxClosure&) = delete;
  MlxClosure& operator=(const MlxClosure&) = delete;
  ~MlxClosure();

  zo::base::Result<MlxClosure> compile(bool shapeless) const;
  zo::base::Result<std::vector<MlxArray>, MlxClosureApplyError> try_apply(
      const std::vector<const MlxArray*>& inputs) const;

  std::optional<uint64_t> compiled_on() const { return compiled_on_; }
  mlx_closure raw() const { return h_; }

 private:
  MlxClosure(mlx_closure h, std::optional<uint64_t> compiled_on) : h_(h), compiled_on_(compiled_on) {}
  mlx_closure h_;
  std::optional<uint64_t> compiled_on_;
};

// The flat callback and payload destructor shared by every new_dyn closure.
int closure_trampoline(mlx_vector_array* out, mlx_vector_array input, void* payload);
void closure_dtor(void* payload);

}  // namespace mlx_sys
