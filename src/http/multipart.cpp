/*
 * Turns a multipart/form-data body held in memory into parts. multipart_form checks the content
 * type, then gets the body and returns a MultipartReader over it; parse_multipart drives the same
 * reader to the end and collects the parts. A call to next() runs read_part, which starts just
 * behind a delimiter, reads one header block and its data, and leaves pos_ just behind the
 * following delimiter. The first error ends the reader, which then repeats it.
 */
#include "http/multipart.h"

#include "base/text.h"

namespace zo::http {

namespace {

using Error = MultipartError;

base::Err<Error> bad(std::string message) { return base::err(Error{400, std::move(message)}); }

// RFC 2046 bchars: DIGIT / ALPHA / "'()+_,-./:=?" and space (not last).
bool is_boundary_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Parameters of a header value: `type; a=b; c="d \"e\""` -> {(a,b), (c,d "e)}; names lower-cased.
base::Result<std::vector<std::pair<std::string, std::string>>, Error> header_params(std::string_view value) {
  // Text before the first ';' is skipped, so a value without parameters gives an empty list.
  // Duplicate names are kept in order, and the callers here use the first one.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // An '=' behind the next ';' belongs to a later parameter: in "; foo; a=b" only foo is
    // dropped, and the loop resumes at the ';' before a.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A parameter without a value ("; foo;"): skip it.
      i = semi;
      continue;
    }
    std::string name = base::ascii_lowercase(base::trim_http_white_space(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // A backslash makes the next character literal, so \" does not close the string. A ';'
        // inside the quotes is plain data too, because the search for the next one starts after
        // the closing quote.
        if (c == '\\' && i < value.size()) {
          v.push_back(value[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v.push_back(c);
        }
      }
      if (!closed) return bad("unterminated quoted parameter in multipart header");
      i = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      v = std::string(base::trim_http_white_space(
          value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

}  // namespace

base::Result<std::string, MultipartError> multipart_boundary(const Headers& headers) {
  auto ct = headers.get("content-type");
  if (!ct) return bad("missing multipart/form-data content type");
  std::string_view value = *ct;
  if (base::ascii_lowercase(base::trim_http_white_space(value.substr(0, value.find(';')))) != "multipart/form-data") {
    return bad("content type is not multipart/form-data");
  }
  ZO_TRY(auto params, header_params(value));
  for (const auto& [name, v] : params) {
    if (name != "boundary") continue;
    // A space passes is_boundary_char, so a trailing one has to be caught here. Testing empty()
    // first keeps back() defined.
    if (v.empty() || v.size() > 70 || v.back() == ' ') return bad("invalid multipart boundary");
    for (char c : v) {
      if (!is_boundary_char(c)) return bad("invalid multipart boundary");
    }
    return v;
  }
  return bad("missing multipart boundary");
}

// The delimiter includes the CRLF before the dashes, so that line break is not counted as data of
// the part it ends.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary, MultipartLimits limits)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {
  if (boundary.empty() || boundary.size() > 70) {
    failed_ = true;
    error_ = Error{400, "invalid multipart boundary"};
  }
}

base::Result<std::optional<MultipartPart>, MultipartError> MultipartReader::next() {
  if (failed_) return base::err(*error_);
  if (done_) return std::optional<MultipartPart>();
  auto r = read_part();
  // Both outcomes are final. After an error pos_ still has its old value, since it moves only when
  // a part succeeds, so parsing again would start from a stale position.
  if (!r.ok()) {
    failed_ = true;
    error_ = r.error();
  } else if (!r->has_value()) {
    done_ = true;
  }
  return r;
}

base::Result<std::optional<MultipartPart>, MultipartError> MultipartReader::read_part() {
  std::string_view body = body_;
  std::string_view inner_delimiter = delimiter_;
  size_t pos = pos_;
  if (!started_) {
    // The first delimiter starts the body or follows a preamble line.
    std::string_view first = inner_delimiter.substr(2);
    // At the very start there is no CRLF to match, so the delimiter is compared without it. With
    // boundary XyZ, a body starting "--XyZ" gives pos 5; "preamble\r\n--XyZ" matches at 8 and
    // gives 8 + 7 = 15.
    if (body.substr(0, first.size()) == first) {
      pos = first.size();
    } else {
      size_t at = body.find(inner_delimiter);
      if (at == std::string_view::npos) return bad("multipart body has no opening boundary");
      pos = at + inner_delimiter.size();
    }
    started_ = true;
  }

  // After a delimiter: "--" closes the body; otherwise optional padding and CRLF.
  if (body.substr(pos, 2) == "--") return std::optional<MultipartPart>();
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  if (body.substr(pos, 2) != "\r\n") return bad("malformed multipart boundary line");
  pos += 2;

  // Checked once a further part is known to follow, so a form with exactly max_parts parts still
  // reaches its closing delimiter and passes.
  if (parts_read_ >= limits_.max_parts) {
    return base::err(Error{413, "multipart body has more than " + std::to_string(limits_.max_parts) + " parts"});
  }

  // Part headers, up to the empty line.
  MultipartPart part;
  size_t headers_end;
  if (body.substr(pos, 2) == "\r\n") {
    headers_end = pos;  // no headers at all
  } else {
    headers_end = body.find("\r\n\r\n", pos);
    // Without an end, everything left counts as the block, so an oversized one is refused with 413
    // before the missing end is reported as 400.
    size_t block_size = (headers_end == std::string_view::npos ? body.size() : headers_end) - pos;
    if (block_size > limits_.max_header_bytes) {
      return base::err(Error{413, "multipart part headers are too large"});
    }
    if (headers_end == std::string_view::npos) return bad("multipart part headers have no end");
    headers_end += 2;  // keep the last header's CRLF inside the block
  }
  // For "A: b\r\n\r\n" at offset 0 the search finds 4, headers_end becomes 6 and the block is "A:
  // b\r\n"; the + 2 after the loop skips the empty line, so data starts at 8.
  std::string_view block = body.substr(pos, headers_end - pos);
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed multipart part header");
    part.headers.add(std::string(base::trim_http_white_space(line.substr(0, colon))),
                     std::string(base::trim_http_white_space(line.substr(colon + 1))));
  }
  pos = headers_end + 2;

  auto disposition = part.headers.get("content-disposition");
  if (!disposition || base::ascii_lowercase(
                          base::trim_http_white_space(disposition->substr(0, disposition->find(';')))) != "form-data") {
    return bad("multipart part has no form-data content disposition");
  }
  ZO_TRY(auto params, header_params(*disposition));
  // A flag instead of a test for an empty part.name, because an empty name value is accepted. The
  // first name and the first filename win.
  bool has_name = false;
  for (auto& [name, v] : params) {
    if (name == "name" && !has_name) {
      part.name = std::move(v);
      has_name = true;
    } else if (name == "filename" && !part.filename) {
      part.filename = std::move(v);
    }
  }
  if (!has_name) return bad("multipart part has no field name");
  if (auto ct = part.headers.get("content-type")) part.content_type = std::string(*ct);

  // Data runs to the next delimiter, which must start a line.
  size_t end = body.find(inner_delimiter, pos);
  size_t size = (end == std::string_view::npos ? body.size() : end) - pos;
  // Tested before the missing delimiter and before the copy: an oversized part gives 413 even when
  // unterminated, and its data is not duplicated.
  if (size > limits_.max_part_bytes) {
    return base::err(Error{413, "multipart part is larger than " + std::to_string(limits_.max_part_bytes) + " bytes"});
  }
  if (end == std::string_view::npos) return bad("multipart body ends before its closing boundary");
  part.data = std::string(body.substr(pos, size));
  pos_ = end + inner_delimiter.size();
  ++parts_read_;
  return std::optional<MultipartPart>(std::move(part));
}

base::Result<std::vector<MultipartPart>, MultipartError> parse_multipart(std::string_view body,
                                                                         std::string_view boundary,
                                                                         const MultipartLimits& limits) {
  MultipartReader reader(body, boundary, limits);
  std::vector<MultipartPart> parts;
  while (true) {
    ZO_TRY(auto part, reader.next());
    if (!part.has_value()) return parts;
    parts.push_back(std::move(*part));
  }
}

Extracted<MultipartReader> multipart_form(Request& req, const MultipartLimits& limits) {
  auto boundary = multipart_boundary(req.headers);
  // Returning here means the body has not been asked for yet, so a wrong content type costs no
  // body read.
  if (!boundary.ok()) return base::err(Response::text(400, "Invalid `boundary` for `multipart/form-data` request"));
  ZO_TRY(auto body, body_bytes(req));
  return MultipartReader(body, *boundary, limits);
}

}  // namespace zo::http
