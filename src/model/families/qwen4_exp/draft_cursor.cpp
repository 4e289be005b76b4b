/*
 * Speculates tokens with a one-layer draft head and lets the trunk confirm them, so a step can
 * yield several tokens that are the trunk's own greedy picks. The cursor owns the head state and a
 * pending trunk stream row; the head trails the trunk by one position because that row still waits
 * for the token after it. Prompt chunks are absorbed first, or a snapshot restores both members;
 * then each step drafts, verifies and commits. The trunk state stays with the caller, who must
 * pass the state returned by one step into the next. Members are written only after the fallible
 * work has succeeded.
 */
#include "model/families/qwen4_exp/draft_cursor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "base/check.h"
#include "base/saturating.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/kv/blob/kv_blob_format.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using mlx_sys::ops::cast_to;
using mlx_sys::ops::to_f32;
using qwen4_exp::detail::fail;

// Step timings read the raw monotonic uptime clock, which no clock adjustment slews.
struct RawInstant {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// A failed clock read yields the zero instant instead of an error. As the end reading, that makes
// us_since return 0, so a timing problem never fails a decoding step.
RawInstant raw_now() {
  timespec ts{};
#if defined(CLOCK_UPTIME_RAW)
  const clockid_t id = CLOCK_UPTIME_RAW;
#else
  const clockid_t id = CLOCK_MONOTONIC_RAW;
#endif
  if (clock_gettime(id, &ts) != 0) return {};
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

// Microseconds since `start` (seconds * 1000000 + nanoseconds / 1000), saturated at the u32
// maximum; a clock that reads earlier than `start` counts 0.
uint32_t us_since(RawInstant start) {
  const RawInstant now = raw_now();
  int64_t sec = now.sec - start.sec, nsec = now.nsec - start.nsec;
  // Borrow a second when the nanosecond parts cross a boundary. From 10 s 900000000 ns to 12 s
  // 100000000 ns the differences are 2 and -800000000, which become 1 s and 200000000 ns, giving
  // 1200000 us.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  if (sec < 0) return 0;
  // Bounding the seconds first (the limit is 4294) keeps the multiplication below small. At
  // exactly 4294 s the microseconds can still pass the u32 maximum, for example 4294000000 +
  // 970000, hence the second clamp on the return.
  if (sec > static_cast<int64_t>(UINT32_MAX) / 1000000) return UINT32_MAX;
  const int64_t us = sec * 1000000 + nsec / 1000;
  return us > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(us);
}

bool is_stop(std::span<const uint32_t> stops, uint32_t t) {
  return std::find(stops.begin(), stops.end(), t) != stops.end();
}

Qwen4ExpStatus eval_or_fail(const std::vector<const MlxArray*>& arrays) {
  if (auto st = mlx_sys::try_eval(arrays); !st.ok()) return fail(st.error());
  return {};
}

// `norm`: RMS norm in float32 without weight, times the weight, back in x's element type.
MlxArray norm(const MlxArray& x, const MlxArray& weight, float eps) {
  const MlxArray y = ops::multiply(mlx_sys::fast::rms_norm(to_f32(x), nullptr, eps), to_f32(weight));
  return cast_to(y, x.dtype());
}

// Row i [1, 1, X] of rows [1, T, X].
Qwen4ExpResult<MlxArray> take_sequence_row(const MlxArray& rows, int64_t i) {
  // The batch axis must be 1, and i is checked against the real row count, so a forward that
  // returned too few rows becomes an error here and not an out-of-range slice.
  const std::vector<int32_t> s = rows.shape();
  if (s.size() != 3 || s[0] != 1 || i < 0 || i >= s[1]) {
    return fail("Deraz Ariz MTP batched sequence row is missing");
  }
  const auto r = static_cast<int32_t>(i);
  return ops::slice(rows, {0, r, 0}, {1, r + 1, s[2]}, {1, 1, 1});
}

// The rows themselves when already [1, 1, W], else their last row, evaluated.
Qwen4ExpResult<MlxArray> singleton_stream_row(const MlxArray& rows, int32_t width) {
  const std::vector<int32_t> s = rows.shape();
  if (s == std::vector<int32_t>{1, 1, width}) return rows;
  if (s.size() != 3 || s[1] < 1) return fail("Deraz Ariz MTP stream row is missing");
  ZO_TRY(MlxArray row, take_sequence_row(rows, s[1] - 1));
  row = ops::contiguous(row);
  ZO_RETURN_IF_ERROR(eval_or_fail({&row}));
  return row;
}

// Row r of logits [R, V] as float32 values on the host.
Qwen4ExpResult<std::vector<float>> host_logits_row(const MlxArray& logits, int32_t r) {
  const std::vector<int32_t> s = logits.shape();
  if (s.size() != 2 || r < 0 || r >= s[0]) return fail("Deraz Ariz MTP logits row is missing");
  // The slice is cast and made contiguous before evaluation because the host reads it as one flat
  // float span. The values are then copied into a vector, so the result does not depend on the
  // lifetime of `row`.
  MlxArray row = ops::contiguous(ops::astype(ops::slice(logits, {r, 0}, {r + 1, s[1]}, {1, 1}), MlxDtype::Float32));
  ZO_RETURN_IF_ERROR(eval_or_fail({&row}));
  const std::span<const float> v = row.data_f32();
  return std::vector<float>(v.begin(), v.end());
}

// The first index among equal maxima, as the array library's arg-max picks it.
uint32_t first_argmax(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best] || (std::isnan(v[i]) && !std::isnan(v[best]))) best = i;
  }
  return static_cast<uint32_t>(best);
}

