// json_body<T>: the JSON body extractor, on the base JSON reader and typed binding.
//
// In order: the content type must be JSON (415), the body is read under the request's limit
// (413/400), the text must be one well-formed JSON document (400 "Failed to parse the request
// body as JSON: ..."), and it must bind to T (422 "Failed to deserialize the JSON body into the
// target type: PATH: MESSAGE at line L column C"; duplicate keys and wrong types land here).
//
//   auto body = json_body<GenerateHttpRequest>(req);
//   if (!body.ok()) return body.error();
#pragma once

#include "base/json_bind.h"
#include "http/extract.h"

namespace zo::http {

template <class T>
Extracted<T> json_body(Request& req) {
  auto text = json_body_text(req);
  if (!text.ok()) return base::err(std::move(text).error());
  auto value = base::json::bind_detail::parse_for_binding(*text);
  if (!value.ok()) return base::err(json_syntax_rejection(value.error().error().to_string()));
  T out{};
  base::json::Cursor cursor(*value, base::json::BindMode::kText, *text);
  auto bound = base::json::read(cursor, out);
  if (!bound.ok()) {
    return base::err(json_data_rejection(bound.error().path, bound.error().error().to_string()));
  }
  return out;
}

}  // namespace zo::http
