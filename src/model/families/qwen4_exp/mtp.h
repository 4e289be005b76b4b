// The Deraz Ariz (qwen4_exp) draft-head sidecar contract: "mtp.safetensors" beside the model
// holds a fixed set of 31 resident BF16/F16/F32 tensors whose shapes follow from the trunk's own
// manifest; "korve_runtime.json" must declare how its norm weights are stored. The sidecar's
// header is read here with plain file I/O and checked before any tensor is loaded; manifest
// declarations and the weight index must agree with it. The result is the one-layer draft head
// the draft cursor drafts with (families/qwen4_exp/mtp_weights.h).
//
//   ZO_TRY(std::optional<Qwen4ExpMtpWeights> head, qwen4_exp::load_mtp_sidecar(root, manifest, trunk));
//
// A missing sidecar gives no head; every other problem is an error, which the weight loader logs
// before it continues without a head. Runs on the loading thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/manifest.h"
#include "model/families/qwen4_exp/index.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/weights/tensor_taking.h"

namespace zo::model::qwen4_exp {

// One tensor the contract expects: its shape derived from the trunk's manifest; layer 0 for the
// head layer's tensors; norm weights take the declared norm layout.
struct ExpectedTensor {
  std::string name;
  Role role = Role::Other;
  std::vector<uint64_t> shape;
  LayerSelector layer;
  bool norm = false;
};

// What the expected shapes follow from: the trunk analog (role, shape, unpacked when quantised)
// of every row whose shape is its analog's, in contract order; the hidden size; the expert count
// and intermediate size of the mixture of experts.
struct MtpGeometry {
  std::vector<std::pair<Role, std::vector<uint64_t>>> analogs;
  uint64_t hidden = 0;
  uint64_t expert_count = 0;
  uint64_t expert_intermediate = 0;

  static LoadResult<MtpGeometry> from_manifest(const core::NativeModelManifest& manifest);
  // The 31 expected tensors, in contract order.
  LoadResult<std::vector<ExpectedTensor>> expected() const;
};

// One spec per header entry (role Other, file "mtp.safetensors", absolute offsets).
LoadResult<std::vector<core::NativeTensorSpec>> read_sidecar_header_specs(const std::filesystem::path& sidecar);

// The specs bound to the expected tensors (expected role and layer), in contract order.
LoadResult<std::vector<core::NativeTensorSpec>> bind_declared_specs(const std::vector<ExpectedTensor>& expected,
                                                                    std::span<const core::NativeTensorSpec> specs,
                                                                    const std::filesystem::path& root,
                                                                    const std::filesystem::path& canonical_root,
                                                                    const std::filesystem::path& sidecar,
                                                                    const std::optional<WeightIndex>& index);

LoadResult<std::optional<Qwen4ExpMtpWeights>> load_mtp_sidecar(const std::filesystem::path& root,
                                                               const core::NativeModelManifest& manifest,
                                                               const Qwen4ExpWeights& trunk);

}  // namespace zo::model::qwen4_exp
