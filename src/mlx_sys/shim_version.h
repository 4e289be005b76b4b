// The version the array runtime reports, and a test hook that substitutes another report.
#pragma once

namespace zo_shim {

inline constexpr const char* kRuntimeVersion = "0.32.3";

const char* runtime_version();
// REQUIRES: tests only; the text must outlive its use. Null restores the runtime's report.
void set_runtime_version_for_testing(const char* version);

}  // namespace zo_shim
