/*
 * Derives element, row and token counts from a shape, reporting overflow as an empty result that
 * only activation_tokens turns into 0.
 */
#include "model/layers/shape_util.h"

namespace zo::model::layers {

std::optional<int64_t> checked_element_count(const std::vector<int32_t>& shape) {
  // Starting at 1 makes an empty shape count as one element, while a zero dimension gives 0.
  int64_t n = 1;
  for (int32_t d : shape) {
    if (__builtin_mul_overflow(n, static_cast<int64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

std::optional<int64_t> leading_product(const std::vector<int32_t>& shape) {
  if (shape.size() <= 1) return 1;
  // For {2, 3, 8} this multiplies 2 * 3 and returns 6.
  return checked_element_count(std::vector<int32_t>(shape.begin(), shape.end() - 1));
}

int64_t activation_rows(const std::vector<int32_t>& shape) {
  if (shape.size() == 2) return shape[0];
  if (shape.size() >= 3) return shape[1];
  return 1;
}

int64_t activation_tokens(const std::vector<int32_t>& shape) { return leading_product(shape).value_or(0); }

std::vector<int32_t> with_last_dim(std::vector<int32_t> shape, int32_t last) {
  if (shape.empty()) {
    shape.push_back(last);
  } else {
    shape.back() = last;
  }
  return shape;
}

}  // namespace zo::model::layers
