// The health, runtime, discovery and model-list routes of the running program on a text pack,
// an embedding pack and two media packs: every capability flag, limit and key as the model's
// weights and id decide them, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

using zo::tools::TestPackFamily;
using zo::tools::TestPackVision;

struct PackCase {
  const char* id;
  TestPackFamily family;
  TestPackVision vision;
  const char* capabilities;
  const char* zo_engine;
  const char* operations;
};

// The flags that differ between the cases; every other one is false.
constexpr const char* kTextCapabilities =
    R"({"temperature":true,"reasoning":false,"attachment":false,"toolcall":true,)"
    R"("input":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},)"
    R"("output":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},"interleaved":false})";

const PackCase kCases[] = {
    {"qwen3-tiny", TestPackFamily::Qwen3, TestPackVision::None, kTextCapabilities,
     R"({"native_generate_supported":true,"openai_completions_supported":true,"openai_chat_completions_supported":true,)"
     R"("openai_audio_transcriptions_supported":false,"openai_audio_translations_supported":false,)"
     R"("openai_tool_calling_supported":true,"openai_text_input_supported":true,)"
     R"("native_multimodal_input_supported":false,"gemma4_unified_multimodal_input_supported":false,)"
     R"("openai_tokenized_multimodal_input_supported":false,"primary_use":"general","chat_default":true,)"
     R"("coding_supported":true,"coding_only":false})",
     R"(["chat_completions","completions","embeddings"])"},
    // An embedding encoder is no speech model: its card carries the text flags of every such
    // model (no tool-calling template), and the text operations are listed together.
    {"embeddinggemma-tiny", TestPackFamily::EmbeddingGemma, TestPackVision::None,
     R"({"temperature":true,"reasoning":false,"attachment":false,"toolcall":false,)"
     R"("input":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},)"
     R"("output":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},"interleaved":false})",
     R"({"native_generate_supported":true,"openai_completions_supported":true,)"
     R"("openai_chat_completions_supported":true,"openai_audio_transcriptions_supported":false,)"
     R"("openai_audio_translations_supported":false,"openai_tool_calling_supported":false,)"
     R"("openai_text_input_supported":true,"native_multimodal_input_supported":false,)"
     R"("gemma4_unified_multimodal_input_supported":false,"openai_tokenized_multimodal_input_supported":false,)"
     R"("primary_use":"general","chat_default":true,"coding_supported":false,"coding_only":false})",
     R"(["chat_completions","completions","embeddings"])"},
    // A Qwen3-VL tower (its patch embedding carries its role): image and video; an id without
    // "thinking" is no reasoning model.
    {"qwen3-vl-tiny", TestPackFamily::Qwen3, TestPackVision::Qwen3Vl,
     R"({"temperature":true,"reasoning":false,"attachment":true,"toolcall":true,)"
     R"("input":{"text":true,"audio":false,"image":true,"video":true,"pdf":false},)"
     R"("output":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},"interleaved":true})",
     R"({"native_generate_supported":true,"openai_completions_supported":true,"openai_chat_completions_supported":true,)"
     R"("openai_audio_transcriptions_supported":false,"openai_audio_translations_supported":false,)"
     R"("openai_tool_calling_supported":true,"openai_text_input_supported":true,)"
     R"("native_multimodal_input_supported":true,"gemma4_unified_multimodal_input_supported":false,)"
     R"("openai_tokenized_multimodal_input_supported":true,"primary_use":"general","chat_default":true,)"
     R"("coding_supported":true,"coding_only":false})",
     R"(["chat_completions","completions","embeddings"])"},
    // The Gemma 4 unified tower and audio projection on a qwen3 trunk: image and audio, no video
    // (the family is no Gemma 4 one); an id without "qwen" has no coding template.
    {"unified-tiny", TestPackFamily::Qwen3, TestPackVision::Gemma4Unified,
     R"({"temperature":true,"reasoning":false,"attachment":true,"toolcall":true,)"
     R"("input":{"text":true,"audio":true,"image":true,"video":false,"pdf":false},)"
     R"("output":{"text":true,"audio":false,"image":false,"video":false,"pdf":false},"interleaved":true})",
     R"({"native_generate_supported":true,"openai_completions_supported":true,"openai_chat_completions_supported":true,)"
     R"("openai_audio_transcriptions_supported":false,"openai_audio_translations_supported":false,)"
     R"("openai_tool_calling_supported":true,"openai_text_input_supported":true,)"
     R"("native_multimodal_input_supported":true,"gemma4_unified_multimodal_input_supported":true,)"
     R"("openai_tokenized_multimodal_input_supported":true,"primary_use":"general","chat_default":true,)"
     R"("coding_supported":false,"coding_only":false})",
     R"(["chat_completions","completions","embeddings"])"},
};

// The text of `key`'s value in a compact JSON object body, as written.
std::string raw_member(const std::string& body, const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.find(key);
  if (!v) return "<missing " + std::string(key) + ">";
  return body.substr(v->begin_offset(), v->end_offset() - v->begin_offset());
}

