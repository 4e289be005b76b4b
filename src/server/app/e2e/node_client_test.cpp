// The Node.js version rule of the npm client tests: which `node --version` outputs let a client
// run, so that an older Node.js skips a test with its reason instead of failing it.
#include "server/app/e2e/node_client.h"

#include <gtest/gtest.h>

namespace zo::server::e2e {
namespace {

TEST(NodeClient, MajorVersionOfNodeVersionOutput) {
  struct Case {
    const char* out;
    std::optional<int> major;
  };
  for (const Case& c : {Case{"v20.20.2\n", 20}, Case{"v18.20.4\n", 18}, Case{"v22.1.0", 22}, Case{"v8.9.4\n", 8},
                        Case{"", std::nullopt}, Case{"20.1.0\n", std::nullopt}, Case{"v\n", std::nullopt},
                        Case{"vx.1", std::nullopt}}) {
    EXPECT_EQ(node_major_version(c.out), c.major) << c.out;
  }
}

// The package a test's marker file names, and the Node.js it needs: the markers of the e2e tests.
TEST(NodeClient, PackageOfTheMarkerAndTheNodeItNeeds) {
  struct Case {
    const char* marker;
    const char* package;
    int min_major;
  };
  for (const Case& c : {Case{"/c/openai-client/node_modules/openai/package.json", "openai", 20},
                        Case{"/c/compat-clients/node_modules/@anthropic-ai/sdk/package.json", "@anthropic-ai/sdk", 20},
                        Case{"/c/compat-clients/node_modules/ollama/package.json", "ollama", 18},
                        Case{"/c/grpc-client/node_modules/@grpc/grpc-js/package.json", "@grpc/grpc-js", 18}}) {
    EXPECT_EQ(node_client_package(c.marker), c.package) << c.marker;
    EXPECT_EQ(node_client_min_major(node_client_package(c.marker)), c.min_major) << c.marker;
  }
}

}  // namespace
}  // namespace zo::server::e2e
