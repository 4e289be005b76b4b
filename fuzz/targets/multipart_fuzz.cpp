// The multipart/form-data reader of the audio upload routes: the boundary from a Content-Type
// header, then the body part by part under small limits. Parts come back within the body and the
// limits, and a reader that failed keeps giving the same error.
#include "fuzz_target.h"
#include "http/multipart.h"

ZO_FUZZ_TARGET(multipart) {
  namespace http = zo::http;
  zo::fuzz::InputReader in(data, size);
  const std::uint8_t header_len = in.take_byte();
  http::Headers headers;
  headers.set("content-type", std::string(in.take_text(header_len % 96)));
  const std::string_view body = in.rest();
  http::MultipartLimits limits;
  limits.max_parts = 8;
  limits.max_part_bytes = 4096;
  limits.max_header_bytes = 512;
  auto boundary = http::multipart_boundary(headers);
  if (!boundary.ok()) return 0;
  ZO_FUZZ_EXPECT(multipart, !boundary->empty() && boundary->size() <= 70);
  auto whole = http::parse_multipart(body, *boundary, limits);
  if (whole.ok()) ZO_FUZZ_EXPECT(multipart, whole->size() <= limits.max_parts);
  http::MultipartReader reader(body, *boundary, limits);
  while (true) {
    auto part = reader.next();
    if (!part.ok()) {
      ZO_FUZZ_EXPECT(multipart, part.error().status == 400 || part.error().status == 413);
      auto again = reader.next();
      ZO_FUZZ_EXPECT(multipart, !again.ok() && again.error().message == part.error().message);
      break;
    }
    if (!part->has_value()) break;
    ZO_FUZZ_EXPECT(multipart, (*part)->data.size() <= limits.max_part_bytes && (*part)->data.size() <= body.size());
  }
  return 0;
}
