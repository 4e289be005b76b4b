/*
 * Builds the expert-streaming errors and turns them into text. Each factory sets the kind and the
 * one payload that kind carries, leaving the other at zero or empty, so the defaulted equality
 * compares equal for two errors with the same cause. to_string picks the sentence by kind.
 */
#include "model/weights/expert_stream_error.h"

#include <utility>

namespace zo::model {

// The braces fill kind, byte count and message by position, so the field order in the struct
// matters here.
ExpertStreamError ExpertStreamError::pack_requires_streaming(std::uint64_t bytes) {
  return {Kind::PackRequiresStreaming, bytes, {}};
}
ExpertStreamError ExpertStreamError::manifest_missing() { return {Kind::ManifestMissing, 0, {}}; }
ExpertStreamError ExpertStreamError::invalid_manifest(std::string message) {
  return {Kind::InvalidManifest, 0, std::move(message)};
}
ExpertStreamError ExpertStreamError::invalid_switch(std::string message) {
  return {Kind::InvalidSwitch, 0, std::move(message)};
}
ExpertStreamError ExpertStreamError::paging(std::string message) { return {Kind::Paging, 0, std::move(message)}; }

std::string ExpertStreamError::to_string() const {
  switch (kind) {
    case Kind::PackRequiresStreaming:
      // Starting from std::string makes each + a concatenation, since two C strings cannot be
      // added. The size is printed in plain bytes: 2048 reads "about 2048 bytes".
      return std::string("expert streaming is REQUIRED by this pack (") + kExpertStreamFileName +
             ": required=true); re-run with --stream-experts or " + kExpertStreamSwitch +
             "=1. A full-resident load would need about " + std::to_string(estimated_full_resident_bytes) +
             " bytes and is refused to avoid OOM / swap thrash";
    case Kind::ManifestMissing:
      return std::string("expert streaming was requested but ") + kExpertStreamFileName +
             " is missing in the model directory; refusing to guess which tensors to stream";
    case Kind::InvalidManifest: return "invalid expert stream manifest: " + message;
    case Kind::InvalidSwitch: return std::string("invalid ") + kExpertStreamSwitch + " value: " + message;
    case Kind::Paging: return "expert stream paging failed: " + message;
  }
  return message;
}

}  // namespace zo::model
