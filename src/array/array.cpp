/*
 * Builds array descriptors, owns their buffers and moves an array from graph node to computed
 * data. Arrays made from host memory get a dense layout and a Data at once, while the graph
 * constructors record only shape, dtype and a Node and start as Pending. For those a kernel later
 * supplies the buffer through set_data_new, set_data or one of the shared-buffer calls, and detach
 * then drops the node and publishes the state. Layout sits in ArrayDesc and memory in Data, so
 * several descriptors can view one buffer, and is_donatable depends on the reference counts of
 * both.
 */
#include "array/array.h"

#include <cstring>
#include <stdexcept>

#include "array/allocator.h"
#include "array/eval.h"
#include "array/primitive.h"
#include "array/trace.h"
#include "base/check.h"

namespace zo::array {

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

size_t element_count(const Shape& shape) {
  size_t n = 1;
  for (int32_t d : shape) {
    // Negative dimensions are refused before the cast below, which would turn them into huge
    // unsigned values.
    if (d < 0) throw std::invalid_argument("Shape dimensions must be non-negative, got " + shape_text(shape) + ".");
    if (__builtin_mul_overflow(n, static_cast<size_t>(d), &n))
      throw std::invalid_argument("Shape " + shape_text(shape) + " has too many elements.");
  }
  return n;
}

// Works from the last axis back, so (2,3,4) gives (12,4,1). A zero dimension makes every stride to
// its left 0.
Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

LayoutInfo layout_info(const Shape& shape, const Strides& strides) {
  LayoutInfo li;
  size_t size = 1;
  for (int32_t d : shape) size *= static_cast<size_t>(d);
  // Span: 1 + sum over axes of (dim - 1) * |stride|; size-0 arrays span nothing.
  size_t span = size == 0 ? 0 : 1;
  bool nonneg = true;
  // Empty arrays skip the loop: a dimension of 0 would make shape[i] - 1 negative and the cast
  // enormous. For shape (3,4) with strides (4,1) the span is 1 + 2*4 + 3*1 = 12.
  for (size_t i = 0; i < shape.size() && size; ++i) {
    if (strides[i] < 0) nonneg = false;
    span += static_cast<size_t>(shape[i] - 1) * static_cast<size_t>(strides[i] < 0 ? -strides[i] : strides[i]);
  }
  int64_t expect = 1;
  bool row = true;
  for (size_t i = shape.size(); i-- > 0;) {
    // An axis of length 1 is never stepped along, so its stride may hold any value without
    // breaking density.
    if (shape[i] == 1) continue;
    if (strides[i] != expect) row = false;
    expect *= shape[i];
  }
  expect = 1;
  bool col = true;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) col = false;
    expect *= shape[i];
  }
  li.flags.row_contiguous = row || size == 0;
  li.flags.col_contiguous = col || size == 0;
  // The last test accepts permuted dense layouts that are neither row- nor column-major: (3,2,4)
  // with strides (4,12,1) spans 1 + 8 + 12 + 3 = 24, its element count. Negative strides are
  // excluded because they place elements before the first one, outside [ptr, ptr + data_size).
  li.flags.contiguous = li.flags.row_contiguous || li.flags.col_contiguous || (nonneg && span == size);
  li.data_size = span;
  return li;
}

// ---- Data

Data::Data(size_t size) : ptr_(allocator().malloc(size)), size_(size), external_(false) {}

Data::Data(void* ptr, size_t size, std::function<void()> release)
    : ptr_(ptr), size_(size), external_(true), release_(std::move(release)) {}

Data::~Data() {
  if (external_) {
    if (release_) release_();
  } else if (hand_back_.load(std::memory_order_relaxed)) {
    // size_ has to be the size given to malloc, since the allocator works out the block's size
    // class from it.
    allocator().release(ptr_, size_);
  } else {
    allocator().free(ptr_, size_);
  }
}

// ---- ArrayDesc

