/*
 * Builds the error values of a conversion and renders them as text. A single type serves every
 * failure: a factory sets the kind and the generic slots (path, source, text, text2 and two
 * counters) which that kind needs, leaving the others at their defaults. The two renderers switch
 * on the kind and read the same slots back, so what a slot means depends on the kind. Changing
 * what a factory stores therefore means changing its case in both renderers.
 */
#include "core/convert/convert_error.h"

#include "base/text.h"

namespace zo::core {

// Only the number of the error code is kept, not its category, so the code has to carry an
// operating system error number for the text to fit.
ConvertError ConvertError::read_file(std::filesystem::path path, const std::error_code& error) {
  ConvertError e;
  e.kind = Kind::ReadFile;
  e.path = std::move(path);
  e.source = base::os_error_text(error.value());
  return e;
}

// For callers that already hold the reason as text, such as the shard check, which passes the text
// of ENOENT for a file the index names but the directory lacks.
ConvertError ConvertError::read_file(std::filesystem::path path, std::string os_error) {
  ConvertError e;
  e.kind = Kind::ReadFile;
  e.path = std::move(path);
  e.source = std::move(os_error);
  return e;
}

ConvertError ConvertError::parse_json(std::filesystem::path path, std::string reader_error) {
  ConvertError e;
  e.kind = Kind::ParseJson;
  e.path = std::move(path);
  e.source = std::move(reader_error);
  return e;
}

// dispatch_model_type passes the type after alias normalisation, so the message can show another
// spelling than config.json does.
ConvertError ConvertError::unsupported_model_type(std::string model_type) {
  ConvertError e;
  e.kind = Kind::UnsupportedModelType;
  e.text = std::move(model_type);
  return e;
}

// Also used for values that are present but out of range: a num_hidden_layers of 70000, above the
// limit of 65536, is reported under this kind. The text need not be a single key, as with the sum
// of the two head dimensions.
ConvertError ConvertError::missing_config_field(std::string field) {
  ConvertError e;
  e.kind = Kind::MissingConfigField;
  e.text = std::move(field);
  return e;
}

ConvertError ConvertError::no_safetensors(std::filesystem::path dir) {
  ConvertError e;
  e.kind = Kind::NoSafetensors;
  e.path = std::move(dir);
  return e;
}

ConvertError ConvertError::invalid_safetensors_header(std::filesystem::path path, std::string message) {
  ConvertError e;
  e.kind = Kind::InvalidSafetensorsHeader;
  e.path = std::move(path);
  e.text = std::move(message);
  return e;
}

// The tensor name goes to text and the dtype to text2; message() prints them in the opposite
// order.
ConvertError ConvertError::unsupported_dtype(std::string name, std::string dtype) {
  ConvertError e;
  e.kind = Kind::UnsupportedDtype;
  e.text = std::move(name);
  e.text2 = std::move(dtype);
  return e;
}

ConvertError ConvertError::invalid_model_contract(std::string model_type, std::string message) {
  ConvertError e;
  e.kind = Kind::InvalidModelContract;
  e.text = std::move(model_type);
  e.text2 = std::move(message);
  return e;
}

// The sample arrives as one string, already joined with commas. The count is passed separately and
// is not derived from it.
ConvertError ConvertError::dropped_tensors_strict(std::uint64_t count, std::uint64_t media_role_hits,
                                                  std::string sample) {
  ConvertError e;
  e.kind = Kind::DroppedTensorsStrict;
  e.count = count;
  e.media_role_hits = media_role_hits;
  e.text = std::move(sample);
  return e;
}

ConvertError ConvertError::generated_manifest_invalid(std::filesystem::path dir, std::string message) {
  ConvertError e;
  e.kind = Kind::GeneratedManifestInvalid;
  e.path = std::move(dir);
  e.text = std::move(message);
  return e;
}

std::string ConvertError::message() const {
  const std::string p = path.string();
  switch (kind) {
    case Kind::ReadFile: return "failed to read " + p + ": " + source;
    case Kind::ParseJson: return "failed to parse " + p + ": " + source;
    case Kind::UnsupportedModelType:
      // This list is plain text. Support itself is decided by tensor_mapping_profile in
      // dispatch_model_type, so a change there does not alter what is printed here.
      return "unsupported model type " + text +
             "; supported: qwen3, qwen3_5, qwen3_next, qwen3_vl, qwen3_vl_moe, minicpmv4_6, gemma4, gemma4_unified, "
             "gemma4_vl, gemma4_assistant, diffusion_gemma, embeddinggemma, glm4_moe_lite, llama, llama3, mistral, "
             "mistral3, mixtral, deepseek_v3, deepseek_v32, deepseek_v4, llama4, gpt_oss, nemotron_h, "
             "nemotron_h_nano_omni, nemotron_embed, unlimited_ocr, whisper, minimax_m3, minimax_m3_vl, hy_v3";
    case Kind::MissingConfigField: return "missing config field: " + text;
    case Kind::NoSafetensors: return "no safetensors files found in " + p;
    case Kind::InvalidSafetensorsHeader: return "failed to parse safetensors header in " + p + ": " + text;
    case Kind::UnsupportedDtype: return "unsupported tensor dtype " + text2 + " for tensor " + text;
    case Kind::InvalidModelContract: return "invalid " + text + " conversion contract: " + text2;
    case Kind::GeneratedManifestInvalid:
      return "generated manifest for " + p + " failed loader validation and was not written: " + text;
    case Kind::DroppedTensorsStrict:
      // With a count of 3 and 1 media hit this starts "convert dropped 3 unrecognised tensor(s) (1
      // media-role)". The variable name is spelled out here and in debug_string(), so renaming the
      // header constant changes neither text.
      return "convert dropped " + std::to_string(count) + " unrecognised tensor(s) (" +
             std::to_string(media_role_hits) +
             " media-role); set ZO_CONVERT_STRICT_TENSORS=0 to allow, or map the tensors (sample: " + text + ")";
  }
  // Reached only if kind holds a value outside the cases above; without it control would run off
  // the end of a function that returns a value.
  return {};
}

// The labels name what a slot means for the kind, not the member: text appears as model_type,
// field, message, name or sample. Strings pass through debug_quote, while counters are printed
// bare.
std::string ConvertError::debug_string() const {
  using base::debug_quote;
  const std::string p = debug_quote(path.string());
  switch (kind) {
    case Kind::ReadFile: return "ReadFile { path: " + p + ", source: " + debug_quote(source) + " }";
    case Kind::ParseJson: return "ParseJson { path: " + p + ", source: " + debug_quote(source) + " }";
    case Kind::UnsupportedModelType: return "UnsupportedModelType { model_type: " + debug_quote(text) + " }";
    case Kind::MissingConfigField: return "MissingConfigField { field: " + debug_quote(text) + " }";
    case Kind::NoSafetensors: return "NoSafetensors { dir: " + p + " }";
    case Kind::InvalidSafetensorsHeader:
      return "InvalidSafetensorsHeader { path: " + p + ", message: " + debug_quote(text) + " }";
    case Kind::UnsupportedDtype:
      return "UnsupportedDtype { name: " + debug_quote(text) + ", dtype: " + debug_quote(text2) + " }";
    case Kind::InvalidModelContract:
      return "InvalidModelContract { model_type: " + debug_quote(text) + ", message: " + debug_quote(text2) + " }";
    case Kind::GeneratedManifestInvalid:
      return "GeneratedManifestInvalid { dir: " + p + ", message: " + debug_quote(text) + " }";
    case Kind::DroppedTensorsStrict:
      return "DroppedTensorsStrict { count: " + std::to_string(count) +
             ", media_role_hits: " + std::to_string(media_role_hits) + ", sample: " + debug_quote(text) +
             ", strict_env: \"ZO_CONVERT_STRICT_TENSORS\" }";
  }
  return {};
}

}  // namespace zo::core
