// Primitives of the core operations (element-wise, views, copies, reductions, indexing).
// The ops that build them are in ops.h; their kernels in kernels/<family>.cpp, named in each
// class comment. Parameters are validated by the ops; a primitive trusts them.
#pragma once

#include <optional>
#include <vector>

#include "array/primitive.h"

namespace zo::array {

// ---- element-wise (kernels/unary.cpp, kernels/binary.cpp, kernels/ternary.cpp)

enum class UnaryOp {
  Abs,
  Negative,
  Sqrt,
  Rsqrt,
  Floor,
  Exp,
  Log,
  Log1p,
  Tanh,
  Sigmoid,
  Erf,
  Sin,
  Cos,
  LogicalNot,
};

// out = op(in); output dtype = input dtype (Bool for LogicalNot).
class Unary : public Primitive {
 public:
  explicit Unary(UnaryOp op) : op_(op) {}
  const char* name() const override;
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  // The output is a new dense buffer or the input's, donated only when it is dense.
  bool dense_row_major_output() const override { return true; }
  // The kernel's per-element work on n dense elements of type t (x of type t, y of the output
  // type): the SIMD sigmoid loop where eval_cpu takes it (`vector_ok`: the input is laid out as
  // that loop needs), else the scalar loop. Used by fused element-wise passes.
  void eval_dense(Dtype t, const void* x, void* y, int64_t n, bool vector_ok) const;

 private:
  UnaryOp op_;
};

enum class BinaryOp {
  Add,
  Subtract,
  Multiply,
  Divide,
  Power,
  Maximum,
  Minimum,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  LogicalAnd,
  LogicalOr,
};

// out = op(a, b) with a and b of one dtype and the output's shape (the op broadcast them);
// output dtype = input dtype, or Bool for comparisons and logical ops. Add, Subtract, Multiply
// and Divide may also take float32 and bfloat16 operands and result in any mix (see
// mixes_float_types): computed in float32, each operand widened as it is read and the result
// rounded as it is written, the bits of the casts done as separate passes.
class Binary : public Primitive {
 public:
  explicit Binary(BinaryOp op) : op_(op) {}
  BinaryOp op() const { return op_; }
  // Whether op takes mixed float32 / bfloat16 operands and result.
  static bool mixes_float_types(BinaryOp op) {
    return op == BinaryOp::Add || op == BinaryOp::Subtract || op == BinaryOp::Multiply || op == BinaryOp::Divide;
  }
  const char* name() const override;
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  // The output is a new dense buffer or an input's, donated only when it is dense.
  bool dense_row_major_output() const override { return true; }
  // The kernel's per-element work on n dense elements of a and b (type t) into y (the output
  // type), with eval_cpu's arithmetic. Used by fused element-wise passes.
  void eval_dense(Dtype t, const void* a, const void* b, void* y, int64_t n) const;

