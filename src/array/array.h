// Array: a lazily computed n-dimensional array over a shared, reference-counted buffer.
//
// An Array is a handle (cheap to copy; copies share everything). It is either
//   - evaluated: it has a buffer (Data), a pointer to its first element inside that buffer,
//     element strides per axis and layout flags; views (slice, transpose, broadcast, reshape of
//     contiguous data, ...) share the buffer of their source; or
//   - pending: a node of the lazy graph (a Primitive plus the input Arrays) that eval()
//     computes. Shape and dtype are always known.
// Operations in ops.h build pending arrays; eval.h computes them. After evaluation an array
// is detached: it drops its primitive and inputs, so graphs are released as they are run.
//
// An array handed to async_eval is in flight until the evaluator thread has computed it: it
// reads as not evaluated and as having no primitive (its node belongs to the evaluator), new
// operations may take it as an input, and eval() or item() of it (or of anything built on it)
// waits for it. The evaluator publishes a computed array's buffer and layout before it marks
// the array evaluated, so a thread that sees is_evaluated() also sees the data.
//
// Thread rules: building and evaluating graphs is safe from several threads (evaluation is
// serialised process-wide); one Array handle must not be assigned to while another thread
// reads it; a graph handed to async_eval may be built on further only by the thread that
// handed it over.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "array/dtype.h"

namespace zo::array {

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;

class Primitive;
class Array;

// Text of a shape as the library prints it in messages: "(2,3)"; "()" for rank 0.
std::string shape_text(const Shape& shape);
// Product of the dimensions (1 for rank 0). Throws std::invalid_argument when it overflows.
size_t element_count(const Shape& shape);
// Row-major element strides of a shape.
Strides row_major_strides(const Shape& shape);

// A block of memory holding array elements: from the allocator, or caller memory wrapped
// without copying (released through the caller's callback, exactly once).
class Data {
 public:
  // size bytes from the allocator (nullptr for 0).
  explicit Data(size_t size);
  // Caller memory; `release` (may be empty) runs when the last user lets go.
  Data(void* ptr, size_t size, std::function<void()> release);
  ~Data();
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  void* ptr() const { return ptr_; }
  size_t size() const { return size_; }
  // Only allocator blocks may be written in place by donation.
  bool is_external() const { return external_; }
  // When the last user lets go, the block goes back to the system rather than to the reuse
  // cache.
  void hand_back_when_freed() { hand_back_.store(true, std::memory_order_relaxed); }

 private:
  void* ptr_;
  size_t size_;
  bool external_;
  std::atomic<bool> hand_back_{false};
  std::function<void()> release_;
};

struct Flags {
  bool row_contiguous = true;  // dense in row-major order (size-1 axes' strides ignored)
  bool col_contiguous = true;  // dense in column-major order
  bool contiguous = true;      // elements fill [ptr, ptr + data_size) without gaps
};

// The outputs of a node, held weakly: the first inline (nearly every node has exactly one, and
// a decode step makes about a thousand nodes, so this saves an allocation per node), any
// further ones in a vector.
class NodeOutputs {
 public:
  using value_type = std::weak_ptr<struct ArrayDesc>;

