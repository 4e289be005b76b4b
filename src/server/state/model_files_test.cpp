#include "server/state/model_files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace zo::server::state {
namespace {

namespace fs = std::filesystem;

TEST(ModelWeightBytes, RegularSafetensorsFilesDirectlyInTheDirectory) {
  base::TempDir dir;
  EXPECT_EQ(model_weight_bytes(dir.path()), std::nullopt);  // nothing counted: none
  EXPECT_EQ(model_weight_bytes(dir.path() / "missing"), std::nullopt);
  std::ofstream(dir.path() / "a.safetensors") << std::string(100, 'a');
  std::ofstream(dir.path() / "b.safetensors") << std::string(20, 'b');
  std::ofstream(dir.path() / ".safetensors") << std::string(5, 'c');        // no extension
  std::ofstream(dir.path() / "c.safetensors.tmp") << std::string(7, 'd');   // another extension
  std::ofstream(dir.path() / "d.SAFETENSORS") << std::string(9, 'e');       // compared exactly
  fs::create_directory(dir.path() / "sub.safetensors");                     // not a regular file
  std::ofstream(dir.path() / "sub.safetensors" / "e.safetensors") << "ff";  // not one level
  fs::create_symlink(dir.path() / "a.safetensors", dir.path() / "link.safetensors");
  EXPECT_EQ(model_weight_bytes(dir.path()), 120u);
  // A directory of symbolic links only (a hub cache snapshot) has no weight size.
  base::TempDir links;
  fs::create_symlink(dir.path() / "a.safetensors", links.path() / "model.safetensors");
  EXPECT_EQ(model_weight_bytes(links.path()), std::nullopt);
}

}  // namespace
}  // namespace zo::server::state
