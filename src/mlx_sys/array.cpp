/*
 * Owns runtime array handles and turns the flat interface's status codes, null pointers and
 * sentinel values into the wrappers' two ways of failing. Creation checks the shape against the
 * byte length before it asks for a handle, and throws on failure. ndim, nbytes and the typed
 * readers throw outside a compiled-closure body; inside one, a failed read leaves its text in the
 * thread's error slot and gives a zero or empty value. The readers build on one another: shape
 * uses shape_view, which uses ndim, and the data views share read_data.
 */
#include "mlx_sys/array.h"

#include <limits>

#include "array/dtype.h"
#include "mlx_sys/error.h"

namespace mlx_sys {

namespace {

// Element-type codes cross the flat interface as plain integers that the runtime reads as its
// own Dtype, so the two enumerations must agree code for code.
template <MlxDtype M, zo::array::Dtype D>
constexpr bool kSameDtypeCode = static_cast<int32_t>(M) == static_cast<int32_t>(D);
static_assert(kSameDtypeCode<MlxDtype::Bool, zo::array::Dtype::Bool> &&
                  kSameDtypeCode<MlxDtype::Uint8, zo::array::Dtype::Uint8> &&
                  kSameDtypeCode<MlxDtype::Uint16, zo::array::Dtype::Uint16> &&
                  kSameDtypeCode<MlxDtype::Uint32, zo::array::Dtype::Uint32> &&
                  kSameDtypeCode<MlxDtype::Uint64, zo::array::Dtype::Uint64> &&
                  kSameDtypeCode<MlxDtype::Int8, zo::array::Dtype::Int8> &&
                  kSameDtypeCode<MlxDtype::Int16, zo::array::Dtype::Int16> &&
                  kSameDtypeCode<MlxDtype::Int32, zo::array::Dtype::Int32> &&
                  kSameDtypeCode<MlxDtype::Int64, zo::array::Dtype::Int64> &&
                  kSameDtypeCode<MlxDtype::Float16, zo::array::Dtype::Float16> &&
                  kSameDtypeCode<MlxDtype::Float32, zo::array::Dtype::Float32> &&
                  kSameDtypeCode<MlxDtype::Float64, zo::array::Dtype::Float64> &&
                  kSameDtypeCode<MlxDtype::Bfloat16, zo::array::Dtype::Bfloat16> &&
                  kSameDtypeCode<MlxDtype::Complex64, zo::array::Dtype::Complex64>,
              "MlxDtype and the runtime's Dtype must use the same codes");
// Complex64 has the highest code, 13, and codes start at 0, so this holds only while the runtime
// counts 14 types; a type added there alone stops the build.
static_assert(static_cast<int>(MlxDtype::Complex64) + 1 == zo::array::kNumDtypes,
              "MlxDtype must name every runtime element type");

struct DtypeInfo {
  const char* name;
  // Base-2 logarithm of the element size in bytes: Float32 has 2, and 1 << 2 = 4 bytes.
  uint32_t shift;
};
// The rows must stay in the order of MlxDtype's codes, because the lookups below index by the code
// itself: Float16 is code 9 and so row 9.
constexpr DtypeInfo kDtypes[] = {{"Bool", 0},    {"Uint8", 0},   {"Uint16", 1},   {"Uint32", 2},   {"Uint64", 3},
                                 {"Int8", 0},    {"Int16", 1},   {"Int32", 2},    {"Int64", 3},    {"Float16", 1},
                                 {"Float32", 2}, {"Float64", 3}, {"Bfloat16", 1}, {"Complex64", 3}};
}  // namespace

size_t size_bytes(MlxDtype t) { return size_t(1) << kDtypes[int(t)].shift; }
uint32_t size_shift(MlxDtype t) { return kDtypes[int(t)].shift; }
const char* debug_name(MlxDtype t) { return kDtypes[int(t)].name; }

// Makes a second handle to the same runtime array. An empty source stays empty without a runtime
// call; a failed set throws outside a closure body and leaves the new object empty inside one.
MlxArray::MlxArray(const MlxArray& other) {
  if (other.is_empty()) return;
  mlx_array out = mlx_array_new();
  prepare_error_capture();
  if (mlx_array_set(&out, other.h_) != 0) {
    // Must come before fail_operation, which may throw: h_ does not hold this handle yet, so
    // nothing else would free it.
    mlx_array_free(out);
    fail_operation("mlx_array_set");
    return;
  }
  h_ = out;
}

MlxArray& MlxArray::operator=(const MlxArray& other) {
  // The copy is built first and then moved in, so a copy that throws leaves the old handle in
  // place.
  if (this != &other) *this = MlxArray(other);
  return *this;
}

MlxArray& MlxArray::operator=(MlxArray&& other) noexcept {
  // Without this test a self-move would free the handle and leave the object empty.
  if (this != &other) {
    if (h_.ctx) mlx_array_free(h_);
    h_ = other.h_;
    other.h_.ctx = nullptr;
  }
  return *this;
}

MlxArray::~MlxArray() {
  if (h_.ctx) mlx_array_free(h_);
}

// The element count starts at 1, so an empty shape means one scalar element. Shape {2, 3} in
// Float32 gives a count of 6 and needs 24 bytes; a longer input is accepted and its tail ignored.
MlxArray MlxArray::from_raw_data(std::span<const uint8_t> bytes, const std::vector<int32_t>& shape, MlxDtype dtype) {
  uint64_t count = 1;
  for (int32_t d : shape) {
    if (d < 0) fatal("shape dimensions must be non-negative and fit in usize");
    // Divides rather than multiplies, so the test itself cannot wrap. A zero dimension skips it,
    // which avoids dividing by zero, and makes the count 0 from there on.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / uint64_t(d)) {
      fatal("shape dimensions must be non-negative and fit in usize");
    }
    count *= uint64_t(d);
  }
  if (count > std::numeric_limits<uint64_t>::max() / size_bytes(dtype)) fatal("shape byte length must fit in usize");
  uint64_t required = count * size_bytes(dtype);
  if (bytes.size() < required) {
    fatal("raw data byte length " + std::to_string(bytes.size()) + " is smaller than required " +
          std::to_string(required));
  }
  prepare_error_capture();
  mlx_array h = mlx_array_new_data(bytes.data(), shape.empty() ? nullptr : shape.data(), int(shape.size()), int(dtype));
  // Calls fatal rather than fail_operation, because a caller here never gets an empty array, even
  // in a closure body; closure_trampoline catches the exception and fails the call.
  if (h.ctx == nullptr) fatal(last_error_message("mlx_array_new_data"));
  return MlxArray(h);
}

