// The safetensors header scan of checkpoint conversion: the input is the whole file (u64 header
// length, header JSON, data), read back from a temporary folder as conversion reads it.
#include <fstream>

#include "base/temp_dir.h"
#include "core/convert/safetensors_scan.h"
#include "fuzz_target.h"

ZO_FUZZ_TARGET(safetensors_header) {
  static const zo::base::TempDir dir("zo-fuzz-safetensors");
  const std::filesystem::path file = dir / "model.safetensors";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto entries = zo::core::parse_all_safetensors_headers(dir.path(), {file});
  if (entries.ok()) {
    for (const auto& e : *entries) ZO_FUZZ_EXPECT(safetensors_header, e.offset >= 8);
  }
  return 0;
}