Qwen4ExpResult<uint32_t> token_at_row(const MlxArray& logits, int32_t r) {
  ZO_TRY(std::vector<float> v, host_logits_row(logits, r));
  return first_argmax(v);
}

// The arg-max token of the last logits row.
Qwen4ExpResult<uint32_t> next_token(const Qwen4ExpOutput& out) {
  const std::vector<int32_t> s = out.logits.shape();
  if (s.size() != 2 || s[0] < 1) return fail("Deraz Ariz MTP logits row is missing");
  return token_at_row(out.logits, s[0] - 1);
}

// True when `a` ranks above `b` in the array library's sort order, where a NaN sorts after
// every number.
bool ranks_above(float a, float b) {
  if (std::isnan(a)) return !std::isnan(b);
  return !std::isnan(b) && a > b;
}

// Best minus second best of a logits row, from the row's two largest values as the library's
// top-k picks them: of that pair, a NaN gives way to the other value; a pair that is still not
// finite clears `finite`. 0 for fewer than two values.
float margin_of(const std::vector<float>& v, bool& finite) {
  // One pass keeps the best two values in rank order. For {2, 5, 4} the seed pair is swapped to 5
  // and 2, then 4 replaces 2, and the margin is 1. With {NaN, 3, 1} the pair is NaN and 3; fmax
  // and fmin both return 3, so the margin is 0 and `finite` stays true. Two NaNs, or an infinity
  // in the pair, clear it.
  finite = true;
  if (v.size() < 2) return 0.0f;
  float first = v[0], second = v[1];
  if (ranks_above(second, first)) std::swap(first, second);
  for (size_t i = 2; i < v.size(); ++i) {
    if (ranks_above(v[i], first)) {
      second = first;
      first = v[i];
    } else if (ranks_above(v[i], second)) {
      second = v[i];
    }
  }
  const float hi = std::fmax(first, second), lo = std::fmin(first, second);
  if (!std::isfinite(hi) || !std::isfinite(lo)) {
    finite = false;
    return 0.0f;
  }
  return hi - lo;
}

// A one-row output: row i of the streams, hidden rows and logits, with a copy of the state.
Qwen4ExpResult<Qwen4ExpOutput> output_row(const Qwen4ExpOutput& out, int32_t i) {
  const std::vector<int32_t> ls = out.logits.shape();
  if (ls.size() != 2 || i < 0 || i >= ls[0]) return fail("Deraz Ariz MTP batched logits row is missing");
  Qwen4ExpOutput row;
  row.layers = out.layers;
  row.binding_id = out.binding_id;
  row.position = out.position;
  ZO_TRY(row.streams, take_sequence_row(out.streams, i));
  ZO_TRY(row.hidden, take_sequence_row(out.hidden, i));
  row.streams = ops::contiguous(row.streams);
  row.hidden = ops::contiguous(row.hidden);
  row.logits = ops::contiguous(ops::slice(out.logits, {i, 0}, {i + 1, ls[1]}, {1, 1}));
  // The three arrays are evaluated together, so a failure surfaces here, before the row can reach
  // a cursor's members.
  ZO_RETURN_IF_ERROR(eval_or_fail({&row.streams, &row.hidden, &row.logits}));
  return row;
}

// The cache-only pass of the head over rows [1, n, W] and the n tokens that followed them.
Qwen4ExpResult<Qwen4ExpState> head_advance_cache(const Qwen4ExpMtpWeights& mtp, const MlxArray& rows,
                                                 std::span<const uint32_t> tokens, const Qwen4ExpState& state,
                                                 uint64_t head_id) {
  ZO_TRY(MlxArray x, qwen4_exp::prepare_head_input(mtp, rows, tokens));
  return qwen4_exp_head_advance_cache(mtp.head, tokens, x, state, head_id);
}

