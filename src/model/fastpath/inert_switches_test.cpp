/*
 * Checks the inert switch table against the switch registry, against the documentation page and
 * against the warnings produced for chosen environments. The first two tests catch a row added or
 * moved in one place alone, while the third overrides environment variables and compares the exact
 * lines.
 */
#include "model/fastpath/inert_switches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "model/fastpath/switches.h"

namespace zo::model::fastpath {
namespace {

// Every row names a declared switch, once, in the table's order.
TEST(InertSwitches, RowsAreDeclaredSwitchesInTableOrder) {
  const auto registry = switch_registry();
  std::set<std::string_view> seen;
  size_t last = 0;
  for (const InertSwitch& s : inert_switches()) {
    SCOPED_TRACE(std::string(s.variable));
    const SwitchSpec* spec = find_switch(s.variable);
    // Must stop the test on null, because the pointer is used in the subtraction below.
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(seen.insert(s.variable).second) << "listed twice";
    // The row's position in the registry comes from pointer distance, which relies on find_switch
    // returning an element of that same registry storage.
    const size_t index = static_cast<size_t>(spec - registry.data());
    // Equality passes here, which lets the first row sit at index 0; repeated names are caught by
    // the insert above.
    EXPECT_GE(index, last);
    last = index;
  }
}

// The user documentation lists the same switches under the same reasons.
TEST(InertSwitches, DocumentationListsTheSameSwitches) {
  std::ifstream in(std::string(ZO_SOURCE_DIR) + "/docs/switches-metal-only.md");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  // The heading divides the page: table rows before it count as Metal-only, rows after it as not
  // built.
  const size_t split = doc.find("## Routes not built");
  ASSERT_NE(split, std::string::npos);
  auto rows = [](const std::string& part) {
    std::set<std::string> names;
    // Matches a table row whose first cell is a backquoted switch name. The leading newline ties
    // the match to the start of a line, so names mentioned in prose are not collected.
    const std::regex row(R"(\n\| `(ZO_[A-Z0-9_]+)` \|)");
    for (std::sregex_iterator it(part.begin(), part.end(), row), end; it != end; ++it) names.insert((*it)[1]);
    return names;
  };
  std::set<std::string> metal, not_built;
  for (const InertSwitch& s : inert_switches()) {
    (s.reason == InertReason::kMetalOnly ? metal : not_built).insert(std::string(s.variable));
  }
  EXPECT_EQ(rows(doc.substr(0, split)), metal);
  EXPECT_EQ(rows(doc.substr(split)), not_built);
}

TEST(InertSwitches, EachSetSwitchIsNamedOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> expected;
  };
  // The last case sets the later row first, showing that the output order comes from the table and
  // not from the order of setting.
  const std::vector<Case> cases = {
      {"none set", {}, {}},
      {"a Metal knob, even empty",
       {{"ZO_MLX_MTP_GDN_TGY", ""}},
       {"ZO_MLX_MTP_GDN_TGY has no effect on the CPU runtime"}},
      {"a route not built",
       {{"ZO_MLX_GEMMA4_VERIFY_QMM_LM_HEAD", "1"}},
       {"ZO_MLX_GEMMA4_VERIFY_QMM_LM_HEAD has no effect on the CPU runtime: its route is not supported yet"}},
      {"read switches are not named",
       {{"ZO_MLX_LINEAR_ATTENTION_RMS_NORM_GATE_METAL", "0"},
        {"ZO_MLX_QWEN_LA_OUT_PROJ_SILU_MUL_QMM", "1"},
        {"ZO_MLX_MTP_LA_OUT_PROJ_SILU_MUL_QMM", "0"}},
       {}},
      {"table order",
       {{"ZO_MLX_QWEN_PREFILL_LAZY_INTERMEDIATE", "0"}, {"ZO_MLX_EXACT_DENSE_WEIGHT_T_GEMV", "0"}},
       {"ZO_MLX_EXACT_DENSE_WEIGHT_T_GEMV has no effect on the CPU runtime",
        "ZO_MLX_QWEN_PREFILL_LAZY_INTERMEDIATE has no effect on the CPU runtime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset every inert switch the host may have, then set the case's.
    std::vector<std::unique_ptr<base::ScopedEnvOverride>> env;
    // The overrides are kept in env until the iteration ends, so they are still in force when the
    // warnings are built.
    for (const InertSwitch& s : inert_switches()) {
      env.push_back(std::make_unique<base::ScopedEnvOverride>(std::string(s.variable), std::nullopt));
    }
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<base::ScopedEnvOverride>(name, std::string(value)));
    }
    EXPECT_EQ(inert_switch_warnings(), c.expected);
  }
}

}  // namespace
}  // namespace zo::model::fastpath
