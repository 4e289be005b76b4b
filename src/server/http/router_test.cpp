/*
 * Compiles the router header in a test binary; the one test is empty.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

namespace zo::server::http {
namespace {
TEST(RouterTest, Placeholder) {}
}  // namespace
}  // namespace zo::server::http
