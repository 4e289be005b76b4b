// A generated four-layer expert pack and the layer-stack plan inferred from its manifest, for the
// pager and selected-rows tests: qwen3 with affine 4-bit experts (groups of 64, separate gate and
// up stacks), or gpt_oss with MXFP4 experts and the bindings that name every stack MXFP4.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/temp_dir.h"
#include "core/manifest/artifacts.h"
#include "model/expert_stream/expert_quantization.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "test_pack/test_pack.h"

namespace zo::model::expert_test {

struct ExpertTestPack {
  base::TempDir dir{"zo-expert-pack"};
  std::shared_ptr<const ExpertStreamManifest> plan;
  std::shared_ptr<const ExpertQuantizationBindings> mxfp4_bindings;  // MXFP4 packs only

  explicit ExpertTestPack(bool mxfp4 = false) {
    tools::TestPackOptions o;
    o.family = mxfp4 ? tools::TestPackFamily::GptOss : tools::TestPackFamily::Qwen3;
    o.layers = 4;
    o.experts = mxfp4 ? 8 : 4;
    o.mxfp4_experts = mxfp4;
    EXPECT_TRUE(tools::write_test_pack(dir.path(), o).ok());
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    EXPECT_TRUE(art.ok());
    auto inferred = infer_layer_stack_manifest(art.value().manifest.tensors, 2);
    EXPECT_TRUE(inferred.ok());
    plan = std::make_shared<const ExpertStreamManifest>(std::move(inferred).value());
    if (mxfp4) mxfp4_bindings = bind_all(mlx_sys::QuantMode::Mxfp4);
  }

  // Every weight of the plan bound to `mode`.
  std::shared_ptr<ExpertQuantizationBindings> bind_all(mlx_sys::QuantMode mode) const {
    auto b = std::make_shared<ExpertQuantizationBindings>();
    for (const ExpertStreamTensor& t : plan->tensors) (*b)[t.name] = mode;
    return b;
  }
};

}  // namespace zo::model::expert_test
