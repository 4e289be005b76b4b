/*
 * Moves draft-head arrays from the loader's map into records in three layers: one entry, then a
 * projection with its scales and biases, then a full set of per-expert projections packed into two
 * stacks. Each layer calls the one below, so entries are erased in a single place. The per-expert
 * path first checks names without touching the map, then takes, compares and joins expert by
 * expert, and stacks last. A refusal is an empty optional, and whatever was taken by then is
 * released with the locals.
 */
#include "model/weights/mtp_take.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "mlx_sys/ops.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

constexpr std::uint64_t kMaxMtpExperts = 4096;
constexpr const char* kMtpProjections[3] = {"gate_proj", "up_proj", "down_proj"};

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

std::string expert_base(std::string_view prefix, std::uint64_t i, std::string_view proj) {
  return cat(prefix, ".experts." + std::to_string(i) + "." + std::string(proj));
}

// Accepts the same two spellings that mtp_take_weight tries, so a name that passes here will be
// found when it is taken. Shapes are not looked at, so the take can still refuse.
bool has_projection(const LoadedTensors& tensors, const std::string& base) {
  return tensors.contains(base + ".weight") || tensors.contains(base);
}

// The arrays of every expert of one stack, stacked along a new leading axis; none when their
// shapes differ (the array library would refuse the stack).
std::optional<MlxArray> stack_same_shape(const std::vector<MlxArray>& parts) {
  // An empty list has no front element to take the reference shape from.
  if (parts.empty()) return std::nullopt;
  const std::vector<int32_t> shape = parts.front().shape();
  std::vector<const MlxArray*> refs;
  refs.reserve(parts.size());
  for (const MlxArray& a : parts) {
    if (a.shape() != shape) return std::nullopt;
    refs.push_back(&a);
  }
  return ops::stack(refs, 0);
}

MlxArray concat_rows(const MlxArray& a, const MlxArray& b) { return ops::concatenate({&a, &b}, 0); }

}  // namespace

std::optional<MlxArray> mtp_take_plain(LoadedTensors& tensors, std::string_view name) {
  auto it = tensors.find(std::string(name));
  if (it == tensors.end()) return std::nullopt;
  // The array is moved out before the erase, which destroys the map's element and invalidates the
  // iterator.
  MlxArray a = std::move(it->second);
  tensors.erase(it);
  return a;
}

std::optional<QuantizedWeight> mtp_take_weight(LoadedTensors& tensors, std::string_view base,
                                               std::optional<std::uint32_t> bits_hint) {
  // The ".weight" spelling wins; when both exist, the entry under the bare name stays in the map.
  std::optional<MlxArray> weight = mtp_take_plain(tensors, cat(base, ".weight"));
  if (!weight) weight = mtp_take_plain(tensors, base);
  if (!weight) return std::nullopt;
  // The companions are taken before any shape check, so a refusal further down does not leave them
  // orphaned in the map.
  std::optional<MlxArray> scales = mtp_take_plain(tensors, cat(base, ".scales"));
  std::optional<MlxArray> biases = mtp_take_plain(tensors, cat(base, ".biases"));
  QuantizedWeight w;
  w.mode = "affine";
  // No scales means a dense matrix, and the bits hint plays no part.
  if (!scales) {
    w.weight = std::move(*weight);
    w.biases = std::move(biases);
    w.group_size = 1;
    w.bits = 32;
    return w;
  }
  const std::uint32_t bits = bits_hint.value_or(4);
  if (weight->ndim() != 2 || scales->ndim() != 2) return std::nullopt;
  const std::vector<int32_t> ws = weight->shape();
  const std::vector<int32_t> ss = scales->shape();
  if (ss[1] <= 0) return std::nullopt;
  // Scales with other rows than the weight cannot describe it. Such a record would reach the
  // quantised product at the head's first forward, where the array library's shape check fails
  // and takes the whole process down; refused here, the head is left out instead.
  if (ss[0] != ws[0]) return std::nullopt;
  // Columns of a packed weight count 32-bit words. With 512 columns at 4 bits, 512 * 32 = 16384
  // bits hold 4096 inputs; 64 scale columns then give a group size of 64. The 64-bit type keeps
  // the product from overflowing.
  const std::uint64_t packed_bits = static_cast<std::uint64_t>(ws[1]) * 32u;
  // The hint parser yields positive widths only; a zero width would divide by zero below.
  if (bits == 0 || packed_bits < bits) return std::nullopt;
  const std::uint64_t input_width = packed_bits / bits;
  // Every scale must cover a whole group: 4096 inputs over 60 scale columns leave a remainder of
  // 16, so no group size fits.
  if (input_width % static_cast<std::uint64_t>(ss[1]) != 0) return std::nullopt;
  w.weight = std::move(*weight);
  w.scales = std::move(*scales);
  w.biases = std::move(biases);
  w.group_size = static_cast<int32_t>(input_width / static_cast<std::uint64_t>(ss[1]));
  w.bits = static_cast<int32_t>(bits);
  return w;
}

