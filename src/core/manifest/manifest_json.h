// Reading and writing the native manifest as JSON.
//
// Reading is lenient about what it does not know and strict about what it does: member names
// match exactly; unknown members are skipped (and lost on rewrite); a member given twice, a
// missing required member, a value of the wrong type or out of range is an error naming the
// field, with the line and column of the text. Every record may also be given as a JSON array of
// its fields in declaration order. Optional members read `null` as absent. Reading never checks
// values against each other: validation does (validate.h).
//
// Writing emits members in declaration order, optional members only when they hold a value,
// blocks only when they hold something, 32-bit floats in their shortest round-trip form and
// non-finite floats as null. The pretty text uses two-space indentation and no final newline.
//
//   ZO_TRY(NativeModelManifest m, read_native_model_manifest(bytes));
//   ZO_TRY(std::string text, write_native_model_manifest(m));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_bind.h"
#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/kv_geometry.h"
#include "core/manifest/manifest.h"

namespace zo::core {

// The message of the one failure the writers have: a tensor path that is not valid UTF-8.
inline constexpr const char* kInvalidUtf8PathMessage = "path contains invalid UTF-8 characters";

// Reads the complete contents of a `model-manifest.json`. The error's text names the value at
// fault by its path ("tensors[3].dtype: unknown variant ...") and ends with line and column.
base::Result<NativeModelManifest, base::json::BindError> read_native_model_manifest(std::string_view bytes);

// The pretty text of the manifest (what is stored as `model-manifest.json`).
base::Result<std::string, std::string> write_native_model_manifest(const NativeModelManifest& m);

// The generic JSON value form: the same keys, values and omissions as the text.
base::Result<base::json::Value, std::string> native_model_manifest_to_value(const NativeModelManifest& m);

// Readers of single records from the JSON value form (member order does not matter there; a
// key given twice counts once, with its last value; errors carry no line and column).
base::Result<NativeLinearAttentionConfig, base::json::BindError> linear_attention_from_value(
    const base::json::Value& v);
base::Result<NativeMlaAttentionConfig, base::json::BindError> mla_attention_from_value(const base::json::Value& v);
base::Result<NativeDiffusionConfig, base::json::BindError> diffusion_from_value(const base::json::Value& v);

// The KV geometry view of a manifest, from its text (the server's pre-flight) or from the JSON
// value form (the resident-memory policy). Every key outside the view is skipped.
base::Result<ManifestKvGeometry, base::json::BindError> read_manifest_kv_geometry(std::string_view bytes);
base::Result<ManifestKvGeometry, base::json::BindError> manifest_kv_geometry_from_value(const base::json::Value& v);

// Whisper check: the member `key` of the parsed `config.json` as an integer in [1, 2^32 - 1],
// else InvalidManifest "Whisper config requires positive {key}" (also when `config` is no
// object).
base::Result<std::uint32_t, NativeModelError> whisper_positive_config_u32(const base::json::Value& config,
                                                                          std::string_view key);

}  // namespace zo::core
