/*
 * Exercises the row reader on small safetensors files that the fixture writes into a temporary
 * directory. The tests compare whole error texts in most cases, so they pin down the order of the
 * checks as well as the wording. Several headers are built to pass each check before the one under
 * test. Two tests change the file's size with resize_file, one before opening to make a large file
 * cheaply and one after opening to cut data away.
 */
#include "mlx_sys/io_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::io_rows {
namespace {

namespace fs = std::filesystem;

class RowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // Writes the 8-byte little-endian length, the header and the data, and returns the path. A
  // nonzero len_override goes into the prefix in place of the true header size, which lets a tiny
  // file claim a huge header.
  std::string write(const std::string& header, const std::string& data, uint64_t len_override = 0) {
    std::string path = (dir_ / ("r" + std::to_string(n_++) + ".safetensors")).string();
    std::ofstream out(path, std::ios::binary);
    uint64_t n = len_override ? len_override : header.size();
    for (int i = 0; i < 8; ++i) out.put(char((n >> (8 * i)) & 0xff));
    out << header << data;
    return path;
  }
  // A [6, 2] U8 tensor "w" whose row i holds bytes {i, 10 + i}.
  std::string table_file() {
    std::string data;
    for (int i = 0; i < 6; ++i) data += {char(i), char(10 + i)};
    // "x" shares its byte with "w", which the reader accepts because it checks entries one at a
    // time. It is there as a name the header has, for the forbidden-name case.
    return write(
        R"({"w":{"dtype":"U8","shape":[6,2],"data_offsets":[0,12]},"x":{"dtype":"U8","shape":[1,1],"data_offsets":[0,1]}})",
        data);
  }
  // A successful open yields "<ok>", so a missing refusal shows up as a plain text mismatch.
  std::string open_error(const std::string& path, std::vector<std::string> names, size_t rank = 2,
                         std::vector<std::string> forbidden = {}) {
    auto r = SafetensorsRowReader::open_inner(path, names, rank, forbidden);
    return r.ok() ? "<ok>" : r.error();
  }
  zo::base::TempDir tmp_{"zo-rows-test"};
  fs::path dir_;
  // Numbers the files, so that one test can write several without overwriting an earlier one.
  int n_ = 0;
};

TEST_F(RowReaderTest, GathersRowsInOrder) {
  auto r = SafetensorsRowReader::open_inner(table_file(), {"w"}, 2, {});
  ASSERT_TRUE(r.ok()) << r.error();
  auto rows = r.value().gather_rows("w", {5, 5, 0});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows.value().shape(), (std::vector<int32_t>{3, 2}));
  const MlxArray& a = rows.value();
  // MLX arrays are lazy; the data pointer may be read only after evaluation.
  eval({&a});
  const uint8_t* p = mlx_array_data_uint8(a.raw());
  EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{5, 15, 5, 15, 0, 10}));
  // Three rows of 2 bytes: the repeated row 5 counts twice.
  EXPECT_EQ(r.value().bytes_read(), 6u);
  auto empty = r.value().gather_rows("w", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().shape(), (std::vector<int32_t>{0, 2}));
  // Row 1 is valid and 6 is one past the last row. The error gives the index within the ids, here
  // 1.
  auto oob = r.value().gather_rows("w", {1, 6});
  ASSERT_FALSE(oob.ok());
  EXPECT_EQ(oob.error(), "gather w: row id 6 at position 1 out of bounds (rows 6)");
  EXPECT_EQ(r.value().gather_rows("nope", {0}).error(), "unknown tensor nope");
}

// The limit is inclusive: two 2-byte rows fill a budget of 4 exactly and pass, while a third makes
// 6 and is refused.
TEST_F(RowReaderTest, OutputBudget) {
  auto r = SafetensorsRowReader::open_inner(table_file(), {"w"}, 2, {});
  ASSERT_TRUE(r.ok());
  r.value().max_output_bytes = 4;
  EXPECT_TRUE(r.value().gather_rows("w", {0, 1}).ok());
  EXPECT_EQ(r.value().gather_rows("w", {0, 1, 2}).error(),
            "gather w: output 6 bytes exceeds budget 4 bytes (3 rows x 2 bytes/row)");
}

