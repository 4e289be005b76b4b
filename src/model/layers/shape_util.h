// Shape arithmetic shared by the layer operations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zo::model::layers {

// Product of all dimensions; nothing on signed 64-bit overflow.
std::optional<int64_t> checked_element_count(const std::vector<int32_t>& shape);
// Product of all dimensions but the last (1 for rank 0 and 1); nothing on overflow.
std::optional<int64_t> leading_product(const std::vector<int32_t>& shape);

// Row count L of an activation: first dimension of a 2-D input, second of rank >= 3, else 1.
int64_t activation_rows(const std::vector<int32_t>& shape);
// Token count N: leading_product, 0 on overflow.
int64_t activation_tokens(const std::vector<int32_t>& shape);

// `shape` with its last dimension replaced (appended for rank 0).
std::vector<int32_t> with_last_dim(std::vector<int32_t> shape, int32_t last);

}  // namespace zo::model::layers