MlxArray MlxArray::from_owned_bytes(std::vector<uint8_t> bytes, const std::vector<int32_t>& shape, MlxDtype dtype) {
  uint64_t count = 1;
  for (int32_t d : shape) {
    if (d < 0 || (d != 0 && count > std::numeric_limits<uint64_t>::max() / uint64_t(d))) {
      fatal("shape dimensions must be non-negative and fit in usize");
    }
    count *= uint64_t(d);
  }
  // Unlike from_raw_data, the length must match exactly: shape {2, 3} in Float32 takes 24 bytes,
  // and 25 are refused. The division comes first so that the product after it cannot wrap.
  if (count > std::numeric_limits<uint64_t>::max() / size_bytes(dtype) || count * size_bytes(dtype) != bytes.size()) {
    fatal("owned data byte length " + std::to_string(bytes.size()) + " does not match the shape");
  }
  // Moving the vector to the heap lets its storage outlive this call. The runtime gets the data
  // pointer to read from and the vector itself as the payload its deleter destroys.
  auto* owner = new std::vector<uint8_t>(std::move(bytes));
  prepare_error_capture();
  mlx_array h = mlx_array_new_data_managed_payload(owner->data(), shape.empty() ? nullptr : shape.data(),
                                                   int(shape.size()), int(dtype), owner,
                                                   [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  if (h.ctx == nullptr) {
    // Relies on a failed creation not having run the deleter; if it had, the vector would be
    // deleted twice.
    delete owner;
    fatal(last_error_message("mlx_array_new_data_managed_payload"));
  }
  return MlxArray(h);
}

// The result is one-dimensional even for a single value: shape {1}, unlike the 0-d array of
// from_f32.
MlxArray MlxArray::from_f32_slice(std::span<const float> values) {
  return from_raw_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()),
                       {int32_t(values.size())}, MlxDtype::Float32);
}

MlxArray MlxArray::from_f32(float value) {
  return from_raw_data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof(value)), {},
                       MlxDtype::Float32);
}

size_t MlxArray::ndim() const {
  install_recoverable_error_handler();
  size_t n = mlx_array_ndim(h_);
  // size_t(-1) is the runtime's failure value. In a closure body the caller then sees 0, the same
  // as for a scalar, with the reason kept in the error slot.
  if (n == size_t(-1)) {
    fail_operation("mlx_array_ndim");
    return 0;
  }
  return n;
}

const void* MlxArray::identity() const {
  const void* id = zo_array_identity(h_);
  // Drops the text of the failed lookup, so that a later reader of the slot does not report it as
  // its own failure; the caller only sees null.
  if (id == nullptr) (void)take_last_error();
  return id;
}

std::vector<int32_t> MlxArray::shape() const {
  const std::span<const int32_t> s = shape_view();
  return std::vector<int32_t>(s.begin(), s.end());
}

