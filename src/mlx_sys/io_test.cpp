/*
 * Checks the safetensors loaders against small files built byte by byte. The fixture's write lays
 * out the length prefix, header and data, and the tests pass the returned path to the filtered
 * mmap loader, the whole-file loader or ensure_unchanged_since. Tests that read tensor contents
 * call eval first, because MLX computes lazily and the buffer holds no result until then. Failure
 * tests compare error texts, in full where the loader words them itself and by prefix or fragment
 * where other text follows or varies.
 */
#include "mlx_sys/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "base/text.h"
#include "mlx_sys/error.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::io {
namespace {

namespace fs = std::filesystem;

// Writes an 8-byte length, the header text and `data` to a temporary file.
class SafetensorsFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // A len_override of 0 means "use the real header size", so this helper can write a false prefix
  // but not a zero one over a non-empty header. The counter n_ gives each call its own file name,
  // so a test can hold several files at once.
  std::string write(const std::string& header, const std::string& data, uint64_t len_override = 0) {
    std::string path = (dir_ / ("t" + std::to_string(n_++) + ".safetensors")).string();
    // The stream is local, so it is flushed and closed on return and the caller's loader sees the
    // complete file.
    std::ofstream out(path, std::ios::binary);
    uint64_t n = len_override ? len_override : header.size();
    // The length goes out lowest byte first, as the format requires: a 300-byte header (0x12c) is
    // written as 2c 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out.put(char((n >> (8 * i)) & 0xff));
    out << header << data;
    return path;
  }
  // Success yields the marker "<ok>", so a file that loads when it should be refused fails the
  // text comparison with a readable value.
  std::string load_error(const std::string& path) {
    auto r = load_safetensors_mmap_filtered(path, SafetensorsFilter::All, {});
    return r.ok() ? "<ok>" : r.error();
  }
  zo::base::TempDir tmp_{"zo-io-test"};
  fs::path dir_;
  int n_ = 0;
};

// Tensor "b" has a zero dimension and the range [8,8], so it takes no bytes and starts exactly
// where the data ends; it must still load. Its F8_E4M3 type comes back as Uint8.
TEST_F(SafetensorsFile, LoadsSelectedTensors) {
  std::string data(8, '\0');
  float v[2] = {1.5f, -2.0f};
  std::memcpy(data.data(), v, 8);
  std::string path = write(R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                           R"("b":{"dtype":"F8_E4M3","shape":[0],"data_offsets":[8,8]}})",
                           data);
  auto all = load_safetensors_mmap_filtered(path, SafetensorsFilter::All, {});
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value().at("b").dtype(), MlxDtype::Uint8);
  // The reference points into the map held by the result, so `all` has to outlive `a`.
  const MlxArray& a = all.value().at("a");
  eval({&a});
  EXPECT_EQ(a.data_f32()[1], -2.0f);
  // An empty set is read literally: Only selects nothing and gives an empty map, not an error.
  auto only = load_safetensors_mmap_filtered(path, SafetensorsFilter::Only, {});
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(only.value().empty());
  // Except drops "a" and keeps "b". The metadata key is not in the set either, yet it must not
  // turn up as a tensor.
  auto except = load_safetensors_mmap_filtered(path, SafetensorsFilter::Except, {"a"});
  ASSERT_TRUE(except.ok());
  EXPECT_EQ(except.value().count("b"), 1u);
  EXPECT_EQ(except.value().count("__metadata__"), 0u);
  // The runtime's whole-file reader sees the same tensors.
  auto whole = load_safetensors(path);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole.value().size(), 2u);
}

// Stored bytes 0, 1 and 7 must read back as 0, 1 and 1, so any non-zero byte becomes 1. The
// explicit length 3 is needed because the literal starts with a NUL, which would otherwise give an
// empty string.
TEST_F(SafetensorsFile, BoolBytesReadAsZeroOrOne) {
  std::string path =
      write(R"({"m":{"dtype":"BOOL","shape":[3],"data_offsets":[0,3]}})", std::string("\x00\x01\x07", 3));
  auto r = load_safetensors_mmap_filtered(path, SafetensorsFilter::All, {});
  ASSERT_TRUE(r.ok()) << r.error();
  const MlxArray& m = r.value().at("m");
  eval({&m});
  std::span<const uint8_t> bytes = m.data_bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0, 1, 1}));
}

