// The tensors of a generated pack as the reference forwards read them: safetensors files parsed
// by hand, float tensors as doubles, affine and MXFP4 matrices dequantised with plain loops.
// For the reference forwards of tools/test_pack only.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "array/half.h"
#include "base/json.h"
#include "base/result.h"
#include "test_pack/reference_forward.h"

namespace zo::tools::ref_pack {

namespace json = zo::base::json;

// A tensor as stored: bytes holds the undecoded little-endian data, and dtype decides later how it
// is read.
struct RawTensor {
  std::string dtype;
  std::vector<std::size_t> shape;
  std::string bytes;
};

using RawTensors = std::map<std::string, RawTensor>;

// A failed tellg gives -1, so the size is checked before it is used for the allocation. An empty
// file gives an empty string, not an error.
inline base::Result<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::err("reference forward: cannot open " + path.string());
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  if (size < 0) return base::err("reference forward: cannot read " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!f.read(bytes.data(), size)) return base::err("reference forward: cannot read " + path.string());
  return bytes;
}

// Adds the tensors of one file to out, so several files can be gathered in one map; a repeated
// name takes the later tensor. After an error, out keeps what was read before it.
inline base::Status read_safetensors(const std::filesystem::path& path, RawTensors& out) {
  ZO_TRY(std::string file, read_all(path));
  if (file.size() < 8) return base::err("reference forward: short file " + path.string());
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte: bytes 10 01 in hex
  // followed by zeros give 272.
  for (int b = 7; b >= 0; --b) header_len = (header_len << 8) | static_cast<unsigned char>(file[b]);
  // Comparing with size - 8 avoids adding 8 to a huge length, which could wrap. The size check
  // above keeps this subtraction from wrapping.
  if (header_len > file.size() - 8) return base::err("reference forward: bad header length in " + path.string());
  auto parsed = json::parse(std::string_view(file).substr(8, header_len));
  if (!parsed.ok()) return base::err("reference forward: bad header in " + path.string());
  const std::size_t data_start = 8 + header_len;
  for (const auto& [name, entry] : parsed.value().members()) {
    // This entry holds free-form metadata and has no dtype, shape or offsets.
    if (name == "__metadata__") continue;
    RawTensor t;
    t.dtype = entry.find("dtype")->as_string();
    for (const auto& d : entry.find("shape")->items()) t.shape.push_back(*d.as_u64());
    const auto& range = entry.find("data_offsets")->items();
    std::size_t begin = *range[0].as_u64(), end = *range[1].as_u64();
    if (end < begin || data_start + end > file.size()) return base::err("reference forward: bad offsets of " + name);
    // Offsets count from the end of the header. With a 100-byte header the data starts at 108, so
    // offsets 0 and 16 copy bytes 108 to 123.
    t.bytes = file.substr(data_start + begin, end - begin);
    out[name] = std::move(t);
  }
  return {};
}

// BF16 is the upper half of a 32-bit float, so the conversion is exact: 0x3F80 becomes 0x3F800000,
// which is 1.0.
inline double bf16_to_double(std::uint16_t bits) {
  std::uint32_t word = static_cast<std::uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &word, 4);
  return f;
}

