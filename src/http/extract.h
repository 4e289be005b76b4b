// Request extractors and the plain-text rejections they answer with.
//
// These are the framework's own refusals, sent before a handler sees bad input; they are
// plain text ("text/plain; charset=utf-8"), not the server's JSON error envelope:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: " + reader message
//   422 "Failed to deserialize the JSON body into the target type: " + path + ": " + message
//   413/400 "Failed to buffer the request body: " + cause
//   400 "Failed to deserialize query string: " + reader message
//   400 "Invalid URL: " + message
//
// Each extractor returns the extracted value or the rejection Response to send as it is:
//   ZO_TRY-style use:  auto body = json_body_text(req); if (!body.ok()) return body.error();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace zo::http {

template <class T>
using Extracted = base::Result<T, Response>;

// True for "application/json" and any "application/<subtype>+json", parameters ignored,
// compared without case.
bool is_json_content_type(const Headers& headers);

Response body_buffer_rejection(const BodyError& error);
Response json_content_type_rejection();
Response json_syntax_rejection(std::string_view reader_message);
// `path` is the failing field's path ("input_tokens[0]", "sampling.top_k"); empty at the root.
Response json_data_rejection(std::string_view path, std::string_view reader_message);
Response query_rejection(std::string_view reader_message);
Response path_rejection(std::string_view message);

// The whole body under the request's body limit (413 over it, 400 when the read broke).
Extracted<std::string_view> body_bytes(Request& req);
// Checks the JSON content type (415), then reads the body as body_bytes does. Parsing and
// binding are the caller's, with json_syntax_rejection/json_data_rejection for their errors.
Extracted<std::string_view> json_body_text(Request& req);

// The query string as decoded pairs in order; no query gives an empty list. A repeated key is
// refused when `unique` (serde's "duplicate field `NAME`"), as typed query records do.
Extracted<std::vector<std::pair<std::string, std::string>>> query_pairs(const Request& req, bool unique);

// A path capture as an unsigned 64-bit decimal ("Invalid URL: Cannot parse `abc` to a `u64`").
Extracted<uint64_t> path_u64(const Request& req, std::string_view name);
// A path capture as text. REQUIRES: the route declares the capture.
std::string_view path_text(const Request& req, std::string_view name);

}  // namespace zo::http
