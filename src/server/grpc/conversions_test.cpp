#include "server/grpc/conversions.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::grpc {
namespace {

namespace fs = std::filesystem;
using ::grpc::StatusCode;

// A live model of the given id (no worker) whose artefact directory holds a Qwen3 tokenizer.
class GrpcConversions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::ofstream(dir_ / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  }

  state::LiveState live(std::string id, bool with_dir = true) const {
    sdk::EngineSessionConfig config;
    if (with_dir) config.mlx_model_artifacts_dir = dir_;
    return state::make_live_state(std::move(id), nullptr, nullptr, std::nullopt,
                                  std::make_shared<const sdk::EngineSessionConfig>(config));
  }

  base::TempDir tmp_{"zo-grpc-conversions"};

  fs::path dir_;
};

TEST_F(GrpcConversions, GenerateRequestDefaultsAndSampling) {
  proto::GenerateRequest message;
  message.set_model("ignored-name");
  message.add_input_tokens(5);
  auto plain = proto_to_generate_request(live("Qwen3-0.6B"), message);
  ASSERT_TRUE(plain.ok()) << plain.error().error_message();
  EXPECT_EQ(plain->model_id, "Qwen3-0.6B");
  EXPECT_EQ(plain->max_output_tokens, 256u);
  EXPECT_EQ(plain->sampling, core::GenerateSampling{});
  EXPECT_EQ(plain->input_tokens, std::vector<std::uint32_t>{5});
  EXPECT_FALSE(plain->input_text || plain->metadata);

  message.set_max_output_tokens(1);
  message.set_metadata("m");
  proto::GenerateSampling* s = message.mutable_sampling();
  s->set_temperature(0.5f);
  s->set_top_k(7);
  s->set_seed(9);
  auto sampled = proto_to_generate_request(live("Qwen3-0.6B"), message);
  ASSERT_TRUE(sampled.ok());
  EXPECT_EQ(sampled->max_output_tokens, 1u);
  EXPECT_EQ(sampled->metadata, "m");
  EXPECT_EQ(sampled->sampling.temperature, 0.5f);
  EXPECT_EQ(sampled->sampling.top_p, 1.0f);               // 0 reads as 1.0
  EXPECT_EQ(sampled->sampling.repetition_penalty, 1.0f);  // 0 reads as 1.0
  EXPECT_EQ(sampled->sampling.top_k, 7u);
  EXPECT_EQ(sampled->sampling.seed, 9u);
  EXPECT_EQ(sampled->sampling.ngram_window, 128u);
}

TEST_F(GrpcConversions, TextPromptsAreTokenisedForNativeModels) {
  proto::GenerateRequest message;
  message.set_input_text("hello");
  auto built = proto_to_generate_request(live("Qwen3-0.6B"), message);
  ASSERT_TRUE(built.ok()) << built.error().error_message();
  EXPECT_FALSE(built->input_tokens.empty());
  EXPECT_FALSE(built->input_text);

  auto no_dir = proto_to_generate_request(live("Qwen3-0.6B", false), message);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(no_dir.error().error_message().find("require mlx_model_artifacts_dir"), std::string::npos)
      << no_dir.error().error_message();
  message.add_input_tokens(3);  // given ids need no tokenizer
  EXPECT_TRUE(proto_to_generate_request(live("Qwen3-0.6B", false), message).ok());
}