TEST_F(SafetensorsFile, SelectedTensorsCountAsActiveMemoryWhileHeld) {
  constexpr size_t kIoTestFloats = 1 << 18;  // 1 MiB of F32
  std::vector<float> values(kIoTestFloats);
  // Quarter steps up to 65528.75 are exact in a float and all distinct, so the later equality
  // check needs no tolerance and notices a shifted or swapped element.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.25f - 7.0f;
  std::string data(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  // The header numbers must agree with kIoTestFloats: 512 * 512 is 262144 floats, which at 4 bytes
  // each makes 1048576.
  const std::string path = write(R"({"w":{"dtype":"F32","shape":[512,512],"data_offsets":[0,1048576]}})", data);
  // The baseline has to be read before the load, since both later checks are relative to it.
  const uint64_t before = mempressure::device_active_bytes().value();
  {
    auto r = load_safetensors_mmap_filtered(path, SafetensorsFilter::All, {});
    ASSERT_TRUE(r.ok()) << r.error();
    const MlxArray& w = r.value().at("w");
    eval({&w});
    // The lower bound allows for extra allocation while the tensor is held. The check after the
    // block is exact, because leaving the block destroys the result and the count must return to
    // the baseline.
    EXPECT_GE(mempressure::device_active_bytes().value(), before + data.size());
    std::span<const float> got = w.data_f32();
    ASSERT_EQ(got.size(), values.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), values.begin()));
  }
  EXPECT_EQ(mempressure::device_active_bytes().value(), before);
}

