// Small helpers the DeepSeek V4 family's sources share, each defined once (the model library
// compiles its sources in unity batches, where two files' anonymous-namespace copies would clash).
#pragma once

#include <cstdint>

namespace zo::model::families::deepseek_v4::detail {

// A size the manifest checks already bounded to the int32 range, as an array dimension.
inline int32_t i32_of(uint64_t v) { return static_cast<int32_t>(v); }

}  // namespace zo::model::families::deepseek_v4::detail
