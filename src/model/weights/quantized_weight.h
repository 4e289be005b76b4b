// QuantizedWeight: one projection matrix of a loaded model, dense or quantised, with its
// quantisation companions, optional dense linear bias and cached derived forms.
//
//   QuantizedWeight w = QuantizedWeight::with_quantization(packed, scales, biases, &spec.quantization);
//   if (w.is_fused_qmm_quantized()) { ... quantized matmul with w.mlx_quantization_mode() ... }
//
// Rows are output features: axis 0 of a 2-D weight, axis ndim-2 in general. `scales` present
// means quantised; `biases` are affine per-group offsets (absent for MXFP4/MXFP8/NVFP4).
// An undescribed weight is affine, group size 64, 4 bits. A record with scales, no offsets,
// 4 bits and group 32 is MXFP4 to every consumer whatever its mode text.
//
// Records are built on the loading thread and shared read-only afterwards; copying one shares
// the arrays (use clone() to say so explicitly).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/weights/weight_load_error.h"

namespace zo::core {
struct NativeTensorQuantization;
}

namespace zo::model {

using mlx_sys::MlxArray;

struct QuantizedWeight {
  MlxArray weight;                           // dense [out, in] or packed u32 words
  std::optional<MlxArray> scales;            // per-group scales; presence = quantised
  std::optional<MlxArray> biases;            // per-group affine offsets
  std::string mode = "affine";               // "affine", "mxfp4", "mxfp8", "nvfp4" or other text
  std::optional<MlxArray> bias;              // dense linear bias, one value per output feature
  std::optional<MlxArray> weight_t;          // cached contiguous [in, out] copy of a dense weight
  std::optional<MlxArray> decode_q2_weight;  // 2-bit group-64 decode copy (never filled here)
  std::optional<MlxArray> decode_q2_scales;
  std::optional<MlxArray> decode_q2_biases;
  int32_t group_size = 64;
  int32_t bits = 4;

  // The record with the descriptor's geometry; without one: "affine", group 64, 4 bits. An
  // empty descriptor mode becomes "affine". `bias` and the cached members are empty.
  static QuantizedWeight with_quantization(MlxArray weight, std::optional<MlxArray> scales,
                                           std::optional<MlxArray> biases,
                                           const core::NativeTensorQuantization* quantization);
  // A dense (unquantised) record: "affine", group 64, 4 bits, no scales.
  static QuantizedWeight dense(MlxArray weight);

  bool is_quantized() const { return scales.has_value(); }
  // The array library's mode: the named mode text, else mxfp4 for unbiased 4-bit group-32
  // scales, else affine.
  mlx_sys::QuantMode mlx_quantization_mode() const;
  // Whether the fused quantised-matmul paths may take this record.
  bool is_fused_qmm_quantized() const;
  // Shares every present array; own copy of the mode text.
  QuantizedWeight clone() const { return *this; }
  bool matching_mxfp4_quant(const QuantizedWeight& other) const;
  bool matching_affine_quant(const QuantizedWeight& other) const;
  // The two 2-D weights joined along their output rows; none when their contracts, input
  // widths or companions do not match. The result carries no linear bias.
  std::optional<QuantizedWeight> concat_output_rows(const QuantizedWeight& other) const;
  // Empties the 2-bit decode copy; a dense 2-D head also gets its contiguous transposed copy
  // in `weight_t` (once). REQUIRES: exclusive access (load time).
  void prepare_lm_head_for_inference();

  // 32-bit contract word: bits | group_size << 8 | mode << 24 | scales << 28 | biases << 29 |
  // bias << 30.
  uint32_t contract_word() const;
};

// Cache-key salt over one to four weights; the order matters.
uint64_t compile_quant_contract_salt(std::span<const QuantizedWeight* const> weights);
uint64_t compile_quant_contract_salt(std::initializer_list<const QuantizedWeight*> weights);

// Rows [start, end) of the leading axis; none when end <= start, the array has no axis or end
// exceeds the leading dimension.
std::optional<MlxArray> slice_leading_rows(const MlxArray& array, uint32_t start, uint32_t end);
// The record restricted to output rows [start, end) (weight, scales, biases and bias sliced);
// none when any slice is none.
std::optional<QuantizedWeight> slice_quantized_weight_rows(const QuantizedWeight& weight, uint32_t start, uint32_t end);
// Contiguous, evaluated copies of weight/scales/biases; bias shared.
QuantizedWeight contiguous_affine_weight(const QuantizedWeight& weight);
// A 2-bit group-32 affine copy for prefill; none when the record does not qualify.
std::optional<QuantizedWeight> requant_affine_to_prefill_q2(const QuantizedWeight& weight);
// Affine quantisation of a dense array; "invalid layer tensor layout" when the library does
// not return exactly three arrays. Nothing is evaluated.
base::Result<QuantizedWeight, WeightLoadError> requantize_affine_weight(MlxArray array, int32_t group_size,
                                                                        int32_t bits, const std::string& label);

}  // namespace zo::model
