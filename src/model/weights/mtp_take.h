// Taking draft-head tensors out of the loader's tensor map by plain name.
//
// Draft-head sidecars carry no per-tensor quantisation descriptors, so a projection's bit width
// and group size are inferred from the shapes of its weight and scales (with the sidecar's bits
// hint). Taking always removes: an entry these functions found is gone from the map afterwards,
// whether or not a record is returned. Nothing is evaluated; only handles move and shapes are
// read. Loading thread only.
//
//   std::optional<MlxArray> n = mtp_take_plain(tensors, "mtp.norm.weight");
//   std::optional<QuantizedWeight> fc = mtp_take_weight(tensors, "mtp.fc", policy.bits_hint);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "model/weights/tensor_taking.h"

namespace zo::model {

// Removes and returns the entry named exactly `name`; none (map unchanged) when absent.
std::optional<MlxArray> mtp_take_plain(LoadedTensors& tensors, std::string_view name);

// The projection `base` + ".weight" (else `base` itself) with its ".scales" and ".biases"
// companions. Without scales: a dense record (any rank), group size 1, bits 32, stray biases
// kept. With scales: bits = the hint or 4; weight and scales must be 2-D with the same rows, and
// the input width (packed columns * 32 / bits) a multiple of the scales' columns, giving the
// group size; none otherwise (the removed arrays are released). Mode is always "affine".
std::optional<QuantizedWeight> mtp_take_weight(LoadedTensors& tensors, std::string_view base,
                                               std::optional<std::uint32_t> bits_hint);

// Packs per-expert projections `prefix`.experts.<i>.{gate,up,down}_proj into stacks: the
// gate-up stack [E, 2I, ...] (each expert's gate rows then its up rows) and the down stack
// [E, H, ...], with scales and biases stacked alike. E is the number of consecutive experts
// from 0 with a gate projection (at most 4096) and must equal `expected_experts` when given.
// Nothing is removed unless every projection of every expert is present; a misfit after that
// gives none and the projections already taken are released. Lazy.
std::optional<std::pair<QuantizedWeight, QuantizedWeight>> mtp_take_per_expert_qwen_moe(
    LoadedTensors& tensors, std::string_view prefix, std::optional<std::uint32_t> bits_hint,
    std::optional<std::uint64_t> expected_experts);

}  // namespace zo::model