TEST_F(GrpcConversions, CompletionAndChatRequests) {
  proto::CompletionRequest completion;
  completion.set_prompt("hi");
  completion.add_stop("END");
  completion.set_temperature(0.7f);
  auto c = build_completion_generate_request(live("deepseek-v3"), completion);
  ASSERT_TRUE(c.ok()) << c.error().error_message();
  EXPECT_EQ(c->stop_sequences, std::vector<std::string>{"END"});
  EXPECT_FALSE(c->sampling.min_p);
  EXPECT_EQ(c->max_output_tokens, 256u);

  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("hi");
  chat.set_temperature(0.7f);
  chat.add_stop("STOP");
  auto warm = build_chat_generate_request(live("Qwen3-0.6B"), chat);
  ASSERT_TRUE(warm.ok()) << warm.error().error_message();
  EXPECT_FALSE(warm->sampling.min_p);  // only DeepSeek models sample with min_p
  EXPECT_FALSE(warm->input_tokens.empty());
  EXPECT_FALSE(warm->input_text);
  ASSERT_FALSE(warm->stop_sequences.empty());
  EXPECT_EQ(warm->stop_sequences.front(), "STOP");  // the client's first, then the family's
  // A template family that is never rendered is refused as a bad argument.
  auto unrendered = build_chat_generate_request(live("gemma-3-27b"), chat);
  ASSERT_FALSE(unrendered.ok());
  EXPECT_EQ(unrendered.error().error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST(GrpcConversionTables, ReportsAndNames) {
  sdk::GenerateResponse response;
  response.request_id = 4;
  response.model_id = "m";
  response.prompt_tokens = {1, 2};
  response.status = sdk::GenerateStatus::Finished;
  response.finish_reason = sdk::GenerateFinishReason::MaxOutputTokens;
  response.step_count = 3;
  proto::GenerateResponse out = sdk_response_to_proto(response);
  EXPECT_EQ(out.status(), "Finished");
  EXPECT_EQ(out.finish_reason(), "length");
  EXPECT_EQ(out.output_text(), "");
  EXPECT_EQ(out.prompt_tokens_size(), 2);
  response.finish_reason.reset();
  EXPECT_EQ(sdk_response_to_proto(response).finish_reason(), "");

  const std::pair<sdk::GenerateFinishReason, std::string_view> reasons[] = {
      {sdk::GenerateFinishReason::Stop, "stop"},
      {sdk::GenerateFinishReason::MaxOutputTokens, "length"},
      {sdk::GenerateFinishReason::ContentFilter, "content_filter"},
      {sdk::GenerateFinishReason::Cancelled, "cancelled"},
      {sdk::GenerateFinishReason::Error, "error"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(finish_reason_str(reason), text);

  sdk::SessionRequestReport report;
  report.state = sdk::SessionRequestState::BlockedOnMemory;
  report.output_tokens = {7};
  proto::RequestReport r = sdk_request_report_to_proto(report);
  EXPECT_EQ(r.state(), "BlockedOnMemory");
  EXPECT_FALSE(r.cancel_requested());
  EXPECT_EQ(r.output_tokens_size(), 1);
}

TEST(GrpcConversionTables, StatusMappings) {
  using generation::GenerationServiceError;
  struct Case {
    ::grpc::Status status;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {openai_error_to_status(openai::api_error(400, "x", "bad")), StatusCode::INVALID_ARGUMENT, "bad"},
      {openai_error_to_status(openai::api_error(401, "x", "no")), StatusCode::PERMISSION_DENIED, "no"},
      {openai_error_to_status(openai::api_error(403, "x", "no")), StatusCode::PERMISSION_DENIED, "no"},
      {openai_error_to_status(openai::api_error(404, "x", "gone")), StatusCode::NOT_FOUND, "gone"},
      {openai_error_to_status(openai::api_error(429, "x", "busy")), StatusCode::RESOURCE_EXHAUSTED, "busy"},
      {openai_error_to_status(openai::api_error(503, "x", "down")), StatusCode::UNAVAILABLE, "down"},
      {openai_error_to_status(openai::api_error(500, "x", "oops")), StatusCode::INTERNAL, "oops"},
      {generation_service_status(GenerationServiceError::of(GenerationServiceError::Kind::Saturated)),
       StatusCode::RESOURCE_EXHAUSTED, "native generation command queue is saturated"},
      {generation_service_status(GenerationServiceError::of(GenerationServiceError::Kind::Unavailable)),
       StatusCode::UNAVAILABLE, "native generation worker is unavailable"},
      {generation_service_status(GenerationServiceError::deadline(7, 3)), StatusCode::DEADLINE_EXCEEDED,
       "generation request 7 did not complete within the configured deadline (3 stream event(s) observed)"},
      {admission_status(state::AdmissionError::Draining), StatusCode::UNAVAILABLE,
       "the current model is draining for replacement; retry after loading completes"},
      {admission_status(state::AdmissionError::Saturated), StatusCode::RESOURCE_EXHAUSTED,
       "server is at its maximum concurrent engine-job limit; retry shortly"},
      {admission_status(state::AdmissionError::ModelChanged), StatusCode::UNAVAILABLE,
       "the model changed while this request was being prepared; retry against the current model"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.error_code(), c.code) << c.message;
    EXPECT_EQ(c.status.error_message(), c.message);
  }
}

TEST(GrpcConversionTables, ModelSelection) {
  state::AppState app = state::testing::deterministic_app_state("b-model");
  EXPECT_TRUE(grpc_model(app, "").ok());
  EXPECT_TRUE(grpc_model(app, "b-model").ok());
  auto missing = grpc_model(app, "a-model");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().error_message(), "requested model is not loaded; loaded models: b-model");
  EXPECT_TRUE(state::AppState::retire(app.snapshot()).ok());
}

}  // namespace
}  // namespace zo::server::grpc
