/*
 * Checks the fused attention entries, and the feed-forward block that follows attention, against
 * references built from plain operations. make_block draws one set of weights and quantises it
 * both as separate projections and as one stacked weight, so the packed and split entries can
 * share a reference. ref_front computes queries, keys and values, and ref_back turns them into the
 * output; the halves are tested alone as well as joined. The failure test then fixes the error
 * texts and which output slots are filled when a call fails.
 */
#include <functional>

#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_test_util.h"

namespace mlx_sys {
namespace {

using namespace fused_test;

// Two query heads of width 32 make up the hidden width of 64, while keys and values have a single
// head that both query heads share.
constexpr int32_t kHidden = 64, kH = 2, kHkv = 1, kD = 32;
// kNormEps goes with the norms over the hidden width, kQkEps with those over a head. The square of
// kScale is 1/32, one over the head width kD.
constexpr float kNormEps = 1e-6f, kQkEps = 1e-5f, kScale = 0.17677669f, kBase = 10000.0f;

// Float weights of one block and their quantised forms (one group size and bits per block).
struct Block {
  // The type of x and the norm weights. The float projection weights are Float32 whatever this
  // says.
  MlxDtype dtype = MlxDtype::Float32;
  // The entries take one group size and one bit count for all projections, so the block cannot mix
  // them.
  int32_t gs = 64, bits = 4;
  bool biases = true;
  MlxArray x, in_norm;
  MlxArray wq, wk, wv, wo;  // float [out, in]
  // In qkv, rows 0 to 63 are the queries, 64 to 95 the keys and 96 to 127 the values.
  QW q, k, v, o, qkv;       // qkv: the three stacked before quantising (rows are independent)
  // An empty option becomes a null pointer for the plain operations and a null handle for the
  // fused entries.
  std::optional<MlxArray> q_norm, k_norm, post_norm, freqs;
  // A flag and not a weight, because the values are normed without one.
  bool v_norm = false;
};

// Uses the seeds from seed to seed + 8, so blocks that should differ need a step of at least 9. s
// is the number of positions.
Block make_block(MlxDtype t, int32_t s, int32_t gs, bool biases, bool norms, bool freqs, uint32_t seed) {
  auto w = [&](int32_t rows, int32_t cols, uint32_t sd) {
    return random_array({rows, cols}, MlxDtype::Float32, sd, 0.2f);
  };
  Block b;
  b.dtype = t;
  b.gs = gs;
  b.bits = 4;
  b.biases = biases;
  b.x = random_array({1, s, kHidden}, t, seed);
  b.in_norm = random_array({kHidden}, t, seed + 1, 0.5f);
  b.wq = w(kH * kD, kHidden, seed + 2);
  b.wk = w(kHkv * kD, kHidden, seed + 3);
  b.wv = w(kHkv * kD, kHidden, seed + 4);
  b.wo = w(kHidden, kH * kD, seed + 5);
  b.q = quantize_weight(b.wq, gs, 4, biases);
  b.k = quantize_weight(b.wk, gs, 4, biases);
  b.v = quantize_weight(b.wv, gs, 4, biases);
  b.o = quantize_weight(b.wo, gs, 4, biases);
  // The order of queries, keys, values has to match the order in which the packed entry cuts the
  // product apart.
  b.qkv = quantize_weight(ops::concatenate({&b.wq, &b.wk, &b.wv}, 0), gs, 4, biases);
  if (norms) {
    // The query and key norms act on single heads, so their weights have kD elements; the post
    // norm acts on the joined output and needs kHidden.
    b.q_norm = random_array({kD}, t, seed + 6, 0.5f);
    b.k_norm = random_array({kD}, t, seed + 7, 0.5f);
    b.post_norm = random_array({kHidden}, t, seed + 8, 0.5f);
    b.v_norm = true;
  }
  if (freqs) {
    std::vector<float> f;
    // One value for each of the 16 pairs of a head's 32 elements, 300^(i/16): 1 for i = 0, about
    // 17.3 for i = 8. They do not match a base of 10000, so an entry that ignored them would give
    // different results.
    for (int i = 0; i < kD / 2; ++i) f.push_back(std::pow(300.0f, float(i) / float(kD / 2)));
    b.freqs = MlxArray::from_f32_slice(f);
  }
  return b;
}

// The pointer refers into the optional and is valid only while the block lives.
const MlxArray* ptr(const std::optional<MlxArray>& a) { return a ? &*a : nullptr; }
mlx_array raw(const std::optional<MlxArray>& a) { return a ? a->raw() : mlx_array{nullptr}; }

// The mode follows from whether biases are present, so this one helper serves both Affine and
// Mxfp4 blocks. The rows count as alone, matching the shared_rows false of the fused calls.
MlxArray qmm(const MlxArray& x, const QW& q, const Block& b) {
  return ops::quantized_matmul_with_mode(x, q.w, q.scales, q.b(), b.gs, b.bits,
                                         ops::quant_mode_index(q.biases.has_value(), b.gs, b.bits),
                                         ops::QmmRows::kAlone);
}
// Splits the last axis into n heads and moves the head axis before the positions. With s = 5 the
// queries go from [1, 5, 64] to [1, 5, 2, 32] and then to [1, 2, 5, 32]. The batch size is fixed
// at 1.
MlxArray heads(const MlxArray& p, int32_t s, int32_t n) {
  return ops::transpose(ops::reshape(p, {1, s, n, kD}), {0, 2, 1, 3});
}
// Passes either the base or the frequencies, never both. The fused entries get both, and the
// reference states the expected rule that the frequencies win.
MlxArray rope(const MlxArray& a, const Block& b, int32_t offset) {
  return fast::rope(a, kD, false, b.freqs ? std::nullopt : std::optional<float>(kBase), 1.0f, offset, ptr(b.freqs));
}

// Plain-operation reference of the front half: queries, keys, values.
std::vector<MlxArray> ref_front(const Block& b, int32_t offset, bool k_eq_v) {
  const int32_t s = b.x.shape()[1];
  // One normed input feeds all three projections.
  MlxArray h = fast::rms_norm(b.x, &b.in_norm, kNormEps);
  MlxArray q = heads(qmm(h, b.q, b), s, kH), k = heads(qmm(h, b.k, b), s, kHkv);
  // With k_eq_v the values are the key projection before its norm: they are taken here, and k is
  // normed only two lines further down. Moving this line below that norm would change the
  // reference.
  MlxArray v = k_eq_v ? k : heads(qmm(h, b.v, b), s, kHkv);
  if (b.q_norm) q = fast::rms_norm(q, &*b.q_norm, kQkEps);
  if (b.k_norm) k = fast::rms_norm(k, &*b.k_norm, kQkEps);
  // The null weight makes this a norm without learned factors.
  if (b.v_norm) v = fast::rms_norm(v, nullptr, kQkEps);
  // Only queries and keys are rotated; the values carry no position.
  return {rope(q, b, offset), rope(k, b, offset), v};
}
MlxArray ref_back(const Block& b, const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* mask,
                  bool post) {
  // The queries arrive split into heads, so the positions are on axis 2.
  const int32_t s = q.shape()[2];
  // An explicit mask replaces the causal one and is not combined with it.
  MlxArray o = mask
                   ? fast::scaled_dot_product_attention_with_mask(q, k, v, kScale, fast::MaskMode::explicit_mask(*mask))
                   : fast::scaled_dot_product_attention(q, k, v, kScale, true);
  // Undoes heads(): back to [1, s, 2, 32], then joined to [1, s, 64], the input width of the
  // output projection.
  MlxArray out = qmm(ops::reshape(ops::transpose(o, {0, 2, 1, 3}), {1, s, kH * kD}), b.o, b);
  // The caller decides with post, because the entry for the back half has no post norm even when
  // the block has a weight for it.
  if (post && b.post_norm) out = fast::rms_norm(out, &*b.post_norm, kNormEps);
  return out;
}

// Expands to three call arguments, weight, scales and biases, so it can stand only inside an
// argument list.
#define ZO_Q(p) p.w.raw(), p.scales.raw(), p.braw()

// The slots receive the output, the keys and the values, in this order; the queries are not
// returned.
Outcome packed_block(const Block& b) {
  return call_entry(3, [&](mlx_array* o) {
    return zo_mlx_fused_causal_prefill_attention(&o[0], &o[1], &o[2], b.x.raw(), b.in_norm.raw(), kNormEps, ZO_Q(b.qkv),
                                                 raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm, kH, kHkv, kD, kD,
                                                 kBase, raw(b.freqs), kScale, ZO_Q(b.o), b.gs, b.bits, raw(b.post_norm),
                                                 /*shared_rows=*/false, mlx_stream{nullptr});
  });
}
// With k_eq_v the three value handles are null, so the entry has to take the values from the key
// projection.
Outcome split_block(const Block& b, bool k_eq_v) {
  mlx_array none{nullptr};
  return call_entry(3, [&](mlx_array* o) {
    return zo_mlx_fused_causal_prefill_attention_split(
        &o[0], &o[1], &o[2], b.x.raw(), b.in_norm.raw(), kNormEps, ZO_Q(b.q), ZO_Q(b.k), k_eq_v ? none : b.v.w.raw(),
        k_eq_v ? none : b.v.scales.raw(), k_eq_v ? none : b.v.braw(), raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm,
        k_eq_v, kH, kHkv, kD, kD, kBase, raw(b.freqs), kScale, ZO_Q(b.o), b.gs, b.bits, raw(b.post_norm),
        /*shared_rows=*/false, mlx_stream{nullptr});
  });
}
// Fills its slots with queries, keys and values. Unlike the whole blocks it takes an offset, the
// position of the first row.
Outcome front_half(const Block& b, int32_t offset, bool k_eq_v = false) {
  return call_entry(3, [&](mlx_array* o) {
    return zo_mlx_fused_qkv_rope_split(&o[0], &o[1], &o[2], b.x.raw(), b.in_norm.raw(), kNormEps, ZO_Q(b.q), ZO_Q(b.k),
                                       ZO_Q(b.v), raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm, k_eq_v, kH, kHkv, kD,
                                       kD, kBase, raw(b.freqs), offset, b.gs, b.bits, /*shared_rows=*/false,
                                       mlx_stream{nullptr});
  });
}
// Without a mask the entry gets a null handle, which the tests compare with causal attention.
Outcome back_half(const Block& b, const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* mask) {
  return call_entry(1, [&](mlx_array* o) {
    return zo_mlx_fused_sdpa_oproj(o, q.raw(), k.raw(), v.raw(), mask ? mask->raw() : mlx_array{nullptr}, ZO_Q(b.o),
                                   kScale, b.gs, b.bits, /*shared_rows=*/false, mlx_stream{nullptr});
  });
}

TEST(FusedAttention, EntriesMatchPlainOperations) {
  QuietCaptureScope quiet;
  struct Options {
    const char* name;
    int32_t gs;
    bool biases, norms, freqs;
  } options[] = {{"plain affine", 64, true, false, false},
                 {"norms, mxfp4", 32, false, true, false},
                 {"freqs win over base", 64, true, true, true}};
  // Each block moves the seed on by 20, more than make_block uses.
  uint32_t seed = 700;
  for (const Options& opt : options) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      Block b = make_block(t, 5, opt.gs, opt.biases, opt.norms, opt.freqs, seed += 20);
      const Tol tol = tol_for(t);
      const std::string what = std::string(opt.name) + " " + debug_name(t);
      // The whole blocks take no offset, so their reference starts at position 0.
      std::vector<MlxArray> f0 = ref_front(b, 0, false);
      MlxArray out0 = ref_back(b, f0[0], f0[1], f0[2], nullptr, true);

      Outcome packed = packed_block(b);
      // ASSERT, because the next lines read outputs that a failed call would not have filled.
      ASSERT_EQ(packed.rc, 0) << what << packed.error.value_or("");
      expect_close(packed.out[0], out0, tol, what + " packed output");
      expect_close(packed.out[1], f0[1], tol, what + " packed keys");
      expect_close(packed.out[2], f0[2], tol, what + " packed values");

      Outcome split = split_block(b, false);
      ASSERT_EQ(split.rc, 0) << what << split.error.value_or("");
      expect_close(split.out[0], out0, tol, what + " split output");
      expect_close(split.out[2], f0[2], tol, what + " split values");

      // A separate reference is needed: the values now come from the key projection, which changes
      // the output too.
      std::vector<MlxArray> fk = ref_front(b, 0, true);
      Outcome keqv = split_block(b, true);
      ASSERT_EQ(keqv.rc, 0) << what << keqv.error.value_or("");
      expect_close(keqv.out[0], ref_back(b, fk[0], fk[1], fk[2], nullptr, true), tol, what + " k_eq_v output");
      expect_close(keqv.out[2], fk[2], tol, what + " k_eq_v values");

      // With offset 3 the five rows are rotated as positions 3 to 7, so an entry that ignores the
      // offset fails.
      std::vector<MlxArray> f3 = ref_front(b, 3, false);
      Outcome front = front_half(b, 3);
      ASSERT_EQ(front.rc, 0) << what << front.error.value_or("");
      for (size_t i = 0; i < 3; ++i) expect_close(front.out[i], f3[i], tol, what + " front " + std::to_string(i));

      // The back half alone equals the whole block without its post norm.
      Outcome back = back_half(b, f0[0], f0[1], f0[2], nullptr);
      ASSERT_EQ(back.rc, 0) << what << back.error.value_or("");
      expect_close(back.out[0], ref_back(b, f0[0], f0[1], f0[2], nullptr, false), tol, what + " back half");
      // The mask is true where the column is at least the row: row 0 sees all five positions, row
      // 4 only itself. That is the reverse of a causal mask, so falling back to the causal one
      // would show.
      MlxArray mask = ops::less_equal(ops::reshape(ops::arange(0, 5, 1, MlxDtype::Int32), {5, 1}),
                                      ops::reshape(ops::arange(0, 5, 1, MlxDtype::Int32), {1, 5}));
      Outcome masked = back_half(b, f0[0], f0[1], f0[2], &mask);
      ASSERT_EQ(masked.rc, 0) << what << masked.error.value_or("");
      expect_close(masked.out[0], ref_back(b, f0[0], f0[1], f0[2], &mask, false), tol, what + " masked back half");
    }
  }
}

