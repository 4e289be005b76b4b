/*
 * Builds, for one layer of a streaming plan, a reader that fetches chosen experts' rows, and uses
 * it to assemble partial expert stacks. Opening first works out which file holds each tensor, then
 * opens every such file once, then checks each projection's layout against the headers and adds up
 * the bytes per expert. Gathering relies on those checks and only reads and labels arrays. Callers
 * ask for the payload size first and pass it to the gather, which credits it to per-thread
 * counters on success.
 */
#include "model/expert_stream/selected_expert_rows.h"

#include <map>
#include <set>

#include "base/saturating.h"
#include "base/text.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;
using mlx_sys::io_rows::RowTensorMeta;
using mlx_sys::io_rows::SafetensorsRowReader;

// Needs no lock, but a gather counts on the thread that runs it: resetting or taking the counters
// elsewhere does not see it.
thread_local SelectedReadStats tls_selected_reads;

// The layouts the row reads can rebuild: MXFP4 4-bit groups of 32; affine 2-bit groups of 32
// or 4/6-bit groups of 64; experts along axis 0 and counted as in the plan.
bool ser_supported_layout(const ExpertStreamTensor& t, mlx_sys::QuantMode mode, uint32_t plan_experts) {
  // Expert ids are bounded by the plan's count, so a stack with a different count could not be
  // indexed by the same ids.
  if (t.expert_axis != 0 || t.num_experts != plan_experts) return false;
  if (mode == mlx_sys::QuantMode::Mxfp4) return t.bits == 4 && t.group_size == 32;
  return (t.bits == 2 && t.group_size == 32) || (t.group_size == 64 && (t.bits == 4 || t.bits == 6));
}

// Affine weight, scales and biases that fit together: packed u32 words, floating scales with
// biases of the same type and shape, one scale and bias per group of every expert row.
bool ser_affine_triplet_fits(const RowTensorMeta& w, const RowTensorMeta& s, const RowTensorMeta& b,
                             const ExpertStreamTensor& t, uint32_t plan_experts) {
  if (w.dtype != MlxDtype::Uint32 || !is_kernel_float(s.dtype) || b.dtype != s.dtype || s.shape != b.shape)
    return false;
  // Scales and biases were found equal in shape above, so comparing the weight with the scales
  // covers both. The indexing needs three-dimensional shapes.
  if (w.shape[0] != s.shape[0] || w.shape[1] != s.shape[1] || w.rows != plan_experts) return false;
  // Both sides are bits per row. With 4-bit groups of 64 and 2 scales, 64 x 2 x 4 = 512 bits,
  // which takes 16 words of 32 bits. Declaring the same words as 2-bit groups of 32 gives 128 and
  // is refused.
  const uint64_t grouped = uint64_t{t.group_size} * uint64_t(s.shape[2]) * uint64_t{t.bits};
  return grouped == uint64_t(w.shape[2]) * 32;
}

}  // namespace

