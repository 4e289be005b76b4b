// Safetensors files as the weight loaders read them: the array runtime's bounded header reader
// on the bytes in memory, and both loaders of the array wrappers (the runtime's whole-file load
// and the filtered load with positioned reads) on the bytes as a file.
#include <fstream>

#include "array/safetensors_header.h"
#include "base/temp_dir.h"
#include "fuzz_target.h"
#include "mlx_sys/io.h"

ZO_FUZZ_TARGET(safetensors_file) {
  static const zo::base::TempDir dir("zo-fuzz-safetensors-file");
  auto index = zo::array::parse_safetensors_header(data, size);
  if (index.ok()) {
    for (const auto& t : index->tensors) {
      ZO_FUZZ_EXPECT(safetensors_file, t.begin <= t.end && t.end <= size && t.begin >= index->data_base);
    }
  }
  const std::string path = (dir / "model.safetensors").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto whole = mlx_sys::io::load_safetensors(path);
  auto filtered = mlx_sys::io::load_safetensors_mmap_filtered(path, mlx_sys::io::SafetensorsFilter::All, {});
  // The runtime's reader refuses what the bounded header reader refuses.
  if (!index.ok()) ZO_FUZZ_EXPECT(safetensors_file, !whole.ok());
  return 0;
}
