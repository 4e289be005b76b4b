/*
 * Checks the toolkit's lookups, argument handling and JSON text against exact strings, so
 * rewording a message breaks a test. Environment overrides and a temporary directory replace the
 * user's settings, and a small script that exits with 1 plays the server program.
 */
#include "cli/toolkit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::cli {
namespace {
namespace fs = std::filesystem;

TEST(Toolkit, RequireValue) {
  std::vector<std::string> args = {"--port", "-1", ""};
  EXPECT_EQ(require_value(args, 1, "--port").error(), "--port requires a value, got option-like \"-1\"");
  EXPECT_EQ(*require_value(args, 2, "--port"), "");
  EXPECT_EQ(require_value(args, 3, "--port").error(), "--port requires a value");
}

TEST(Toolkit, ExpandHomeAndAbsolutePath) {
  {
    base::ScopedEnvOverride home("HOME", "/h");
    EXPECT_EQ(expand_home("~/x"), "/h/x");
    // Only a leading "~/" is expanded; a bare tilde and another user's home stay as typed.
    EXPECT_EQ(expand_home("~"), "~");
    EXPECT_EQ(expand_home("~bob/x"), "~bob/x");
  }
  base::ScopedEnvOverride home("HOME", std::nullopt);
  EXPECT_EQ(expand_home("~/x"), "~/x");
  EXPECT_EQ(absolute_path("no/such/path"), "no/such/path");
}

TEST(Toolkit, FindExecutableSkipsVariablesThatNameNoFile) {
  base::TempDir dir("zo-cli-find");
  fs::path server = dir / "zo-engine-server";
  ASSERT_TRUE(base::write_file_atomic(server.string(), "#!/bin/sh\nexit 1\n").ok());
  // The probe further down runs this script, which needs the execute bit; find_executable itself
  // only asks for a regular file.
  fs::permissions(server, fs::perms::owner_all);
  {
    base::ScopedEnvOverride var("ZO_ENGINE_SERVER", server.string());
    EXPECT_EQ(find_executable("zo-engine-server"), server.string());
  }
  // The variable now names a directory, so the search moves on and finds the script through PATH.
  base::ScopedEnvOverride var("ZO_ENGINE_SERVER", dir.path().string());
  base::ScopedEnvOverride path("PATH", dir.path().string() + ":/nonexistent");
  EXPECT_EQ(find_executable("zo-engine-server"), server.string());
  EXPECT_EQ(find_executable("zo-no-such-program"), "zo-no-such-program");
  ProbeOutcome probe = probe_binary("zo-engine-server");
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.detail, server.string() + " exited with status exit status: 1");
  // The name is found nowhere and comes back bare, so starting it fails and the message carries
  // the name instead of a path.
  ProbeOutcome missing = probe_binary("zo-no-such-program");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.detail, "zo-no-such-program: No such file or directory (os error 2)");
}

TEST(Toolkit, JsonOutputsSortKeys) {
  json::Value v = json::Value::object();
  // The keys go in as b, then a, so insertion order cannot pass for sorted output.
  v.set("b", 1);
  v.set("a", json::Value::array());
  EXPECT_EQ(compact_json(v), "{\"a\":[],\"b\":1}");
  EXPECT_EQ(pretty_json(v), "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(compact_json(check("host", false, "d")), "{\"detail\":\"d\",\"id\":\"host\",\"status\":\"fail\"}");
}

}  // namespace
}  // namespace zo::cli