TEST_F(RowReaderTest, OpenRules) {
  std::string path = table_file();
  EXPECT_EQ(open_error(path, {"w", "w"}), "open_selected " + path + ": duplicate tensor request \"w\"");
  EXPECT_EQ(open_error(path, {"q"}), "open_selected " + path + ": tensor \"q\" not found in header");
  EXPECT_EQ(open_error(path, {"w"}, 2, {"x"}), "forbidden tensor \"x\" in " + path);
  EXPECT_EQ(open_error(path, {"w"}, 3), "tensor entry w: expected rank-3 shape, got rank 2");
  // The file holds only 10 bytes, yet the cap is what gets reported, because it is tested before
  // the file size.
  std::string cap = write("{}", "", 100000000);
  EXPECT_EQ(open_error(cap, {}), "safetensors header length 100000000 reaches or exceeds cap 100000000 in " + cap);
  // One less than the cap gets through to the size check, which sees 8 prefix bytes plus the 2 of
  // "{}".
  std::string below = write("{}", "", 99999999);
  EXPECT_EQ(open_error(below, {}), "safetensors header length 99999999 exceeds file size 10 in " + below);
  // The byte range agrees with the shape, both being empty, so only the rule against zero
  // dimensions can refuse it.
  std::string zero = write(R"({"z":{"dtype":"U8","shape":[0,2],"data_offsets":[0,0]}})", "");
  EXPECT_EQ(open_error(zero, {"z"}), "tensor entry z: shape dim 0 must be positive, got 0");
  std::string f64 = write(R"({"z":{"dtype":"F64","shape":[1,1],"data_offsets":[0,8]}})", std::string(8, 'a'));
  EXPECT_EQ(open_error(f64, {"z"}), "tensor entry z: unsupported dtype F64");
  // The header is 55 bytes long, so data starts at 63 and the tensor would end at 67, past the 65
  // bytes of the file.
  std::string oob = write(R"({"z":{"dtype":"U8","shape":[2,2],"data_offsets":[0,4]}})", "ab");
  EXPECT_EQ(open_error(oob, {"z"}), "tensor entry z: data_offsets [0,4] out of bounds (file " +
                                        std::to_string(8 + 55 + 2) + " bytes, data_base 63)");
}

