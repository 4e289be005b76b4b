// Execution switches this runtime declares but never reads: the Metal-only tuning knobs (kernel
// variants, threadgroup shapes, memory layouts and evaluation scheduling with no CPU meaning)
// and the switches of routes not built here yet. Environments tuned on a Mac set them; a set
// one is named once at start-up instead of being ignored in silence. (A refusal would break
// those environments, so this is a warning.) docs/switches-metal-only.md lists the same rows.
//
//   fastpath::warn_inert_switches_once();  // model start-up; later calls do nothing
//
// A switch leaves this table when a route starts reading it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zo::model::fastpath {

enum class InertReason {
  kMetalOnly,  // tunes Metal kernels or their scheduling; the CPU runtime has nothing to tune
  kNotBuilt,   // selects a route this runtime does not have yet
};

struct InertSwitch {
  std::string_view variable;
  InertReason reason;
};

// Every inert switch, in switch-table order.
std::span<const InertSwitch> inert_switches();

// One line per inert switch that is set in the environment (any value, empty included), in
// table order: "ZO_MLX_X has no effect on the CPU runtime", with ": its route is not supported
// yet" for a route not built.
std::vector<std::string> inert_switch_warnings();

// Logs inert_switch_warnings() at warn level, the first time it is called in the process.
void warn_inert_switches_once();

}  // namespace zo::model::fastpath
