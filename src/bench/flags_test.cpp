// The flag helpers: the exact messages and kinds every subcommand's command line relies on.
#include "bench/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/temp_dir.h"

namespace zo::bench {
namespace {

// The allowed names handed to reject_unknown_flags in the table below: the first list takes
// values, the second does not.
constexpr std::string_view kScenarioValueFlags[] = {"--manifest", "--output-root"};
constexpr std::string_view kScenarioSwitches[] = {"--json", "--no-trace"};

// Each row is one argument list with the full message it must give. The command word "scenario"
// only appears in the messages; it is not part of the arguments.
TEST(BenchFlags, RejectUnknownFlagsTable) {
  struct Case {
    Args args;
    std::string message;  // empty: accepted
  };
  const std::string usage = usage_text();
  // "-x" is accepted as a value because it has one hyphen, while "--json" in the same place is
  // refused. "--output-root=out" and "--JSON" fail because names are compared whole and with their
  // case.
  const Case cases[] = {
      {{"--manifest", "m.json", "--output-root", "out", "--json"}, ""},
      {{"--manifest", "-x"}, ""},
      {{"--manifest"}, "--manifest expects a value for scenario"},
      {{"--manifest", "--json"}, "--manifest expects a value for scenario, found flag --json"},
      {{"-"}, "unexpected argument for scenario: -\n\n" + usage},
      {{"word"}, "unexpected argument for scenario: word\n\n" + usage},
      {{"--output-root=out"}, "unknown flag for scenario: --output-root=out\n\n" + usage},
      {{"--JSON"}, "unknown flag for scenario: --JSON\n\n" + usage},
  };
  for (const Case& c : cases) {
    auto r = reject_unknown_flags("scenario", c.args, kScenarioValueFlags, kScenarioSwitches);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.args[0];
    } else {
      // The assertion ends the test before error() is read from a successful result; the rows
      // after it are then not run.
      ASSERT_FALSE(r.ok()) << c.args[0];
      EXPECT_EQ(r.error(), CliError::usage(c.message));
    }
  }
}

// "--seed" is given twice with different values, so an answer of "2" would show that a lookup had
// gone past the first occurrence.
TEST(BenchFlags, ValueLookups) {
  const Args args{"--seed", "1", "--seed", "2", "--json"};
  EXPECT_EQ(*required_flag(args, "--seed"), "1");
  EXPECT_EQ(required_flag(args, "--x").error().message, "missing required flag --x");
  EXPECT_EQ(required_flag({"--x"}, "--x").error().message, "missing value for required flag --x");
  EXPECT_EQ(optional_named_flag(args, "--seed"), "1");
  // A flag that stands last gives none here, while required_flag reports the same list as an
  // error.
  EXPECT_EQ(optional_named_flag({"--seed"}, "--seed"), std::nullopt);
  EXPECT_TRUE(has_flag(args, "--json"));
  EXPECT_FALSE(has_flag(args, "--no-trace"));
}

// Covers the limits of u32 and the reason text in brackets. 4294967295 is 2^32 - 1 and passes; one
// more is refused. A leading plus is allowed, yet a plus without digits is an invalid digit and
// not an empty string.
TEST(BenchFlags, OptionalUnsignedFlags) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> parsed;
    std::string reason;
  };
  const Case cases[] = {
      {"+7", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"1.5", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = parse_optional_u32_flag({"--n", c.value}, "--n");
    if (c.parsed) {
      ASSERT_TRUE(r.ok()) << c.value;
      // Compares two optionals, so a success that holds no number would fail as well.
      EXPECT_EQ(*r, c.parsed);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message, "invalid value for --n: " + c.value + " (" + c.reason + ")");
    }
  }
  // A flag without a value is a success with an empty optional. The dereference opens the result,
  // not the optional inside it.
  EXPECT_EQ(*parse_optional_u32_flag({"--n"}, "--n"), std::nullopt);
  // The largest 64-bit value, 2^64 - 1, shows that the u64 variant is not held to the u32 limit.
  EXPECT_EQ(*parse_optional_u64_flag({"--seed", "18446744073709551615"}, "--seed"), 18446744073709551615ull);
}

