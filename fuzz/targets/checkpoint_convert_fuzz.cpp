// Checkpoint conversion of a plain hub folder: config.json (sanitised, dispatched to a family,
// its geometry, rope and layer-type keys read) and the header scan of a safetensors file, then
// the manifest built from them. A converted manifest must survive the manifest writer and
// reader.
//
// Input: byte 0 holds switches (bit 0: the weights part is the whole file, length prefix
// included, else the header text to which the target adds the prefix; bit 1: strict tensor
// mode); then config.json, a NUL byte and the weights part (no weights file without the NUL).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/temp_dir.h"
#include "core/convert/convert.h"
#include "core/manifest/manifest_json.h"
#include "fuzz_target.h"

namespace zo::fuzz::checkpoint_convert_target {

void write_file(const std::filesystem::path& path, std::string_view prefix, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace zo::fuzz::checkpoint_convert_target

ZO_FUZZ_TARGET(checkpoint_convert) {
  namespace core = zo::core;
  namespace target = zo::fuzz::checkpoint_convert_target;
  static const zo::base::TempDir dir("zo-fuzz-convert");
  zo::fuzz::InputReader in(data, size);
  const uint8_t switches = in.take_byte();
  const std::string_view text = in.rest();
  const size_t cut = text.find('\0');
  const std::string_view config = text.substr(0, cut);

  ::setenv(core::kConvertDroppedTensorReportVariable, "0", 1);
  ::setenv(core::kConvertStrictTensorsVariable, (switches & 2) ? "1" : "0", 1);
  (void)core::sanitize_non_standard_numbers(config);
  target::write_file(dir / "config.json", "", config);
  const auto weights = dir / "model.safetensors";
  if (cut == std::string_view::npos) {
    std::filesystem::remove(weights);
  } else if (switches & 1) {
    target::write_file(weights, "", text.substr(cut + 1));
  } else {
    const std::string_view header = text.substr(cut + 1);
    char prefix[8];
    for (int b = 0; b < 8; ++b) prefix[b] = static_cast<char>(static_cast<uint64_t>(header.size()) >> (8 * b));
    target::write_file(weights, std::string_view(prefix, 8), header);
  }

  auto manifest = core::convert_hf_model_dir(dir.path());
  if (!manifest.ok()) {
    (void)manifest.error().message();
    return 0;
  }
  auto written = core::write_native_model_manifest(*manifest);
  ZO_FUZZ_EXPECT(checkpoint_convert, written.ok());
  ZO_FUZZ_EXPECT(checkpoint_convert, core::read_native_model_manifest(*written).ok());
  return 0;
}