ArrayDesc::~ArrayDesc() {
  // Runs before the data member is destroyed, so if this was the last reference ~Data already sees
  // the request. If other arrays share the buffer, the mark stays on it until the last of them
  // goes.
  if (hand_back_buffer && data) data->hand_back_when_freed();
  // Releasing a long pending chain recursively would overflow the stack: unlink the inputs of
  // every node this array alone keeps alive, iteratively.
  if (!node || node.use_count() != 1) return;
  std::vector<Array> pending = std::move(node->inputs);
  node->inputs.clear();
  while (!pending.empty()) {
    // Moving the handle out leaves it as the only one counted here, so a use_count of 1 means the
    // array dies at the end of this iteration. Its inputs have been moved to pending by then, so
    // its own destructor finds nothing to descend into. A node shared with a sibling output keeps
    // its inputs, which that sibling still needs.
    Array a = std::move(pending.back());
    pending.pop_back();
    ArrayDesc* d = a.desc_.get();
    // Arrays in flight belong to the evaluator: their nodes are released by it.
    if (d && a.desc_.use_count() == 1 && d->state.load(std::memory_order_acquire) == ArrayState::Pending && d->node &&
        d->node.use_count() == 1) {
      for (auto& in : d->node->inputs) pending.push_back(std::move(in));
      d->node->inputs.clear();
    }
  }
}

// ---- Array

namespace {

// Derives the layout from d.shape, which must be assigned first. A shape that element_count
// rejects throws here, before the callers create or attach a buffer.
void init_dense(ArrayDesc& d) {
  d.size = element_count(d.shape);
  d.strides = row_major_strides(d.shape);
  d.data_size = d.size;
  d.flags = Flags{};
}

}  // namespace

Array Array::from_data(const void* data, const Shape& shape, Dtype dtype) {
  auto d = std::make_shared<ArrayDesc>();
  d->shape = shape;
  d->dtype = dtype;
  init_dense(*d);
  size_t bytes = d->size * size_of(dtype);
  d->data = std::make_shared<Data>(bytes);
  d->ptr = static_cast<char*>(d->data->ptr());
  if (bytes) {
    if (data == nullptr) throw std::invalid_argument("[array] data pointer is null for a non-empty array.");
    if (dtype == Dtype::Bool) {
      auto* src = static_cast<const uint8_t*>(data);
      // Any non-zero byte becomes 1, so a source byte of 2 is stored as 1.
      for (size_t i = 0; i < bytes; ++i) d->ptr[i] = src[i] != 0;
    } else {
      std::memcpy(d->ptr, data, bytes);
    }
  }
  return Array(std::move(d));
}

Array Array::dense_view(const Array& src, Shape shape) {
  // The strides are recomputed from the new shape, which addresses the right elements only if the
  // source is dense in row-major order.
  ZO_CHECK(src.is_evaluated() && src.flags().row_contiguous);
  auto d = std::make_shared<ArrayDesc>();
  d->shape = std::move(shape);
  d->dtype = src.dtype();
  init_dense(*d);
  ZO_CHECK(d->size == src.size());
  d->data = src.desc_->data;
  // Copies the source's element pointer, not the start of the buffer, so a view of a slice keeps
  // the slice's offset.
  d->ptr = src.desc_->ptr;
  return Array(std::move(d));
}

Array Array::from_external(void* data, const Shape& shape, Dtype dtype, std::function<void()> release) {
  auto d = std::make_shared<ArrayDesc>();
  d->shape = shape;
  d->dtype = dtype;
  init_dense(*d);
  // Throwing here or in init_dense happens before Data takes over the callback, so release is not
  // called and the caller still owns the memory.
  if (data == nullptr && d->size > 0)
    throw std::invalid_argument("[array] data pointer is null for a non-empty array.");
  d->data = std::make_shared<Data>(data, d->size * size_of(dtype), std::move(release));
  d->ptr = static_cast<char*>(data);
  return Array(std::move(d));
}