// Works in two passes over the projections, because a file is opened with the full list of names
// wanted from it, and that list is complete only after all projections have been seen.
base::Result<SelectedExpertRows, std::string> SelectedExpertRows::open(const fs::path& model_dir,
                                                                       const ExpertStreamManifest& plan,
                                                                       const ExpertQuantizationBindings* bindings,
                                                                       uint32_t layer) {
  // Pointers into the caller's plan, used only during this call; whatever the reader keeps is
  // copied.
  std::vector<const ExpertStreamTensor*> entries;
  for (const ExpertStreamTensor& t : plan.tensors) {
    if (t.layer == layer) entries.push_back(&t);
  }
  std::vector<const ExpertStreamTensor*> projections;
  // Listed companions are not projections of their own, but they stay in entries, where they can
  // redirect a scales or biases lookup to another file.
  for (const ExpertStreamTensor* t : entries) {
    if (!is_quantization_companion(t->name)) projections.push_back(t);
  }
  // Also reached when the layer lists nothing but companions.
  if (projections.empty()) return base::err("selected experts: no projections for layer " + std::to_string(layer));

  // Where every requested tensor lives: a companion listed in the plan with a file of its own
  // is read from there, any other from its weight's file.
  std::map<std::string, fs::path> file_of;
  std::map<fs::path, std::vector<std::string>> requests;  // paths compare component by component
  std::vector<std::string> forbidden;
  for (const ExpertStreamTensor* t : projections) {
    if (!t->name.ends_with(".weight")) return base::err("selected experts: unsupported weight name " + t->name);
    ZO_TRY(const mlx_sys::QuantMode mode, quantization::mode_for(bindings, t->name));
    // Cuts the 7 characters of ".weight", so "x.down.weight" gives "x.down". The suffix check
    // above keeps the subtraction from wrapping on shorter names.
    const std::string base = t->name.substr(0, t->name.size() - 7);
    std::vector<std::string> wanted{t->name, base + ".scales"};
    if (mode == mlx_sys::QuantMode::Affine) {
      wanted.push_back(base + ".biases");
    } else {
      // MXFP4 stacks carry no bias, so either spelling marks a pack that does not match its
      // binding.
      forbidden.push_back(base + ".biases");
      forbidden.push_back(base + ".bias");
    }
    for (const std::string& name : wanted) {
      fs::path file(t->file);
      for (const ExpertStreamTensor* e : entries) {
        if (e->name == name) {
          file = fs::path(e->file);
          break;
        }
      }
      // Emplace fails when a name is already wanted, as when the plan lists the same weight twice
      // for this layer.
      if (!file_of.emplace(name, file).second) return base::err("selected experts: duplicate tensor " + name);
      requests[file].push_back(name);
    }
  }
  // Runs once the forbidden list is complete, since a bias may be listed ahead of its weight. It
  // refuses the plan before any file is opened; biases present only in a header are left to the
  // row reader, which gets the same list.
  for (const ExpertStreamTensor* e : entries) {
    for (const std::string& f : forbidden) {
      if (e->name == f) return base::err(std::string("selected experts: MXFP4 expert bias is unsupported"));
    }
  }

  SelectedExpertRows rows;
  rows.expert_count_ = plan.num_experts;
  std::map<fs::path, std::size_t> reader_of;
  for (const auto& [file, names] : requests) {
    // A NUL byte cannot be part of a file name: open(2) would read the path only up to it and
    // open another file of the pack.
    if (file.string().find('\0') != std::string::npos) {
      return base::err("selected experts: file " + base::debug_quote(file.string()) + " contains a NUL byte");
    }
    ZO_TRY(SafetensorsRowReader reader,
           SafetensorsRowReader::open_inner((model_dir / file).string(), names, 3, forbidden));
    // The index is taken before the push, when size() is still the position the new reader will
    // get.
    reader_of.emplace(file, rows.readers_.size());
    rows.readers_.push_back(std::make_unique<SafetensorsRowReader>(std::move(reader)));
  }
  // Ties a name to its header data and reader index, so that gathers need none of the maps built
  // here.
  auto resolve = [&](const std::string& name) -> base::Result<TensorRows, std::string> {
    auto f = file_of.find(name);
    if (f == file_of.end()) return base::err("selected experts: missing location " + name);
    auto r = reader_of.find(f->second);
    if (r == reader_of.end()) return base::err(std::string("selected experts: missing reader"));
    std::optional<RowTensorMeta> meta = rows.readers_[r->second]->tensor_meta(name);
    if (!meta) return base::err("selected experts: missing tensor " + name);
    return TensorRows{name, std::move(*meta), r->second};
  };

  std::set<ExpertProj> seen;
  for (const ExpertStreamTensor* t : projections) {
    if (!t->parsed_proj) return base::err(std::string("selected experts: unvalidated projection"));
    // Two differently named weights can claim the same projection; the gather would then overwrite
    // one slot with the other.
    if (!seen.insert(*t->parsed_proj).second) return base::err(std::string("selected experts: duplicate projection"));
    ZO_TRY(const mlx_sys::QuantMode mode, quantization::mode_for(bindings, t->name));
    if (!ser_supported_layout(*t, mode, plan.num_experts)) {
      return base::err(std::string("selected experts: unsupported quantized expert layout"));
    }
    if (!t->name.ends_with(".weight")) return base::err(std::string("selected experts: missing weight suffix"));
    const std::string base = t->name.substr(0, t->name.size() - 7);
    ProjectionRows p;
    ZO_TRY(p.weight, resolve(t->name));
    ZO_TRY(p.scales, resolve(base + ".scales"));
    if (mode == mlx_sys::QuantMode::Mxfp4) {
      if (auto bad = quantization::validate_mxfp4_pair(p.weight.meta.shape, p.weight.meta.dtype, p.scales.meta.shape,
                                                       p.scales.meta.dtype, plan.num_experts)) {
        return base::err(std::move(*bad));
      }
    } else {
      ZO_TRY(p.biases, resolve(base + ".biases"));
      if (!ser_affine_triplet_fits(p.weight.meta, p.scales.meta, p.biases->meta, *t, plan.num_experts)) {
        return base::err("selected experts: incompatible affine triplet " + t->name);
      }
    }
    // Summed in a local, so the member changes only when nothing wrapped. Each add stands to the
    // left of ||, so it runs whatever the earlier flag says.
    uint64_t sum = rows.per_expert_bytes_;
    bool overflow = __builtin_add_overflow(sum, p.weight.meta.row_bytes, &sum);
    overflow = __builtin_add_overflow(sum, p.scales.meta.row_bytes, &sum) || overflow;
    if (p.biases) overflow = __builtin_add_overflow(sum, p.biases->meta.row_bytes, &sum) || overflow;
    if (overflow) return base::err(std::string("selected experts: byte count overflow"));
    rows.per_expert_bytes_ = sum;
    p.mode = mode;
    p.projection = *t->parsed_proj;
    p.bits = t->bits;
    p.group_size = t->group_size;
    rows.projections_.push_back(std::move(p));
  }
  return rows;
}

