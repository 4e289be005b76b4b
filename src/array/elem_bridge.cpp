/*
 * Turns the header's float-type predicate into a throwing argument check: an accepted dtype
 * returns silently, any other raises std::invalid_argument naming operation, argument and dtype.
 */
#include "array/elem_bridge.h"

#include <stdexcept>

namespace zo::array::detail {

void check_kernel_float(const Array& a, const char* op, const char* what) {
  if (!is_kernel_float(a.dtype()))
    throw std::invalid_argument(std::string("[") + op + "] " + what +
                                " must be a floating point array (float16, bfloat16 or float32) "
                                "but has dtype " +
                                dtype_short_name(a.dtype()) + ".");
}

}  // namespace zo::array::detail
