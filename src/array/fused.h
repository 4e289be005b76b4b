// A chain of element-wise operations computed in one pass (made by compile() from a recorded
// graph, kernels/fused.cpp).
//
// The pass walks the output in blocks small enough to stay in the L1 cache and runs every
// operation of the chain on the block in turn, with the per-element code of the operation's own
// kernel (the same SIMD loops where that kernel takes them), so each element gets the bits the
// separate nodes give it while the intermediate arrays are never written to memory.
#pragma once

#include <memory>
#include <vector>

#include "array/primitive.h"

namespace zo::array {

class FusedElementwise : public Primitive {
 public:
  // Where an operation's operand comes from: input `index` of the node (external), or the
  // result of operation `index` of the chain.
  struct Operand {
    bool external;
    int32_t index;
  };
  // One operation: a Unary, Binary or AsType primitive, its operand dtype and result dtype.
  struct Op {
    std::shared_ptr<Primitive> primitive;
    std::vector<Operand> operands;
    Dtype in_dtype;
    Dtype out_dtype;
  };

  // `ops` in an order where operands come first; the last one gives the output. Every operand
  // and result has the output's shape.
  explicit FusedElementwise(std::vector<Op> ops);
  const char* name() const override { return "FusedElementwise"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  bool dense_row_major_output() const override { return true; }

  // True when `p` is an operation a chain can hold.
  static bool fusible(const Primitive& p);

 private:
  enum class Kind { unary, binary, astype };
  std::vector<Op> ops_;
  std::vector<Kind> kinds_;
  int64_t cost_per_element_ = 0;  // bytes the separate nodes would stream per element, roughly
};

}  // namespace zo::array
