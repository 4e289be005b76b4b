// The expert stacks of an OpenAI-style MXFP4 checkpoint: gate and up rows interleaved in one
// blocks/scales pair, down in another, with optional biases named after the blocks.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "model/weights/tensor_taking.h"

namespace zo::model::families {

// (packed u32 weight, scales) of an MXFP4 blocks/scales pair.
LoadResult<std::pair<MlxArray, MlxArray>> load_mxfp4_blocks_scales(TensorSpecs specs, LoadedTensors& tensors,
                                                                   LayerSelector layer, Role blocks_role,
                                                                   Role scales_role, const std::string& label);
// (gate, up, down) MXFP4 records of one layer of an OpenAI-style expert checkpoint.
LoadResult<std::tuple<QuantizedWeight, QuantizedWeight, QuantizedWeight>> load_gpt_oss_openai_mxfp4_split_experts(
    TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer);

// Even (or odd) rows of axis ndim-2 / elements of the last axis, with stride 2.
MlxArray slice_even_odd_out_rows(const MlxArray& array, bool even);
MlxArray slice_even_odd_last_axis(const MlxArray& array, bool even);

}  // namespace zo::model::families
