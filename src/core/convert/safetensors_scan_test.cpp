/*
 * Exercises the header scan and the file search against real files in temporary directories. Most
 * cases write a header, scan the one file and compare either the entries or the complete error
 * message, so the wording of the messages is part of what is fixed here. Expected offsets are
 * computed from the size of the header actually written. The last test builds a small tree with
 * links to show which files are collected.
 */
#include "core/convert/safetensors_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/convert/convert_test_util.h"

namespace zo::core {
namespace {

using convert_testing::TempDir;
using convert_testing::write_raw_safetensors;
namespace fs = std::filesystem;

// Reduces a scan of one file to its message. An unexpected success becomes "<ok>", which then
// shows up as the mismatch in the failed comparison.
std::string scan_error(const TempDir& dir, const std::string& file) {
  auto r = parse_all_safetensors_headers(dir.path(), {dir.path() / file});
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(SafetensorsScan, HeaderLengthAndShortFiles) {
  TempDir dir;
  // An empty header gives a length of 0, below the minimum of 1.
  write_raw_safetensors(dir.path() / "zero.safetensors", "");
  EXPECT_EQ(scan_error(dir, "zero.safetensors"), "failed to parse safetensors header in " +
                                                     (dir.path() / "zero.safetensors").string() +
                                                     ": header_size 0 is out of valid range");
  {
    std::ofstream f(dir.path() / "huge.safetensors", std::ios::binary);
    // One past the limit, 67108865. The file holds nothing but the length, so the refusal must
    // come before any header byte is read.
    const std::uint64_t n = kMaxSafetensorsHeaderBytes + 1;
    // Writes the low byte first, the order the scan expects. The cast keeps the lowest 8 bits of
    // each shifted value.
    for (int b = 0; b < 8; ++b) f.put(static_cast<char>(n >> (8 * b)));
  }
  EXPECT_NE(scan_error(dir, "huge.safetensors").find("header_size 67108865 is out of valid range"), std::string::npos);
  {
    std::ofstream f(dir.path() / "cap.safetensors", std::ios::binary);
    const std::uint64_t n = kMaxSafetensorsHeaderBytes;
    for (int b = 0; b < 8; ++b) f.put(static_cast<char>(n >> (8 * b)));
    // Two bytes follow where 67108864 are announced, so the read stops at the end of the file.
    f << "{}";
  }
  // The largest length is accepted; the file then ends before the header does.
  EXPECT_EQ(scan_error(dir, "cap.safetensors"),
            "failed to read " + (dir.path() / "cap.safetensors").string() + ": failed to fill whole buffer");
  // Three bytes are too few even for the 8-byte length.
  dir.write("short.safetensors", "abc");
  EXPECT_EQ(scan_error(dir, "short.safetensors"),
            "failed to read " + (dir.path() / "short.safetensors").string() + ": failed to fill whole buffer");
  EXPECT_EQ(scan_error(dir, "missing.safetensors"), "failed to read " + (dir.path() / "missing.safetensors").string() +
                                                        ": No such file or directory (os error 2)");
  write_raw_safetensors(dir.path() / "notjson.safetensors", "{\"a\":");
  // Only the start of the message is compared, because the rest is the JSON parser's own text.
  EXPECT_TRUE(scan_error(dir, "notjson.safetensors")
                  .starts_with("failed to parse " + (dir.path() / "notjson.safetensors").string() + ": "));
}

TEST(SafetensorsScan, EntriesFormsOrderAndOffsets) {
  TempDir dir;
  // Header of 80 bytes: the data area starts at 88.
  std::string header =
      R"({"__metadata__": {"format": "pt"}, "w.b": {"dtype": "BF16", "shape": [2, 3], "data_offsets": [12, 24], "extra": 1},)"
      R"( "w.a": ["F32", [3], [0, 12]], "s": {"dtype": "U8", "shape": [], "data_offsets": [4, 4]}})";
  // Pads with spaces to a multiple of 8; whitespace after the object is valid JSON. A length of 83
  // gets 5 spaces, and the outer remainder turns the 8 of an aligned length into 0.
  header.append((8 - header.size() % 8) % 8, ' ');
  // 24 is the largest end offset named in the header.
  write_raw_safetensors(dir.path() / "m.safetensors", header, 24);
  auto r = parse_all_safetensors_headers(dir.path(), {dir.path() / "m.safetensors"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Taken after the padding, since the spaces count as part of the header.
  const std::uint64_t base = 8 + header.size();
  // Four names are in the header, but "__metadata__" gives no entry.
  ASSERT_EQ(r->size(), 3u);
  // The order is by name, not by position in the header or in the data. This tensor has equal
  // offsets, so its length is 0.
  EXPECT_EQ((*r)[0], (SafetensorEntry{"s", "U8", {}, "m.safetensors", base + 4, 0}));
  // Written in the array form, yet it gives the same kind of entry as the object form.
  EXPECT_EQ((*r)[1], (SafetensorEntry{"w.a", "F32", {3}, "m.safetensors", base, 12}));
  // The unknown "extra" key is ignored. The range 12 to 24 gives a length of 12.
  EXPECT_EQ((*r)[2], (SafetensorEntry{"w.b", "BF16", {2, 3}, "m.safetensors", base + 12, 12}));

  // The metadata is skipped by name before its value is looked at, so even a number is accepted
  // there.
  write_raw_safetensors(dir.path() / "meta.safetensors", R"({"__metadata__": 7})");
  auto only_meta = parse_all_safetensors_headers(dir.path(), {dir.path() / "meta.safetensors"});
  ASSERT_TRUE(only_meta.ok());
  EXPECT_TRUE(only_meta->empty());
}

// An entry's file is the path below the model directory; a file given from outside it keeps the
// path it was given with.
TEST(SafetensorsScan, EntryFileRelativeToTheModelDirectory) {
  TempDir dir;
  // A second directory supplies a file that does not begin with the model directory's components.
  TempDir other;
  const std::string header = R"({"t": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]}})";
  fs::create_directories(dir.path() / "sub");
  write_raw_safetensors(dir.path() / "sub" / "m.safetensors", header, 1);
  write_raw_safetensors(other.path() / "o.safetensors", header, 1);
  struct Case {
    fs::path given;
    fs::path file;
  };
  // The first two differ by a "." component, which is dropped in the comparison and from the
  // result. The third shares no full prefix with the model directory and keeps its path.
  const Case cases[] = {
      {dir.path() / "sub" / "m.safetensors", fs::path("sub") / "m.safetensors"},
      {dir.path() / "sub" / "." / "m.safetensors", fs::path("sub") / "m.safetensors"},
      {other.path() / "o.safetensors", other.path() / "o.safetensors"},
  };
  for (const Case& c : cases) {
    auto r = parse_all_safetensors_headers(dir.path(), {c.given});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].file, c.file) << c.given;
  }
}

TEST(SafetensorsScan, MalformedEntriesNameTheTensorAndFile) {
  struct Case {
    std::string header;
    std::string message;
  };
  // The first seven fail in the entry reader and share one message: three offsets, a negative and
  // a fractional dimension, a repeated key, a missing type, a value that is no container and an
  // array of two. The last two are well formed and fail in the later range checks.
  const Case cases[] = {
      {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4, 8]}})", "invalid tensor entry for t"},
      {R"({"t": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", "invalid tensor entry for t"},
      {R"({"t": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 4]}})", "invalid tensor entry for t"},
      {R"({"t": {"dtype": "F32", "dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})",
       "invalid tensor entry for t"},
      {R"({"t": {"shape": [1], "data_offsets": [0, 4]}})", "invalid tensor entry for t"},
      {R"({"t": 5})", "invalid tensor entry for t"},
      {R"({"t": ["F32", [1]]})", "invalid tensor entry for t"},
      {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}})",
       "invalid data_offsets for tensor t: end (4) < start (8)"},
      {R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [18446744073709551615, 18446744073709551615]}})",
       "data offset overflow for tensor t: base {base} + start 18446744073709551615"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_raw_safetensors(dir.path() / "bad.safetensors", c.header);
    std::string message = c.message;
    // The base depends on the length of the header text, so it is filled in here; 6 is the length
    // of the placeholder.
    if (auto at = message.find("{base}"); at != std::string::npos) {
      message.replace(at, 6, std::to_string(8 + c.header.size()));
    }
    EXPECT_EQ(scan_error(dir, "bad.safetensors"),
              "failed to parse safetensors header in " + (dir.path() / "bad.safetensors").string() + ": " + message)
        << c.header;
  }
}

