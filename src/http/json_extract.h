// json_body<T>: the JSON body extractor, on the base JSON reader and typed binding.
//
// In order: the content type must be JSON (415), the body is read under the request's limit
// (413/400), then the text is bound to T as a scanning reader would: the first fault in text
// order decides, a syntax fault (400 "Failed to parse the request body as JSON: ...") or a value
// that does not fit T (422 "Failed to deserialize the JSON body into the target type: PATH:
// MESSAGE at line L column C"; duplicate keys and wrong types land here). A wrong type before a
// syntax error is a 422, a syntax error before it a 400.
//
//   auto body = json_body<GenerateHttpRequest>(req);
//   if (!body.ok()) return body.error();
#pragma once

#include "base/json_bind.h"
#include "http/extract.h"

namespace zo::http {

template <class T>
Extracted<T> json_body(Request& req) {
  ZO_TRY(std::string_view text, json_body_text(req));
  auto bound = base::json::from_text<T>(text);
  if (!bound.ok()) {
    const base::json::BindError& e = bound.error();
    if (e.syntax) return base::err(json_syntax_rejection(e.error().to_string()));
    return base::err(json_data_rejection(e.path, e.error().to_string()));
  }
  return std::move(bound).value();
}

// The first JSON value of `text` bound to T; whatever follows that value is not read. The error
// is the rejection text json_body would answer with ("Failed to parse the request body as JSON:
// ...", "Failed to deserialize the JSON body into the target type: PATH: ..."), for front ends
// that answer body rejections in an error shape of their own.
template <class T>
base::Result<T, std::string> bind_leading_json_value(std::string_view text) {
  auto bound = base::json::from_text<T>(text);
  if (!bound.ok() && bound.error().syntax && bound.error().message == "trailing characters") {
    base::json::Value head;
    (void)base::json::bind_detail::parse_for_binding(text, head);
    if (head.end_offset() > 0) bound = base::json::from_text<T>(text.substr(0, head.end_offset()));
  }
  if (bound.ok()) return std::move(bound).value();
  const base::json::BindError& e = bound.error();
  if (e.syntax) return base::err(json_syntax_rejection(e.error().to_string()).body);
  return base::err(json_data_rejection(e.path, e.error().to_string()).body);
}

// json_body_text, then bind_leading_json_value; the error is the rejection text (the content
// type's, the body read's or the binding's).
template <class T>
base::Result<T, std::string> leading_json_body(Request& req) {
  auto text = json_body_text(req);
  if (!text.ok()) return base::err(std::move(text).error().body);
  return bind_leading_json_value<T>(*text);
}

}  // namespace zo::http