// Feeds (pending, tokens[0]), (rows[0], tokens[1]), ... one pair at a time: the advanced head
// state and the new pending row (the last committed row).
Qwen4ExpResult<std::pair<Qwen4ExpState, MlxArray>> catch_up_head(const Qwen4ExpMtpWeights& mtp,
                                                                 const Qwen4ExpState& head, const MlxArray& pending,
                                                                 std::span<const uint32_t> tokens,
                                                                 std::span<const MlxArray> rows, uint64_t head_id) {
  // There must be one trunk row per token, since each row serves as the input for the token after
  // it. For tokens {5, 7, 8} with rows r0, r1, r2 the pairs fed are (pending, 5), (r0, 7), (r1,
  // 8); r2 is fed nowhere and becomes the new pending row. The head so advances by as many tokens
  // as the trunk committed and keeps its distance of one.
  if (tokens.size() != rows.size() || tokens.empty()) return fail("Deraz Ariz MTP head catch-up length mismatch");
  Qwen4ExpState state = head;
  MlxArray current = pending;
  for (size_t i = 0; i < tokens.size(); ++i) {
    ZO_TRY(state, head_advance_cache(mtp, current, tokens.subspan(i, 1), state, head_id));
    ZO_TRY(current, singleton_stream_row(rows[i], mtp.width));
  }
  return std::make_pair(std::move(state), std::move(current));
}

// The head's greedy draft after `row` and `token`: the head output (its state and streams).
Qwen4ExpResult<Qwen4ExpOutput> head_draft(const Qwen4ExpMtpWeights& mtp, const MlxArray& row, uint32_t token,
                                          const Qwen4ExpState& head, uint64_t head_id) {
  const std::span<const uint32_t> one(&token, 1);
  ZO_TRY(MlxArray x, qwen4_exp::prepare_head_input(mtp, row, one));
  return forward_prepared_rows(mtp.head, one, x, head, head_id, true,
                               static_cast<uint16_t>((kQwen4ExpLogitsAll << 8) | 1));
}

}  // namespace

// Keeps just what the next forward needs to continue from this output; streams, hidden rows and
// logits are left behind.
Qwen4ExpState qwen4_exp_state_of(const Qwen4ExpOutput& out) {
  Qwen4ExpState s;
  s.layers = out.layers;
  s.binding_id = out.binding_id;
  s.position = out.position;
  return s;
}

// Joins each trunk stream row with the embedding of the token that followed it, producing the [1,
// n, width] rows the head's layer runs on. Rows and tokens must pair up one to one, and the head
// must have exactly one layer, with an attention mixer and no `ple` part.
Qwen4ExpResult<MlxArray> qwen4_exp::prepare_head_input(const Qwen4ExpMtpWeights& mtp, const MlxArray& rows,
                                                       std::span<const uint32_t> tokens) {
  const auto n = static_cast<int64_t>(tokens.size());
  const Qwen4ExpWeights& head = mtp.head;
  bool ok = rows.ndim() == 3 && rows.shape()[0] == 1 && rows.shape()[1] == n && rows.shape()[2] == mtp.width &&
            is_kernel_float(rows.dtype()) && head.layers.size() == 1 && !head.layers[0].ple &&
            std::holds_alternative<Qwen4ExpAttention>(head.layers[0].mixer);
  const auto vocab = static_cast<uint32_t>(head.embedding.weight.shape()[0]);
  // Ids are checked against the embedding's row count before any lookup, so an out-of-vocabulary
  // token is reported as an error and never used as an index.
  for (uint32_t t : tokens) ok = ok && t < vocab;
  if (!ok) return fail("invalid Deraz Ariz MTP input or one-layer QSA graph");
  // The row count of the reshape below is n * streams and has to fit an int32 dimension, so it is
  // tested in 64 bits before n is narrowed.
  if (n * mtp.streams > std::numeric_limits<int32_t>::max()) return fail("MTP stream rows exceed tensor dimensions");
  const auto n32 = static_cast<int32_t>(n);
  const MlxArray e = forward::embed_tokens_arr(forward::token_ids_array(tokens), head.embedding, mtp.hidden);
  // The width is unfolded into its streams so that normalisation's output is projected per stream
  // with shared weights: n = 2 with 4 streams becomes 8 rows of `hidden` values, then [1, 2, 4,
  // hidden].
  MlxArray h = ops::reshape(norm(rows, mtp.pre_fc_norm_hidden, mtp.eps), {1, n32 * mtp.streams, mtp.hidden});
  h = ops::reshape(layers::qw_with_policy(h, mtp.fc_hidden, true, layers::QmmRows::kAlone),
                   {1, n32, mtp.streams, mtp.hidden});
  MlxArray g = layers::qw_with_policy(norm(e, mtp.pre_fc_norm_embedding, mtp.eps), mtp.fc_embedding, true,
                                      layers::QmmRows::kAlone);
  // The token part gets a stream axis of length 1, so the addition broadcasts the same projected
  // embedding to every stream of its position before the streams are folded back into one width.
  g = ops::reshape(g, {1, n32, 1, mtp.hidden});
  return ops::reshape(ops::add(h, g), {1, n32, mtp.width});
}