// Each case is a header with one entry "t" and the error it must give. Two pairs sit close to a
// limit. 4 * 2147483647 * 2147483647 elements still fit in 64 bits, and only the factor 4 for F32
// overflows. Offsets that are both 2^64 - 1 fail on their zero length first, while a start one
// lower has the right length of 1 and so reaches the overflow check.
TEST_F(RowReaderTest, EntryRules) {
  auto entry = [](const std::string& body) { return "{\"t\":" + body + "}"; };
  struct Case {
    std::string header;
    size_t rank;
    std::string error;
  } cases[] = {
      {entry("[]"), 2, "tensor entry t is not an object"},
      {entry(R"({"dtype":"I32","shape":[1,1],"data_offsets":[0,4]})"), 2, "tensor entry t: unsupported dtype I32"},
      {entry(R"({"dtype":"U8","shape":[1,1,1],"data_offsets":[0,1]})"), 2,
       "tensor entry t: expected rank-2 shape, got rank 3"},
      {entry(R"({"dtype":"U8","shape":[1,-1],"data_offsets":[0,1]})"), 2, "tensor entry t: shape dim 1 is not a u64"},
      {entry(R"({"dtype":"U8","shape":[1,2147483648],"data_offsets":[0,1]})"), 2,
       "tensor entry t: shape dim 1=2147483648 exceeds i32::MAX"},
      {entry(R"({"dtype":"F32","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,1]})"), 3,
       "tensor entry t: rows*cols overflows usize"},
      {entry(R"({"dtype":"F32","shape":[4,2147483647,2147483647],"data_offsets":[0,1]})"), 3,
       "tensor entry t: byte length overflows usize"},
      {entry(R"({"dtype":"U8","shape":[1,1],"data_offsets":[0,1,2]})"), 2,
       "tensor entry t data_offsets must have 2 elements"},
      {entry(R"({"dtype":"U8","shape":[1,1],"data_offsets":[2,1]})"), 2,
       "tensor entry t: data_offsets [2,1] has start > end"},
      {entry(R"({"dtype":"U8","shape":[1,2],"data_offsets":[0,1]})"), 2,
       "tensor entry t: data_offsets byte length 1 does not match shape [1, 2] dtype U8 expected 2"},
      {entry(R"({"dtype":"U8","shape":[1,1],"data_offsets":[18446744073709551615,18446744073709551615]})"), 2,
       "tensor entry t: data_offsets byte length 0 does not match shape [1, 1] dtype U8 expected 1"},
      {entry(R"({"dtype":"U8","shape":[1,1],"data_offsets":[18446744073709551614,18446744073709551615]})"), 2,
       "tensor entry t: data_offsets start 18446744073709551614 overflows"},
  };
  // The single data byte is enough, since each case is refused before the range is compared with
  // the file size.
  for (const Case& c : cases) {
    EXPECT_EQ(open_error(write(c.header, "x"), {"t"}, c.rank), c.error) << c.header;
  }
}

TEST_F(RowReaderTest, DefaultBudgetRefusesBeforeReading) {
  // A sparse file big enough for two rows of 128 MiB + 1 byte: the gather is refused unread.
  std::string header = R"({"big":{"dtype":"U8","shape":[2,134217729],"data_offsets":[0,268435458]}})";
  // The file must be extended before opening, or the entry's range would fail the bounds check.
  // The size is 2 * 134217729 = 268435458 data bytes, 2 over the default budget.
  std::string path = write(header, "");
  fs::resize_file(path, 8 + header.size() + 268435458ull);
  auto r = SafetensorsRowReader::open_inner(path, {"big"}, 2, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().max_output_bytes, 268435456u);
  EXPECT_EQ(r.value().gather_rows("big", {0, 1}).error(),
            "gather big: output 268435458 bytes exceeds budget 268435456 bytes (2 rows x 134217729 bytes/row)");
  // A single row is within the budget, so this request gets as far as the id check.
  EXPECT_EQ(r.value().gather_rows("big", {uint64_t(1) << 40}).error(),
            "gather big: row id 1099511627776 at position 0 out of bounds (rows 2)");
  auto meta = r.value().tensor_meta("big");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->row_bytes, 134217729u);
  // The tensor's own offset is 0, so its absolute start is the end of the header.
  EXPECT_EQ(meta->start, 8 + header.size());
  EXPECT_FALSE(r.value().tensor_meta("other").has_value());
  EXPECT_EQ(r.value().bytes_read(), 0u);
}

// The reader keeps the size it saw at open, so row 5 still passes the bounds checks. Its bytes 10
// and 11 are gone, as only 8 of the 12 data bytes remain, and the read itself meets the end of the
// file.
TEST_F(RowReaderTest, TruncatedAfterOpen) {
  std::string path = table_file();
  auto r = SafetensorsRowReader::open_inner(path, {"w"}, 2, {});
  ASSERT_TRUE(r.ok());
  fs::resize_file(path, fs::file_size(path) - 4);
  auto g = r.value().gather_rows("w", {5});
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().find("failed to fill whole buffer (file may be truncated)"), std::string::npos) << g.error();
  // The failed gather leaves the counter as it was.
  EXPECT_EQ(r.value().bytes_read(), 0u);
}

}  // namespace
}  // namespace mlx_sys::io_rows
