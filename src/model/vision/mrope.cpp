/*
 * Places text and image tokens on three position axes, turns those positions into cosine and sine
 * tables, and rotates attention inputs with them. The triples from qwen_mrope_position_axes feed
 * both build_interleaved_mrope and mrope_position_delta, so they must be built first, and the
 * tables must exist before apply_interleaved_mrope runs. Layout and section mismatches come back
 * as error results, while the rotation itself checks nothing and relies on matching shapes. The
 * functions share no state; position arithmetic saturates at the 32-bit limit instead of wrapping.
 */
#include "model/vision/mrope.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/saturating.h"
#include "mlx_sys/ops.h"
#include "model/vision/qwen3_vl_encoder.h"
#include "model/vision/vision_upload.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), kI32Max));
}

}  // namespace

// Axis k claims slots k, k + 3, k + 6 and so on below 3 * section[k], and unclaimed slots keep
// axis 0. With half 64 and sections {24, 20, 20}, height and width each take 20 slots below 60;
// time takes 0, 3, ..., 63, which is 22 slots, plus the leftover 61 and 62, giving its 24.
std::vector<std::uint8_t> mrope_axis_map(std::uint32_t half, const std::array<std::uint32_t, 3>& section) {
  std::vector<std::uint8_t> axis(half, 0);
  for (std::uint8_t k = 0; k < 3; ++k) {
    const std::uint64_t end = std::min<std::uint64_t>(half, 3ull * section[k]);
    for (std::uint64_t j = k; j < end; j += 3) axis[j] = k;
  }
  return axis;
}

// Walks the prompt in placeholder order with two counters: `cursor` is the token index reached and
// `p` the next rotary position. For 7 tokens with a 1x2x2 image at index 2, text gets 0 and 1, the
// image gets (2,2,2), (2,2,3), (2,3,2), (2,3,3), p becomes 4, and the last token gets (4,4,4).
base::Result<std::vector<MropeTriple>, std::string> qwen_mrope_position_axes(
    std::uint64_t prompt_len, std::span<const core::Qwen3VlImageRuntimeInput> images) {
  // Sorting pointers leaves the caller's span untouched and avoids copying the image records.
  std::vector<const core::Qwen3VlImageRuntimeInput*> sorted;
  for (const auto& i : images) sorted.push_back(&i);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->placeholder_index < b->placeholder_index; });
  // `count` is the number of triples the prompt's layout gives; they are stored only while they
  // fit the prompt, since a layout that gives more fails the final count check anyway (a
  // placeholder index far past the prompt must not allocate a triple per skipped position).
  std::vector<MropeTriple> out;
  out.reserve(prompt_len);
  std::uint64_t count = 0;
  std::int64_t p = 0;
  std::uint64_t cursor = 0;
  // Emits text positions up to `end`. Positions beyond the prompt are counted and p is advanced
  // for them in one step, without being stored.
  auto text_until = [&](std::uint64_t end) {
    if (cursor >= end) return;
    const std::uint64_t n = end - cursor;
    const std::uint64_t room = count < prompt_len ? prompt_len - count : 0;
    for (std::uint64_t i = 0; i < std::min(n, room); ++i) {
      const std::int32_t v = sat_i32(p);
      out.push_back({v, v, v});
      p = std::min<std::int64_t>(p + 1, kI32Max);
    }
    if (n > room)
      p = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(p) + (n - room), kI32Max));
    count = base::sat_add(count, n);
    cursor = end;
  };
  for (const core::Qwen3VlImageRuntimeInput* item : sorted) {
    // An item starting exactly at the cursor is allowed, so adjacent images need no text between
    // them.
    if (item->placeholder_index < cursor)
      return base::err(std::string("visual token ranges overlap or are out of order"));
    text_until(item->placeholder_index);
    const std::uint32_t m = item->spatial_merge_size;
    // The request validation keeps patch_size and the merge size positive; a record built
    // around it with a zero would divide by zero here, so its grid side counts as 0 and the
    // soft-token check below refuses the record.
    const std::uint64_t gt = item->grid_t;
    // Both divisions round down: a height of 64 with patch size 16 and merge size 2 gives 64 / 16
    // / 2 = 2 merged rows.
    const std::uint64_t gh = item->patch_size == 0 || m == 0 ? 0 : (item->height / item->patch_size) / m;
    const std::uint64_t gw = item->patch_size == 0 || m == 0 ? 0 : (item->width / item->patch_size) / m;
    // A product past 32 bits is shown as the 32-bit maximum.
    const std::uint64_t shown = base::saturate_u32(base::sat_mul(base::sat_mul(gt, gh), gw));
    if (shown != item->soft_token_count) {
      return base::err("soft_token_count " + std::to_string(item->soft_token_count) + " != merged grid " +
                       std::to_string(gt) + "x" + std::to_string(gh) + "x" + std::to_string(gw) + " (" +
                       std::to_string(shown) + ")");
    }
    // Storing only a grid that fits bounds the triple loop by the prompt length; the count below
    // still grows, so the final comparison reports the excess.
    if (base::sat_add(count, shown) <= prompt_len) {
      for (std::uint64_t ti = 0; ti < gt; ++ti) {
        for (std::uint64_t hi = 0; hi < gh; ++hi) {
          for (std::uint64_t wi = 0; wi < gw; ++wi) {
            out.push_back({sat_i32(p + static_cast<std::int64_t>(ti)), sat_i32(p + static_cast<std::int64_t>(hi)),
                           sat_i32(p + static_cast<std::int64_t>(wi))});
          }
        }
      }
    }
    count = base::sat_add(count, shown);
    // Advancing by the largest side, not the token count, puts following text just past the
    // highest coordinate the image used.
    p = std::min<std::int64_t>(p + static_cast<std::int64_t>(std::max({gt, gh, gw})), kI32Max);
    cursor = base::sat_add(item->placeholder_index, std::uint64_t{item->soft_token_count});
  }
  text_until(prompt_len);
  if (count != prompt_len) {
    return base::err("MRoPE positions " + std::to_string(count) + " != prompt length " + std::to_string(prompt_len));
  }
  return out;
}

