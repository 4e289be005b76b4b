// The artefact fingerprint of a model pack: a domain-separated SHA-256 over the manifest
// bytes, the hub blob identity and size of every weight file, and the tokenizer, config and
// chat-template side files. Weight files are never read. A pack whose weight files are not
// hub-cache links (plain files) has no fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/artifacts.h"

namespace zo::model {

// The two domains in use (the zero byte after the text is part of the hashed domain).
inline constexpr std::string_view kPrefixCacheArtifactDomain{"zo.mlx.prefix_cache.artifact.v1\0", 32};
inline constexpr std::string_view kBatchedDecodeArtifactDomain{"zo.mlx.batched_decode.artifact.v1\0", 34};

// 64 lower-case hex digits, or nullopt when the manifest cannot be read or any weight file is
// not a link to a 64-hex blob of readable size.
std::optional<std::string> artifact_fingerprint_sha256_with_domain(const core::NativeModelArtifacts& artifacts,
                                                                   std::string_view domain);

// Each byte as two lower-case hex digits.
std::string hex_digest(const std::array<uint8_t, 32>& digest);

}  // namespace zo::model
