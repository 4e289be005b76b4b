/*
 * Checks both residency rules on made-up hosts and memory readings, so the results do not depend
 * on the machine that runs them. Small packs are generated in a temporary directory, and the large
 * weight figures come from the estimate argument instead of real tensors. The first two tests pin
 * the limits to the byte, one on each side. The last one runs the host rule inside the weight
 * loader and checks that the loaded weights follow its answer.
 */
#include "model/runner/session_residency.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "model/runner/load_weights.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using testing::RunnerTempDir;
using testing::write_text;

// A generated pack that the session rule recognises, because the digests are taken from the pack's
// own files.
struct Fixture {
  RunnerTempDir dir;
  core::NativeModelArtifacts art;
  RecognisedExportDigests digests;
  Fixture() {
    art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
    // This text and the string hashed for the second digest must stay the same. The config digest
    // is computed from the generated file, so a change in the generator does not break
    // recognition.
    write_text(dir.path() / "zoquant_manifest.json", "{\"q\":1}");
    digests = {base::sha256_hex(*read_metadata_bounded(dir.path() / "config.json")), base::sha256_hex("{\"q\":1}"),
               "x"};
  }
};

// Answers just the two keys the rules need, as text like a real sysctl; any other key is unknown.
ResidencyHost host(std::string brand, std::string memory) {
  return ResidencyHost{[=](std::string_view key) -> std::optional<std::string> {
    if (key == "hw.memsize") return memory;
    if (key == "machdep.cpu.brand_string") return brand;
    return std::nullopt;
  }};
}

// Each reading is a fixed copy, so a case can vary one of them and leave the others alone.
ResidencyMemoryProbe probe(std::optional<std::uint32_t> pressure, std::uint64_t working_set,
                           std::optional<std::uint64_t> active) {
  return ResidencyMemoryProbe{[=] { return pressure; }, [=] { return working_set; }, [=] { return active; }};
}

TEST(SessionResidency, Cases) {
  Fixture f;
  // llama3 test pack: 2 layers x 2 KV heads x 16 dims x (K and V) x 2 bytes = 256 bytes a token.
  const std::uint64_t tokens = 1000, kv = 256 * tokens, est = 8ull << 30, active = 536870912;
  // 8 GiB + 1 GiB + 256000 + 512 MiB = 10200803328 bytes; with the 512 MiB already active, the
  // smallest working set that passes is 10737674240. The exact match holds because the estimate is
  // larger than the test pack's listed tensors.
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
  // The built-in digests do not match the generated pack, so they stand for an export that is not
  // recognised.
  const RecognisedExportDigests unknown = RecognisedExportDigests::builtin();
  // The first case passes with nothing to spare, and the refusals depart from it in the input they
  // name. Where that input would also change the sum, the working set is raised to 1 TiB so that
  // the size limit cannot be the cause. For 16385 tokens and for one active byte too many, only
  // the bound under test can refuse.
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
  // The KV pool comes from the loaded manifest, not from the file it was read from.
  std::filesystem::remove(f.dir.path() / core::kNativeManifestFileName);
  // Had the geometry been read from the deleted file, it would be unknown and this would be false.
  EXPECT_TRUE(session_auto_resident_fits(f.art, tokens, 2048, est, false, m4, probe(1, exact, active), f.digests));
  // One byte less still refuses, which shows that the pool is counted at its full size and not
  // dropped from the sum.
  EXPECT_FALSE(session_auto_resident_fits(f.art, tokens, 2048, est, false, m4, probe(1, exact - 1, active), f.digests));
}

// The figures of the host rule: weights + KV + an eighth of the weights + 1 GiB against the
// available memory, unknown figures paging.
TEST(HostResidency, FitRule) {
  // In MiB: 2048 + 256 + 400 + 1024 = 3728, or 3909091328 bytes.
  const std::uint64_t w = 2ull << 30, kv = 400ull << 20, need = w + w / 8 + kv + kHostResidencyMarginBytes;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> available, kv;
    bool resident;
  };
  // The last case offers 1 TiB, so only the unknown pool size can make it page.
  const Case cases[] = {{"fits exactly", need, kv, true},
                        {"one byte short", need - 1, kv, false},
                        {"available unknown", std::nullopt, kv, false},
                        {"kv unknown", 1ull << 40, std::nullopt, false}};
  for (const Case& c : cases) EXPECT_EQ(host_resident_fit(c.available, w, c.kv).resident, c.resident) << c.name;
}

// On a host without unified memory, the automatic decision keeps a mixture-of-experts pack
// resident when it fits the available memory and pages it when it does not; a unified-memory
// host keeps the 48 GiB headroom rule (pages here), and a pack that requires streaming pages.
TEST(HostResidency, PackThatFitsStaysResidentAndOneThatDoesNotPages) {
  RunnerTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.experts = 4;
  o.experts_per_token = 2;
  const core::NativeModelArtifacts art = testing::generated_artifacts(dir.path(), o);
  // Every key is unknown, so there is no hw.memsize and the host rule applies.
  const ResidencyHost linux_host{[](std::string_view) { return std::optional<std::string>(); }};
  struct Case {
    const char* name;
    ResidencyHost host;
    std::uint64_t available;
    bool resident;
  };
  // 1 MiB is below the fixed 1 GiB margin alone, so the second case pages however small the pack
  // is. The third has ample memory and is refused just for reporting a unified memory size.
  const std::vector<Case> cases = {{"fits", linux_host, 1ull << 40, true},
                                   {"does not fit", linux_host, 1ull << 20, false},
                                   {"unified memory host", host("Apple M4 Pro", "68719476736"), 1ull << 40, false}};
  for (const Case& c : cases) {
    // Adapts the host rule to the loader's callback. The unnamed argument is dropped because this
    // rule takes no prefill chunk.
    const ResidentFitCheck fits = [&](const core::NativeModelArtifacts& a, std::uint64_t tokens, std::uint64_t,
                                      std::uint64_t bytes, bool required) {
      return host_memory_resident_fits(a, tokens, bytes, required, c.host, [&] { return c.available; });
    };
    auto w = load_weights_with_session_budget(art, SessionBudget{1024, 64}, fits);
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().to_string();
    // The two checks belong together: a resident load has no pager and holds expert gate tensors
    // in the layer, a paged load has a pager and holds neither form of them.
    EXPECT_EQ(w->expert_pager == nullptr, c.resident) << c.name;
    const LayerWeights& l = w->layers.at(0);
    EXPECT_EQ(l.gate_exps.has_value() || l.gate_up_exps.has_value(), c.resident) << c.name;
  }
  // The same host and 1 TiB let this pack stay resident in the first case above, so the refusal
  // comes from the streaming flag alone.
  EXPECT_FALSE(host_memory_resident_fits(art, 1024, 1, true, linux_host, [] { return 1ull << 40; }));
}

}  // namespace
}  // namespace zo::model
