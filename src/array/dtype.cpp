/*
 * Describes element types through two constant tables indexed by the enum's numeric value: one for
 * size and names, one for the result type of a binary operation. Both depend on the enum order, so
 * a new type needs a row in each, a column in the promotion table and a new kNumDtypes. Lookups go
 * through a range check first, because a Dtype may have been cast from a stored integer.
 */
#include "array/dtype.h"

#include "base/check.h"

namespace zo::array {
namespace {

struct DtypeInfo {
  size_t size;
  const char* name;
  const char* short_name;
};

// A missing row would still compile, leaving size 0 and null names at the end.
constexpr DtypeInfo kInfo[kNumDtypes] = {
    {1, "Bool", "bool"},         {1, "Uint8", "uint8"},         {2, "Uint16", "uint16"},   {4, "Uint32", "uint32"},
    {8, "Uint64", "uint64"},     {1, "Int8", "int8"},           {2, "Int16", "int16"},     {4, "Int32", "int32"},
    {8, "Int64", "int64"},       {2, "Float16", "float16"},     {4, "Float32", "float32"}, {8, "Float64", "float64"},
    {2, "Bfloat16", "bfloat16"}, {8, "Complex64", "complex64"},
};

const DtypeInfo& info(Dtype t) {
  auto i = static_cast<int>(t);
  ZO_CHECK(i >= 0 && i < kNumDtypes);
  return kInfo[i];
}

using D = Dtype;
constexpr D b = D::Bool, u8 = D::Uint8, u16 = D::Uint16, u32 = D::Uint32, u64 = D::Uint64, i8 = D::Int8, i16 = D::Int16,
            i32 = D::Int32, i64 = D::Int64, f16 = D::Float16, f32 = D::Float32, f64 = D::Float64, bf = D::Bfloat16,
            c64 = D::Complex64;

// Row = left operand, column = right operand, both in enum order.
constexpr D kPromote[kNumDtypes][kNumDtypes] = {
    // b    u8   u16  u32  u64  i8   i16  i32  i64  f16  f32  f64  bf   c64
    {b, u8, u16, u32, u64, i8, i16, i32, i64, f16, f32, f64, bf, c64},       // b
    {u8, u8, u16, u32, u64, i16, i16, i32, i64, f16, f32, f64, bf, c64},     // u8
    {u16, u16, u16, u32, u64, i32, i32, i32, i64, f16, f32, f64, bf, c64},   // u16
    {u32, u32, u32, u32, u64, i64, i64, i64, i64, f16, f32, f64, bf, c64},   // u32
    {u64, u64, u64, u64, u64, f32, f32, f32, f32, f16, f32, f64, bf, c64},   // u64
    {i8, i16, i32, i64, f32, i8, i16, i32, i64, f16, f32, f64, bf, c64},     // i8
    {i16, i16, i32, i64, f32, i16, i16, i32, i64, f16, f32, f64, bf, c64},   // i16
    {i32, i32, i32, i64, f32, i32, i32, i32, i64, f16, f32, f64, bf, c64},   // i32
    {i64, i64, i64, i64, f32, i64, i64, i64, i64, f16, f32, f64, bf, c64},   // i64
    {f16, f16, f16, f16, f16, f16, f16, f16, f16, f16, f32, f64, f32, c64},  // f16
    {f32, f32, f32, f32, f32, f32, f32, f32, f32, f32, f32, f64, f32, c64},  // f32
    {f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, f64, c64},  // f64
    {bf, bf, bf, bf, bf, bf, bf, bf, bf, f32, f32, f64, bf, c64},            // bf
    {c64, c64, c64, c64, c64, c64, c64, c64, c64, c64, c64, c64, c64, c64},  // c64
};

}  // namespace

size_t size_of(Dtype t) { return info(t).size; }
const char* dtype_name(Dtype t) { return info(t).name; }
const char* dtype_short_name(Dtype t) { return info(t).short_name; }

// Listed by name since the codes are not grouped: Complex64 follows Bfloat16, and Bool belongs to
// none of these four groups.
bool is_floating(Dtype t) { return t == f16 || t == f32 || t == f64 || t == bf; }
bool is_unsigned(Dtype t) { return t == u8 || t == u16 || t == u32 || t == u64; }
bool is_integer(Dtype t) { return is_unsigned(t) || t == i8 || t == i16 || t == i32 || t == i64; }
bool is_complex(Dtype t) { return t == c64; }

Dtype promote_types(Dtype lhs, Dtype rhs) {
  // Called only for the range check, which must pass before the values index the table.
  info(lhs);
  info(rhs);
  return kPromote[static_cast<int>(lhs)][static_cast<int>(rhs)];
}

// Float16 and Bfloat16 stay as they are; nothing is widened but integers and Bool.
Dtype at_least_float(Dtype t) { return is_floating(t) || is_complex(t) ? t : f32; }

}  // namespace zo::array
