// The Deraz Ariz trunk's mixture-of-experts block: routing, the routed experts from resident
// weights or from experts streamed from disk (whole layer or selected rows), and the shared expert.
#include "model/families/qwen4_exp/trunk_forward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "base/text.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/qsa_select.h"
#include "model/families/qwen4_exp/trunk_internal.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model {

namespace {

// ---- mixture of experts ----

// Streamed experts, the whole layer's stacks paged in (the pager keeps recent layers).
Qwen4ExpResult<MlxArray> moe_whole_layer(const Qwen4ExpMoe& moe, const ExpertLayerSource& source, const MlxArray& x,
                                         bool batch_invariant, bool verifier_policy) {
  // The pager returns the stacks or an error. Its error type is turned into text here because the
  // trunk's results carry strings.
  auto stack = source.ensure();
  if (!stack.ok()) return fail(stack.error().to_string());
  // The full expert count is expected, since every expert of the layer is present and the router's
  // indices can be used unchanged.
  ZO_TRY(Qwen4ExpResidentExperts experts, Qwen4ExpMoe::resolve_streamed_experts_count(
                                              moe.hidden, moe.intermediate, std::move(*stack), moe.expert_count));
  // The experts are a local here, so the wrapper takes ownership of them; the resident path only
  // borrows the ones held in the weights.
  ZO_TRY(MlxArray out,
         moe.forward_with_experts(x, batch_invariant, verifier_policy, ResolvedExperts::own(std::move(experts))));
  // MLX is lazy, so without this evaluation a failure would surface at some later step and not be
  // reported as a streamed MoE error.
  if (auto st = mlx_sys::try_eval({&out}); !st.ok()) {
    return fail("qwen4_exp streamed MoE output eval failed: " + st.error());
  }
  return out;
}

// Streamed experts of a one-sequence chunk: route first, then read only the rows of the experts
// the router picked, each distinct expert once, and run the experts on those rows with the
// indices renumbered into them. Empty when a prefill selection exceeds the reader's byte budget:
// the layer is recorded as a fallback layer and the caller pages the whole layer instead.
Qwen4ExpResult<std::optional<MlxArray>> moe_selected(const Qwen4ExpMoe& moe, const ExpertLayerSource& source,
                                                     const MlxArray& x, bool batch_invariant, bool verifier_policy) {
  // Routing runs once. The weights are reused below with renumbered indices, so the choice of
  // experts and their shares cannot drift apart.
  auto [indices, weights] = moe.route(x, batch_invariant);
  if (auto st = mlx_sys::try_eval({&indices, &weights}); !st.ok()) {
    return fail("qwen4_exp selected router eval failed: " + st.error());
  }
  // The host reads these values through a flat span, so they must be 32-bit, laid out in row order
  // and evaluated before data_u32.
  const MlxArray ids = ops::contiguous(cast_to(indices, MlxDtype::Uint32));
  if (auto st = mlx_sys::try_eval({&ids}); !st.ok()) {
    return fail("qwen4_exp selected indices eval failed: " + st.error());
  }
  const std::span<const uint32_t> host = ids.data_u32();
  // Starting from the non-empty test makes an empty selection fail the same check as an ID beyond
  // the model's expert count.
  bool in_bounds = !host.empty();
  for (uint32_t id : host) in_bounds = in_bounds && static_cast<int64_t>(id) < moe.expert_count;
  if (!in_bounds) return fail("qwen4_exp selected router IDs are empty or out of bounds");
  // The distinct experts in order of first appearance, and every slot's position among them.
  std::vector<uint64_t> distinct;
  std::vector<uint32_t> local(host.size());
  // Router IDs [7, 2, 7, 5] give distinct [7, 2, 5] and local [0, 1, 0, 2].
  for (size_t k = 0; k < host.size(); ++k) {
    auto it = std::find(distinct.begin(), distinct.end(), uint64_t{host[k]});
    // For a new expert the iterator is the end, so the position equals the current size, which is
    // the slot the push below fills. The position must be taken before the push, which may
    // invalidate the iterator.
    local[k] = static_cast<uint32_t>(it - distinct.begin());
    if (it == distinct.end()) distinct.push_back(host[k]);
  }
  auto paging = [](const std::string& text) { return fail(ExpertStreamError::paging(text).to_string()); };
  auto reader = source.pager()->selected_reader(source.layer());
  if (!reader.ok()) return fail(reader.error().to_string());
  const SelectedExpertRows& rows = **reader;
  // The reader has its own expert count, so the IDs are checked against that too before any row is
  // read.
  bool ids_ok = !distinct.empty();
  for (uint64_t id : distinct) ids_ok = ids_ok && id < rows.expert_count();
  if (!ids_ok) return paging("selected experts: empty or out-of-range expert IDs");
  auto payload = rows.requested_payload_bytes(distinct.size());
  if (!payload.ok()) return paging(payload.error());
  // The size depends on the number of distinct experts, not on tokens, so a long prefill that
  // touches many experts is the case likely to pass the budget.
  if (*payload > rows.byte_budget()) {
    // A single-token chunk over budget is an error, not a fallback; only longer chunks go on to
    // the empty result.
    if (x.shape()[1] == 1) {
      return paging("selected experts: output " + std::to_string(*payload) + " bytes exceeds budget " +
                    std::to_string(rows.byte_budget()));
    }
    source.pager()->add_fallback_layer(source.layer());
    return std::optional<MlxArray>();
  }
  auto gathered = rows.gather_validated(distinct, *payload);
  if (!gathered.ok()) return paging(gathered.error());
  // The stack now holds only the gathered rows, so the expert axis is checked against the distinct
  // count and not the layer's full count.
  ZO_TRY(Qwen4ExpResidentExperts experts,
         Qwen4ExpMoe::resolve_streamed_experts_count(moe.hidden, moe.intermediate, std::move(*gathered),
                                                     static_cast<int64_t>(distinct.size())));
  std::vector<uint8_t> bytes(local.size() * sizeof(uint32_t));
  std::memcpy(bytes.data(), local.data(), bytes.size());
  // The renumbered indices take the shape and dtype of the router's own, so each slot still lines
  // up with its routing weight.
  const MlxArray positions =
      cast_to(MlxArray::from_owned_bytes(std::move(bytes), indices.shape(), MlxDtype::Uint32), indices.dtype());
  // forward_routed is called directly because forward_with_experts would route again and produce
  // IDs of the full layer, which do not index the gathered rows.
  ZO_TRY(MlxArray out, moe.forward_routed(x, batch_invariant, verifier_policy, experts, positions, weights));
  if (auto st = mlx_sys::try_eval({&out}); !st.ok()) {
    return fail("qwen4_exp selected MoE output eval failed: " + st.error());
  }
  return std::optional<MlxArray>(std::move(out));
}

}  // namespace