// The single entry for trunk forwards in this code, so the schedule rules hold for verification,
// replay and fallback alike. An unavailable schedule is an error, and a canonical one accepts
// exactly one token per call. Logits are requested for all rows, because verification compares the
// prediction at each position of the window.
Qwen4ExpResult<Qwen4ExpOutput> qwen4_exp::trunk_forward(const Qwen4ExpWeights& trunk, std::span<const uint32_t> tokens,
                                                        const Qwen4ExpState& state, uint64_t binding_id) {
  const TargetSchedule& schedule = trunk.target_schedule;
  if (!schedule.available()) return fail("Deraz Ariz MTP target schedule unavailable: " + schedule.unavailable_reason);
  uint8_t verifier = 1;
  if (*schedule.kind == TargetScheduleKind::Canonical) {
    if (tokens.size() != 1) return fail("Deraz Ariz canonical verification requires a singleton");
    verifier = 0;
  }
  return forward_with_verifier_policy_rows(trunk, tokens, state, binding_id, verifier, kQwen4ExpLogitsAll);
}

Qwen4ExpResult<float> qwen4_exp::top_two_margin(const MlxArray& logits, int32_t row) {
  ZO_TRY(std::vector<float> v, host_logits_row(logits, row));
  bool finite = true;
  const float m = margin_of(v, finite);
  if (!finite) return fail("Deraz Ariz MTP top-two logits are not finite");
  return m;
}

// Feeds `last`, which the trunk has not consumed yet, and accepts `draft` only if it equals the
// trunk's arg-max after `last`. A stop token as `last` or as that arg-max also prevents
// acceptance, even when the draft matches. With last 5 and draft 7, an arg-max of 7 commits {5, 7}
// and the token after 7 becomes next_token; an arg-max of 4 commits {5} with next_token 4.
Qwen4ExpResult<Qwen4ExpVerifyResult> qwen4_exp::verify_one(const Qwen4ExpWeights& trunk, const Qwen4ExpState& state,
                                                           uint64_t binding_id, uint32_t last, uint32_t draft,
                                                           std::span<const uint32_t> stops) {
  const TargetSchedule& schedule = trunk.target_schedule;
  Qwen4ExpVerifyResult r;
  // An unavailable schedule falls through to the two-token path, where trunk_forward returns the
  // error. The kind may be dereferenced only once availability is known.
  if (schedule.available() && *schedule.kind == TargetScheduleKind::Canonical) {
    auto t = raw_now();
    ZO_TRY(r.first, qwen4_exp::trunk_forward(trunk, std::span<const uint32_t>(&last, 1), state, binding_id));
    r.verify_us = us_since(t);
    ZO_TRY(std::vector<float> row0, host_logits_row(r.first.logits, 0));
    const uint32_t t0 = first_argmax(row0);
    bool finite = true;
    r.first_margin = margin_of(row0, finite);
    if (!finite) return fail("Deraz Ariz MTP top-two logits are not finite");
    // Nothing has to be undone here: the trunk has consumed `last` alone, so r.first already holds
    // the state to adopt. The draft is fed only when it was confirmed.
    if (is_stop(stops, last) || is_stop(stops, t0) || t0 != draft) {
      r.committed = {last};
      r.next_token = t0;
      return r;
    }
    t = raw_now();
    // Continues from the state after `last`, not from the `state` argument; starting from the
    // latter would place the draft at the position of `last`.
    ZO_TRY(Qwen4ExpOutput second, qwen4_exp::trunk_forward(trunk, std::span<const uint32_t>(&draft, 1),
                                                           qwen4_exp_state_of(r.first), binding_id));
    r.second_canonical_us = us_since(t);
    ZO_TRY(std::vector<float> row1, host_logits_row(second.logits, 0));
    // Must precede the indexing below, since first_argmax answers 0 for an empty row.
    if (row1.empty()) return fail("Deraz Ariz MTP top logits are missing");
    const uint32_t t1 = first_argmax(row1);
    if (!std::isfinite(row1[t1])) return fail("Deraz Ariz MTP top-two logits are not finite");
    r.committed = {last, draft};
    r.second = std::move(second);
    r.next_token = t1;
    r.accepted = true;
    return r;
  }
  // Batched and block schedules verify both positions in one forward.
  const uint32_t pair[2] = {last, draft};
  auto t = raw_now();
  ZO_TRY(Qwen4ExpOutput out, qwen4_exp::trunk_forward(trunk, pair, state, binding_id));
  r.verify_us = us_since(t);
  if (out.logits.ndim() != 2 || out.logits.shape()[0] != 2) {
    return fail("Deraz Ariz MTP batched verify requires two logit rows");
  }
  ZO_TRY(const uint32_t t0, token_at_row(out.logits, 0));
  ZO_TRY(r.first_margin, qwen4_exp::top_two_margin(out.logits, 0));
  if (!is_stop(stops, last) && t0 == draft && !is_stop(stops, t0)) {
    ZO_TRY(r.next_token, token_at_row(out.logits, 1));
    ZO_TRY(r.second_margin, qwen4_exp::top_two_margin(out.logits, 1));
    ZO_TRY(r.first, output_row(out, 0));
    ZO_TRY(Qwen4ExpOutput second, output_row(out, 1));
    r.second = std::move(second);
    r.committed = {last, draft};
    r.accepted = true;
    return r;
  }
  // Rejected: the two-row result is dropped and the position recomputed alone.
  t = raw_now();
  // The two-row state has already consumed the refused draft and cannot be adopted. The rerun
  // starts from the untouched input state with `last` alone, and next_token is taken from this
  // run, so token and state belong together.
  ZO_TRY(r.first, qwen4_exp::trunk_forward(trunk, std::span<const uint32_t>(&last, 1), state, binding_id));
  ZO_TRY(r.next_token, next_token(r.first));
  r.fallback_us = us_since(t);
  r.committed = {last};
  return r;
}