TEST(FusedAttention, FailuresAndWrappers) {
  QuietCaptureScope quiet;
  Block b = make_block(MlxDtype::Float32, 4, 64, true, false, false, 1);
  MlxArray flat = random_array({kHidden}, MlxDtype::Float32, 2);
  // A copy in which only x changes, so the failure can come from nothing but its missing axes.
  Block one_dim = b;
  one_dim.x = flat;
  for (Outcome o : {packed_block(one_dim), split_block(one_dim, false), front_half(one_dim, 0)}) {
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.error, std::optional<std::string>("SmallVector out of range."));
  }
  // Three axes, where the back half needs four.
  MlxArray q3 = random_array({1, kH, 4}, MlxDtype::Float32, 3);
  Outcome o = back_half(b, q3, q3, q3, nullptr);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.error, std::optional<std::string>("SmallVector out of range."));

  // The packed block checks its output slots with every other handle before it builds anything:
  // a bad slot fails the call (before a bad input) and no slot is written. The split block and the
  // front half fill their slots in order once their graph is built: a bad slot fails the call
  // with the slots before it filled.
  mlx_device dev = mlx_device_new_type(1, 0);
  enum Entry { kPacked, kSplit, kFront };
  struct SlotCase {
    // The label that the messages below print, after the name of the entry.
    const char* what;
    int bad;          // index of the bad slot
    bool null_slot;   // a null slot pointer, else a slot holding a device handle
    bool null_input;  // x missing as well (packed block only: its slots come first)
    const char* text;
  } slot_cases[] = {
      {"no output slot", 0, true, false, "expected a non-null mlx_array output"},
      {"no keys slot", 1, true, false, "expected a non-null mlx_array output"},
      {"no values slot", 2, true, false, "expected a non-null mlx_array output"},
      {"no values slot, no x", 2, true, true, "expected a non-null mlx_array output"},
      {"keys slot of another kind", 1, false, false, "handle type mismatch: wrong magic number"},
      {"values slot of another kind", 2, false, false, "handle type mismatch: wrong magic number"},
      {"values slot of another kind, no x", 2, false, true, "handle type mismatch: wrong magic number"},
  };
  for (Entry entry : {kPacked, kSplit, kFront}) {
    for (const SlotCase& c : slot_cases) {
      // Leaving out x as well tests which check comes first, a rule that is expected of the packed
      // block only.
      if (c.null_input && entry != kPacked) continue;
      const std::string what = std::string(entry == kPacked  ? "packed: "
                                           : entry == kSplit ? "split: "
                                                             : "front: ") +
                               c.what;
      Outcome bad = call_entry(3, [&](mlx_array* o) {
        // Pointers to the slots and not the slots themselves, so one can be replaced with null.
        mlx_array* slots[3] = {&o[0], &o[1], &o[2]};
        if (c.null_slot) slots[c.bad] = nullptr;
        // A live device handle puts something of the wrong kind in the slot, which the entry has
        // to notice before it writes there.
        if (!c.null_slot) o[c.bad] = mlx_array{dev.ctx};
        const mlx_array x = c.null_input ? mlx_array{nullptr} : b.x.raw();
        int rc = 1;
        if (entry == kPacked) {
          rc = zo_mlx_fused_causal_prefill_attention(slots[0], slots[1], slots[2], x, b.in_norm.raw(), kNormEps,
                                                     ZO_Q(b.qkv), raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm, kH,
                                                     kHkv, kD, kD, kBase, raw(b.freqs), kScale, ZO_Q(b.o), b.gs, b.bits,
                                                     raw(b.post_norm), /*shared_rows=*/false, mlx_stream{nullptr});
        } else if (entry == kSplit) {
          rc = zo_mlx_fused_causal_prefill_attention_split(
              slots[0], slots[1], slots[2], x, b.in_norm.raw(), kNormEps, ZO_Q(b.q), ZO_Q(b.k), ZO_Q(b.v),
              raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm, false, kH, kHkv, kD, kD, kBase, raw(b.freqs), kScale,
              ZO_Q(b.o), b.gs, b.bits, raw(b.post_norm), /*shared_rows=*/false, mlx_stream{nullptr});
        } else {
          rc = zo_mlx_fused_qkv_rope_split(slots[0], slots[1], slots[2], x, b.in_norm.raw(), kNormEps, ZO_Q(b.q),
                                           ZO_Q(b.k), ZO_Q(b.v), raw(b.q_norm), raw(b.k_norm), kQkEps, b.v_norm, false,
                                           kH, kHkv, kD, kD, kBase, raw(b.freqs), 0, b.gs, b.bits,
                                           /*shared_rows=*/false, mlx_stream{nullptr});
        }
        // Takes the device out again before the slots are collected as arrays; it is freed once,
        // after the loop.
        if (!c.null_slot) o[c.bad] = mlx_array{nullptr};
        return rc;
      });
      EXPECT_EQ(bad.rc, 1) << what;
      EXPECT_EQ(bad.error, std::optional<std::string>(c.text)) << what;
      for (int i = 0; i < 3; ++i) {
        // With the values slot bad (index 2), the split block leaves slots 0 and 1 filled and slot
        // 2 empty; the packed block leaves all three empty.
        const bool filled = entry != kPacked && i < c.bad;
        EXPECT_EQ(bad.out[i].raw().ctx != nullptr, filled) << what << ": slot " << i;
      }
    }
  }
  mlx_device_free(dev);

  // Wrappers: the result on success; nothing, with the debug line when asked, on failure.
  uint64_t before = op_count::get();
  // Passes no value weights, which is allowed here because k_eq_v is true.
  auto front = ops::fused_qkv_rope_split(b.x, b.in_norm, kNormEps, {&b.q.w, &b.q.scales, b.q.b()},
                                         {&b.k.w, &b.k.scales, b.k.b()}, {}, nullptr, nullptr, kQkEps, false, true, kH,
                                         kHkv, kD, kD, kBase, nullptr, 0, 64, 4, ops::QmmRows::kAlone);
  ASSERT_TRUE(front);
  // The whole front half counts as one operation, although it returns three arrays.
  EXPECT_EQ(op_count::get(), before + 1);
  auto whole = ops::fused_causal_prefill_attention(b.x, b.in_norm, kNormEps, b.qkv.w, b.qkv.scales, b.qkv.b(), nullptr,
                                                   nullptr, kQkEps, false, kH, kHkv, kD, kD, kBase, nullptr, kScale,
                                                   b.o.w, b.o.scales, b.o.b(), 64, 4, nullptr, ops::QmmRows::kAlone);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->output.shape(), (std::vector<int32_t>{1, 4, kHidden}));
  // Set only now, so the wrapper below prints its error instead of dropping it silently.
  EnvScope debug("ZO_MLX_PREFILL_TIME_DEBUG", "1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      ops::fused_sdpa_oproj(q3, q3, q3, nullptr, b.o.w, b.o.scales, b.o.b(), kScale, 64, 4, ops::QmmRows::kAlone));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ZO_PREFILL_TIME_DEBUG fused shim error [fused_sdpa_oproj]: SmallVector out of range.\n");
  // Printing the text also took it out of the slot.
  EXPECT_FALSE(take_last_error().has_value());
}

