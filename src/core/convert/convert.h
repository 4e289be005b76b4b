// Checkpoint conversion: a plain hub checkpoint directory (config.json and safetensors files)
// turned into a NativeModelManifest, from the configuration text and the safetensors headers
// alone; no tensor data is read. The session builder calls it when a model directory has no
// model-manifest.json, then annotates, validates and writes the result.
//
//   ZO_TRY(NativeModelManifest m, convert_hf_model_dir(dir));   // error type ConvertError
//
// Order of a conversion: config.json read and sanitised (NaN/Infinity become null), model type
// normalised and dispatched to a family, geometry read, safetensors headers scanned, tensors
// mapped to roles (unplaced ones go to the dropped-tensor ledger, reported and, in strict mode,
// refused), KV-shared projections removed, the manifest fields filled, then the KV-cache
// quantisation lift and the family contract. The first failure is returned unchanged.
//
// Runs on the caller's thread with no shared state; conversions of different directories may
// run in parallel. The two switches are read at every conversion:
//   ZO_CONVERT_DROPPED_TENSOR_REPORT  "0"/"no"/"off"/"false" silences the dropped-tensor warning
//   ZO_CONVERT_STRICT_TENSORS         "1"/"on"/"yes"/"true" makes dropped tensors an error
// (both trimmed and compared in any letter case).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/manifest/manifest.h"

namespace zo::core {

inline constexpr const char* kConvertDroppedTensorReportVariable = "ZO_CONVERT_DROPPED_TENSOR_REPORT";
inline constexpr const char* kConvertStrictTensorsVariable = "ZO_CONVERT_STRICT_TENSORS";
// Only read to check that the shards it names are present; every safetensors file counts.
inline constexpr const char* kSafetensorsIndexFileName = "model.safetensors.index.json";

base::Result<NativeModelManifest, ConvertError> convert_hf_model_dir(const std::filesystem::path& dir);

bool convert_report_enabled();
bool convert_strict_tensors();

// The ids of "<think>" and "</think>" among tokenizer.json's added tokens (the later entry wins);
// both or neither.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_think_token_ids(
    const std::filesystem::path& dir);

// Replaces the non-standard number words NaN, Infinity and -Infinity that stand alone (not glued
// to an ASCII letter or digit) by null, so the strict JSON reader accepts the text.
std::string sanitize_non_standard_numbers(std::string_view text);

// The alias normalisation of a "model_type" text ("qwen3.8-flash-next" -> "qwen4_exp").
std::string normalize_model_type(std::string_view model_type);

}  // namespace zo::core
