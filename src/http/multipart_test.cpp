/*
 * Checks the multipart parser from three sides: whole forms through parse_multipart, the boundary
 * lookup alone, and the reader and form extractor step by step. Most bodies use the boundary XyZ
 * and come from form(), while broken ones are written out by hand where form() would add the
 * missing delimiter. Refusals are checked mainly by status, 413 for size and 400 for malformed
 * input.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace zo::http {
namespace {

// An entry of parts holds headers, empty line and data; the CRLF added behind it belongs to the
// next delimiter. One part p gives "--XyZ\r\np\r\n--XyZ--\r\n", and an empty list gives just the
// closing line.
std::string form(const std::vector<std::string>& parts, const std::string& boundary = "XyZ") {
  std::string out;
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  out += "--" + boundary + "--\r\n";
  return out;
}

TEST(MultipartTest, ParsesFieldsAndFiles) {
  std::string body = "preamble\r\n" +
                     form({"Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper",
                           "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\nRIFF\r\n--XY\0\xff"}) +
                     "epilogue";
  // A std::string built from a literal ends at its first NUL, so the NUL is inserted here. "RIFF",
  // CRLF and "--XY" are 4 + 2 + 4 = 10 bytes, which puts it right behind a near miss of the
  // delimiter. The parser must keep all of that as data.
  body.insert(body.find("RIFF") + 10, std::string("\0", 1));
  auto parts = parse_multipart(body, "XyZ");
  ASSERT_TRUE(parts.ok()) << parts.error().message;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_EQ((*parts)[0].data, "whisper");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename.value_or(""), "a \"b\".wav");
  EXPECT_EQ((*parts)[1].content_type.value_or(""), "audio/wav");
  EXPECT_EQ((*parts)[1].data.substr(0, 10), "RIFF\r\n--XY");
}

TEST(MultipartTest, EmptyFormAndEmptyPart) {
  auto none = parse_multipart("--XyZ--\r\n", "XyZ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The part ends with its empty header line, and form() adds the CRLF that opens the delimiter,
  // so the data has length 0. The name is unquoted, which covers the other branch of the parameter
  // parser.
  auto empty = parse_multipart(form({"Content-Disposition: form-data; name=a\r\n\r\n"}), "XyZ");
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].name, "a");
  EXPECT_EQ((*empty)[0].data, "");
}

TEST(MultipartTest, RefusesHostileInput) {
  MultipartLimits limits;
  limits.max_parts = 3;
  limits.max_part_bytes = 16;
  limits.max_header_bytes = 64;
  const std::string ok_part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // Several cases differ only in which check fires first. "headers without end" leaves 38 + 2 + 1
  // = 41 bytes, under the limit of 64, so it gives 400; "endless headers" leaves 103 and gives
  // 413. In the same way an unterminated part with 1 byte of data gives 400, and one with 100
  // bytes, over the limit of 16, gives 413.
  const std::vector<Case> cases = {
      {"no opening boundary", "hello", 400},
      {"boundary inside a line only", "x--XyZ\r\n", 400},
      {"unterminated body", "--XyZ\r\n" + ok_part, 400},
      {"missing final boundary", "--XyZ\r\n" + ok_part + "\r\n", 400},
      {"junk after boundary", "--XyZjunk\r\n" + ok_part + "\r\n--XyZ--", 400},
      {"headers without end", "--XyZ\r\nContent-Disposition: form-data; name=a\r\nv", 400},
      {"header without colon", form({"Content-Disposition form-data\r\n\r\nv"}), 400},
      {"no disposition", form({"Content-Type: text/plain\r\n\r\nv"}), 400},
      {"not form-data", form({"Content-Disposition: attachment; name=a\r\n\r\nv"}), 400},
      {"no name", form({"Content-Disposition: form-data; filename=\"f\"\r\n\r\nv"}), 400},
      {"unterminated quote", form({"Content-Disposition: form-data; name=\"a\r\n\r\nv"}), 400},
      {"too many parts", form({ok_part, ok_part, ok_part, ok_part}), 413},
      {"part too large", form({"Content-Disposition: form-data; name=a\r\n\r\n" + std::string(17, 'x')}), 413},
      {"unterminated huge part", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(100, 'x'),
       413},
      {"headers too large",
       form({"Content-Disposition: form-data; name=a\r\nX-Pad: " + std::string(80, 'p') + "\r\n\r\nv"}), 413},
      {"endless headers", "--XyZ\r\nX: " + std::string(100, 'h'), 413},
      {"empty body", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_multipart(c.body, "XyZ", limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  // Exactly at the limits passes.
  auto at = parse_multipart(
      form({ok_part, ok_part, "Content-Disposition: form-data; name=a\r\n\r\n" + std::string(16, 'x')}), "XyZ", limits);
  // Three parts and 16 bytes meet the limits without passing them. After the third part the
  // closing delimiter is seen before the part count is tested, so no 413 results.
  ASSERT_TRUE(at.ok()) << at.error().message;
  EXPECT_EQ(at->size(), 3u);
}

TEST(MultipartTest, BoundaryFromContentType) {
  struct Case {
    const char* content_type;
    const char* boundary;  // nullptr: refused
  };
  // The literal with \x01 is split in two because a hex escape takes every hex digit that follows,
  // and "\x01b" would be one character. The quoted "a b:c" shows that a space is allowed inside a
  // boundary, though not at its end.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=x; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/json", nullptr},
      {"multipart/form-data; boundary=a\x01"
       "b",
       nullptr},
      {"multipart/form-data; boundary=\"ends with space \"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    Headers h;
    h.add("content-type", c.content_type);
    auto b = multipart_boundary(h);
    ASSERT_EQ(b.ok(), c.boundary != nullptr);
    if (c.boundary) {
      EXPECT_EQ(*b, c.boundary);
    }
  }
  Headers too_long;
  // 71 characters is the shortest length refused for being too long, and 70 the longest accepted.
  too_long.add("content-type", "multipart/form-data; boundary=" + std::string(71, 'b'));
  EXPECT_FALSE(multipart_boundary(too_long).ok());
  too_long.set("content-type", "multipart/form-data; boundary=" + std::string(70, 'b'));
  EXPECT_TRUE(multipart_boundary(too_long).ok());
  EXPECT_FALSE(multipart_boundary(Headers()).ok());
}

TEST(MultipartTest, ReaderHandsOutEarlierPartsBeforeALaterOneFails) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nA\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nB\r\n--XyZ--";
  MultipartReader reader(body, "XyZ");
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->name, "file");
  EXPECT_EQ((*first)->data, "A");
  // The second part has a form-data disposition but no name. The failure surfaces only on this
  // call, after the first part has been handed out intact.
  auto second = reader.next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "multipart part has no field name");
  EXPECT_FALSE(reader.next().ok());  // the error sticks
}

TEST(MultipartTest, FormExtractorChecksTheContentTypeThenTheBodyLimit) {
  std::string body = form({"Content-Disposition: form-data; name=\"model\"\r\n\r\nw"});
  Request no_boundary("POST", "/v1/audio/transcriptions", body);
  no_boundary.headers.add("content-type", "multipart/form-data");
  auto r = multipart_form(no_boundary);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().body, "Invalid `boundary` for `multipart/form-data` request");

  Request big("POST", "/v1/audio/transcriptions", body);
  big.headers.add("content-type", "multipart/form-data; boundary=XyZ");
  // The body is already in memory, so this also checks that the limit holds for a body that needs
  // no reading from the wire.
  big.body_limit = 10;
  auto b = multipart_form(big);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().status, 413);

  Request ok("POST", "/v1/audio/transcriptions", body);
  ok.headers.add("content-type", "multipart/form-data; boundary=XyZ");
  // The reader views the body owned by ok, so the request has to stay in scope until the last
  // next().
  auto reader = multipart_form(ok);
  ASSERT_TRUE(reader.ok());
  auto part = reader->next();
  ASSERT_TRUE(part.ok() && part->has_value());
  EXPECT_EQ((*part)->data, "w");
  EXPECT_FALSE(reader->next()->has_value());
}

}  // namespace
}  // namespace zo::http
