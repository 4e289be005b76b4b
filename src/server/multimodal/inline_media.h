// Inline media payloads: clients send media inside the request body as data: URIs or bare
// base64 text, never by reference. Pure functions, safe on any thread.
//
//   auto [type, bytes] = decode_data_uri("data:image/png;base64,iVBOR...").value();
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/multimodal/media_error.h"

namespace zo::server::multimodal {

struct InlinePayload {
  std::string media_type;  // the URI's text before its first ";", exactly as written
  std::vector<std::uint8_t> bytes;
};

// "data:<header>,<base64>" whose header contains "base64". Remote URLs and other schemes are
// Unsupported; a missing comma is InvalidInput.
MediaResult<InlinePayload> decode_data_uri(std::string_view uri);

// Standard, canonical base64 (padding required, no inner white space) after trimming white
// space at both ends.
MediaResult<std::vector<std::uint8_t>> decode_base64(std::string_view payload);

// A processor configuration file parsed as one JSON document; failures are Config errors
// "<file name>: <cause>".
MediaResult<base::json::Value> read_json(const std::string& path);

}  // namespace zo::server::multimodal
