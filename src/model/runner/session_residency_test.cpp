#include "model/runner/session_residency.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using testing::RunnerTempDir;
using testing::write_text;

struct Fixture {
  RunnerTempDir dir;
  core::NativeModelArtifacts art;
  RecognisedExportDigests digests;
  Fixture() {
    art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
    write_text(dir.path() / "zoquant_manifest.json", "{\"q\":1}");
    digests = {base::sha256_hex(*read_metadata_bounded(dir.path() / "config.json")), base::sha256_hex("{\"q\":1}"),
               "x"};
  }
};

ResidencyHost host(std::string brand, std::string memory) {
  return ResidencyHost{[=](std::string_view key) -> std::optional<std::string> {
    if (key == "hw.memsize") return memory;
    if (key == "machdep.cpu.brand_string") return brand;
    return std::nullopt;
  }};
}

ResidencyMemoryProbe probe(std::optional<std::uint32_t> pressure, std::uint64_t working_set,
                           std::optional<std::uint64_t> active) {
  return ResidencyMemoryProbe{[=] { return pressure; }, [=] { return working_set; }, [=] { return active; }};
}

TEST(SessionResidency, Cases) {
  Fixture f;
  // llama3 test pack: 2 layers x 2 KV heads x 16 dims x (K and V) x 2 bytes = 256 bytes a token.
  const std::uint64_t tokens = 1000, kv = 256 * tokens, est = 8ull << 30, active = 536870912;
  const std::uint64_t footprint = est + est / 8 + kv + 536870912;
  const std::uint64_t exact = footprint + active;
  const ResidencyHost m4 = host("Apple M4 Pro", "68719476736");
  struct Case {
    const char* name;
    bool required;
    const RecognisedExportDigests* digests;
    ResidencyHost host;
    std::uint64_t tokens, chunk;
    ResidencyMemoryProbe memory;
    bool want;
  };
  const RecognisedExportDigests unknown = RecognisedExportDigests::builtin();
  const std::vector<Case> cases = {
      {"fits exactly", false, &f.digests, m4, tokens, 2048, probe(1, exact, active), true},
      {"one byte over", false, &f.digests, m4, tokens, 2048, probe(1, exact - 1, active), false},
      {"stream required", true, &f.digests, m4, tokens, 2048, probe(1, exact, active), false},
      {"unknown export", false, &unknown, m4, tokens, 2048, probe(1, exact, active), false},
      {"other host memory", false, &f.digests, host("Apple M4 Pro", "68719476737"), tokens, 2048,
       probe(1, exact, active), false},
      {"other brand", false, &f.digests, host("Apple M4 Max", "68719476736"), tokens, 2048, probe(1, exact, active),
       false},
      {"kv pool 16385", false, &f.digests, m4, 16385, 2048, probe(1, 1ull << 40, 0), false},
      {"kv pool 16384", false, &f.digests, m4, 16384, 2048, probe(1, 40ull << 30, 0), true},
      {"chunk 2049", false, &f.digests, m4, tokens, 2049, probe(1, exact, active), false},
      {"chunk 0", false, &f.digests, m4, tokens, 0, probe(1, exact, active), false},
      {"pressure 2", false, &f.digests, m4, tokens, 2048, probe(2, exact, active), false},
      {"pressure unknown", false, &f.digests, m4, tokens, 2048, probe(std::nullopt, exact, active), false},
      {"active too large", false, &f.digests, m4, tokens, 2048, probe(1, 1ull << 40, active + 1), false},
      {"working set capped at 48 GiB", false, &f.digests, m4, tokens, 2048, probe(1, 1ull << 40, active),
       footprint + active <= 51539607552ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_auto_resident_fits(f.art, c.tokens, c.chunk, est, c.required, c.host, c.memory, *c.digests),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace zo::model