// Requires [batch, seq, hidden] with at least one sequence and one position. Each forward entry
// checks again because the routed forward is also reached straight from the selected path.
Qwen4ExpStatus Qwen4ExpMoe::validate_input(const MlxArray& x) const {
  const std::vector<int32_t> xs = x.shape();
  if (xs.size() != 3 || xs[0] < 1 || xs[1] < 1 || xs[2] != hidden || !is_kernel_float(x.dtype())) {
    return fail("invalid qwen4_exp MoE input " + shape_text_of(x) + " " + mlx_sys::debug_name(x.dtype()));
  }
  return {};
}

std::pair<MlxArray, MlxArray> Qwen4ExpMoe::route(const MlxArray& x, bool batch_invariant) const {
  const MlxArray logits = project(x, weights.router, batch_invariant);
  // The softmax covers all experts in float32, before the selection, so a score is the expert's
  // share among all of them.
  const MlxArray probs = ops::softmax(to_f32(logits), -1);
  auto [indices, scores] = layers::top_k_by_argpartition(probs, static_cast<uint64_t>(expert_count),
                                                         static_cast<uint64_t>(experts_per_token), false);
  // With normalisation on, picked shares 0.3 and 0.1 become 0.75 and 0.25. With it off they stay
  // as they are and scale the routed sum down.
  if (norm_topk_prob) scores = ops::divide(scores, ops::sum_axis(scores, -1, true));
  return {indices, cast_to(scores, logits.dtype())};
}

