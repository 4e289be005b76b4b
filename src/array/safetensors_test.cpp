#include "array/safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "array/test_util.h"
#include "base/temp_dir.h"

namespace zo::array {
namespace {

namespace fs = std::filesystem;

class SafetensorsLoad : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string write(const std::string& name, const std::string& header, const std::string& data) {
    std::string f(8, '\0');
    for (int k = 0; k < 8; ++k) f[k] = char((uint64_t(header.size()) >> (8 * k)) & 0xff);
    f += header + data;
    const std::string path = (dir_ / name).string();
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
  std::memcpy(&data[1], f, 8);
  const uint16_t h[2] = {0x3f80, 0xc000};  // bf16 1.0, -2.0
  std::memcpy(&data[9], h, 4);
  data[13] = '\x38';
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
}

TEST_F(SafetensorsLoad, ErrorsNameThePath) {
  const std::string bad =
      write("bad.safetensors", R"({"w":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'));
  auto r = load_safetensors(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "[load_safetensors] " + bad + ": tensor entry w: unsupported dtype F64");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(load_safetensors(missing).error(),
            "[load_safetensors] " + missing + ": cannot open: No such file or directory (os error 2)");
  std::ofstream((dir_ / "tiny").string()) << "abc";
  EXPECT_EQ(load_safetensors((dir_ / "tiny").string()).error(),
            "[load_safetensors] " + (dir_ / "tiny").string() + ": file too small (3 bytes)");
  EXPECT_EQ(load_safetensors(dir_.string()).error(), "[load_safetensors] " + dir_.string() + ": not a regular file");
}

}  // namespace
}  // namespace zo::array