std::optional<std::pair<QuantizedWeight, QuantizedWeight>> mtp_take_per_expert_qwen_moe(
    LoadedTensors& tensors, std::string_view prefix, std::optional<std::uint32_t> bits_hint,
    std::optional<std::uint64_t> expected_experts) {
  // Past this line there is at least one expert, so expert 0 can supply the reference values used
  // below.
  if (tensors.empty() || !has_projection(tensors, expert_base(prefix, 0, "gate_proj"))) return std::nullopt;
  std::uint64_t experts = 0;
  while (has_projection(tensors, expert_base(prefix, experts, "gate_proj"))) {
    ++experts;
    // Tested after the increment: 4096 experts pass, while a 4097th ends the search with the map
    // still untouched.
    if (experts > kMaxMtpExperts) return std::nullopt;
  }
  // The count stops at the first gap, so 64 expected experts with number 10 missing are counted as
  // 10 and refused.
  if (expected_experts && *expected_experts != experts) return std::nullopt;
  // Only gate projections were counted so far; up and down are looked up here because the first
  // take below cannot be undone.
  for (std::uint64_t i = 0; i < experts; ++i) {
    for (const char* p : kMtpProjections) {
      if (!has_projection(tensors, expert_base(prefix, i, p))) return std::nullopt;
    }
  }

  std::vector<MlxArray> gu_w, gu_s, gu_b, down_w, down_s, down_b;
  for (auto* list : {&gu_w, &gu_s, &gu_b, &down_w, &down_s, &down_b}) list->reserve(experts);
  bool quantized = false, with_biases = false;
  std::string ref_mode;
  int32_t ref_group = 0, ref_bits = 0;
  for (std::uint64_t i = 0; i < experts; ++i) {
    std::optional<QuantizedWeight> gate = mtp_take_weight(tensors, expert_base(prefix, i, "gate_proj"), bits_hint);
    if (!gate) return std::nullopt;
    std::optional<QuantizedWeight> up = mtp_take_weight(tensors, expert_base(prefix, i, "up_proj"), bits_hint);
    if (!up) return std::nullopt;
    std::optional<QuantizedWeight> down = mtp_take_weight(tensors, expert_base(prefix, i, "down_proj"), bits_hint);
    if (!down) return std::nullopt;
    // A stack has one mode, group size and bit width for all its experts. Expert 0's gate sets
    // them, and every projection, including the rest of expert 0, must agree.
    if (i == 0) {
      quantized = gate->is_quantized();
      ref_mode = gate->mode;
      ref_group = gate->group_size;
      ref_bits = gate->bits;
    }
    for (const QuantizedWeight* w : {&*gate, &*up, &*down}) {
      if (w->is_quantized() != quantized) return std::nullopt;
      if (w->bits != ref_bits || w->group_size != ref_group || w->mode != ref_mode) return std::nullopt;
    }
    // Equal shapes put the boundary in the middle of the join: 512 gate rows and 512 up rows give
    // 1024, with up starting at row 512.
    if (gate->weight.shape() != up->weight.shape()) return std::nullopt;
    gu_w.push_back(concat_rows(gate->weight, up->weight));
    down_w.push_back(std::move(down->weight));
    // Dense experts are finished here, so any stray biases they carry do not enter the stacks.
    if (!quantized) continue;
    if (gate->scales->shape() != up->scales->shape()) return std::nullopt;
    gu_s.push_back(concat_rows(*gate->scales, *up->scales));
    down_s.push_back(std::move(*down->scales));
    // Biases must be present for all three projections and for all experts, or for none; otherwise
    // the bias stacks would have fewer entries than the weight stacks.
    const bool has_b = gate->biases.has_value();
    if (up->biases.has_value() != has_b || down->biases.has_value() != has_b) return std::nullopt;
    if (i == 0) with_biases = has_b;
    if (has_b != with_biases) return std::nullopt;
    if (!has_b) continue;
    if (gate->biases->shape() != up->biases->shape()) return std::nullopt;
    gu_b.push_back(concat_rows(*gate->biases, *up->biases));
    down_b.push_back(std::move(*down->biases));
  }

  QuantizedWeight gate_up, down;
  for (QuantizedWeight* w : {&gate_up, &down}) {
    w->mode = ref_mode;
    w->group_size = ref_group;
    w->bits = ref_bits;
  }
  std::optional<MlxArray> s;
  // The loop compared gate with up inside one expert only. Shapes that differ from one expert to
  // the next, and any misfit among the down projections, are caught by these stacking calls.
  if (!(s = stack_same_shape(gu_w))) return std::nullopt;
  gate_up.weight = std::move(*s);
  if (!(s = stack_same_shape(down_w))) return std::nullopt;
  down.weight = std::move(*s);
  if (quantized) {
    if (!(gate_up.scales = stack_same_shape(gu_s)) || !(down.scales = stack_same_shape(down_s))) return std::nullopt;
    if (with_biases) {
      if (!(gate_up.biases = stack_same_shape(gu_b)) || !(down.biases = stack_same_shape(down_b))) {
        return std::nullopt;
      }
    }
  }
  ZO_INFO("zo_mlx::weights", "MTP sidecar attached via HF per-expert Qwen MoE packing expert_count={}", experts);
  return std::make_pair(std::move(gate_up), std::move(down));
}

}  // namespace zo::model
