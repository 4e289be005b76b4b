/*
 * Writes small safetensors files to a temporary directory, loads them and checks both the values
 * and where they live. A buffer that reports itself as external is read from the file mapping, and
 * one that doesn't is a copy, so most tests compare values first or last and the buffer kind
 * beside them. Joins are lazy and have to be evaluated before their buffers are inspected. The
 * remaining checks cover memory accounting, files that change while loaded, and error texts that
 * carry the path.
 */
#include "array/safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "array/allocator.h"
#include "array/eval.h"
#include "array/mapped_file.h"
#include "array/ops.h"
#include "array/test_util.h"
#include "base/temp_dir.h"

namespace zo::array {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so each has its own TempDir and the file
// names can't clash between tests.
class SafetensorsLoad : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Stores the header's exact size as a little-endian 64-bit prefix, so spaces used to pad a
  // header count as part of it. Writing a name again replaces the earlier file, which the
  // file-change test relies on.
  std::string write(const std::string& name, const std::string& header, const std::string& data) {
    std::string f(8, '\0');
    for (int k = 0; k < 8; ++k) f[k] = char((uint64_t(header.size()) >> (8 * k)) & 0xff);
    f += header + data;
    const std::string path = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the path is returned.
    std::ofstream(path, std::ios::binary) << f;
    return path;
  }
  base::TempDir tmp_{"zo-safetensors"};
  fs::path dir_;
};