TEST(MetadataEndToEnd, CardsHealthRuntimeAndDiscoveryOfTextEmbeddingAndMediaPacks) {
  for (const PackCase& c : kCases) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    zo::tools::TestPackOptions opts;
    opts.family = c.family;
    opts.vision = c.vision;
    opts.layers = 1;
    if (c.family == TestPackFamily::EmbeddingGemma) opts.bits = 16;
    ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
    ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", c.id});
    ASSERT_TRUE(server.started()) << server.stderr_text();
    const std::string id = c.id;

    auto models = server.request("GET", "/v1/models");
    ASSERT_TRUE(models.ok());
    ASSERT_EQ(models->status, 200);
    EXPECT_EQ(models->headers.get("content-type"), "application/json");
    const std::string& list = models->body;
    auto parsed = base::json::parse(list);
    ASSERT_TRUE(parsed.ok()) << list;
    EXPECT_TRUE(list.starts_with(R"({"object":"list","data":[{"id":")" + id + R"(","object":"model","owned_by":)"))
        << list;
    const base::json::Value& card = parsed->find("data")->items().at(0);
    const std::string card_text = list.substr(card.begin_offset(), card.end_offset() - card.begin_offset());
    const std::string after_object = card_text.substr(card_text.find(R"(,"owned_by")"));
    EXPECT_TRUE(after_object.starts_with(std::string(R"(,"owned_by":"zo-engine","capabilities":)") + c.capabilities +
                                         R"(,"limit":{"context":16384,"output":2048},"context_length":16384,)"
                                         R"("max_output_tokens":2048,"zo_engine":)" +
                                         c.zo_engine + R"(,"runtime":{"selected_backend":"mlx",)"))
        << card_text;

    auto health = server.request("GET", "/health");
    ASSERT_TRUE(health.ok());
    ASSERT_EQ(health->status, 200);
    EXPECT_TRUE(health->body.starts_with(R"({"model_id":")" + id + R"(","models":[")" + id + R"("],"runtime":{)"))
        << health->body;
    EXPECT_TRUE(health->body.ends_with(R"(},"service":"zo-engine-server","status":"ok"})")) << health->body;
    auto healthz = server.request("GET", "/healthz");
    ASSERT_TRUE(healthz.ok());
    EXPECT_EQ(healthz->body, health->body);

    auto runtime = server.request("GET", "/v1/runtime");
    ASSERT_TRUE(runtime.ok());
    ASSERT_EQ(runtime->status, 200);
    EXPECT_TRUE(runtime->body.starts_with(R"({"service":"zo-engine-server","model_id":")" + id +
                                          R"(","deterministic":true,"max_batch_tokens":2048,"block_size_tokens":16,)"
                                          R"("runtime":{"selected_backend":"mlx",)"))
        << runtime->body;
    // The runtime report is the last member.
    auto runtime_doc = base::json::parse(runtime->body);
    ASSERT_TRUE(runtime_doc.ok()) << runtime->body;
    EXPECT_EQ(runtime_doc->find("runtime")->end_offset() + 1, runtime->body.size()) << runtime->body;

    auto discovery = server.request("GET", "/v1/discovery");
    ASSERT_TRUE(discovery.ok());
    ASSERT_EQ(discovery->status, 200);
    auto doc = base::json::parse(discovery->body);
    ASSERT_TRUE(doc.ok()) << discovery->body;
    EXPECT_TRUE(discovery->body.starts_with(R"({"auth_required":false,"cluster":null,"instance_id":")"))
        << discovery->body;
    EXPECT_EQ(raw_member(discovery->body, *doc, "model_id"), "\"" + id + "\"");
    EXPECT_EQ(raw_member(discovery->body, *doc, "models"), "[\"" + id + "\"]");
    EXPECT_EQ(raw_member(discovery->body, *doc, "openai_base_path"), R"("/v1")");
    EXPECT_EQ(raw_member(discovery->body, *doc, "operations"), c.operations);
    EXPECT_TRUE(discovery->body.ends_with(
        R"(},"schema":"zo.engine.discovery.v1","service":"zo-engine-server","version":"7.7.0"})"))
        << discovery->body;
    // The runtime report inside the generic documents is the same one, its keys sorted.
    EXPECT_EQ(raw_member(discovery->body, *doc, "runtime"),
              raw_member(health->body, *base::json::parse(health->body), "runtime"));
  }
}

struct EvidenceCase {
  const char* what;
  // The file's text; a null text puts a directory where the file belongs.
  const char* evidence;
  bool present;
};

// The tiny pack is no model-hub snapshot, so well-formed evidence stops at the pack's identity.
const EvidenceCase kEvidenceCases[] = {
    {"no file", "", false},
    {"a directory in its place", nullptr, true},
    {"not JSON", "{", true},
    {"well-formed evidence",
     R"({"schema_version":"zo.mlx.batched_decode_certification.v1","verdict":"pass",)"
     R"("model_family":"llama3","artifact_fingerprint_sha256":"","engine_version":"7.7.0","mlx_version":"",)"
     R"("device_architecture":"","runtime_contract":"zo.mlx.batched_decode.runtime.v4",)"
     R"("numerics_env_sha256":"","scenarios":[]})",
     true},
};

// Whatever the evidence file holds, the load goes on and the certification check writes no log
// line of its own: the runner logs its MTP admission after the check, and nothing before it
// names the certification.
TEST(MetadataEndToEnd, LoadLogsNothingOfTheCertificationCheck) {
  for (const EvidenceCase& c : kEvidenceCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    zo::tools::TestPackOptions opts;
    opts.layers = 1;
    ASSERT_TRUE(zo::tools::write_test_pack(dir.path(), opts).ok());
    const auto file = dir.path() / "batched-decode-certification.json";
    if (c.present && c.evidence == nullptr) std::filesystem::create_directory(file);
    if (c.present && c.evidence != nullptr) std::ofstream(file) << c.evidence;
    ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "qwen3-tiny"},
                         {{"ZO_ENGINE_SERVER_LOG", "info"}}, true);
    ASSERT_TRUE(server.started()) << server.stderr_text();

    const std::string marker = "MTP admission at runner construction";
    const std::string log = server.stdout_until(marker, std::chrono::seconds(10));
    ASSERT_NE(log.find(marker), std::string::npos) << log;
    EXPECT_EQ(log.find("batched decode certification"), std::string::npos) << log;
    EXPECT_EQ(log.find("certification_"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zo::server::e2e