// Starts with an empty head state and no pending row, so absorb has to run before step or
// prefix_payload. Mixing the tag into the trunk's id gives the head state a binding of its own;
// step refuses a cursor whose id equals the trunk's.
Qwen4ExpDraftCursor Qwen4ExpDraftCursor::create(const Qwen4ExpMtpWeights& mtp, uint64_t trunk_binding_id) {
  Qwen4ExpDraftCursor c;
  c.head_binding_id_ = trunk_binding_id ^ kQwen4ExpHeadTag;
  c.head_state_ = Qwen4ExpState::create(mtp.head.layers, c.head_binding_id_);
  return c;
}

// Reads back what prefix_payload writes: 4 bytes of magic, a 4-byte version, the 8-byte head
// position, a 4-byte layer count, then from byte 20 the layer records and the pending row.
// Integers are little-endian. The cursor is returned only if the state also binds to this head and
// its position is one less than the trunk's.
Qwen4ExpResult<Qwen4ExpDraftCursor> Qwen4ExpDraftCursor::from_prefix_snapshot(const Qwen4ExpMtpWeights& mtp,
                                                                              uint64_t trunk_binding_id,
                                                                              uint64_t trunk_position,
                                                                              std::span<const uint8_t> payload) {
  using SerializeError = MlxKVCacheSerializeError;
  auto decode_fail = [](const SerializeError& e) {
    return fail("MTP draft-cursor payload failed to decode: " + e.to_string());
  };
  // Does no bounds check of its own, so each use has to follow a size test that covers the bytes
  // read. The bytes 02 01 read as 0x0102.
  auto le = [&](size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(payload[at + i]) << (8 * i);
    return v;
  };
  if (payload.size() < 4) return decode_fail(SerializeError::truncated());
  if (!std::equal(payload.begin(), payload.begin() + 4, "ZOMC")) return decode_fail(SerializeError::wrong_magic());
  if (payload.size() < 8) return decode_fail(SerializeError::truncated());
  if (const auto version = static_cast<uint32_t>(le(4, 4)); version != 1) {
    return decode_fail(SerializeError::unsupported_version(version));
  }
  if (payload.size() < 20) return decode_fail(SerializeError::truncated());
  const uint64_t head_position = le(8, 8);
  const auto count = static_cast<uint32_t>(le(16, 4));
  // The count comes straight from the payload, so it is bounded before it drives the record loop.
  if (count < 1 || count > 4096) return decode_fail(SerializeError::bad_tensor_rank(count));
  kv_blob::SliceSource in(payload.subspan(20));
  std::vector<Qwen4ExpSerializedLayer> records;
  for (uint32_t i = 0; i < count; ++i) {
    auto record = Qwen4ExpState::read_layer(in);
    if (!record.ok()) return decode_fail(record.error());
    records.push_back(std::move(record).value());
  }
  auto state = Qwen4ExpState::from_serialized_layers(std::move(records), head_position);
  if (!state.ok()) return decode_fail(state.error());
  auto pending = MlxKVCache::read_tensor_from_reader(in);
  if (!pending.ok()) return decode_fail(pending.error());
  Qwen4ExpDraftCursor c;
  c.head_binding_id_ = trunk_binding_id ^ kQwen4ExpHeadTag;
  c.head_state_ = std::move(state).value();
  if (auto rebound = c.head_state_.rebind_for_model(mtp.head, c.head_binding_id_); !rebound.ok()) {
    return fail("MTP draft-cursor payload does not match the head graph: " + rebound.error());
  }
  c.pending_ = std::move(pending).value();
  // The maximum is excluded first because adding 1 would wrap to 0 and match a trunk at position
  // 0. A head at 99 fits a trunk at 100 and no other.
  if (head_position == UINT64_MAX || head_position + 1 != trunk_position) {
    return fail("MTP draft-cursor payload position " + std::to_string(head_position) +
                " is misaligned with trunk position " + std::to_string(trunk_position));
  }
  return c;
}