// The whole-file loader opens the path by its bytes and shows it in error texts with invalid
// UTF-8 replaced.
TEST_F(SafetensorsFile, WholeFileLoaderWithPathNotValidUtf8) {
  // The data is the little-endian I32 value 5, so its first byte is 5, which is what the loaded
  // case checks. The length 4 keeps the trailing NULs.
  const std::string good =
      write(R"({"a":{"dtype":"I32","shape":[1],"data_offsets":[0,4]}})", std::string("\x05\0\0\0", 4));
  // Neither 0xff nor 0xfe can occur in UTF-8, so each is shown as its own U+FFFD (ef bf bd). The
  // name must reach the file system unchanged or the rename and the load would refer to different
  // files.
  const std::string odd = (dir_ / "w\xff\xfe.safetensors").string();
  fs::rename(good, odd);
  const std::string odd_shown = (dir_ / "w\xef\xbf\xbd\xef\xbf\xbd.safetensors").string();
  // 0xc3 opens a two-byte sequence, but a full stop follows instead of a continuation byte, so the
  // lone byte becomes one U+FFFD.
  const std::string missing = (dir_ / "gone\xc3.safetensors").string();
  const std::string missing_shown = (dir_ / "gone\xef\xbf\xbd.safetensors").string();
  struct Case {
    std::string path, shown;
    bool loads;
  };
  for (const Case& c : {Case{odd, odd_shown, true}, Case{missing, missing_shown, false}}) {
    SCOPED_TRACE(c.shown);
    auto r = load_safetensors(c.path);
    if (c.loads) {
      ASSERT_TRUE(r.ok()) << r.error();
      const MlxArray& a = r.value().at("a");
      eval({&a});
      EXPECT_EQ(a.data_bytes()[0], 5u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string prefix = "failed to load safetensors " + c.shown + ": mlx_load_safetensors failed: ";
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    // Replacing invalid bytes leaves valid UTF-8 as it is, so equality here shows that the whole
    // message, not just the prefix, is already valid.
    EXPECT_EQ(zo::base::utf8_lossy(r.error()), r.error());
  }
}

// The first "a" would be refused by itself: F64 is unsupported and 72 bytes run past the 8
// present. The load succeeds only if the earlier duplicate is dropped before entries are checked,
// and each round must give the same answer.
TEST_F(SafetensorsFile, RepeatedNameTakesItsLastEntry) {
  std::string data(8, '\0');
  const float v[2] = {3.0f, 4.0f};
  std::memcpy(data.data(), v, 8);
  const std::string path = write(R"({"a":{"dtype":"F64","shape":[9],"data_offsets":[0,72]},)"
                                 R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
                                 data);
  for (int round = 0; round < 4; ++round) {
    auto r = load_safetensors_mmap_filtered(path, SafetensorsFilter::All, {});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value().size(), 1u);
    const MlxArray& a = r.value().at("a");
    eval({&a});
    EXPECT_EQ(a.data_f32()[1], 4.0f);
  }
}

// The cases also pin the order of the checks. Many have no data, so their range [0,4] is out of
// bounds as well, yet the dtype or shape error is expected because those are tested first. The
// length mismatch case supplies "abcd" so that the bounds check passes and the size check is
// reached.
TEST_F(SafetensorsFile, HeaderAndEntryRules) {
  // Wraps one entry body as the sole tensor "t", the name the expected messages mention.
  auto entry = [](const std::string& body) { return "{\"t\":" + body + "}"; };
  struct Case {
    std::string header;
    std::string data;
    std::string error;  // with {p} for the path
  } cases[] = {
      {"[]", "", "safetensors header is not a JSON object in {p}"},
      {entry("1"), "", "tensor entry t is not an object"},
      {entry(R"({"shape":[1],"data_offsets":[0,4]})"), "", "tensor entry t missing dtype"},
      {entry(R"({"dtype":"F64","shape":[1],"data_offsets":[0,8]})"), "", "tensor entry t: unsupported dtype F64"},
      {entry(R"({"dtype":"F32","data_offsets":[0,4]})"), "", "tensor entry t missing shape"},
      {entry(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), "", "shape dim is not a u64 in t"},
      {entry(R"({"dtype":"F32","shape":[2147483648],"data_offsets":[0,4]})"), "",
       "tensor entry t: shape dim 0=2147483648 exceeds i32::MAX"},
      {entry(R"({"dtype":"U8","shape":[2147483647,2147483647,2147483647,2147483647,2147483647],"data_offsets":[0,4]})"),
       "",
       "tensor entry t: shape [Number(2147483647), Number(2147483647), Number(2147483647), Number(2147483647), "
       "Number(2147483647)] overflows usize"},
      {entry(R"({"dtype":"F32","shape":[1]})"), "", "tensor entry t missing data_offsets"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0]})"), "",
       "tensor entry t data_offsets must have 2 elements"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[-1,4]})"), "", "tensor entry t data_offsets[0] not u64"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,"4"]})"), "", "tensor entry t data_offsets[1] not u64"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[4,0]})"), "",
       "tensor entry t: data_offsets [4,0] has start > end"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4]})"), "",
       "tensor entry t: data_offsets [0,4] out of bounds (file {n} bytes)"},
      {entry(R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})"), "abcd",
       "tensor entry t: data_offsets byte length 4 does not match shape [2] dtype F32 expected 8"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]})"), "",
       "tensor entry t: data_offsets start 18446744073709551615 overflows relative to data_base"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]})"), "",
       "tensor entry t: data_offsets end 18446744073709551615 overflows relative to data_base"},
      {entry(R"({"dtype":"F32","shape":[1.0],"data_offsets":[0,4]})"), "abcd", "shape dim is not a u64 in t"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4.5]})"), "abcd",
       "tensor entry t data_offsets[1] not u64"},
      {entry(R"({"dtype":"F32","shape":"1","data_offsets":[0,4]})"), "abcd", "tensor entry t missing shape"},
      {entry(R"({"dtype":7,"shape":[1],"data_offsets":[0,4]})"), "abcd", "tensor entry t missing dtype"},
      {entry(R"({"dtype":"F32","shape":[1],"data_offsets":{"0":0}})"), "abcd", "tensor entry t missing data_offsets"},
      {"{\"t\":", "", "parse safetensors header in {p}: "},
  };
  // In the usize case each dimension equals the i32 limit and so passes alone; only the product of
  // the five, near 2^155, is too large. The u64-maximum offsets overflow once the data start is
  // added, which must be reported before any bounds comparison.
  for (const Case& c : cases) {
    std::string path = write(c.header, c.data);
    std::string want = c.error;
    if (auto p = want.find("{p}"); p != std::string::npos) want.replace(p, 3, path);
    // {n} is the whole file size: prefix, header and data. The out-of-bounds case has a 54-byte
    // header and no data, so it expects 8 + 54 + 0 = 62.
    if (auto p = want.find("{n}"); p != std::string::npos) {
      want.replace(p, 3, std::to_string(8 + c.header.size() + c.data.size()));
    }
    if (want.back() == ' ') {  // the parser's own wording follows
      EXPECT_EQ(load_error(path).rfind(want, 0), 0u) << c.header;
    } else {
      EXPECT_EQ(load_error(path), want) << c.header;
    }
  }
}

