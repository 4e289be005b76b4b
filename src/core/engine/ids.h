// Identifiers of the engine core: requests, steps, admission order, KV blocks and models.
//
// All are plain copyable values with equality and a total order by content. Requests are
// ordered everywhere by (SequenceNo, RequestId). The debug forms "RequestId(7)" and
// "StepId(0)" appear inside error messages and are part of the interface.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace zo::core {

struct RequestId {
  std::uint64_t value = 0;
  friend auto operator<=>(const RequestId&, const RequestId&) = default;
};

struct StepId {
  std::uint64_t value = 0;
  friend auto operator<=>(const StepId&, const StepId&) = default;
};

// Admission-order key; at submission it equals the numeric value of the request id.
struct SequenceNo {
  std::uint64_t value = 0;
  friend auto operator<=>(const SequenceNo&, const SequenceNo&) = default;
};

using BlockId = std::uint32_t;  // one block of the KV block pool
using ModelId = std::string;    // identity of the model a request was submitted for

// "RequestId(7)", "StepId(0)", "SequenceNo(3)".
std::string debug_string(RequestId id);
std::string debug_string(StepId id);
std::string debug_string(SequenceNo seq);

}  // namespace zo::core

template <>
struct std::hash<zo::core::RequestId> {
  std::size_t operator()(const zo::core::RequestId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
