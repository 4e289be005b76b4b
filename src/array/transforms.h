// Closures over lists of arrays and their compilation.
//
// compile() returns a closure that traces the body once per input signature (shapes, dtypes,
// which inputs are the same array) and replays the recorded graph on later calls, without
// running the body again: the same nodes are made over the new inputs, so results are bit for
// bit those of the body. Chains of element-wise steps in the recorded graph whose intermediate
// results are read only inside the chain replay as one fused pass (array/fused.h), with the
// same bits. A body that evaluates arrays or reads their data while it is traced
// depends on values, and is re-run on every call with that signature. Like any compiled
// function, the body must build its graph from its inputs and from arrays and parameters that
// do not change between calls. With compile disabled, every call runs the body.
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
