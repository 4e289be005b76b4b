#include "model/vision/visual_splice.h"

#include <limits>

#include "mlx_sys/ops.h"
#include "model/vision/vision_upload.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

MlxArray batch_row0(const MlxArray& a) {
  const std::vector<int32_t> s = a.shape();
  if (s[0] == 1) return a;
  return ops::slice(a, {0, 0, 0}, {1, s[1], s[2]}, {1, 1, 1});
}

}  // namespace

Qwen3VlResult<MlxArray> scatter_or_add_visual(const MlxArray& base, const MlxArray& vision,
                                              std::span<const std::uint64_t> positions, bool add) {
  if (positions.empty()) return base;
  const std::vector<int32_t> bs = base.shape(), vs = vision.shape();
  if (bs.size() != 3 || vs.size() != 3) {
    return base::err(Qwen3VlError::scatter("text and vision tensors must both be rank 3"));
  }
  const int32_t l = bs[1], d = bs[2], m = vs[1];
  if (vs[2] != d) {
    return base::err(
        Qwen3VlError::scatter("vision width " + std::to_string(vs[2]) + " != text width " + std::to_string(d)));
  }
  if (positions.size() != static_cast<std::size_t>(m)) {
    return base::err(Qwen3VlError::scatter("positions " + std::to_string(positions.size()) + " != vision tokens " +
                                           std::to_string(m)));
  }
  for (std::uint64_t p : positions) {
    if (p >= static_cast<std::uint64_t>(l))
      return base::err(Qwen3VlError::scatter("visual position exceeds text sequence"));
  }
  // Row i of the result gathers from [base rows ..., vision rows ...] (replace) or adds the
  // gathered vision row, a zero row standing in for unmapped positions (add).
  std::vector<std::uint32_t> source(static_cast<std::size_t>(l));
  for (int32_t i = 0; i < l; ++i) source[i] = add ? static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    source[positions[j]] = add ? static_cast<std::uint32_t>(j) : static_cast<std::uint32_t>(l + j);
  }
  // Rows of different element types meet in the promoted type, as a concatenation of the rows
  // would give.
  const MlxArray b0 = batch_row0(base);
  const MlxArray v0 = batch_row0(vision);
  const MlxArray idx = upload_u32(source, {l});
  if (add) {
    const MlxArray zero = ops::zeros({1, 1, d}, b0.dtype());
    const MlxArray rows = ops::concatenate({&v0, &zero}, 1);
    return ops::add(b0, ops::take(rows, idx, 1));
  }
  const MlxArray rows = ops::concatenate({&b0, &v0}, 1);
  return ops::take(rows, idx, 1);
}