TEST_F(SafetensorsLoad, LoadsTensorsAtUnalignedOffsets) {
  // f32 [2] at offset 1 (unaligned), bf16 [2] at 9, fp8 bytes [3] at 13.
  std::string data(16, '\0');
  const float f[2] = {1.5f, -2.0f};
  // Copied as bytes because offset 1 of the string is no place to store a float directly.
  std::memcpy(&data[1], f, 8);
  const uint16_t h[2] = {0x3f80, 0xc000};  // bf16 1.0, -2.0
  std::memcpy(&data[9], h, 4);
  data[13] = '\x38';
  // This header is 202 bytes long, so the data starts at byte 210, f at 211 and h at 219. Both are
  // odd, which is what forces the copies checked below. An edit that changes the header length by
  // an odd amount would put h on an even byte, where a 2-byte type is aligned.
  const std::string path = write(
      "ok.safetensors",
      R"({"__metadata__":{"format":"mlx"},"f":{"dtype":"F32","shape":[2],"data_offsets":[1,9]},)"
      R"("h":{"dtype":"BF16","shape":[1,2],"data_offsets":[9,13]},"q":{"dtype":"F8_E4M3","shape":[3],"data_offsets":[13,16]}})",
      data);
  auto r = load_safetensors(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->metadata.at("format"), "mlx");
  ASSERT_EQ(r->tensors.size(), 3u);
  EXPECT_EQ(testing::values(r->tensors.at("f")), (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(r->tensors.at("h").dtype(), Dtype::Bfloat16);
  EXPECT_EQ(r->tensors.at("h").shape(), (Shape{1, 2}));
  EXPECT_EQ(testing::values(r->tensors.at("h")), (std::vector<double>{1.0, -2.0}));
  EXPECT_EQ(r->tensors.at("q").dtype(), Dtype::Uint8);
  EXPECT_EQ(testing::values(r->tensors.at("q"))[0], 0x38);
  // Tensors an element type may not be read at are copied; bytes can be read anywhere.
  EXPECT_FALSE(r->tensors.at("f").buffer()->is_external());
  EXPECT_FALSE(r->tensors.at("h").buffer()->is_external());
  EXPECT_TRUE(r->tensors.at("q").buffer()->is_external());
}

// Weights are read in place from the mapping, counted as active memory while held, and keep
// their values when another writer truncates or rewrites the file under them.
TEST_F(SafetensorsLoad, TensorsReadInPlaceSurviveTheFileChanging) {
  std::vector<float> w(4096);
  // Multiples of 0.5 in this range are exact in float, so the values can be compared for equality.
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(i) * 0.5f - 7.0f;
  std::string header = R"({"w":{"dtype":"F32","shape":[64,64],"data_offsets":[0,16384]}})";
  // Rounds the length up to a multiple of 8; the prefix is 8 bytes too, so the data offset is also
  // a multiple of 8. Here 62 becomes 64 and the data starts at byte 72.
  header.resize((header.size() + 7) / 8 * 8, ' ');  // the data starts 8-byte aligned
  const std::string path = write("w.safetensors", header, std::string(reinterpret_cast<const char*>(w.data()), 16384));
  const std::vector<double> expected(w.begin(), w.end());

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"truncated", [&] { fs::resize_file(path, 8); }},
      {"rewritten in place", [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(64, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case has damaged the file, so it is restored first. This comes before the two
    // counters are read, to keep the write out of their differences.
    write("w.safetensors", header, std::string(reinterpret_cast<const char*>(w.data()), 16384));
    const size_t active_before = allocator().active_memory();
    const uint64_t breaks_before = MappedFile::lease_breaks();
    {
      // The inner scope destroys the loaded tensors before active memory is compared with its
      // starting value.
      auto r = load_safetensors(path);
      ASSERT_TRUE(r.ok()) << r.error();
      const Array& t = r->tensors.at("w");
      ASSERT_TRUE(t.buffer()->is_external());
      EXPECT_EQ(allocator().active_memory(), active_before + 16384);
      c.change();
      EXPECT_EQ(MappedFile::lease_breaks(), breaks_before + 1);
      // After truncation only the 8 prefix bytes are left, and touching a plain mapping beyond the
      // end of its file raises SIGBUS. After the rewrite the file holds 64 x characters. Equal
      // values therefore show that the tensor no longer depends on the file.
      EXPECT_EQ(testing::values(t), expected);
      // Arithmetic on it reads the kept copy too.
      EXPECT_EQ(testing::values(add(t, Array::scalar(0.0f)))[4095], expected[4095]);
    }
    EXPECT_EQ(allocator().active_memory(), active_before);
  }
}

// Tensors stored one after another join without a copy, as a view over the mapping; any other
// join copies. Either way the values are the parts'.
TEST_F(SafetensorsLoad, AdjacentTensorsJoinInPlace) {
  std::vector<uint16_t> bits(3 * 256);
  // The pattern repeats every 97 elements, which doesn't divide the 256 of one tensor: a starts at
  // step 0, b at 62 and c at 27. Parts joined in the wrong order therefore give different values.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint16_t(0x3f80 + (i % 97));  // bf16 values near 1
  std::string header =
      R"({"a":{"dtype":"BF16","shape":[2,128],"data_offsets":[0,512]},"b":{"dtype":"BF16","shape":[2,128],"data_offsets":[512,1024]},)"
      R"("c":{"dtype":"BF16","shape":[2,128],"data_offsets":[1024,1536]}})";
  header.resize((header.size() + 7) / 8 * 8, ' ');
  const std::string path =
      write("abc.safetensors", header, std::string(reinterpret_cast<const char*>(bits.data()), bits.size() * 2));
  auto r = load_safetensors(path);
  ASSERT_TRUE(r.ok()) << r.error();
  const Array& a = r->tensors.at("a");
  const Array& b = r->tensors.at("b");
  const Array& c = r->tensors.at("c");
  std::vector<double> ab = testing::values(a), ba = testing::values(b), abc;
  const std::vector<double> cv = testing::values(c);
  abc = ab;
  abc.insert(abc.end(), ba.begin(), ba.end());
  abc.insert(abc.end(), cv.begin(), cv.end());
  std::vector<double> bac = ba;
  bac.insert(bac.end(), ab.begin(), ab.end());
  bac.insert(bac.end(), cv.begin(), cv.end());

  Array in_order = concatenate({a, b, c}, 0);
  eval({in_order});
  EXPECT_EQ(in_order.shape(), (Shape{6, 128}));
  EXPECT_TRUE(in_order.buffer()->is_external());
  // The same address as a shows that the join starts at the first part's bytes and not merely in
  // the same mapping.
  EXPECT_EQ(in_order.raw_data(), a.raw_data());
  EXPECT_EQ(testing::values(in_order), abc);

  Array out_of_order = concatenate({b, a, c}, 0);
  eval({out_of_order});
  EXPECT_FALSE(out_of_order.buffer()->is_external());
  EXPECT_EQ(testing::values(out_of_order), bac);

  // Along the columns the rows interleave: a copy.
  Array by_columns = concatenate({a, b}, 1);
  eval({by_columns});
  EXPECT_FALSE(by_columns.buffer()->is_external());
  // Row 0 of the result is 128 values of a followed by 128 of b, so index 128 is b's first value.
  EXPECT_EQ(testing::values(by_columns)[128], ba[0]);

  // Neighbouring slices of one computed array join as a view of it.
  Array whole = add(concatenate({a, b}, 1), Array::scalar(0.0f));
  // Evaluated before slicing, so that the slices are taken from an array that already has a buffer
  // to share.
  eval({whole});
  Array top = slice(whole, {0, 0}, {1, 256}), bottom = slice(whole, {1, 0}, {2, 256});
  Array rejoined = concatenate({top, bottom}, 0);
  eval({rejoined});
  EXPECT_EQ(rejoined.buffer(), whole.buffer());
  EXPECT_EQ(testing::values(rejoined), testing::values(whole));
}

TEST_F(SafetensorsLoad, ErrorsNameThePath) {
  const std::string bad =
      write("bad.safetensors", R"({"w":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'));
  auto r = load_safetensors(bad);
  ASSERT_FALSE(r.ok());
  // The parser's message is kept whole behind the function name and path.
  EXPECT_EQ(r.error(), "[load_safetensors] " + bad + ": tensor entry w: unsupported dtype F64");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(load_safetensors(missing).error(),
            "[load_safetensors] " + missing + ": cannot open: No such file or directory (os error 2)");
  std::ofstream((dir_ / "tiny").string()) << "abc";
  EXPECT_EQ(load_safetensors((dir_ / "tiny").string()).error(),
            "[load_safetensors] " + (dir_ / "tiny").string() + ": file too small (3 bytes)");
  // Linux lets a directory be opened for reading, so a successful open alone doesn't rule this
  // case out.
  EXPECT_EQ(load_safetensors(dir_.string()).error(), "[load_safetensors] " + dir_.string() + ": not a regular file");
}

}  // namespace
}  // namespace zo::array
