// Copies and conversions: the shared strided copy, astype, contiguous.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "array/elem_bridge.h"
#include "array/kernels/elementwise_fast.h"
#include "array/kernels/utils.h"
#include "array/primitives.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace kernels {

// Drops size-1 axes and joins an axis to the one before it when, in every stride set, the outer
// stride equals the inner stride times the inner size. Shape {3, 5, 16} with strides {80, 16, 1}
// becomes {240} with {1}, since 80 = 16 * 5 and 16 = 1 * 16. One set that fails the test keeps the
// axes apart for all sets. If all sizes are 1, the shape ends up empty.
void collapse_axes(Shape& shape, std::vector<Strides>& strides) {
  Shape out_shape;
  std::vector<Strides> out_strides(strides.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    bool merge = !out_shape.empty();
    for (size_t k = 0; k < strides.size() && merge; ++k) merge = out_strides[k].back() == strides[k][d] * shape[d];
    if (merge) {
      out_shape.back() *= shape[d];
      for (size_t k = 0; k < strides.size(); ++k) out_strides[k].back() = strides[k][d];
    } else {
      out_shape.push_back(shape[d]);
      for (size_t k = 0; k < strides.size(); ++k) out_strides[k].push_back(strides[k][d]);
    }
  }
  // A zero-size axis must survive collapsing (it makes the whole array empty).
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
    out_shape = {0};
    for (auto& s : out_strides) s = {1};
  }
  shape = std::move(out_shape);
  strides = std::move(out_strides);
}

// Returns true when out took over a donor's buffer, false when it got a new one. The first donor
// that passes wins. After a true result, input and output are the same memory, so the caller's
// loop must read element i before it writes it.
bool set_output_maybe_donate(Array& out, std::initializer_list<const Array*> donors) {
  for (const Array* d : donors) {
    if (d->dtype() == out.dtype() && d->size() == out.size() && is_dense_row(*d) && d->is_donatable()) {
      out.move_shared_buffer(const_cast<Array&>(*d));
      // The donor's layout may differ in size-1 strides; the output is plain row-major.
      out.set_data(out.buffer(), static_cast<char*>(out.raw_data()), row_major_strides(out.shape()), Flags{},
                   out.size());
      return true;
    }
  }
  out.set_data_new();
  return false;
}

// Strides count elements, not bytes. The item size alone selects the type U that is moved, so
// values are copied bit for bit whatever their dtype. Source and destination must not overlap,
// because dense stretches go through memcpy.
void copy_strided(const char* src, const Strides& src_strides, char* dst, const Strides& dst_strides,
                  const Shape& shape_in, size_t itemsize) {
  Shape shape = shape_in;
  std::vector<Strides> strides = {src_strides, dst_strides};
  collapse_axes(shape, strides);
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  if (n == 0) return;
  dispatch_bytes(itemsize, [&]<typename U>() {
    const U* s = reinterpret_cast<const U*>(src);
    U* o = reinterpret_cast<U*>(dst);
    // After collapsing, a single axis with stride 1 on both sides means the whole copy is one
    // block, which threads can split at any element.
    if (shape.size() == 1 && strides[0][0] == 1 && strides[1][0] == 1) {
      parallel_for(n, sizeof(U), [&](int64_t b, int64_t e) { std::memcpy(o + b, s + b, (e - b) * sizeof(U)); });
      return;
    }
    std::array<const int64_t*, 2> st = {strides[0].data(), strides[1].data()};
    // Rows of the innermost axis written contiguously: copied whole (contiguous source) or
    // filled (a value broadcast along the row), instead of element by element.
    // (Collapsing leaves no axis at all for a single element.)
    const size_t nd = shape.size();
    const int64_t inner = nd > 0 ? shape[nd - 1] : 1, s_inner = nd > 0 ? strides[0][nd - 1] : 1;
    // Rows under 8 elements stay with the element loop below, unless the row is the whole copy.
    // Shape {7, 3} with strides {5, 1} to {3, 1} cannot be merged and has inner = 3, so it goes
    // there.
    if (nd > 0 && strides[1][nd - 1] == 1 && (s_inner == 1 || s_inner == 0) && (inner >= 8 || nd == 1)) {
      const Shape outer(shape.begin(), shape.end() - 1);
      const auto row = [&](const std::array<int64_t, 2>& off) {
        if (s_inner == 1) {
          std::memcpy(o + off[1], s + off[0], size_t(inner) * sizeof(U));
        } else {
          std::fill_n(o + off[1], inner, s[off[0]]);
        }
      };
      // The stride-1 source with one axis has already returned above, so s_inner is 0 here and
      // s[0] is the value for the whole row.
      if (nd == 1) {  // one broadcast row: fill it in parts
        parallel_for(n, sizeof(U), [&](int64_t b, int64_t e) { std::fill_n(o + b, e - b, s[0]); });
      } else {
        // The unit of work is a row: shape {6, 4, 20} with gaps between source rows gives 480 / 20
        // = 24 rows, walked over outer = {6, 4}.
        parallel_for(n / inner, inner * 2 * int64_t(sizeof(U)),
                     [&](int64_t b, int64_t e) { strided_for<2>(outer, st, b, e, row); });
      }
      return;
    }
    parallel_for(n, 2 * sizeof(U), [&](int64_t b, int64_t e) {
      strided_for<2>(shape, st, b, e, [&](const std::array<int64_t, 2>& off) { o[off[1]] = s[off[0]]; });
    });
  });
}

