// ExpertStreamError: the error of every expert-streaming operation (mode switch, plan file,
// plan inference, paging). Each kind displays as one fixed sentence; callers pass the text on
// unchanged (the weight loader wraps it without adding context).
#pragma once

#include <cstdint>
#include <string>

namespace zo::model {

inline constexpr const char* kExpertStreamSwitch = "ZO_STREAM_EXPERTS";
inline constexpr const char* kExpertStreamFileName = "zo_expert_stream.json";

struct ExpertStreamError {
  enum class Kind : std::uint8_t {
    PackRequiresStreaming,  // carries estimated_full_resident_bytes
    ManifestMissing,
    InvalidManifest,  // carries message
    InvalidSwitch,    // carries message
    Paging,           // carries message
  };

  Kind kind = Kind::InvalidManifest;
  std::uint64_t estimated_full_resident_bytes = 0;
  std::string message;

  static ExpertStreamError pack_requires_streaming(std::uint64_t bytes);
  static ExpertStreamError manifest_missing();
  static ExpertStreamError invalid_manifest(std::string message);
  static ExpertStreamError invalid_switch(std::string message);
  static ExpertStreamError paging(std::string message);

  // The display text, e.g. "invalid expert stream manifest: tensors list is empty".
  std::string to_string() const;
  bool operator==(const ExpertStreamError&) const = default;
};

}  // namespace zo::model