Array::Array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<Array> inputs) {
  for (const auto& in : inputs) ZO_CHECK(!in.is_null());
  auto node = std::make_shared<Node>();
  node->primitive = std::move(primitive);
  node->inputs = std::move(inputs);
  auto d = std::make_shared<ArrayDesc>();
  d->size = element_count(shape);
  d->shape = std::move(shape);
  d->dtype = dtype;
  // This reference is weak while the array holds the node strongly, so the two form no ownership
  // cycle.
  node->outputs.push_back(d);
  detail::trace_note_node(node.get());
  d->node = std::move(node);
  // Relaxed is enough because no other thread can reach the descriptor yet.
  d->state.store(ArrayState::Pending, std::memory_order_relaxed);
  desc_ = std::move(d);
}

std::vector<Array> Array::make_arrays(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                                      std::shared_ptr<Primitive> primitive, std::vector<Array> inputs) {
  ZO_CHECK(shapes.size() == dtypes.size());
  for (const auto& in : inputs) ZO_CHECK(!in.is_null());
  auto node = std::make_shared<Node>();
  node->primitive = std::move(primitive);
  node->inputs = std::move(inputs);
  detail::trace_note_node(node.get());
  if (shapes.size() > 1) {
    // Copied before the loop below, which moves each shape out of the vector.
    node->output_shapes = shapes;
    node->output_dtypes = dtypes;
  }
  std::vector<Array> outs;
  for (size_t i = 0; i < shapes.size(); ++i) {
    auto d = std::make_shared<ArrayDesc>();
    d->shape = std::move(shapes[i]);
    d->dtype = dtypes[i];
    d->size = element_count(d->shape);
    d->node = node;
    d->state.store(ArrayState::Pending, std::memory_order_relaxed);
    d->position = static_cast<int>(i);
    node->outputs.push_back(d);
    outs.push_back(Array(std::move(d)));
  }
  return outs;
}

int32_t Array::shape(int axis) const {
  int n = ndim();
  // With three axes, -1 becomes 2, while -4 becomes -1 and fails the check.
  int a = axis < 0 ? axis + n : axis;
  ZO_CHECK(a >= 0 && a < n);
  return desc_->shape[a];
}

int64_t Array::strides(int axis) const {
  int n = ndim();
  int a = axis < 0 ? axis + n : axis;
  // The check uses the rank of the shape. A pending array has a shape but an empty strides vector,
  // so it must be evaluated before this is called.
  ZO_CHECK(a >= 0 && a < n);
  return desc_->strides[a];
}

// The list holds a copy of this handle, and both share one descriptor, so the result appears here
// too.
void Array::eval() { zo::array::eval({*this}); }

size_t Array::offset() const {
  if (!desc_->data || desc_->data->ptr() == nullptr) return 0;
  // The pointer distance is in bytes: 24 bytes into a float32 buffer is element 6.
  return static_cast<size_t>(desc_->ptr - static_cast<char*>(desc_->data->ptr())) / itemsize();
}

bool Array::is_donatable() const {
  // The first count rules out other handles to this array, even a temporary copy; the second rules
  // out views, which have their own descriptor but share the Data.
  return desc_.use_count() == 1 && desc_->data && desc_->data.use_count() == 1 && !desc_->data->is_external();
}

// Needs only the size, shape and dtype that the graph constructors set. The state is left alone,
// so the array stays pending until detach.
void Array::set_data_new() {
  auto& d = *desc_;
  d.data = std::make_shared<Data>(d.size * size_of(d.dtype));
  d.ptr = static_cast<char*>(d.data->ptr());
  d.strides = row_major_strides(d.shape);
  d.flags = Flags{};
  d.data_size = d.size;
}

void Array::set_data(std::shared_ptr<Data> data, char* ptr, Strides strides, Flags flags, size_t data_size) {
  auto& d = *desc_;
  d.data = std::move(data);
  d.ptr = ptr;
  d.strides = std::move(strides);
  d.flags = flags;
  d.data_size = data_size;
}