// Naming "__metadata__" in the set does not make it a tensor under any filter. An empty shape is a
// scalar of one element, so "s" needs 4 bytes and has 0 dimensions.
TEST_F(SafetensorsFile, MetadataAndScalarsWhateverTheFilter) {
  std::string data(4, '\0');
  float v = 2.5f;
  std::memcpy(data.data(), &v, 4);
  std::string path = write(R"({"__metadata__":{"k":"v"},"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", data);
  for (auto filter : {SafetensorsFilter::Only, SafetensorsFilter::Except, SafetensorsFilter::All}) {
    auto r = load_safetensors_mmap_filtered(path, filter, {"__metadata__"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().count("__metadata__"), 0u);
  }
  // A requested name the file lacks is passed over without an error, so a caller that needs it
  // must check the map.
  auto r = load_safetensors_mmap_filtered(path, SafetensorsFilter::Only, {"s", "absent"});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 1u);
  const MlxArray& s = r.value().at("s");
  EXPECT_EQ(s.ndim(), 0u);
  eval({&s});
  EXPECT_EQ(s.data_f32()[0], 2.5f);
  // Only with an empty set still reads and checks the header.
  std::string bad = write("[1]", "");
  auto refused = load_safetensors_mmap_filtered(bad, SafetensorsFilter::Only, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "safetensors header is not a JSON object in " + bad);
  // The whole-file reader reports its failures under its own operation.
  QuietCaptureScope quiet;
  auto whole = load_safetensors((dir_ / "missing").string());
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().rfind(
                "failed to load safetensors " + (dir_ / "missing").string() + ": mlx_load_safetensors failed: ", 0),
            0u)
      << whole.error();
}

// The three length failures sit at their edges: 7 bytes cannot hold the 8-byte prefix, a length of
// 2^64 - 8 wraps to 0 when 8 is added, and a claimed length of 3 ends at byte 11 of a 10-byte
// file.
TEST_F(SafetensorsFile, LengthPrefixRules) {
  std::string small = (dir_ / "small").string();
  std::ofstream(small, std::ios::binary) << "1234567";
  EXPECT_EQ(load_error(small), "safetensors file " + small + " too small (7 bytes)");
  std::string over = write("{}", "", UINT64_MAX - 7);
  EXPECT_EQ(load_error(over), "safetensors header length 18446744073709551608 overflows when added to prefix");
  std::string beyond = write("{}", "", 3);
  EXPECT_EQ(load_error(beyond), "safetensors header length 3 exceeds file size 10");
  // Only the start is compared, since the path and the reason for the failure follow it.
  EXPECT_EQ(load_error((dir_ / "missing").string()).rfind("open ", 0), 0u);
}

TEST_F(SafetensorsFile, ChangedFileIsRefused) {
  std::string path = write("{}", "");
  // The size matches the real file (8 prefix bytes plus "{}"), so only the modification time
  // differs, and that alone must be enough to refuse. The message gives the earlier state first,
  // then the current one.
  FileState before{10, timespec{1, 2}};
  auto r = ensure_unchanged_since(path, before);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("changed while mapped (size 10 -> 10, mtime Some(SystemTime { tv_sec: 1, tv_nsec: 2 }) -> "),
            std::string::npos);
  EXPECT_NE(r.error().find("refusing to load possibly-torn tensors"), std::string::npos);
}

// Names match case-sensitively, so "bf16" is unknown. An unsupported type gives nullopt and leaves
// the error text to the caller.
TEST(SafetensorsDtype, Names) {
  EXPECT_EQ(parse_safetensors_dtype("BF16"), MlxDtype::Bfloat16);
  EXPECT_EQ(parse_safetensors_dtype("F8_E8M0"), MlxDtype::Uint8);
  EXPECT_EQ(parse_safetensors_dtype("bf16"), std::nullopt);
  EXPECT_EQ(parse_safetensors_dtype("F64"), std::nullopt);
}

}  // namespace
}  // namespace mlx_sys::io