// A 0-d array and an unreadable shape both give an empty span; slice_last_dim tells them apart by
// comparing the size with ndim().
std::span<const int32_t> MlxArray::shape_view() const {
  size_t n = ndim();
  if (n == 0) return {};
  const int* p = mlx_array_shape(h_);
  if (p == nullptr) {
    (void)take_last_error();
    return {};
  }
  return {p, n};
}

MlxDtype MlxArray::dtype() const {
  install_recoverable_error_handler();
  int code = mlx_array_dtype(h_);
  // Code 0 is both Bool and what a failed read returns, so only a zero needs the slot checked:
  // text there means failure, and no text means a real Bool.
  if (code != 0) return MlxDtype(code);
  auto text = take_last_error();
  if (!text) return MlxDtype::Bool;
  if (!in_closure_body()) fatal("mlx_array_dtype failed: " + *text);
  // take_last_error emptied the slot, so the text is put back for the enclosing closure call to
  // report.
  poison_slot(*text);
  return MlxDtype::Bool;
}

size_t MlxArray::nbytes() const {
  install_recoverable_error_handler();
  size_t n = mlx_array_nbytes(h_);
  if (n == size_t(-1)) {
    fail_operation("mlx_array_nbytes");
    return 0;
  }
  return n;
}

namespace {

// Checks the element type, fetches the pointer through `read`, then sizes the view from nbytes. A
// type mismatch throws even inside a closure body, while a failed read there only poisons.
template <class T, class Read>
std::span<const T> read_data(const MlxArray& a, MlxDtype want, const char* assert_text, const char* entry, Read read) {
  MlxDtype have = a.dtype();
  if (have != want) {
    fatal(std::string("assertion `left == right` failed: ") + assert_text + "\n  left: " + debug_name(have) +
          "\n right: " + debug_name(want));
  }
  const T* p = read(a.raw());
  if (p != nullptr) {
    // Bytes become elements here: 12 bytes of Float32 give a view of 3.
    size_t n = a.nbytes() / sizeof(T);
    if (n == 0) return {};
    return std::span<const T>(p, n);
  }
  auto text = take_last_error();
  // A null pointer with no recorded text counts as an empty array, not as a failure.
  if (!text) return {};
  if (!in_closure_body()) fatal(std::string(entry) + " failed: " + *text);
  poison_slot(*text);
  return {};
}

}  // namespace

std::span<const float> MlxArray::data_f32() const {
  return read_data<float>(*this, MlxDtype::Float32, "data_f32 requires Float32 dtype", "mlx_array_data_float32",
                          mlx_array_data_float32);
}

std::span<const uint32_t> MlxArray::data_u32() const {
  return read_data<uint32_t>(*this, MlxDtype::Uint32, "data_u32 requires Uint32 dtype", "mlx_array_data_uint32",
                             mlx_array_data_uint32);
}

std::span<const int64_t> MlxArray::data_i64() const {
  return read_data<int64_t>(*this, MlxDtype::Int64, "data_i64 requires Int64 dtype", "mlx_array_data_int64",
                            mlx_array_data_int64);
}

std::span<const uint8_t> MlxArray::data_bytes() const {
  if (nbytes() == 0) return {};
  // Passing the array's own dtype as the wanted one lets every element type through the check, and
  // with one-byte elements the view's length is simply nbytes.
  return read_data<uint8_t>(*this, dtype(), "", "mlx_array_data_uint8", mlx_array_data_uint8);
}

void MlxArray::hand_back_buffer_when_freed() const {
  prepare_error_capture();
  if (zo_mlx_array_hand_back_buffer(h_) != 0) fail_operation("zo_mlx_array_hand_back_buffer");
}

// Makes no element-type check of its own, unlike data_u32, so the caller must know that the array
// holds evaluated Uint32 data. Only the length is checked, and fewer than 4 bytes is fatal even in
// a closure body.
uint32_t MlxArray::first_u32_unchecked() const {
  install_recoverable_error_handler();
  const uint32_t* p = mlx_array_data_uint32(h_);
  // An empty array has no element 0 to read; refuse rather than read past the buffer.
  if (p != nullptr && mlx_array_nbytes(h_) < sizeof(uint32_t)) fatal("first_u32_unchecked: empty array");
  if (p != nullptr) return p[0];
  if (in_closure_body()) {
    // Keeps any text the handler has already recorded and fills in a general one only when the
    // slot is empty.
    ensure_error_slot("first_u32_unchecked");
    return 0;
  }
  auto text = take_last_error();
  if (!text) fatal("first_u32_unchecked: null data pointer");
  fatal("first_u32_unchecked failed: " + *text);
}

}  // namespace mlx_sys
