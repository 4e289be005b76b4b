// The declarations of the environment variables read outside the execution switches: name, how
// it parses, its default and the files that read it (the rows of base/env_table.inc). The execution
// switches have their own typed registry (model/fastpath/switches.h); both are read through
// base/env.h.
//
//   if (const EnvVarSpec* v = find_env_var("ZO_KV_QUANT")) log(v->readers);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zo::base {

// How a variable's text becomes its value.
enum class EnvKind : std::uint8_t {
  kFlag,      // on/off: the truthy test (parse_flag, possibly after trimming) or the reader's own words
  kExact,     // on (or off) only for one exact spelling
  kPresence,  // on when set at all, whatever the text
  kInteger,   // a decimal integer
  kNumber,    // a decimal number
  kText,      // free text
  kPath,      // a file or folder
  kChoice,    // one of named spellings
};

struct EnvVarSpec {
  std::string_view name;
  EnvKind kind;
  std::string_view default_text;
  std::string_view readers;  // the source files that read or set it, comma-separated
};

// Every declared variable, in table order.
std::span<const EnvVarSpec> declared_env_vars();
// The row of `name`, or nullptr.
const EnvVarSpec* find_env_var(std::string_view name);

}  // namespace zo::base