namespace {

// st[0] holds the source strides and st[1] the destination strides, both in elements of their own
// type, so In and Out may differ in width.
template <typename In, typename Out>
void convert_strided(const In* s, void* dst, const Shape& shape, const std::array<const int64_t*, 2>& st, int64_t n) {
  Out* o = static_cast<Out*>(dst);
  parallel_for(n, sizeof(In) + sizeof(Out), [&](int64_t b, int64_t e) {
    strided_for<2>(shape, st, b, e, [&](const std::array<int64_t, 2>& off) { o[off[1]] = convert<Out>(s[off[0]]); });
  });
}

}  // namespace

// Writes src to dst in row-major order without gaps, whatever the strides of src. dst must have
// room for src.size() elements of dst_dtype.
void copy_convert(const Array& src, void* dst, Dtype dst_dtype) {
  if (src.dtype() == dst_dtype) {
    copy_strided(static_cast<const char*>(src.raw_data()), src.strides(), static_cast<char*>(dst),
                 row_major_strides(src.shape()), src.shape(), src.itemsize());
    return;
  }
  // The row-major strides have to come from the full shape, before collapsing changes it. A dense
  // source then reduces to a single axis.
  Shape shape = src.shape();
  std::vector<Strides> strides = {src.strides(), row_major_strides(src.shape())};
  collapse_axes(shape, strides);
  int64_t n = static_cast<int64_t>(src.size());
  if (n == 0) return;
  std::array<const int64_t*, 2> st = {strides[0].data(), strides[1].data()};
  dispatch_real(src.dtype(), [&]<typename In>() {
    dispatch_real(dst_dtype, [&]<typename Out>() {
      // From an integer or bool, a signed integer result has the same bits as the unsigned one
      // of its width (the conversion is modulo 2^N), so those pairs share one loop.
      if constexpr (std::is_integral_v<In> && std::is_integral_v<Out> && std::is_signed_v<Out>) {
        convert_strided<In, std::make_unsigned_t<Out>>(src.data<In>(), dst, shape, st, n);
      } else {
        // Floating-point sources keep the signed type, because C++ has no modulo rule for
        // converting a negative float to an unsigned integer.
        convert_strided<In, Out>(src.data<In>(), dst, shape, st, n);
      }
    });
  });
}

}  // namespace kernels

void AsType::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  out.set_data_new();
  const Array& in = inputs[0];
  const bool f32_bf16 = (in.dtype() == Dtype::Float32 && out.dtype() == Dtype::Bfloat16) ||
                        (in.dtype() == Dtype::Bfloat16 && out.dtype() == Dtype::Float32);
  // The fast conversion receives two pointers and a count but no strides, so the input must be
  // dense. Other layouts fall through to copy_convert.
  if (f32_bf16 && kernels::is_dense_row(in) && kernels::elementwise_fast_available()) {
    const Dtype from = detail::elem_of(in.dtype()), to = detail::elem_of(out.dtype());
    const auto* x = static_cast<const char*>(in.raw_data());
    auto* y = static_cast<char*>(out.raw_data());
    const size_t si = in.itemsize(), so = out.itemsize();
    // Pointers are in bytes, so the start index is scaled by each side's own item size: from
    // float32 to bfloat16, element 100 is read at byte 400 and written at byte 200.
    parallel_for(int64_t(in.size()), int64_t(si + so), [&](int64_t i0, int64_t i1) {
      kernels::convert_dense_fast(from, to, x + i0 * si, y + i0 * so, i1 - i0);
    });
    return;
  }
  kernels::copy_convert(inputs[0], out.raw_data(), out.dtype());
}

// Converts n adjacent elements in the calling thread, without splitting the work. With vector_ok
// false, the float32 and bfloat16 pair also takes the scalar loop.
void AsType::eval_dense(Dtype from, Dtype to, const void* x, void* y, int64_t n, bool vector_ok) {
  const bool f32_bf16 =
      (from == Dtype::Float32 && to == Dtype::Bfloat16) || (from == Dtype::Bfloat16 && to == Dtype::Float32);
  if (f32_bf16 && vector_ok && kernels::elementwise_fast_available()) {
    kernels::convert_dense_fast(detail::elem_of(from), detail::elem_of(to), x, y, n);
    return;
  }
  kernels::dispatch_real(from, [&]<typename In>() {
    kernels::dispatch_real(to, [&]<typename Out>() {
      const In* s = static_cast<const In*>(x);
      Out* o = static_cast<Out*>(y);
      for (int64_t i = 0; i < n; ++i) o[i] = kernels::convert<Out>(s[i]);
    });
  });
}

void Contiguous::eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  // Sharing also needs the data size to equal the element count, so a view whose buffer extent
  // differs from its size is copied instead.
  if ((in.flags().row_contiguous || (allow_col_major_ && in.flags().col_contiguous)) && in.data_size() == in.size()) {
    out.copy_shared_buffer(in);
    return;
  }
  out.set_data_new();
  // A copy comes out row-major even when column-major input would have been accepted as it is.
  kernels::copy_convert(in, out.raw_data(), out.dtype());
}

}  // namespace zo::array