// At 100 bytes per expert, 2 experts give 200. The count is not compared with expert_count().
base::Result<uint64_t, std::string> SelectedExpertRows::requested_payload_bytes(uint64_t n) const {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, per_expert_bytes_, &bytes)) {
    return base::err(std::string("selected experts: output byte count overflow"));
  }
  return bytes;
}

// Ids are passed on unchecked; an id beyond the stack fails in the row read. The payload is
// credited as given, not measured, so it should come from requested_payload_bytes(ids.size()).
base::Result<LayerExpertStack, std::string> SelectedExpertRows::gather_validated(const std::vector<uint64_t>& ids,
                                                                                 uint64_t payload) const {
  LayerExpertStack stack;
  for (const ProjectionRows& p : projections_) {
    // All arrays of a projection are read with the same id list, which keeps row k of weight,
    // scales and biases on the same expert.
    auto read = [&](const TensorRows& t) { return readers_[t.reader]->gather_rows(t.name, ids); };
    ZO_TRY(MlxArray weight, read(p.weight));
    ZO_TRY(MlxArray scales, read(p.scales));
    std::optional<MlxArray> biases;
    if (p.biases) {
      ZO_TRY(biases, read(*p.biases));
    }
    QuantizedWeight q;
    q.weight = std::move(weight);
    q.scales = std::move(scales);
    q.biases = std::move(biases);
    q.mode = p.mode == mlx_sys::QuantMode::Mxfp4 ? "mxfp4" : "affine";
    q.group_size = static_cast<int32_t>(p.group_size);
    q.bits = static_cast<int32_t>(p.bits);
    // Opening refused repeated projections, so no slot is filled twice.
    stack.slot(p.projection) = std::move(q);
  }
  // Reached only after the last read succeeded; an earlier failure returns with the counters
  // untouched. The additions stop at the maximum instead of wrapping.
  tls_selected_reads.gathers = base::sat_add(tls_selected_reads.gathers, 1);
  tls_selected_reads.bytes = base::sat_add(tls_selected_reads.bytes, payload);
  return stack;
}

// Sums what the file readers have counted themselves, so resetting the per-thread counters does
// not lower it.
uint64_t SelectedExpertRows::bytes_read() const {
  uint64_t total = 0;
  for (const auto& r : readers_) total = base::sat_add(total, r->bytes_read());
  return total;
}

void reset_selected_read_stats() { tls_selected_reads = {}; }

// Copies before clearing, so a second call with no gather in between returns zeros.
SelectedReadStats take_selected_read_stats() {
  const SelectedReadStats out = tls_selected_reads;
  tls_selected_reads = {};
  return out;
}

}  // namespace zo::model
