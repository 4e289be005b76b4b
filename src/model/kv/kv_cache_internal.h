// Helpers shared by the KV cache's source files; not for use outside src/model/kv.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/saturating.h"
#include "model/kv/kv_cache.h"

namespace zo::model::kv_internal {

inline std::string num(uint64_t v) { return std::to_string(v); }
inline std::string opt_num(const std::optional<uint64_t>& v) { return v ? "Some(" + num(*v) + ")" : "None"; }

// What the KV cache's broken invariants name: ZO_FATAL(kKvCacheCheck, message) stops the
// operation on a broken contract of the calling forward pass.
inline constexpr const char* kKvCacheCheck = "kv cache";

inline uint64_t round_up_step(uint64_t n) {
  if (n > std::numeric_limits<uint64_t>::max() - (kKvGrowthStep - 1))
    ZO_FATAL(kKvCacheCheck, "KV token count overflow");
  return (n + kKvGrowthStep - 1) / kKvGrowthStep * kKvGrowthStep;
}

using base::sat_add;
using base::sat_mul;

int32_t as_i32(uint64_t v);
// Tokens [first, end) of a [1, H, tokens, D] array.
MlxArray slice_tokens(const MlxArray& x, uint64_t first, uint64_t end);
// Writes `update` into `buffer` at token slot `at`.
MlxArray write_tokens(const MlxArray& buffer, const MlxArray& update, uint64_t at);
MlxArray zero_buffer(const AppendGeometry& g, uint64_t capacity);
void check_same_geometry(int32_t n_kv_heads, int32_t head_dim, MlxDtype dtype, const AppendGeometry& g);

}  // namespace zo::model::kv_internal
