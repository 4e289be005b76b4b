// The benchmark tool's manifests: the scenario and replay manifest reader (from text and from a
// file, with its environment-variable and relative-path resolution), its manifest.json form
// read back, the class checks, the matrix manifest, and the lexical path folding.
//
// Input: byte 0 picks the reader, the rest is the manifest text (or the path to fold).
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/temp_dir.h"
#include "bench/manifest.h"
#include "bench/manifest_loading.h"
#include "fuzz_target.h"

ZO_FUZZ_TARGET(bench_manifest) {
  namespace bench = zo::bench;
  namespace fs = std::filesystem;
  static const zo::base::TempDir dir("zo-fuzz-bench");
  zo::fuzz::InputReader in(data, size);
  const uint8_t mode = in.take_byte();
  const std::string_view text = in.rest();
  switch (mode % 4) {
    case 0: {
      auto manifest = bench::parse_benchmark_manifest(text);
      if (!manifest.ok()) break;
      const std::string written = zo::base::json::write(bench::manifest_json(*manifest));
      ZO_FUZZ_EXPECT(bench_manifest, bench::parse_benchmark_manifest(written).ok());
      (void)bench::validate_manifest(*manifest, bench::ManifestClass::Scenario);
      (void)bench::validate_manifest(*manifest, bench::ManifestClass::Replay);
      break;
    }
    case 1: {
      const fs::path file = dir / "nested" / "manifest.json";
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary | std::ios::trunc)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
      (void)bench::load_manifest(file);
      break;
    }
    case 2: {
      auto matrix = bench::parse_matrix_manifest(text);
      if (matrix.ok()) (void)zo::base::json::write(bench::matrix_manifest_json(*matrix));
      break;
    }
    default: {
      const fs::path folded = bench::normalize_path_lexically(fs::path(std::string(text)));
      bool leading = true;  // ".." may only open a relative path
      for (const fs::path& part : folded) {
        ZO_FUZZ_EXPECT(bench_manifest, part != ".");
        if (part == "..") {
          ZO_FUZZ_EXPECT(bench_manifest, leading && !folded.has_root_directory());
        } else if (!part.has_root_directory() && !part.has_root_name()) {
          leading = false;
        }
      }
      break;
    }
  }
  return 0;
}