TEST(BenchFlags, FloatValuesTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view text;
    std::optional<float> value;  // none: refused
  };
  // The rows with 1e400 and 1e-400 go through the range error branch and end as infinity and zero.
  // Those with "1e", "0x10" and "1 " begin with a readable number and are refused for what follows
  // it.
  const Case cases[] = {
      {"0.7", 0.7f},          {"+1.5", 1.5f},         {"-2", -2.0f},
      {".5", 0.5f},           {"5.", 5.0f},           {"1e3", 1000.0f},
      {"2.5E-1", 0.25f},      {"inf", inf},           {"-Infinity", -inf},
      {"1e400", inf},         {"-1e400", -inf},       {"1e-400", 0.0f},
      {"", std::nullopt},     {"+", std::nullopt},    {"+-1", std::nullopt},
      {"1e", std::nullopt},   {".", std::nullopt},    {" 1", std::nullopt},
      {"1 ", std::nullopt},   {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"warm", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_f32_value(c.text, "--temperature");
    if (!c.value) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(),
                CliError::usage("invalid value for --temperature: expected f32, got " + std::string(c.text)));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    // Exact comparison is right here, because both sides are the float nearest to the same decimal
    // text.
    EXPECT_EQ(*r, *c.value) << c.text;
  }
  // NaN differs from every value, itself included, so it cannot be a row compared with EXPECT_EQ
  // and is tested apart.
  auto nan = parse_f32_value("NaN", "--top-p");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

// A u32 value already fetched: a leading plus is allowed, a sign, a blank or 2^32 is refused
// with the "expected u32" message naming the flag and the text.
TEST(BenchFlags, FlagValueU32Table) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;  // none: refused
  };
  const Case cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 3", std::nullopt},
      {"3x", std::nullopt},
  };
  for (const Case& c : cases) {
    // parse_flag_value is given the text directly, with no argument list; the flag name serves
    // only for the message.
    auto r = parse_flag_value(c.text, "--top-k");
    if (!c.value) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), CliError::usage("invalid value for --top-k: expected u32, got " + std::string(c.text)));
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, *c.value) << c.text;
  }
}

TEST(BenchFlags, TokenLists) {
  // The empty stretch between the two commas and the one between the blank and the tab add no ids.
  EXPECT_EQ(*parse_token_list("1,2,,3 \t4"), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // U+3000, the ideographic space, takes three bytes in UTF-8, so this row needs the decoder and
  // not a test of single bytes.
  EXPECT_EQ(*parse_token_list("5\u3000"
                              "6"),
            (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(parse_token_list("")->empty());
  // A semicolon is no separator, so "1;2" stays one part and is shown whole in the message.
  EXPECT_EQ(parse_token_list("1;2").error(),
            CliError::usage("invalid token id 1;2; --tokens expects a comma- or space-separated u32 list"));
  EXPECT_EQ(split_list_parts(" a, b ").size(), 2u);
}

// Tells the two failure kinds apart: a wrong entry already at the path is a contract error, while
// a failed creation is a runtime error.
TEST(BenchFlags, OutputRootAndRequiredPaths) {
  base::TempDir dir("zo-bench-flags");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // checks start.
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(ensure_output_root(dir / "new" / "root").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new" / "root"));
  EXPECT_TRUE(ensure_output_root(dir.path()).ok());
  auto on_file = ensure_output_root(dir / "file");
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().kind, CliErrorKind::Contract);
  EXPECT_EQ(on_file.error().exit_code(), 2);
  // The parent is a regular file, so the path does not exist and creating it must fail.
  auto below_file = ensure_output_root(dir / "file" / "sub");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().kind, CliErrorKind::Runtime);
  EXPECT_EQ(require_existing_dir(dir / "file").error().message,
            "required directory does not exist or is not a directory: " + (dir / "file").string());
  // The same regular file that require_existing_dir refuses passes here, since any entry is
  // enough.
  EXPECT_TRUE(require_existing_path(dir / "file").ok());
  EXPECT_EQ(require_existing_path(dir / "none").error().message,
            "required path does not exist: " + (dir / "none").string());
  // Paths are shown in their display form: bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(require_existing_path(dir / "bad\xFFname").error().message,
            "required path does not exist: " + (dir / "bad\xEF\xBF\xBDname").string());
  EXPECT_EQ(require_existing_dir(dir / "bad\xFFname").error().message,
            "required directory does not exist or is not a directory: " + (dir / "bad\xEF\xBF\xBDname").string());
}

TEST(BenchFlags, ErrorKindsAndUsage) {
  // Fixes the length of the usage text, so an edit that changes the length must change this number
  // too.
  EXPECT_EQ(usage_text().size(), 1885u);
  EXPECT_EQ(usage_text().back(), '\n');
  // Usage and runtime errors share exit code 1, so a caller that sees only the exit code cannot
  // tell them apart.
  EXPECT_EQ(CliError::usage("a").exit_code(), 1);
  EXPECT_EQ(CliError::runtime("a").exit_code(), 1);
  EXPECT_EQ(CliError::correctness("a").exit_code(), 3);
  EXPECT_EQ(CliError::performance("a").exit_code(), 4);
  EXPECT_EQ(CliError::runtime("say \"hi\"").debug_text(), "Runtime(\"say \\\"hi\\\"\")");
}

}  // namespace
}  // namespace zo::bench