// Needs a pending row, so it may be called only after absorb, a step or a restore. The head
// position is stored with the layers, which lets the restore check it against the trunk.
std::vector<uint8_t> Qwen4ExpDraftCursor::prefix_payload() const {
  ZO_CHECK(pending_.has_value());
  return MlxKVCache::serialize_qwen4_exp_draft_cursor(head_state_, head_state_.position, head_state_.layers.size(),
                                                      *pending_);
}

// Takes the trunk's stream rows for a prompt chunk, one per token, and advances the head's cache
// without drafting. Chunks must arrive in prompt order, since the pending row links one chunk to
// the next. A failure leaves the cursor as it was.
Qwen4ExpStatus Qwen4ExpDraftCursor::absorb(const Qwen4ExpMtpWeights& mtp, std::span<const uint32_t> tokens,
                                           const MlxArray& rows) {
  const size_t n = tokens.size();
  // Tested before the cast so that the int32 row count and the slice bounds built from it cannot
  // overflow.
  if (n >= (uint64_t{1} << 31)) return fail("MTP prompt chunk too large");
  const auto n32 = static_cast<int32_t>(n);
  if (n == 0 || rows.shape() != std::vector<int32_t>{1, n32, mtp.width}) {
    return fail("invalid MTP prompt stream rows");
  }
  // Pairs (row before token i, token i): the pending row leads; the chunk's own rows follow.
  std::optional<MlxArray> paired_rows;
  // Without a pending row the first token has no predecessor and is skipped: a first chunk a, b, c
  // feeds (r0, b) and (r1, c), and a following chunk d, e feeds (r2, d) and (r3, e). After a first
  // chunk of one token there is nothing to pair, and only the pending row is set.
  std::span<const uint32_t> paired_tokens = tokens.subspan(pending_ ? 0 : 1);
  if (!paired_tokens.empty()) {
    MlxArray inner = ops::slice(rows, {0, 0, 0}, {1, n32 - 1, mtp.width}, {1, 1, 1});
    paired_rows = pending_ ? (n32 > 1 ? ops::concatenate({&*pending_, &inner}, 1) : *pending_) : inner;
  }
  Qwen4ExpState head = head_state_;
  if (paired_rows) {
    ZO_TRY(head, head_advance_cache(mtp, *paired_rows, paired_tokens, head_state_, head_binding_id_));
  }
  MlxArray last = ops::contiguous(ops::slice(rows, {0, n32 - 1, 0}, {1, n32, mtp.width}, {1, 1, 1}));
  ZO_RETURN_IF_ERROR(eval_or_fail({&last}));
  pending_ = std::move(last);
  head_state_ = std::move(head);
  return {};
}