 private:
  BinaryOp op_;
};

// out = cond ? x : y; inputs broadcast to the output shape, x and y of the output dtype.
class Select : public Primitive {
 public:
  const char* name() const override { return "Select"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
};

// ---- copies and views (kernels/copy.cpp, kernels/views.cpp)

// Conversion to the output dtype (row-contiguous result).
class AsType : public Primitive {
 public:
  const char* name() const override { return "AsType"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  // eval_cpu's conversion of n dense elements from `from` to `to` (`vector_ok`: the input is
  // laid out as the SIMD loop needs). Used by fused element-wise passes.
  static void eval_dense(Dtype from, Dtype to, const void* x, void* y, int64_t n, bool vector_ok);
};

// The input itself when already row-contiguous (or column-contiguous when allowed), else a
// row-contiguous copy.
class Contiguous : public Primitive {
 public:
  explicit Contiguous(bool allow_col_major) : allow_col_major_(allow_col_major) {}
  const char* name() const override { return "Contiguous"; }
  bool dense_row_major_output() const override { return !allow_col_major_; }
  bool allow_col_major() const { return allow_col_major_; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  bool allow_col_major_;
};

// New shape over the same elements; a view whenever the strides allow it, else a copy.
class Reshape : public Primitive {
 public:
  const char* name() const override { return "Reshape"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
};

class Transpose : public Primitive {
 public:
  explicit Transpose(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "Transpose"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  std::vector<int> axes_;
};

// View with stride 0 on broadcast axes (input rank <= output rank, aligned on the right).
class Broadcast : public Primitive {
 public:
  const char* name() const override { return "Broadcast"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
};

// View of [start, stop) with step per axis (starts/steps already normalised by the op; a
// negative step walks backwards).
class Slice : public Primitive {
 public:
  Slice(Shape start, Shape step) : start_(std::move(start)), step_(std::move(step)) {}
  const char* name() const override { return "Slice"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  const Shape& step() const { return step_; }

 private:
  Shape start_, step_;
};

// View with explicit element strides and offset over the row-contiguous input's elements;
// checked against the input's extent when evaluated.
class AsStrided : public Primitive {
 public:
  AsStrided(Strides strides, size_t offset) : strides_(std::move(strides)), offset_(offset) {}
  const char* name() const override { return "AsStrided"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  Strides strides_;
  size_t offset_;
};

// The row-contiguous input's bytes read as another dtype.
class View : public Primitive {
 public:
  const char* name() const override { return "View"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
};

// ---- creation (kernels/arange.cpp)

class Arange : public Primitive {
 public:
  Arange(double start, double step) : start_(start), step_(step) {}
  const char* name() const override { return "Arange"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  double start_, step_;
};

// ---- reductions and scans (kernels/reduce.cpp, kernels/softmax.cpp, kernels/scan.cpp)

enum class ReduceOp { Sum, Max, Min, Prod };

// Reduces `axes`; the output keeps them with size 1. Floats accumulate in float (half
// types) or their own type; each output element is reduced by one thread in a fixed order.
class Reduce : public Primitive {
 public:
  Reduce(ReduceOp op, std::vector<int> axes) : op_(op), axes_(std::move(axes)) {}
  const char* name() const override;
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  ReduceOp op_;
  std::vector<int> axes_;
};

// Index (Uint32) of the first maximum / minimum along `axis`, which the output keeps with size 1.
class ArgReduce : public Primitive {
 public:
  ArgReduce(bool is_max, int axis) : is_max_(is_max), axis_(axis) {}
  const char* name() const override { return is_max_ ? "ArgMax" : "ArgMin"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  bool is_max_;
  int axis_;
};

// Softmax along `axis`, result in the input dtype. precise: f32 throughout; otherwise the
// exponentials are rounded to the input type before they are summed.
class Softmax : public Primitive {
 public:
  Softmax(int axis, bool precise) : axis_(axis), precise_(precise) {}
  const char* name() const override { return "Softmax"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
  bool precise_;
};

// Cumulative sum along `axis`.
class Scan : public Primitive {
 public:
  Scan(int axis, bool reverse, bool inclusive) : axis_(axis), reverse_(reverse), inclusive_(inclusive) {}
  const char* name() const override { return "CumSum"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
  bool reverse_, inclusive_;
};

// ---- indexing and joining (kernels/indexing.cpp, kernels/join.cpp)

// out = a.shape[:axis] + indices.shape + a.shape[axis+1:]. Indices (any integer type) that
// are negative count from the end; anything still outside [0, n) is clamped into it, so a bad
// index never reads outside the buffer (the same rule holds for every gather and scatter).
class Take : public Primitive {
 public:
  explicit Take(int axis) : axis_(axis) {}
  const char* name() const override { return "Take"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
};

// Inputs a and indices of one shape except along axis (the op broadcast them).
class TakeAlongAxis : public Primitive {
 public:
  explicit TakeAlongAxis(int axis) : axis_(axis) {}
  const char* name() const override { return "TakeAlongAxis"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
};

// Inputs a, indices, values (values and indices of one shape); a copy of a (or a donated)
// with values written at the indices along axis.
class PutAlongAxis : public Primitive {
 public:
  explicit PutAlongAxis(int axis) : axis_(axis) {}
  const char* name() const override { return "PutAlongAxis"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
};

// Inputs a, update: a with the strided rectangle start/step (update's shape) replaced.
// Writes into a's buffer when a is donatable.
class SliceUpdate : public Primitive {
 public:
  SliceUpdate(Shape start, Shape step) : start_(std::move(start)), step_(std::move(step)) {}
  const char* name() const override { return "SliceUpdate"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  Shape start_, step_;
};

// Inputs a, update, start (integer array, one value per listed axis): the start is read when
// evaluated and clamped so the update fits.
class DynamicSliceUpdate : public Primitive {
 public:
  explicit DynamicSliceUpdate(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "DynamicSliceUpdate"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  std::vector<int> axes_;
};

class Concatenate : public Primitive {
 public:
  explicit Concatenate(int axis) : axis_(axis) {}
  const char* name() const override { return "Concatenate"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  int axis_;
};

// Inputs a, value (scalar of a's dtype): constant padding with low/high widths per axis.
class Pad : public Primitive {
 public:
  Pad(Shape low, Shape high) : low_(std::move(low)), high_(std::move(high)) {}
  const char* name() const override { return "Pad"; }
  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

 private:
  Shape low_, high_;
};

}  // namespace zo::array