Qwen4ExpResult<MlxArray> Qwen4ExpMoe::forward_routed(const MlxArray& x, bool batch_invariant, bool verifier_policy,
                                                     const Qwen4ExpResidentExperts& experts, const MlxArray& indices,
                                                     const MlxArray& routing) const {
  ZO_RETURN_IF_ERROR(validate_input(x));
  const std::vector<int32_t> xs = x.shape();
  // Two singleton axes turn [b, t, hidden] into [b, t, 1, 1, hidden]: one broadcasts over a
  // position's expert slots, the other is the row axis of the matrix product.
  const MlxArray xe = ops::expand_dims_axes(x, {-2, -3});
  // Reordering is tried from 64 positions on and is off under batch_invariant; a chunk of 63 goes
  // through unsorted.
  const bool sort = prefill_expert_sort && !batch_invariant && xs[1] >= 64;
  std::optional<layers::SwitchGatherInputs> sorted;
  if (sort) sorted = layers::switch_gather_inputs(xe, indices);
  // The helper can hand back unsorted inputs, so its own flag decides, and the original arrays are
  // used in that case.
  const bool is_sorted = sorted && sorted->sorted;
  // These are references into sorted or the originals, so sorted has to stay alive and unchanged
  // until the last gather.
  const MlxArray& xin = is_sorted ? sorted->x : xe;
  const MlxArray& idx = is_sorted ? sorted->indices : indices;
  // Copies put in expert order are gathered as such (the products of one expert's pairs together).
  const MlxArray gv = layers::qw_gather(xin, experts.gate, idx, is_sorted);
  const MlxArray uv = layers::qw_gather(xin, experts.up, idx, is_sorted);
  const MlxArray hv = ops::multiply(silu_projection_dtype(gv), uv);
  const MlxArray dv = layers::qw_gather(hv, experts.down, idx, is_sorted);
  // Sorted products must return to position and slot order before they meet the routing weights,
  // which were never reordered. The other path only drops the singleton row axis.
  const MlxArray y = is_sorted ? sorted->unsort(dv) : layers::squeeze_switch_singleton(dv);
  // The routing weight gains a last axis to scale whole output vectors, and the sum over axis -2
  // merges a position's expert slots into one vector.
  const MlxArray routed = ops::sum_axis(ops::multiply(y, ops::expand_dims(routing, -1)), -2, false);
  const Qwen4ExpMoeWeights& w = weights;
  // The shared expert sees every position, whatever the router chose. Its three projections follow
  // the verifier rule for MXFP4 weights, while its scalar gate below follows plain batch
  // invariance.
  const MlxArray sg = qwen4_verifier_projection(x, w.shared_gate, batch_invariant, verifier_policy);
  const MlxArray su = qwen4_verifier_projection(x, w.shared_up, batch_invariant, verifier_policy);
  const MlxArray sd = qwen4_verifier_projection(ops::multiply(silu_projection_dtype(sg), su), w.shared_down,
                                                batch_invariant, verifier_policy);
  const MlxArray router = project(x, w.shared_gate_inp, batch_invariant);
  const MlxArray shared_gate = cast_to(ops::sigmoid(to_f32(router)), router.dtype());
  return ops::reshape(ops::add(routed, ops::multiply(sd, shared_gate)), xs);
}

Qwen4ExpResult<MlxArray> Qwen4ExpMoe::forward_with_experts(const MlxArray& x, bool batch_invariant,
                                                           bool verifier_policy,
                                                           const ResolvedExperts& resolved) const {
  ZO_RETURN_IF_ERROR(validate_input(x));
  const Qwen4ExpResidentExperts& experts = resolved.get();
  const std::vector<int32_t> xs = x.shape();
  // Under batch invariance each position runs alone, as it would in token-by-token decoding. The
  // slices have length 1, so the recursion goes one level deep, and all of them share the already
  // resolved experts.
  if (batch_invariant && xs[1] > 1) {
    std::vector<MlxArray> rows;
    for (int32_t i = 0; i < xs[1]; ++i) {
      ZO_TRY(MlxArray r, forward_with_experts(slice_along(x, 1, i, i + 1), true, verifier_policy, resolved));
      rows.push_back(std::move(r));
    }
    // Pointers are collected only once rows is full, because growing the vector could move its
    // elements and leave earlier pointers dangling.
    std::vector<const MlxArray*> parts;
    for (const MlxArray& r : rows) parts.push_back(&r);
    return ops::concatenate(parts, 1);
  }
  auto [indices, routing] = route(x, batch_invariant);
  return forward_routed(x, batch_invariant, verifier_policy, experts, indices, routing);
}