// Advances trunk and head by one round. `last` is the newest token, not yet consumed by either,
// and `budget` caps the number of emitted tokens. The checks up front demand a pending row, a head
// exactly one position behind the trunk and distinct bindings, because drafts from a misaligned
// head would pair rows with the wrong tokens.
Qwen4ExpResult<Qwen4ExpDraftStepOutcome> Qwen4ExpDraftCursor::step(const Qwen4ExpWeights& trunk,
                                                                   const Qwen4ExpMtpWeights& mtp,
                                                                   const Qwen4ExpState& trunk_state,
                                                                   uint64_t trunk_binding_id, uint32_t last,
                                                                   size_t budget, std::span<const uint32_t> stops) {
  if (budget < 1 || !pending_ || head_state_.position == UINT64_MAX ||
      head_state_.position + 1 != trunk_state.position || head_binding_id_ == trunk_binding_id) {
    return fail("invalid Deraz Ariz MTP budget or draft/trunk alignment");
  }
  const bool block = trunk.target_schedule.available() && *trunk.target_schedule.kind == TargetScheduleKind::Block;
  // A round emits up to depth + 1 tokens, the accepted drafts plus the trunk's next token, so the
  // depth stays below the budget: 3 gives depth 2, and 4 or more gives 3. A budget of 2 leaves one
  // draft, which single_step handles.
  const size_t depth = block && budget >= 3 ? std::min<size_t>(budget - 1, 3) : 1;
  if (depth < 2) return single_step(trunk, mtp, trunk_state, trunk_binding_id, last, budget, stops, 0);

  // Block path: draft up to `depth` tokens on a copy of the head state.
  auto t = raw_now();
  std::vector<uint32_t> drafts;
  {
    Qwen4ExpState head = head_state_;
    MlxArray row = *pending_;
    uint32_t token = last;
    for (size_t k = 0; k < depth; ++k) {
      ZO_TRY(Qwen4ExpOutput out, head_draft(mtp, row, token, head, head_binding_id_));
      ZO_TRY(const uint32_t d, next_token(out));
      // A stop token is not drafted; if the trunk agrees with it, the token comes out as the
      // trunk's own next token.
      if (is_stop(stops, d)) break;
      drafts.push_back(d);
      head = qwen4_exp_state_of(out);
      // Past the first draft no trunk row exists yet, so the head's own streams stand in for it.
      // These guesses are the reason this head state is discarded and catch_up_head later rebuilds
      // it from real trunk rows.
      row = out.streams;
      token = d;
    }
  }
  uint32_t draft_us = us_since(t);
  // A window needs at least two drafts. single_step starts again from the unchanged members, and
  // the time already spent is passed on so that it still counts.
  if (drafts.size() < 2) return single_step(trunk, mtp, trunk_state, trunk_binding_id, last, budget, stops, draft_us);

  Qwen4ExpDraftStepOutcome o;
  const size_t n = drafts.size();
  std::vector<uint32_t> window{last};
  window.insert(window.end(), drafts.begin(), drafts.end());
  t = raw_now();
  ZO_TRY(Qwen4ExpOutput vout, qwen4_exp::trunk_forward(trunk, window, trunk_state, trunk_binding_id));
  o.verify_us = us_since(t);
  if (vout.logits.ndim() != 2 || vout.logits.shape()[0] != static_cast<int32_t>(n + 1)) {
    return fail("Deraz Ariz MTP block verify logit rows do not match the window");
  }
  // Row i holds the trunk's prediction after window[i], to be compared with drafts[i]. With last
  // 5, drafts {7, 8, 9} and predictions 7, 8, 4, two drafts are accepted: the replay feeds 5, 7,
  // 8, and the round emits {7, 8, 4} with committed 3. Comparison ends at the first mismatch,
  // since later rows were computed after a wrong token.
  size_t accepted = 0;
  for (size_t i = 0; i < n; ++i) {
    ZO_TRY(const uint32_t target, token_at_row(vout.logits, static_cast<int32_t>(i)));
    if (is_stop(stops, window[i]) || is_stop(stops, target) || drafts[i] != target) break;
    accepted = i + 1;
  }
  ZO_TRY(o.first_margin, qwen4_exp::top_two_margin(vout.logits, 0));
  ZO_TRY(MlxArray pending, singleton_stream_row(*pending_, mtp.width));

  std::vector<MlxArray> committed_rows;
  uint32_t next = 0;
  if (accepted == n) {
    // n + 1 rows are collected, one for `last` and one for each draft, which matches the accepted
    // + 1 tokens given to catch_up_head.
    for (size_t i = 0; i <= n; ++i) {
      ZO_TRY(MlxArray r, take_sequence_row(vout.streams, static_cast<int64_t>(i)));
      committed_rows.push_back(std::move(r));
    }
    ZO_TRY(next, token_at_row(vout.logits, static_cast<int32_t>(n)));
    ZO_TRY(o.last_margin, qwen4_exp::top_two_margin(vout.logits, static_cast<int32_t>(n)));
    o.trunk_state = qwen4_exp_state_of(vout);
  } else {
    // Partial acceptance: the committed prefix is replayed one token at a time, so the state
    // adopted is that of decoding it token by token.
    t = raw_now();
    Qwen4ExpState replay = trunk_state;
    std::optional<Qwen4ExpOutput> out;
    // The bound is inclusive because window[0] is `last`, which is committed even when no draft
    // was accepted. Every round therefore makes progress by at least one token.
    for (size_t i = 0; i <= accepted; ++i) {
      ZO_TRY(out, qwen4_exp::trunk_forward(trunk, std::span<const uint32_t>(&window[i], 1), replay, trunk_binding_id));
      replay = qwen4_exp_state_of(*out);
      committed_rows.push_back(out->streams);
    }
    if (!out) return fail("Deraz Ariz MTP block replay prefix is empty");
    ZO_TRY(next, next_token(*out));
    ZO_TRY(o.last_margin, qwen4_exp::top_two_margin(out->logits, 0));
    o.trunk_state = std::move(replay);
    o.replay_us = us_since(t);
  }
  t = raw_now();
  ZO_TRY(auto caught, catch_up_head(mtp, head_state_, pending, std::span<const uint32_t>(window.data(), accepted + 1),
                                    committed_rows, head_binding_id_));
  draft_us = base::sat_add32(draft_us, us_since(t));
  // From here on nothing can return an error, so state, pending row and totals change together. A
  // round that failed earlier can be repeated from the same cursor.
  head_state_ = std::move(caught.first);
  pending_ = std::move(caught.second);
  drafted_total_ += n;
  accepted_total_ += accepted;
  o.emitted.assign(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(accepted));
  o.emitted.push_back(next);
  // Counts the tokens the trunk consumed, `last` included. It equals the size of `emitted`, which
  // leaves out `last` but ends with the not yet consumed `next`.
  o.committed = accepted + 1;
  o.drafted = n;
  o.accepted = accepted;
  o.accepted_any = accepted > 0;
  o.draft_us = draft_us;
  o.total_verify_us = base::sat_add32(base::sat_add32(o.verify_us, o.second_verify_us), o.replay_us);
  return o;
}

