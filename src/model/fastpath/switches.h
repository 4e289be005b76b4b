// Execution switches: one accessor per environment variable that tunes model execution.
//
// Each accessor takes no arguments and returns the switch's value. Its first call anywhere in
// the process reads the variable (through the process environment registry, base/env.h) and
// parses it by the switch's rule; every later call returns the stored value without touching
// the environment, locking or allocating, so accessors may sit on per-layer and per-token
// paths. A variable changed after the first call has no effect until the process restarts.
// Reading never fails: unset, non-UTF-8 and invalid values resolve to the row's default.
//
//   if (fastpath::dense_wide_gemv_enabled()) ...              // flag, default off
//   auto g = fastpath::pipeline_eval_granularity();           // choice with a count
//   for (const SwitchSpec& s : fastpath::switch_registry())   // every switch, for reports
//
// The rows live in switch_table.inc; the decision predicates that combine switches with the
// model family and shapes live in predicates.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/fastpath/switch_types.h"

namespace zo::model::fastpath {

#define ZO_FLAG(fn, var, dflt, group) bool fn();
#define ZO_VALUE(fn, var, Type, reader, kind, group) const Type& fn();
#include "model/fastpath/switch_table.inc"
#undef ZO_FLAG
#undef ZO_VALUE

// What part of execution a switch tunes.
enum class SwitchGroup : std::uint8_t {
  kFeedForward,
  kAttention,
  kMoe,
  kLinearAttention,
  kPrefill,
  kSpeculation,
  kDiffusion,
  kDerazAriz,
  kRuntime,
  kHost,    // defaults computed from the host
  kShared,  // named by the weight loader and attention layers
};

// How a switch reads its variable (the row's reader may add its own rule).
enum class SwitchKind : std::uint8_t {
  kFlagOff,         // on/off, off when unset
  kFlagOn,          // on/off, on when unset
  kOptionalFlag,    // on, off, or no preference when unset
  kCount,           // unsigned integer with a default
  kOptionalCount,   // unsigned integer or nothing
  kNumber,          // float with a default
  kOptionalNumber,  // float or nothing
  kText,            // stripped text or nothing
  kPath,            // stripped path or nothing
  kChoice,          // one of named spellings with a default
};

// One registry row.
struct SwitchSpec {
  std::string_view accessor;  // the accessor's name
  std::string_view variable;  // the environment variable it reads
  SwitchGroup group;
  SwitchKind kind;
  // The value the switch takes for a raw variable value (nullopt = unset), as text: "on",
  // "off", "none", decimal numbers, quoted texts, enumeration names ("Block(4)"). Pure except
  // for host-dependent defaults, which ask the installed GPU architecture query.
  std::string (*parse_text)(std::optional<std::string_view> raw);
  // The accessor's value (reading the variable on first use), as text.
  std::string (*current_text)();
};

// Every switch, in table order.
std::span<const SwitchSpec> switch_registry();
// The row of `variable`, or nullptr.
const SwitchSpec* find_switch(std::string_view variable);

}  // namespace zo::model::fastpath