base::Result<MropeTables, std::string> build_interleaved_mrope(std::span<const MropeTriple> triples,
                                                               std::int32_t rotary_dim,
                                                               const std::array<std::uint32_t, 3>& section,
                                                               float theta) {
  if (rotary_dim <= 0 || rotary_dim % 2 != 0) {
    return base::err("rotary_dim " + std::to_string(rotary_dim) + " must be a positive even number");
  }
  // Summed in 64 bits so large sections cannot wrap into a match; {24, 20, 20} covers 2 * 64 = 128
  // lanes. Each frequency drives two lanes, hence the factor and the even rotary_dim.
  const std::uint64_t covered = 2ull * (static_cast<std::uint64_t>(section[0]) + section[1] + section[2]);
  if (covered != static_cast<std::uint64_t>(rotary_dim)) {
    return base::err("MRoPE sections [" + std::to_string(section[0]) + ", " + std::to_string(section[1]) + ", " +
                     std::to_string(section[2]) + "] do not cover rotary_dim " + std::to_string(rotary_dim));
  }
  const auto half = static_cast<std::uint32_t>(rotary_dim / 2);
  const std::vector<std::uint8_t> axis = mrope_axis_map(half, section);
  std::vector<float> inv(half);
  for (std::uint32_t j = 0; j < half; ++j) {
    // Frequencies fall geometrically from 1: with rotary_dim 128 and theta 1e6, slot 32 gets
    // 1e6^(-0.5) = 0.001.
    inv[j] = 1.0f / std::pow(theta, static_cast<float>(2 * j) / static_cast<float>(rotary_dim));
  }
  const std::size_t n = triples.size();
  std::vector<float> cos(n * rotary_dim), sin(n * rotary_dim);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::uint32_t j = 0; j < half; ++j) {
      const float f = inv[j] * static_cast<float>(triples[p][axis[j]]);
      const float c = std::cos(f), s = std::sin(f);
      // Lanes j and j + half hold the same angle because rotate_half pairs them as the two
      // coordinates of one rotation.
      cos[p * rotary_dim + j] = cos[p * rotary_dim + j + half] = c;
      sin[p * rotary_dim + j] = sin[p * rotary_dim + j + half] = s;
    }
  }
  const std::vector<int32_t> shape{1, static_cast<int32_t>(n), rotary_dim};
  return MropeTables{upload_f32(cos, shape), upload_f32(sin, shape), rotary_dim};
}

mlx_sys::MlxArray apply_interleaved_mrope(const mlx_sys::MlxArray& x, const mlx_sys::MlxArray& cos,
                                          const mlx_sys::MlxArray& sin, std::int32_t rotary_dim) {
  const std::vector<int32_t> s = x.shape();
  const int32_t b = s[0], heads = s[1], l = s[2], d = s[3];
  const mlx_sys::MlxArray r =
      rotary_dim == d ? x : ops::slice(x, {0, 0, 0, 0}, {b, heads, l, rotary_dim}, {1, 1, 1, 1});
  auto table = [&](const mlx_sys::MlxArray& t) {
    // Casting the float32 tables to x's type keeps a half-precision input from being promoted by
    // the multiplication.
    mlx_sys::MlxArray typed = t.dtype() == x.dtype() ? t : ops::astype(t, x.dtype());
    const int32_t tb = t.shape()[0];
    // The axis of size 1 broadcasts over the heads. The reshape needs exactly l table rows per
    // batch entry, so when x covers only part of a prompt the caller must pass matching rows.
    typed = ops::reshape(typed, {tb, 1, l, rotary_dim});
    return typed;
  };
  mlx_sys::MlxArray out = ops::add(ops::multiply(r, table(cos)), ops::multiply(rotate_half(r), table(sin)));
  // Lanes from rotary_dim on carry no position and are appended unrotated, restoring the full head
  // width.
  if (rotary_dim < d) {
    const mlx_sys::MlxArray pass = ops::slice(x, {0, 0, 0, rotary_dim}, {b, heads, l, d}, {1, 1, 1, 1});
    out = ops::concatenate({&out, &pass}, 3);
  }
  return out;
}

// Images use fewer positions than tokens, so the delta is usually negative with them: 7 tokens
// whose largest component is 4 give 5 - 7 = -2, and the token at index 7 then continues at
// position 5.
std::int32_t mrope_position_delta(std::span<const MropeTriple> triples, std::uint64_t prompt_len) {
  std::int64_t top = -1;
  for (const MropeTriple& t : triples) top = std::max<std::int64_t>(top, std::max({t[0], t[1], t[2]}));
  const std::int64_t next = triples.empty() ? 1 : std::min<std::int64_t>(top + 1, kI32Max);
  const std::int64_t len = static_cast<std::int64_t>(std::min<std::uint64_t>(prompt_len, kI32Max));
  return sat_i32(next - len);
}

}  // namespace zo::model