// Handles a round with at most one draft. It relies on the alignment checks made in step,
// including a pending row being present, and adds the head's time to the `draft_us` it is given.
Qwen4ExpResult<Qwen4ExpDraftStepOutcome> Qwen4ExpDraftCursor::single_step(
    const Qwen4ExpWeights& trunk, const Qwen4ExpMtpWeights& mtp, const Qwen4ExpState& trunk_state,
    uint64_t trunk_binding_id, uint32_t last, size_t budget, std::span<const uint32_t> stops, uint32_t draft_us) {
  Qwen4ExpDraftStepOutcome o;
  const std::span<const uint32_t> one(&last, 1);
  if (budget == 1) {
    // No room for a draft: the head only follows the trunk.
    auto t = raw_now();
    // The head still has to consume the pending row with `last`, or it would fall two positions
    // behind and the next step would be refused. The result is held in a local until the trunk
    // forward has succeeded too.
    ZO_TRY(Qwen4ExpState head, head_advance_cache(mtp, *pending_, one, head_state_, head_binding_id_));
    draft_us = base::sat_add32(draft_us, us_since(t));
    t = raw_now();
    ZO_TRY(Qwen4ExpOutput vout, qwen4_exp::trunk_forward(trunk, one, trunk_state, trunk_binding_id));
    ZO_TRY(const uint32_t next, next_token(vout));
    ZO_TRY(o.first_margin, qwen4_exp::top_two_margin(vout.logits, 0));
    o.verify_us = us_since(t);
    head_state_ = std::move(head);
    pending_ = vout.streams;
    o.trunk_state = qwen4_exp_state_of(vout);
    o.emitted = {next};
    o.committed = 1;
    o.draft_us = draft_us;
    o.total_verify_us = o.verify_us;
    return o;
  }
  auto t = raw_now();
  ZO_TRY(Qwen4ExpOutput hout, head_draft(mtp, *pending_, last, head_state_, head_binding_id_));
  ZO_TRY(const uint32_t draft, next_token(hout));
  draft_us = base::sat_add32(draft_us, us_since(t));
  ZO_TRY(Qwen4ExpVerifyResult r, qwen4_exp::verify_one(trunk, trunk_state, trunk_binding_id, last, draft, stops));
  Qwen4ExpState head;
  MlxArray pending;
  if (r.accepted) {
    t = raw_now();
    // An accepted draft moves the trunk by two tokens while drafting moved the head by one, so the
    // head also consumes the draft, paired with the trunk's row after `last`. Only the streams of
    // r.first are used here, because in the two-token path its state is already past the draft.
    ZO_TRY(head, head_advance_cache(mtp, r.first.streams, std::span<const uint32_t>(&draft, 1),
                                    qwen4_exp_state_of(hout), head_binding_id_));
    draft_us = base::sat_add32(draft_us, us_since(t));
    pending = r.second->streams;
    o.trunk_state = qwen4_exp_state_of(*r.second);
  } else {
    // On rejection the trunk moved by one token, and so did the head when it drafted. That pass
    // used a real trunk row and `last`, so its state can be kept without a rerun.
    head = qwen4_exp_state_of(hout);
    pending = r.first.streams;
    o.trunk_state = qwen4_exp_state_of(r.first);
  }
  head_state_ = std::move(head);
  pending_ = std::move(pending);
  drafted_total_ += 1;
  accepted_total_ += r.accepted ? 1 : 0;
  // committed[0] is `last`, which the caller supplied, so it is skipped. An accepted draft 7
  // followed by 9 emits {7, 9}; a rejection with the trunk choosing 4 emits {4}.
  o.emitted.assign(r.committed.begin() + 1, r.committed.end());
  o.emitted.push_back(r.next_token);
  o.committed = r.committed.size();
  o.drafted = 1;
  o.accepted = r.accepted ? 1 : 0;
  o.accepted_any = r.accepted;
  o.draft_us = draft_us;
  o.verify_us = r.verify_us;
  o.second_verify_us = r.second_canonical_us;
  o.replay_us = r.fallback_us;
  o.total_verify_us = base::sat_add32(base::sat_add32(r.verify_us, r.second_canonical_us), r.fallback_us);
  o.first_margin = r.first_margin;
  o.last_margin = r.accepted ? r.second_margin : r.first_margin;
  return o;
}

}  // namespace zo::model
