// Closures over lists of arrays and their compilation.
//
// compile() returns a closure that re-runs the body on every call (graph fusion may come
// later); shapes, flags and the identity of the compiling thread are the binding layer's
// business. The global compile switch is kept for callers that read it.
#pragma once

#include <functional>
#include <vector>

#include "array/array.h"

namespace zo::array {

using Closure = std::function<std::vector<Array>(const std::vector<Array>&)>;

// A closure computing what `fun` computes; `shapeless` promises that the body does not depend
// on input shapes (kept for API compatibility).
Closure compile(Closure fun, bool shapeless = false);

void enable_compile();
void disable_compile();
bool compile_enabled();

}  // namespace zo::array
