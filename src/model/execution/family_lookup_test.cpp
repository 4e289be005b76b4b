// Family facts are resolved when a model is loaded: running a request must not search the
// architecture registry by family name again for every layer or every token.
#include <gtest/gtest.h>

#include "core/manifest/architecture_registry.h"
#include "model/execution/execution_test_util.h"

namespace zo::model::testing {
namespace {

// Registry searches made by one greedy request of `max_out` tokens, counted after the pack is
// loaded.
std::uint64_t lookups_of_one_request(tools::TestPackOptions pack, std::uint32_t max_out) {
  ExecutionFixture f(std::nullopt, {16, 256, 0}, pack);
  auto s = f.submission(1, prompt_of(6, 3), max_out);
  s.sampling.ignore_eos = true;
  const std::uint64_t before = core::family_lookup_count();
  EXPECT_TRUE(f.core.submit(s).ok());
  f.run_to_completion(64);
  const std::uint64_t after = core::family_lookup_count();
  EXPECT_EQ(f.snapshot(1).output_tokens.size(), max_out);
  return after - before;
}

TEST(FamilyLookups, ARequestSearchesTheRegistryAsOftenWhateverItsLayersAndTokens) {
  struct Case {
    const char* name;
    tools::TestPackFamily family;
  };
  for (const Case& c :
       {Case{"llama3", tools::TestPackFamily::Llama3}, Case{"qwen3_5", tools::TestPackFamily::Qwen35}}) {
    tools::TestPackOptions two;
    two.family = c.family;
    two.layers = 2;
    two.full_attention_interval = 2;
    tools::TestPackOptions four = two;
    four.layers = 4;
    const std::uint64_t base = lookups_of_one_request(two, 4);
    EXPECT_EQ(base, 0u) << c.name;
    EXPECT_EQ(lookups_of_one_request(four, 4), base) << c.name << ": more layers";
    EXPECT_EQ(lookups_of_one_request(two, 8), base) << c.name << ": more tokens";
  }
}

}  // namespace
}  // namespace zo::model::testing
