/*
 * Builds byte strings shaped like safetensors files in memory and checks what the header parser
 * returns for good, corrupt and randomly damaged ones. A helper joins a length prefix, a JSON
 * header and filler data, and the tests hand the bytes to the parser without touching the disk. A
 * good image must yield tensor entries with offsets counted from the start of the file. A corrupt
 * one must yield an error that begins with a fixed text, so a change of wording in the parser
 * shows up here.
 */
#include "array/safetensors_header.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zo::array {
namespace {

// A file image: length prefix, header text, then `data_bytes` bytes of data.
std::string file_with(const std::string& header, size_t data_bytes, uint64_t length_override = 0,
                      bool override_length = false) {
  std::string f(8, '\0');
  // The flag is separate from the value, so that an override of 0 could still be told apart from
  // no override.
  const uint64_t n = override_length ? length_override : header.size();
  // The prefix is an unsigned 64-bit length, lowest byte first: a header of 300 bytes (0x12c) is
  // stored as 2c 01 and six zero bytes.
  for (int k = 0; k < 8; ++k) f[k] = char((n >> (8 * k)) & 0xff);
  f += header;
  f.append(data_bytes, '\x5a');
  return f;
}

base::Result<SafetensorsIndex> parse(const std::string& f) {
  return parse_safetensors_header(reinterpret_cast<const uint8_t*>(f.data()), f.size());
}

TEST(SafetensorsHeader, ReadsAValidHeader) {
  // Unaligned offsets (3) are fine; a zero-size tensor and a scalar are allowed.
  const std::string h = R"({"__metadata__":{"format":"pt","note":"caf\u00e9"},)"
                        R"("b":{"dtype":"BF16","shape":[2,3],"data_offsets":[3,15]},)"
                        R"("a":{"dtype":"F8_E4M3","shape":[3],"data_offsets":[0,3],"extra":[{"x":null}]},)"
                        R"("s":{"dtype":"I32","shape":[],"data_offsets":[15,19]},)"
                        R"("z":{"dtype":"F32","shape":[0,4],"data_offsets":[19,19]}})";
  // The data region is 19 bytes: a fills 0 to 3, b 3 to 15 (6 elements of 2 bytes), s 15 to 19,
  // and z is empty at 19. An empty tensor may thus sit exactly at the end of the data. The image
  // is a temporary that dies with this statement, so the names and metadata read below must not
  // point into it.
  auto r = parse(file_with(h, 19));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->tensors.size(), 4u);
  // Entries keep the order of the header, not of names or offsets: b is listed first although a
  // sorts before it and starts at byte 0.
  EXPECT_EQ(r->tensors[0].name, "b");
  EXPECT_EQ(r->tensors[0].dtype.code, 12);
  EXPECT_EQ(r->tensors[0].shape, (std::vector<int32_t>{2, 3}));
  // The header counts offsets from the start of the data; the parser adds the 8 prefix bytes and
  // the header length, so begin indexes the whole file.
  EXPECT_EQ(r->tensors[0].begin, 8 + h.size() + 3);
  EXPECT_EQ(r->tensors[1].dtype.code, 1);  // raw fp8 bytes load as Uint8
  EXPECT_TRUE(r->tensors[2].shape.empty());
  // The JSON escape for U+00E9 comes out as its two UTF-8 bytes.
  EXPECT_EQ(r->metadata.at("note"), "caf\xc3\xa9");
  EXPECT_EQ(r->data_base, 8 + h.size());
}

