// Value types of the execution switches that are neither on/off nor plain numbers.
#pragma once

#include <cstdint>
#include <string>

#include "mlx_sys/array.h"

namespace zo::model::fastpath {

// How the prefill projection path treats quantised weights.
enum class PrefillDequantDenseMode : std::uint8_t {
  Off,        // quantised projections stay quantised
  On,         // a dense, dequantised, transposed copy of the weight is kept and reused
  Transient,  // the dense copy is made for the call and dropped
};

// Where prefill forces a blocking evaluation between layers.
struct PipelineEvalGranularity {
  enum class Mode : std::uint8_t { Off, Layer, Block, Sublayer, Yield };
  Mode mode = Mode::Off;
  std::uint64_t n = 0;  // Block: layers per block (>= 1); Yield: milliseconds (>= 1); else 0

  bool operator==(const PipelineEvalGranularity&) const = default;
};

// After which layers a forward submits its hidden state for asynchronous evaluation.
struct PipelineGranularity {
  enum class Mode : std::uint8_t { Off, Layer, Block };
  Mode mode = Mode::Off;
  std::uint64_t n = 0;  // Block: layers per block (>= 1); else 0

  bool operator==(const PipelineGranularity&) const = default;
};

// Which model families get the loop-detection stop.
enum class Gemma4LoopDetectionMode : std::uint8_t {
  Off,         // never
  Forced,      // every family, with the built-in settings
  Gemma4Only,  // families whose name begins "gemma4"
};

// Display texts: "Off", "Block(4)", "Yield(250)", "Transient", "Gemma4Only", "Bfloat16", ...
std::string value_text(PrefillDequantDenseMode v);
std::string value_text(const PipelineEvalGranularity& v);
std::string value_text(const PipelineGranularity& v);
std::string value_text(Gemma4LoopDetectionMode v);
// The activation element type (Float16 or Bfloat16).
std::string value_text(mlx_sys::MlxDtype v);

}  // namespace zo::model::fastpath