// The Gemma 4 tail: h = residual + attn; h + post_norm(down(GELU(gate) × up)) [× scale].
TEST(FusedGemma4Block, MatchesPlainOperations) {
  QuietCaptureScope quiet;
  // The feed-forward width. The stacked gate/up weight has twice as many outputs, 128.
  constexpr int32_t f = 64;
  uint32_t seed = 1200;
  struct Options {
    const char* name;
    bool post_norm, scale, gate_up_biases, down_biases;
  } options[] = {{"bare mxfp4", false, false, false, false},
                 {"post norm and scale, affine", true, true, true, true},
                 {"biases on down only", true, false, false, true}};
  for (const Options& opt : options) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      // The seed moves before attn is drawn, since the declarators are evaluated in order: 1209
      // for res in the first round, 1210 for attn. Up to seed + 6 is used, within the step of 9.
      MlxArray res = random_array({1, 3, kHidden}, t, seed += 9), attn = random_array({1, 3, kHidden}, t, seed + 1);
      MlxArray pre = random_array({kHidden}, t, seed + 2, 0.5f);
      std::optional<MlxArray> post, scale;
      if (opt.post_norm) post = random_array({kHidden}, t, seed + 3, 0.5f);
      if (opt.scale) scale = random_array({1}, t, seed + 4);
      // The two weights choose their biases separately. In the third option this one is Mxfp4 and
      // down is Affine at the same group size, so the block has to pick the mode for each weight.
      QW gu = random_qw(2 * f, kHidden, 32, 4, opt.gate_up_biases, seed + 5);
      QW down = random_qw(kHidden, f, 32, 4, opt.down_biases, seed + 6);
      // Takes the two addends as arguments so that the call can be repeated with them swapped.
      auto run = [&](const MlxArray& a, const MlxArray& b) {
        return call_entry(1, [&](mlx_array* o) {
          return zo_mlx_gemma4_post_attn_ffn_block(o, a.raw(), b.raw(), pre.raw(), raw(post), raw(scale), ZO_Q(gu),
                                                   ZO_Q(down), 32, 4, kNormEps, /*shared_rows=*/false,
                                                   mlx_stream{nullptr});
        });
      };
      auto q = [&](const MlxArray& x, const QW& w) {
        return ops::quantized_matmul_with_mode(
            x, w.w, w.scales, w.b(), 32, 4, ops::quant_mode_index(w.biases.has_value(), 32, 4), ops::QmmRows::kAlone);
      };
      // h is used twice, as the input of the norm and as the residual added at the end.
      MlxArray h = ops::add(res, attn);
      MlxArray g = q(fast::rms_norm(h, &pre, kNormEps), gu);
      // The first 64 outputs are the gate, the next 64 are up. Swapping the halves would apply the
      // GELU to the wrong one.
      MlxArray gate = ops::astype(ops::slice(g, {0, 0, 0}, {1, 3, f}, {1, 1, 1}), MlxDtype::Float32);
      MlxArray up = ops::astype(ops::slice(g, {0, 0, f}, {1, 3, 2 * f}, {1, 1, 1}), MlxDtype::Float32);
      MlxArray inner = ops::multiply(
          MlxArray::from_f32(0.7978846f),
          ops::add(gate, ops::multiply(MlxArray::from_f32(0.044715f), ops::multiply(gate, ops::multiply(gate, gate)))));
      MlxArray act = ops::multiply(ops::multiply(ops::multiply(MlxArray::from_f32(0.5f), gate),
                                                 ops::add(MlxArray::from_f32(1.0f), ops::tanh(inner))),
                                   up);
      // Cast back to the block's type, so that the second product runs on the same type as the
      // first.
      MlxArray d = q(ops::astype(act, t), down);
      // Norms only the feed-forward branch, before the residual is added.
      if (post) d = fast::rms_norm(d, &*post, kNormEps);
      MlxArray want = ops::add(h, d);
      // The scale applies to the whole sum, residual included.
      if (scale) want = ops::multiply(want, *scale);
      std::string what = std::string(opt.name) + " " + debug_name(t);
      Outcome o = run(res, attn);
      ASSERT_EQ(o.rc, 0) << what << o.error.value_or("");
      expect_close(o.out[0], want, tol_for(t), what);
      Outcome swapped = run(attn, res);
      ASSERT_EQ(swapped.rc, 0);
      // Exact equality is right here because the two inputs meet only in an addition, which gives
      // the same result in either order.
      expect_equal_values(swapped.out[0], o.out[0], what + " swapped");
    }
  }
  // An odd gate/up width fails in the split with the library's text; a null norm weight
  // fails with the null-input text.
  MlxArray x = random_array({1, 2, kHidden}, MlxDtype::Float32, 1);
  // 129 outputs cannot be cut into two equal halves.
  QW odd = random_qw(2 * f + 1, kHidden, 64, 4, true, 2);
  QW down = random_qw(kHidden, f, 64, 4, true, 3);
  MlxArray pre = random_array({kHidden}, MlxDtype::Float32, 4);
  Outcome bad = call_entry(1, [&](mlx_array* o) {
    return zo_mlx_gemma4_post_attn_ffn_block(o, x.raw(), x.raw(), pre.raw(), {}, {}, ZO_Q(odd), ZO_Q(down), 64, 4,
                                             kNormEps, /*shared_rows=*/false, {});
  });
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.error, std::optional<std::string>("<earlier>"));
  // The output slot stays empty when the call fails.
  EXPECT_TRUE(bad.out[0].is_empty());
  // down also stands in for the gate/up weight here. Its 64 outputs would split into halves of 32,
  // which do not fit down's 64 inputs, yet the expected text is the one for the null norm weight,
  // so that check comes first.
  Outcome null_norm = call_entry(1, [&](mlx_array* o) {
    return zo_mlx_gemma4_post_attn_ffn_block(o, x.raw(), x.raw(), {}, {}, {}, ZO_Q(down), ZO_Q(down), 64, 4, kNormEps,
                                             /*shared_rows=*/false, {});
  });
  EXPECT_EQ(null_norm.error, std::optional<std::string>("expected a non-empty mlx_array"));
}

}  // namespace
}  // namespace mlx_sys