// Turns a streamed stack into the same form as resident experts. The count is a parameter because
// a stack may hold the whole layer or only the selected experts.
Qwen4ExpResult<Qwen4ExpResidentExperts> Qwen4ExpMoe::resolve_streamed_experts_count(int64_t hidden,
                                                                                    int64_t intermediate,
                                                                                    LayerExpertStack stack,
                                                                                    int64_t count) {
  if (!stack.down) return fail("qwen4_exp streamed MoE stack is missing the down projection");
  if (stack.down->bias) return fail("qwen4_exp streamed MoE down projection must not carry a dense linear bias");
  Qwen4ExpResidentExperts out;
  // Two layouts are accepted: separate gate and up, or one packed gate_up. Any mix, such as a gate
  // without an up or all three together, ends in the last branch.
  if (stack.gate && stack.up && !stack.gate_up) {
    if (stack.gate->bias || stack.up->bias) {
      return fail("qwen4_exp streamed MoE gate/up projections must not carry a dense linear bias");
    }
    out.gate = std::move(*stack.gate);
    out.up = std::move(*stack.up);
  } else if (stack.gate_up && !stack.gate && !stack.up) {
    if (stack.gate_up->bias) {
      return fail("qwen4_exp streamed MoE gate_up projection must not carry a dense linear bias");
    }
    // The split needs the intermediate size to tell the gate part of the packed projection from
    // the up part.
    auto split = qwen4_exp::split_packed_expert_gate_up(*stack.gate_up, intermediate, "streamed expert gate_up");
    if (!split.ok()) return fail(split.error().to_string());
    out.gate = std::move(split->first);
    out.up = std::move(split->second);
  } else {
    return fail("qwen4_exp streamed MoE stack has a mixed or partial gate/up expert layout");
  }
  out.down = std::move(*stack.down);
  const int64_t e = count, i = intermediate, h = hidden;
  // Gate and up share one pair of dimensions and down has them swapped, since it leads from
  // intermediate back to hidden. Checking after the split covers both layouts alike.
  ZO_RETURN_IF_ERROR(validate_expert(out.gate, "streamed MoE expert gate", e, i, h));
  ZO_RETURN_IF_ERROR(validate_expert(out.up, "streamed MoE expert up", e, i, h));
  ZO_RETURN_IF_ERROR(validate_expert(out.down, "streamed MoE expert down", e, h, i));
  return out;
}

Qwen4ExpResult<MlxArray> Qwen4ExpMoe::forward_with_verifier_policy(const MlxArray& x, bool batch_invariant,
                                                                   bool verifier_policy) const {
  ZO_RETURN_IF_ERROR(validate_input(x));
  const std::vector<int32_t> xs = x.shape();
  if (!weights.experts.is_streamed()) {
    // Resident experts are borrowed from the weights, which outlive this call, so nothing is
    // copied or paged.
    return forward_with_experts(x, batch_invariant, verifier_policy,
                                ResolvedExperts::borrow(*weights.experts.resident));
  }
  const ExpertLayerSource& source = *weights.experts.streamed;
  // Selective reading needs a single sequence. One token qualifies at once; a longer chunk also
  // needs selected_prefill and no batch invariance, since the selected path does not split the
  // chunk into positions.
  if (selected_experts && xs[0] == 1 && (xs[1] == 1 || (selected_prefill && !batch_invariant))) {
    ZO_TRY(std::optional<MlxArray> selected, moe_selected(*this, source, x, batch_invariant, verifier_policy));
    // An empty value is not an error: it means the selection exceeded the byte budget, and control
    // falls through to the whole layer.
    if (selected) return std::move(*selected);
  }
  return moe_whole_layer(*this, source, x, batch_invariant, verifier_policy);
}

}  // namespace zo::model