TEST(SafetensorsScan, FileCollection) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "assistant");
  fs::create_directories(d / "sub" / "assistant");
  fs::create_directories(d / "elsewhere");
  // The content does not matter, because collection never reads the files.
  for (const fs::path& p :
       {d / "a.safetensors", d / "B.SAFETENSORS", d / ".safetensors", d / "assistant" / "x.safetensors",
        d / "sub" / "assistant" / "y.safetensors", d / "model-deepseek-v4-zo.safetensors",
        d / "elsewhere" / "target.safetensors", d / "notes.txt"}) {
    std::ofstream(p) << "x";
  }
  // A link to a file is collected under its own name, next to its target.
  fs::create_symlink(d / "elsewhere" / "target.safetensors", d / "linked.safetensors");
  // The linked directory must not be entered; otherwise the target would appear again under
  // linked_dir.
  fs::create_directory_symlink(d / "elsewhere", d / "linked_dir");
  auto files = find_safetensors_files(d);
  ASSERT_TRUE(files.ok()) << files.error().message();
  std::vector<fs::path> got = *files;
  // Directory iteration has no specified order, so the result is sorted before comparing.
  std::sort(got.begin(), got.end());
  // Left out are the upper-case name, the bare ".safetensors", the top-level assistant directory,
  // the side file and the text file. The assistant directory below sub is ordinary and its file
  // stays.
  EXPECT_EQ(got, (std::vector<fs::path>{d / "a.safetensors", d / "elsewhere" / "target.safetensors",
                                        d / "linked.safetensors", d / "sub" / "assistant" / "y.safetensors"}));
  // A directory that does not exist fails when it is opened for listing, and the error names it.
  auto missing = find_safetensors_files(d / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to read " + (d / "nope").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zo::core
