// multipart/form-data parsing (RFC 7578) over a body already in memory, with size limits.
//
// The parser never copies more than it returns, never reads past the body, and refuses
// (instead of guessing) on a missing or malformed boundary, part headers without an end, a
// part without a form-data name, a body that ends before its closing delimiter, and anything
// over the limits. Size refusals carry status 413, malformed input 400.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/extract.h"
#include "http/headers.h"

namespace zo::http {

struct MultipartLimits {
  size_t max_parts = 64;
  size_t max_part_bytes = size_t{64} << 20;  // data of one part
  size_t max_header_bytes = 8 * 1024;        // header block of one part
};

struct MultipartPart {
  std::string name;                         // the form field name
  std::optional<std::string> filename;      // present for file fields
  std::optional<std::string> content_type;  // the part's own Content-Type
  Headers headers;                          // every header of the part
  std::string data;
};

struct MultipartError {
  int status = 400;
  std::string message;
};

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not; 1 to 70
// characters of the boundary alphabet).
base::Result<std::string, MultipartError> multipart_boundary(const Headers& headers);

// Reads a form part by part, so a caller can refuse a part before the rest is parsed.
// The reader views `body` (and keeps a copy of the boundary); the body must outlive it.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary, MultipartLimits limits = {});
  // The next part, nullopt after the closing delimiter. After an error, returns it again.
  base::Result<std::optional<MultipartPart>, MultipartError> next();

 private:
  base::Result<std::optional<MultipartPart>, MultipartError> read_part();

  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  size_t pos_ = 0;
  size_t parts_read_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  std::optional<MultipartError> error_;
};

// The whole form at once.
base::Result<std::vector<MultipartPart>, MultipartError> parse_multipart(std::string_view body,
                                                                         std::string_view boundary,
                                                                         const MultipartLimits& limits = {});

// The form extractor: a multipart/form-data content type with a valid boundary (else 400
// "Invalid `boundary` for `multipart/form-data` request"), then the body under the request's
// limit (413/400 as body_bytes). The reader views the request's body: keep `req` alive.
Extracted<MultipartReader> multipart_form(Request& req, const MultipartLimits& limits = {});

}  // namespace zo::http
