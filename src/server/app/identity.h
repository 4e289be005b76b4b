// Small facts of the server process: its instance id and whether a bind host is loopback.
#pragma once

#include <string>
#include <string_view>

namespace zo::server::app {

// "ririv-" + process id in lower-case hex + "-" + a keyed 64-bit hash (per-process random
// keys) of the start time in nanoseconds and the process id, in hex with at least two digits.
// Made once per process; later calls return the same text.
std::string new_instance_id();

// True for "localhost" in any case, a dotted IPv4 address starting with 127, and "::1";
// false for everything else (other names, 0.0.0.0, "::", "[::1]", texts with blanks or ports).
bool is_loopback_bind_host(std::string_view host);

}  // namespace zo::server::app
