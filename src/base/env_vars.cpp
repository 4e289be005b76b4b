/*
 * Expands the rows of base/env_table.inc into a constant table and searches it linearly; the
 * returned pointers and spans refer to that table and stay valid throughout the run.
 */
#include "base/env_vars.h"

namespace zo::base {
namespace {

#define ZO_ENV(name, kind, dflt, readers) EnvVarSpec{name, EnvKind::kind, dflt, readers},
constexpr EnvVarSpec kDeclared[] = {
#include "base/env_table.inc"
};
#undef ZO_ENV

}  // namespace

std::span<const EnvVarSpec> declared_env_vars() { return kDeclared; }

const EnvVarSpec* find_env_var(std::string_view name) {
  for (const EnvVarSpec& v : kDeclared) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace zo::base