void Array::copy_shared_buffer(const Array& other, Strides strides, Flags flags, size_t data_size,
                               int64_t elem_offset) {
  auto& d = *desc_;
  d.data = other.desc_->data;
  // The offset is scaled by this array's item size, not the source's: 3 float32 elements move the
  // pointer 12 bytes. The signed cast keeps a negative offset negative.
  d.ptr = other.desc_->ptr + elem_offset * static_cast<int64_t>(itemsize());
  d.strides = std::move(strides);
  d.flags = flags;
  d.data_size = data_size;
}

void Array::copy_shared_buffer(const Array& other) {
  copy_shared_buffer(other, other.strides(), other.flags(), other.data_size());
}

void Array::move_shared_buffer(Array& other) {
  // The donor keeps its pointer so the kernel can still read it; it is released with the
  // node's inputs right after the kernel.
  copy_shared_buffer(other);
}

Primitive& Array::primitive() const {
  ZO_CHECK(desc_->node != nullptr);
  return *desc_->node->primitive;
}

const std::vector<Array>& Array::inputs() const {
  static const std::vector<Array> kNone;
  // Evaluated and in-flight arrays both get the shared empty list, so the evaluator's node is not
  // touched. A reference into a node's inputs is valid only as long as that node.
  return has_primitive() ? desc_->node->inputs : kNone;
}

void Array::detach() {
  desc_->node.reset();
  // Must come after the node reset and after the buffer is set: the release store makes both
  // visible to a thread that loads Evaluated with acquire.
  desc_->state.store(ArrayState::Evaluated, std::memory_order_release);
}

// ---- item

template <typename T>
T Array::item() {
  // Checked before evaluating, so a wrong call costs no computation.
  if (size() != 1) throw std::invalid_argument("[item] item can only be called on arrays of size 1.");
  eval();
  // Read only after eval, since a pending array's pointer is still null.
  const char* p = desc_->ptr;
  auto get = [&]<typename S>() -> T {
    S v;
    std::memcpy(&v, p, sizeof(S));
    if constexpr (std::is_same_v<S, float16_t> || std::is_same_v<S, bfloat16_t>) {
      // The 16-bit floats go through float and then to T, so a stored 2.5 read as int32_t gives 2.
      return static_cast<T>(static_cast<float>(v));
    } else {
      return static_cast<T>(v);
    }
  };
  switch (dtype()) {
    case Dtype::Bool: return get.template operator()<bool>();
    case Dtype::Uint8: return get.template operator()<uint8_t>();
    case Dtype::Uint16: return get.template operator()<uint16_t>();
    case Dtype::Uint32: return get.template operator()<uint32_t>();
    case Dtype::Uint64: return get.template operator()<uint64_t>();
    case Dtype::Int8: return get.template operator()<int8_t>();
    case Dtype::Int16: return get.template operator()<int16_t>();
    case Dtype::Int32: return get.template operator()<int32_t>();
    case Dtype::Int64: return get.template operator()<int64_t>();
    case Dtype::Float16: return get.template operator()<float16_t>();
    case Dtype::Float32: return get.template operator()<float>();
    case Dtype::Float64: return get.template operator()<double>();
    case Dtype::Bfloat16: return get.template operator()<bfloat16_t>();
    case Dtype::Complex64: break;
  }
  throw std::invalid_argument("[item] Complex64 is not supported.");
}

// The template body is visible only in this source file, so other files can link against item only
// for the types listed here; another result type needs its own line.
template bool Array::item<bool>();
template uint8_t Array::item<uint8_t>();
template uint32_t Array::item<uint32_t>();
template uint64_t Array::item<uint64_t>();
template int32_t Array::item<int32_t>();
template int64_t Array::item<int64_t>();
template float Array::item<float>();
template double Array::item<double>();

}  // namespace zo::array
