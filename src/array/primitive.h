// Primitive: the computation behind one node of the lazy graph.
//
// Ops (ops.h) validate arguments, infer output shapes and dtypes and record a node with a
// Primitive; eval() later calls eval_cpu with evaluated inputs. Kernels never validate
// arguments (the op did); they only compute.
//
// To add an operation:
//   1. declare a Primitive subclass (primitives.h, or a family header such as quantized.h),
//      holding the op's parameters;
//   2. write the op function that checks arguments, computes the output shape/dtype and
//      returns Array(shape, dtype, std::make_shared<MyPrim>(...), {inputs...});
//   3. define MyPrim::eval_cpu in kernels/<family>.cpp: give every output its data
//      (out.set_data_new(), a view of an input via copy_shared_buffer, or a donated input via
//      move_shared_buffer) and fill it, splitting work over output rows with parallel_for
//      (thread_pool.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "array/array.h"

namespace zo::array {

// The work of one node split into independent items (see Primitive::item_work): run(b, e)
// computes items [b, e); every item writes its own part of the outputs, so items may run on
// any thread, in any grouping, with the same results.
class ItemWork {
 public:
  virtual ~ItemWork() = default;
  int64_t items = 0;
  int64_t cost_per_item = 1;  // bytes touched per item, an estimate (as for parallel_for)
  virtual void run(int64_t begin, int64_t end) = 0;
};

class Primitive {
 public:
  virtual ~Primitive() = default;
  // Name used in messages ("Add", "Reshape", ...).
  virtual const char* name() const = 0;
  // Computes `outputs` (pending arrays with shape and dtype set) from evaluated `inputs`.
  // Errors found only at run time are thrown as std::runtime_error with the op's text.
  virtual void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) = 0;
  // True when eval_cpu always gives its (single) output a new dense row-major buffer, so a
  // contiguous() of it needs no node of its own.
  virtual bool dense_row_major_output() const { return false; }
  // True when item_work is supported.
  virtual bool has_item_work() const { return false; }
  // Gives the outputs their data and returns the rest of eval_cpu as independent items, for
  // the evaluator to run together with the items of other ready nodes in one pool job; the
  // work refers to `inputs` and `outputs`, which must outlive it. Throws what eval_cpu would.
  virtual std::unique_ptr<ItemWork> item_work(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
    (void)inputs;
    (void)outputs;
    return nullptr;
  }
};

}  // namespace zo::array
