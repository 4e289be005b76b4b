// quantize_checkpoint: the affine 4- or 8-bit form of a hub checkpoint held in one
// model.safetensors, as the array runtime quantises (every 2-D ".weight" matrix whose rows split
// into whole groups; norms and other vectors stay as stored). The output folder holds the new
// model.safetensors, a config.json that names the quantisation, and links to the snapshot's
// other files (tokenizer, generation config), so that the server converts and serves it as it
// does any hub folder:
//
//   build/tools/quantize_checkpoint --snapshot SNAPSHOT_DIR --out /tmp/model-q4 [--bits 4]
//                                   [--group-size 64]
// where SNAPSHOT_DIR is a hub cache's models--OWNER--NAME/snapshots/COMMIT folder.
//
// The output folder must not exist yet or be empty.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/real/real_model_test_util.h"
#include "tool_usage.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  static constexpr const char* kUsage =
      "usage: quantize_checkpoint --snapshot DIR --out DIR [--bits 4|8] [--group-size 32|64|128]\n";
  if (zo::tools::asks_for_help(argc, argv)) return zo::tools::print_usage(kUsage, true);
  std::string snapshot, out;
  int bits = 4, group_size = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--snapshot") {
      snapshot = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--bits") {
      bits = std::atoi(v.c_str());
    } else if (a == "--group-size") {
      group_size = std::atoi(v.c_str());
    } else {
      return zo::tools::print_usage(kUsage, false);
    }
  }
  const bool bits_ok = bits == 4 || bits == 8;
  const bool group_ok = group_size == 32 || group_size == 64 || group_size == 128;
  if (argc % 2 == 0 || snapshot.empty() || out.empty() || !bits_ok || !group_ok) {
    return zo::tools::print_usage(kUsage, false);
  }
  std::error_code ec;
  if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
    std::fprintf(stderr, "quantize_checkpoint: %s is not empty\n", out.c_str());
    return 1;
  }
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "quantize_checkpoint: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  const zo::base::Status s = zo::sdk::real_testing::write_quantized_checkpoint(snapshot, out, bits, group_size);
  if (!s.ok()) {
    std::fprintf(stderr, "quantize_checkpoint: %s\n", s.error().c_str());
    return 1;
  }
  std::printf("quantize_checkpoint: %s: affine %d-bit, group %d\n", out.c_str(), bits, group_size);
  return 0;
}