  template <class Owner, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeOutputs::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;
    Iter() = default;
    Iter(Owner* owner, size_t i) : owner_(owner), i_(i) {}
    reference operator*() const { return (*owner_)[i_]; }
    pointer operator->() const { return &(*owner_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    Owner* owner_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<NodeOutputs, value_type>;
  using const_iterator = Iter<const NodeOutputs, const value_type>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  value_type& operator[](size_t i) { return i == 0 ? first_ : rest_[i - 1]; }
  const value_type& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  void push_back(value_type w) {
    if (size_ == 0) {
      first_ = std::move(w);
    } else {
      rest_.push_back(std::move(w));
    }
    ++size_;
  }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  value_type first_;
  std::vector<value_type> rest_;
  size_t size_ = 0;
};

// One operation of the lazy graph. It may have several outputs (siblings), held weakly so a
// node never keeps its own outputs alive.
struct Node {
  std::shared_ptr<Primitive> primitive;
  std::vector<Array> inputs;
  // Shapes and dtypes of the outputs, kept only for multi-output nodes (an output nobody holds
  // any more still needs a buffer when the node runs).
  std::vector<Shape> output_shapes;
  std::vector<Dtype> output_dtypes;
  NodeOutputs outputs;
  uint64_t visit_epoch = 0;  // used by eval's traversal (under the evaluation lock)
  // The failure of this node's kernel during an asynchronous evaluation: every later
  // evaluation that needs the node raises it again (under the evaluation lock).
  std::exception_ptr async_error;
};

// Where an array stands: a pending node the building thread owns, a pending node handed to
// the asynchronous evaluator (only the evaluation lock's holder may look inside it), or
// computed.
enum class ArrayState : uint8_t { Pending = 0, InFlight = 1, Evaluated = 2 };

struct ArrayDesc {
  Shape shape;
  Strides strides;
  Dtype dtype = Dtype::Float32;
  size_t size = 0;       // element count
  size_t data_size = 0;  // elements spanned in the buffer (size for dense, 1 for a broadcast scalar)
  Flags flags;
  std::shared_ptr<Data> data;  // set once evaluated
  char* ptr = nullptr;         // first element inside data
  std::shared_ptr<Node> node;  // set while pending
  int position = 0;            // output index within node
  // Evaluated for arrays made from data; the graph constructors start at Pending. Stored with
  // release after the buffer fields (and the node reset) so readers on other threads can rely
  // on them once they load Evaluated with acquire.
  std::atomic<ArrayState> state{ArrayState::Evaluated};
  // Set by Array::hand_back_buffer_when_freed: the buffer, once this array lets go of it, goes
  // back to the system when its last user does.
  bool hand_back_buffer = false;
  ~ArrayDesc();
};

class Array {
 public:
  // The empty (null) handle; only assignment, is_null() and destruction are allowed on it.
  Array() = default;

  // ---- creation from host memory (evaluated at once)
  // Copies size(shape) elements of dtype from `data` (may be null when the array is empty).
  // Bool bytes are normalised to 0/1.
  static Array from_data(const void* data, const Shape& shape, Dtype dtype);
  template <typename T>
  static Array from_vector(const std::vector<T>& values, const Shape& shape) {
    if constexpr (std::is_same_v<T, bool>) {
      std::vector<uint8_t> bytes(values.begin(), values.end());
      return from_data(bytes.data(), shape, Dtype::Bool);
    } else {
      return from_data(values.data(), shape, dtype_of<T>);
    }
  }
  template <typename T>
  static Array scalar(T value) {
    return from_data(&value, {}, dtype_of<T>);
  }
  // Uses caller memory without copying; `release` is called exactly once when the buffer is no
  // longer used. The array is never written in place.
  static Array from_external(void* data, const Shape& shape, Dtype dtype, std::function<void()> release);
  // An evaluated row-major view of `src` with another shape of the same size, sharing its
  // buffer (REQUIRES: src is evaluated and row-contiguous).
  static Array dense_view(const Array& src, Shape shape);

  // ---- graph construction (for ops and primitives)
  Array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<Array> inputs);
  static std::vector<Array> make_arrays(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                                        std::shared_ptr<Primitive> primitive, std::vector<Array> inputs);

  // ---- metadata
  bool is_null() const { return desc_ == nullptr; }
  const Shape& shape() const { return desc_->shape; }
  // Dimension of `axis` (negative counts from the end).
  int32_t shape(int axis) const;
  int ndim() const { return static_cast<int>(desc_->shape.size()); }
  size_t size() const { return desc_->size; }
  Dtype dtype() const { return desc_->dtype; }
  size_t itemsize() const { return size_of(desc_->dtype); }
  size_t nbytes() const { return size() * itemsize(); }

  // ---- state
  bool is_evaluated() const { return desc_->state.load(std::memory_order_acquire) == ArrayState::Evaluated; }
  // Handed to async_eval and not computed yet.
  bool is_in_flight() const { return desc_->state.load(std::memory_order_acquire) == ArrayState::InFlight; }
  // Computes this array (and what it depends on). Same as eval({*this}).
  void eval();
  // The single element of a size-1 array converted to T (evaluates first).
  template <typename T>
  T item();

  // ---- evaluated layout (REQUIRES: is_evaluated())
  const Strides& strides() const { return desc_->strides; }
  int64_t strides(int axis) const;
  const Flags& flags() const { return desc_->flags; }
  size_t data_size() const { return desc_->data_size; }
  // Element offset of the first element within the buffer.
  size_t offset() const;
  const std::shared_ptr<Data>& buffer() const { return desc_->data; }
  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(desc_->ptr);
  }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(desc_->ptr);
  }
  void* raw_data() const { return desc_->ptr; }
  // True when no other array or view uses the buffer and it is ours to overwrite.
  bool is_donatable() const;
  // The buffer this array has, or gets when it is computed, goes back to the system (not to
  // the allocator's reuse cache) once every array sharing it is gone: for a buffer that a
  // larger copy replaces, so that the two are not held together. Any state.
  void hand_back_buffer_when_freed() const { desc_->hand_back_buffer = true; }

  // ---- for kernels: give a pending output its data (called from Primitive::eval_cpu)
  // A fresh row-contiguous buffer of nbytes().
  void set_data_new();
  // A fresh buffer with an explicit layout.
  void set_data(std::shared_ptr<Data> data, char* ptr, Strides strides, Flags flags, size_t data_size);
  // Shares `other`'s buffer with the given layout; `elem_offset` (in this array's elements,
  // may be negative) moves the first element from other's.
  void copy_shared_buffer(const Array& other, Strides strides, Flags flags, size_t data_size, int64_t elem_offset = 0);
  void copy_shared_buffer(const Array& other);
  // Takes over `other`'s buffer (donation); layout as other's.
  void move_shared_buffer(Array& other);

  // ---- graph access (pending arrays)
  // A pending node the calling thread may inspect (false while the array is in flight).
  bool has_primitive() const { return desc_->state.load(std::memory_order_acquire) == ArrayState::Pending; }
  Primitive& primitive() const;
  const std::vector<Array>& inputs() const;
  const std::shared_ptr<Node>& node() const { return desc_->node; }
  // Which output of its node this array is (0 for single-output nodes).
  int output_index() const { return desc_->position; }
  // Drops primitive and inputs and marks the array evaluated (done by eval for every output it
  // computes, after its buffer is set).
  void detach();

  // Identity of the underlying array (equal for copies of one handle).
  const void* id() const { return desc_.get(); }
  // Number of handles sharing this array (donation checks).
  long use_count() const { return desc_.use_count(); }

 private:
  explicit Array(std::shared_ptr<ArrayDesc> desc) : desc_(std::move(desc)) {}
  friend struct ArrayDesc;
  friend class EvalAccess;
  std::shared_ptr<ArrayDesc> desc_;
};

// Layout flags and spanned element count of a strided layout.
struct LayoutInfo {
  Flags flags;
  size_t data_size;
};
LayoutInfo layout_info(const Shape& shape, const Strides& strides);

}  // namespace zo::array
