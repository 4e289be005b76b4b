// ConvertError: the one error type of checkpoint conversion (a Hugging Face model directory
// turned into a native manifest). The first failure travels unchanged to the caller, which shows
// its message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace zo::core {

struct ConvertError {
  enum class Kind : std::uint8_t {
    ReadFile,
    ParseJson,
    UnsupportedModelType,
    MissingConfigField,
    NoSafetensors,
    InvalidSafetensorsHeader,
    UnsupportedDtype,
    InvalidModelContract,
    GeneratedManifestInvalid,
    DroppedTensorsStrict,
  };
  Kind kind = Kind::ReadFile;
  std::filesystem::path
      path;            // ReadFile, ParseJson, InvalidSafetensorsHeader; dir of NoSafetensors, GeneratedManifestInvalid
  std::string source;  // the I/O or JSON reader error's own message
  std::string text;    // model_type, field, name, message or sample, by variant
  std::string text2;   // dtype (UnsupportedDtype), message (InvalidModelContract)
  std::uint64_t count = 0;
  std::uint64_t media_role_hits = 0;

  static ConvertError read_file(std::filesystem::path path, const std::error_code& error);
  // `os_error` is the system error's text ("No such file or directory (os error 2)").
  static ConvertError read_file(std::filesystem::path path, std::string os_error);
  static ConvertError parse_json(std::filesystem::path path, std::string reader_error);
  static ConvertError unsupported_model_type(std::string model_type);
  static ConvertError missing_config_field(std::string field);
  static ConvertError no_safetensors(std::filesystem::path dir);
  static ConvertError invalid_safetensors_header(std::filesystem::path path, std::string message);
  static ConvertError unsupported_dtype(std::string name, std::string dtype);
  static ConvertError invalid_model_contract(std::string model_type, std::string message);
  static ConvertError dropped_tensors_strict(std::uint64_t count, std::uint64_t media_role_hits, std::string sample);
  static ConvertError generated_manifest_invalid(std::filesystem::path dir, std::string message);

  std::string message() const;
  std::string debug_string() const;
};

}  // namespace zo::core