TEST(SafetensorsHeader, CorruptCorpusGivesClearErrors) {
  // The largest u64 still parses as a number; with a 0 appended it has 21 digits and must be
  // rejected instead of wrapping.
  const std::string big = "18446744073709551615";  // 2^64 - 1
  struct Case {
    std::string file;
    std::string error;  // expected text (prefix match)
  };
  // Makes the entry the only tensor, w. The default of 16 data bytes leaves room for the small
  // offsets used, so an entry fails for its own defect and not for lack of data.
  auto one = [](const std::string& entry, size_t data = 16) { return file_with(R"({"w":)" + entry + "}", data); };
  // Several cases sit on an arithmetic edge. A header length of 2^64 - 8 would wrap to 0 if the 8
  // prefix bytes were added before comparing with the file size. Three dims of 2^31 - 1 multiply
  // to about 2^93 and overflow the element count, while two of them times 4 give 2^64 - 2^34 + 4,
  // which fits until it is multiplied by 4 bytes per element. With both offsets at 2^64 - 1 the
  // length is 0, and that mismatch is reported before the bounds.
  const Case cases[] = {
      {std::string(7, '\0'), "file too small (7 bytes)"},
      {file_with("{}", 0, 3, true), "header length 3 exceeds file size 10"},
      {file_with("{}", 0, ~uint64_t(7), true), "header length 18446744073709551608 exceeds file size 10"},
      {file_with(R"({"w":{"dtype":"F32","sha)", 0), "unterminated string at byte"},
      {file_with(R"({"w":{"dtype":"F32","shape":[1],)", 0), "expected '\"' at byte 32 of the header"},
      {file_with("", 0), "empty header"},
      {file_with("[1,2]", 0), "header is not a JSON object"},
      {file_with(R"({} x)", 0), "trailing characters at byte 3 of the header"},
      {one(R"({"dtype":"F64","shape":[2],"data_offsets":[0,16]})"), "tensor entry w: unsupported dtype F64"},
      {one(R"({"dtype":"Q4","shape":[2],"data_offsets":[0,16]})"), "tensor entry w: unsupported dtype Q4"},
      {one(R"({"shape":[2],"data_offsets":[0,8]})"), "tensor entry w missing dtype"},
      {one(R"({"dtype":"F32","data_offsets":[0,8]})"), "tensor entry w missing shape"},
      {one(R"({"dtype":"F32","shape":[2]})"), "tensor entry w missing data_offsets"},
      {one(R"([1])"), "tensor entry w is not an object"},
      {one(R"({"dtype":"F32","shape":[-2],"data_offsets":[0,8]})"), "shape dim is not a u64 in w"},
      {one(R"({"dtype":"F32","shape":[2.5],"data_offsets":[0,8]})"), "shape dim is not a u64 in w"},
      {one(R"({"dtype":"F32","shape":[)" + big + "0],\"data_offsets\":[0,8]}"), "shape dim is not a u64 in w"},
      {one(R"({"dtype":"F32","shape":[2147483648],"data_offsets":[0,8]})"),
       "tensor entry w: shape dim 0=2147483648 exceeds i32::MAX"},
      {one(R"({"dtype":"F32","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,8]})"),
       "tensor entry w: shape overflows"},
      {one(R"({"dtype":"F32","shape":[2147483647,2147483647,4],"data_offsets":[0,8]})"),
       "tensor entry w: byte length overflows"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[8,0]})"),
       "tensor entry w: data_offsets [8,0] has start > end"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[0]})"), "tensor entry w data_offsets must have 2 elements"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[0,8,9]})"),
       "tensor entry w data_offsets must have 2 elements"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[-1,8]})"), "tensor entry w data_offsets[0] not u64"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[0,12]})"),
       "tensor entry w: data_offsets byte length 12 does not match dtype F32 expected 8"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[12,20]})"),
       "tensor entry w: data_offsets [12,20] out of bounds (data 16 bytes)"},
      {one(R"({"dtype":"F32","shape":[2],"data_offsets":[)" + big + "," + big + "]})"),
       "tensor entry w: data_offsets byte length 0 does not match"},
      {file_with(R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},)"
                 R"("b":{"dtype":"U8","shape":[4],"data_offsets":[6,10]}})",
                 16),
       "tensors a and b have overlapping data_offsets"},
      {file_with(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                 R"("a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
                 16),
       "duplicate tensor name a"},
      {one(R"({"dtype":"F32","shape":[)" + std::string(100, '1').insert(1, ",") + "]}"), "shape dim is not a u64 in w"},
      {one(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":)" + std::string(100000, '[')), "nesting too deep"},
      {one(R"({"dtype":"F32","shape":[)" +
           [] {
             std::string s;
             // All 65 dims are 1, so the tensor has one element and its 4 bytes match; only the
             // number of dims is wrong.
             for (int i = 0; i < 65; ++i) s += i ? ",1" : "1";
             return s;
           }() +
           R"(],"data_offsets":[0,4]})"),
       "tensor entry w has more than 64 dimensions"},
      {file_with(R"({"__metadata__":{"k":1}})", 0), "__metadata__ value of k is not a string"},
      {file_with(R"({"w":{"dtype":"F32\ud800","shape":[1]}})", 0), "lone surrogate"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.file);
    // This must stop the test, since the next line reads an error that only a failed result has.
    ASSERT_FALSE(r.ok()) << "expected: " << c.error;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
  }
}

TEST(SafetensorsHeader, MutatedFilesNeverCrash) {
  // Truncations and random byte flips of a valid file: each either parses or fails cleanly
  // (the sanitizer build checks that no read leaves the buffer).
  const std::string valid =
      file_with(R"({"__metadata__":{"a":"b"},"x":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]},)"
                R"("y":{"dtype":"U32","shape":[1],"data_offsets":[8,12]}})",
                12);
  // The fixed seed gives the same mutations on each run, so a failing round can be repeated.
  std::mt19937 rng(1);
  int ok = 0;
  // The loop stops short of the full length. Even losing one byte must fail: 11 data bytes remain
  // and y ends at 12.
  for (size_t cut = 0; cut < valid.size(); ++cut) ok += parse(valid.substr(0, cut)).ok();
  EXPECT_EQ(ok, 0) << "no truncation of a file is valid";
  for (int round = 0; round < 3000; ++round) {
    std::string f = valid;
    const int flips = 1 + int(rng() % 3);
    // The byte is replaced by a random value, which may equal the old one or land in the filler
    // data, so some mutated files still parse.
    for (int k = 0; k < flips; ++k) f[rng() % f.size()] = char(rng());
    // Exact-size copy so that any overrun is outside the allocation.
    std::vector<uint8_t> buf(f.begin(), f.end());
    auto r = parse_safetensors_header(buf.data(), buf.size());
    if (r.ok()) {
      // The end offset is absolute, so it is compared with the size of the whole file and not of
      // the data region.
      for (const auto& t : r->tensors) ASSERT_LE(t.end, buf.size());
    }
  }
}

}  // namespace
}  // namespace zo::array