Qwen3VlResult<Qwen3VlPrefillEmbeddings> build_vl_prefill_embeddings(
    const ModelConfig& config, const ModelWeights& weights, MlxArray text, std::uint64_t prompt_len,
    std::span<const core::Qwen3VlImageRuntimeInput> images) {
  Qwen3VlPrefillEmbeddings out;
  // A prompt without images gets no tables: its text tokens carry three equal position
  // components, so the multi-axis rotation is the ordinary rotary, and the media-range forward
  // the caller then takes gives the logits the layer loop with tables would (the same layers,
  // norms and head over the same embeddings); building tables for it would change nothing.
  if (images.empty()) {
    out.embeddings = std::move(text);
    return out;
  }
  const Qwen3VlVisionWeights* own = family_weights_as<Qwen3VlModelWeights>(weights).vision.get();
  if (own == nullptr) return base::err(Qwen3VlError::no_vision_tower());
  const Qwen3VlVisionWeights& tower = *own;
  const std::size_t levels = tower.config.deepstack_visual_indexes.size();
  std::vector<std::uint64_t> visual_positions;
  std::vector<std::vector<MlxArray>> level_maps(levels);
  for (const core::Qwen3VlImageRuntimeInput& item : images) {
    const std::uint64_t expected = static_cast<std::uint64_t>(item.num_patches) * item.patch_dim;
    if (item.patches.size() != expected) {
      return base::err(Qwen3VlError::geometry("patch buffer length " + std::to_string(item.patches.size()) +
                                              " != num_patches " + std::to_string(item.num_patches) + " * patch_dim " +
                                              std::to_string(item.patch_dim)));
    }
    const MlxArray patches =
        upload_f32(item.patches, {static_cast<int32_t>(item.num_patches), static_cast<int32_t>(item.patch_dim)});
    // The request validation keeps patch_size positive; a record built around it with 0 would
    // divide by zero here, so it is read as 1 and the grid check of the encoder refuses it.
    const std::uint32_t ps = item.patch_size == 0 ? 1 : item.patch_size;
    ZO_TRY(Qwen3VlEncoded enc,
           vision_encoder_forward(tower, patches, {item.grid_t, item.height / ps, item.width / ps}));
    const std::vector<int32_t> es = enc.soft_tokens.shape();
    const std::uint64_t n = es.size() >= 2 ? static_cast<std::uint64_t>(es[1]) : 0;
    if (n != item.soft_token_count) {
      return base::err(Qwen3VlError::geometry("vision tower produced " + std::to_string(n) +
                                              " soft tokens, request declared " +
                                              std::to_string(item.soft_token_count)));
    }
    if (item.placeholder_index > std::numeric_limits<std::uint64_t>::max() - n) {
      return base::err(Qwen3VlError::scatter("visual token range overflow"));
    }
    const std::uint64_t end = item.placeholder_index + n;
    if (end > prompt_len) {
      return base::err(Qwen3VlError::scatter("visual token range " + std::to_string(item.placeholder_index) + ".." +
                                             std::to_string(end) + " exceeds prompt length " +
                                             std::to_string(prompt_len)));
    }
    std::vector<std::uint64_t> span(n);
    for (std::uint64_t i = 0; i < n; ++i) span[i] = item.placeholder_index + i;
    ZO_TRY(text, scatter_or_add_visual(text, enc.soft_tokens, span, false));
    visual_positions.insert(visual_positions.end(), span.begin(), span.end());
    if (enc.deepstack.size() != levels) {
      return base::err(Qwen3VlError::geometry("vision tower produced " + std::to_string(enc.deepstack.size()) +
                                              " DeepStack maps, expected " + std::to_string(levels)));
    }
    for (std::size_t j = 0; j < levels; ++j) level_maps[j].push_back(std::move(enc.deepstack[j]));
  }

  auto triples = qwen_mrope_position_axes(prompt_len, images);
  if (!triples.ok()) {
    const std::string& t = triples.error();
    if (t.starts_with("soft_token_count")) return base::err(Qwen3VlError::geometry(t));
    return base::err(Qwen3VlError::scatter(t));
  }
  ZO_TRY_WITH(auto tables,
              build_interleaved_mrope(*triples, static_cast<std::int32_t>(config.rope_dims), tower.mrope_section,
                                      config.rope_theta),
              Qwen3VlError::geometry);
  out.mrope = std::move(tables);
  out.position_delta = mrope_position_delta(*triples, prompt_len);

  if (levels > 0) {
    Qwen3VlDeepstackPrefill ds;
    ds.positions = std::move(visual_positions);
    for (std::vector<MlxArray>& maps : level_maps) {
      if (maps.empty()) return base::err(Qwen3VlError::geometry("DeepStack feature list is empty"));
      if (maps.size() == 1) {
        ds.levels.push_back(std::move(maps.front()));
        continue;
      }
      std::vector<const MlxArray*> ptrs;
      for (const MlxArray& a : maps) ptrs.push_back(&a);
      ds.levels.push_back(ops::concatenate(ptrs, 1));
    }
    out.deepstack = std::move(ds);
  }
  out.embeddings = std::move(text);
  return out;
}

}  // namespace zo::model