inline std::vector<double> bf16_values(const RawTensor& t) {
  std::vector<double> out(t.bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<unsigned char>(t.bytes[2 * i]), hi = static_cast<unsigned char>(t.bytes[2 * i + 1]);
    out[i] = bf16_to_double(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

// float_values reads any type other than BF16 and F32 as F16, so callers check with this first.
inline bool is_float_dtype(const std::string& dtype) { return dtype == "BF16" || dtype == "F16" || dtype == "F32"; }

// The values of a BF16, F16 or F32 tensor.
inline std::vector<double> float_values(const RawTensor& t) {
  if (t.dtype == "BF16") return bf16_values(t);
  const std::size_t width = t.dtype == "F32" ? 4 : 2;
  std::vector<double> out(t.bytes.size() / width);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t v = 0;
    // Builds the value from the highest byte down, which works on any host byte order. The b-- > 0
    // form lets an unsigned counter stop after 0.
    for (std::size_t b = width; b-- > 0;) v = (v << 8) | static_cast<unsigned char>(t.bytes[width * i + b]);
    out[i] = width == 4 ? std::bit_cast<float>(v) : array::f16_bits_to_float(static_cast<std::uint16_t>(v));
  }
  return out;
}

// MXFP4: element j of a row is the 4-bit E2M1 code in bits [(4j) % 32, ...) of word j / 8 (sign
// bit 3; magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6), times 2^(s - 127) for the byte s of its group
// of 32.
inline base::Result<RefMatrix> mxfp4_matrix(const RawTensor& w, const RawTensor& scales, std::size_t rows,
                                            std::size_t stored_cols) {
  static constexpr double kE2m1[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
  // A 32-bit word holds 8 codes, and each group of 32 columns has one scale byte. The size check
  // below keeps the loops inside both buffers.
  const std::size_t cols = stored_cols * 8, groups = cols / 32;
  if (w.bytes.size() != rows * stored_cols * 4 || scales.bytes.size() != rows * groups) {
    return base::err(std::string("reference forward: MXFP4 scales do not match their weight"));
  }
  RefMatrix m{rows, cols, std::vector<double>(rows * cols)};
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) {
      // In little-endian words, element j lies in byte j / 2, in the low half when j is even.
      // Element 5 is the high half of byte 2, which is bits 20 to 23.
      const std::size_t byte = (r * stored_cols * 4) + j / 2;
      const unsigned code = (static_cast<unsigned char>(w.bytes[byte]) >> (4 * (j % 2))) & 0xF;
      const double scale =
          std::ldexp(1.0, static_cast<int>(static_cast<unsigned char>(scales.bytes[r * groups + j / 32])) - 127);
      // Code 13 has the sign bit set and magnitude index 5, so it means -3. A scale byte of 128
      // doubles that to -6.
      m.data[r * cols + j] = (code & 8 ? -1.0 : 1.0) * kE2m1[code & 7] * scale;
    }
  }
  return m;
}

// Fill tensors and set bits and group_size to match the pack before reading matrices. Only the
// affine path uses those two numbers.
struct PackReader {
  RawTensors tensors;
  unsigned bits = 16;
  unsigned group_size = 64;

  // The pointer refers to the map entry, so it stays valid only while that entry exists.
  base::Result<const RawTensor*> get(const std::string& name) const {
    auto it = tensors.find(name);
    if (it == tensors.end()) return base::err("reference forward: missing tensor " + name);
    return &it->second;
  }

  // Returns the values flat, whatever the shape of the tensor.
  base::Result<std::vector<double>> vector(const std::string& name) const {
    ZO_TRY(const RawTensor* t, get(name));
    if (!is_float_dtype(t->dtype)) return base::err("reference forward: " + name + " is not BF16, F16 or F32");
    return float_values(*t);
  }

  // "<base>.weight" [E, rows, cols] as E matrices (each dequantised like `matrix`).
  base::Result<std::vector<RefMatrix>> stack(const std::string& base) const {
    ZO_TRY(const RawTensor* w, get(base + ".weight"));
    if (w->shape.size() != 3) return base::err("reference forward: " + base + " is not an expert stack");
    // Experts and rows are folded into one tall matrix, decoded once and then cut up. A 4-bit
    // stack of [2, 3, 16] words becomes 6 x 128 and then two 3 x 128 matrices. The width comes
    // from the decoded matrix because packed words hold several columns.
    ZO_TRY(RefMatrix all, matrix(base, w->shape[0] * w->shape[1], w->shape[2]));
    std::vector<RefMatrix> out;
    const std::size_t rows = w->shape[1], cols = all.cols;
    for (std::size_t e = 0; e < w->shape[0]; ++e) {
      out.push_back(
          RefMatrix{rows, cols,
                    std::vector<double>(all.data.begin() + e * rows * cols, all.data.begin() + (e + 1) * rows * cols)});
    }
    return out;
  }

  // "<base>.weight", dequantised when "<base>.scales" exists.
  base::Result<RefMatrix> matrix(const std::string& base) const {
    ZO_TRY(const RawTensor* w, get(base + ".weight"));
    if (w->shape.size() != 2) return base::err("reference forward: " + base + " is not a matrix");
    return matrix(base, w->shape[0], w->shape[1]);
  }

  // The stored rows x stored_cols words or values of "<base>.weight", whatever its rank.
  base::Result<RefMatrix> matrix(const std::string& base, std::size_t rows, std::size_t stored_cols) const {
    ZO_TRY(const RawTensor* w, get(base + ".weight"));
    // The presence of scales marks a quantised tensor, and their type picks the format: U8 means
    // MXFP4, while float scales mean affine and also need biases.
    if (tensors.count(base + ".scales") == 0) {
      if (!is_float_dtype(w->dtype)) return base::err("reference forward: " + base + " is not BF16, F16 or F32");
      return RefMatrix{rows, stored_cols, float_values(*w)};
    }
    if (w->dtype != "U32") return base::err("reference forward: packed " + base + " is not U32");
    ZO_TRY(const RawTensor* scale_tensor, get(base + ".scales"));
    if (scale_tensor->dtype == "U8") return mxfp4_matrix(*w, *scale_tensor, rows, stored_cols);
    ZO_TRY(std::vector<double> scales, vector(base + ".scales"));
    ZO_TRY(std::vector<double> biases, vector(base + ".biases"));
    // Sixteen stored words at 4 bits are 16 * 32 / 4 = 128 columns.
    std::size_t cols = stored_cols * 32 / bits;
    std::vector<std::uint32_t> packed(w->bytes.size() / 4);
    for (std::size_t i = 0; i < packed.size(); ++i) {
      std::uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(w->bytes[4 * i + b]);
      packed[i] = v;
    }
    // Each row needs one scale and one bias per group: 128 columns in groups of 64 need two of
    // each.
    if (scales.size() != rows * (cols / group_size) || biases.size() != scales.size()) {
      return base::err("reference forward: scales of " + base + " do not match its shape");
    }
    return dequantize_affine_ref(packed, scales, biases, rows, cols, bits, group_size);
  }
};

}  // namespace zo::tools::ref_pack
