// Thread names as the system shows them (ps, top, debuggers, crash reports).
#pragma once

#include <string>
#include <string_view>

namespace zo::base {

// Linux keeps at most 15 bytes of a thread name. The name cut to that length, at a UTF-8
// character boundary so no character is split.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut as above); returns the name that was set.
std::string set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel holds it.
std::string current_thread_name();

}  // namespace zo::base
