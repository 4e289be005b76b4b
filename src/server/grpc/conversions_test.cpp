/*
 * Checks the gRPC translation layer at three levels: messages turned into engine requests, engine
 * results and failures turned into messages and statuses, and the generated protobuf schema with
 * the bytes it produces. The fixture tests put a tokenizer in a temporary directory, wrap it in a
 * live model, call one of the request builders and inspect the request that comes back, so no text
 * is generated. The table tests run one input per row through the converters and compare codes and
 * texts exactly. The schema tests read the descriptors linked into the binary and need no model.
 */
#include "server/grpc/conversions.h"

#include <google/protobuf/descriptor.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "sdk/session_error.h"
#include "server/state/session_errors.h"
#include "server/state/test_support.h"
#include "test_pack/test_pack.h"

namespace zo::server::grpc {
namespace {

namespace fs = std::filesystem;
using ::grpc::StatusCode;

// A live model of the given id (no worker) whose artefact directory holds a Qwen3 tokenizer.
class GrpcConversions : public ::testing::Test {
 protected:
  // The output stream is a temporary, so the file is flushed and closed at the end of the
  // statement, before a test body can ask for the tokenizer.
  void SetUp() override {
    dir_ = tmp_.path();
    std::ofstream(dir_ / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
  }

  // The id is what the builders see as the served model. Passing false for with_dir leaves the
  // artefact directory unset, which gives a native model whose text prompts cannot be tokenised.
  state::LiveState live(std::string id, bool with_dir = true) const {
    sdk::EngineSessionConfig config;
    if (with_dir) config.mlx_model_artifacts_dir = dir_;
    return state::make_live_state(std::move(id), nullptr, nullptr, std::nullopt,
                                  std::make_shared<const sdk::EngineSessionConfig>(config));
  }

  // A fixture member rather than a local of SetUp, so it lives through the whole test body;
  // GoogleTest constructs a new fixture, and so a new directory, for each test.
  base::TempDir tmp_{"zo-grpc-conversions"};

  // The path of tmp_, set in SetUp; it is valid only while tmp_ is alive.
  fs::path dir_;
};

// Converts one message twice: first with nearly everything unset, to show the defaults, then with
// a limit, metadata and a partly filled sampling message.
TEST_F(GrpcConversions, GenerateRequestDefaultsAndSampling) {
  proto::GenerateRequest message;
  message.set_model("ignored-name");
  message.add_input_tokens(5);
  // The message names a different model from the live one. The conversion still succeeds and
  // carries the live id, because matching names against loaded models is left to grpc_model.
  auto plain = proto_to_generate_request(live("Qwen3-0.6B"), message);
  ASSERT_TRUE(plain.ok()) << plain.error().error_message();
  EXPECT_EQ(plain->model_id, "Qwen3-0.6B");
  EXPECT_EQ(plain->max_output_tokens, 256u);
  EXPECT_EQ(plain->sampling, core::GenerateSampling{});
  EXPECT_EQ(plain->input_tokens, std::vector<std::uint32_t>{5});
  // Unset text and metadata must become absent optionals, not present empty strings; either one
  // being present makes the condition true and fails the check.
  EXPECT_FALSE(plain->input_text || plain->metadata);

  // The message is reused, so token 5 is still its prompt. A limit of 1 is the smallest that must
  // pass through unchanged, since only 0 is replaced by 256.
  message.set_max_output_tokens(1);
  message.set_metadata("m");
  // Calling mutable_sampling makes the submessage present. The fields not set below, top_p and
  // repetition_penalty, therefore reach the conversion as 0, the value an unset float field reads
  // as.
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
  // The message has no field for this setting, so a client cannot choose it and the value comes
  // from the engine side.
  EXPECT_EQ(sampled->sampling.ngram_window, 128u);
}

TEST_F(GrpcConversions, TextPromptsAreTokenisedForNativeModels) {
  proto::GenerateRequest message;
  message.set_input_text("hello");
  auto built = proto_to_generate_request(live("Qwen3-0.6B"), message);
  ASSERT_TRUE(built.ok()) << built.error().error_message();
  // Tokenising replaces the text: the request carries ids and no input_text. The ids themselves
  // are not compared, only that there are some.
  EXPECT_FALSE(built->input_tokens.empty());
  EXPECT_FALSE(built->input_text);

  // The same message with no artefact directory has no tokenizer to use. The refusal must reach
  // the client as a bad argument whose text names the missing setting.
  auto no_dir = proto_to_generate_request(live("Qwen3-0.6B", false), message);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(no_dir.error().error_message().find("require mlx_model_artifacts_dir"), std::string::npos)
      << no_dir.error().error_message();
  // The message now holds both text and ids. The ids win, tokenising is skipped, and the model
  // without a directory is accepted.
  message.add_input_tokens(3);  // given ids need no tokenizer
  EXPECT_TRUE(proto_to_generate_request(live("Qwen3-0.6B", false), message).ok());
}

TEST_F(GrpcConversions, CompletionAndChatRequests) {
  proto::CompletionRequest completion;
  completion.set_prompt("hi");
  completion.add_stop("END");
  completion.set_temperature(0.7f);
  // The fixture directory has no manifest, so the id is the only thing here that names the model
  // family.
  auto c = build_completion_generate_request(live("deepseek-v3"), completion);
  ASSERT_TRUE(c.ok()) << c.error().error_message();
  EXPECT_EQ(c->stop_sequences, std::vector<std::string>{"END"});
  // Holds even for a DeepSeek id at temperature 0.7: the plain completion path adds no min_p.
  EXPECT_FALSE(c->sampling.min_p);
  // The completion message calls its limit max_tokens, but the rule is the same: unset reads as 0
  // and becomes 256.
  EXPECT_EQ(c->max_output_tokens, 256u);

  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("hi");
  chat.set_temperature(0.7f);
  chat.add_stop("STOP");
  // Chat follows the same rule as text prompts: the rendered conversation is tokenised, so ids are
  // filled in and input_text stays absent.
  auto warm = build_chat_generate_request(live("Qwen3-0.6B"), chat);
  ASSERT_TRUE(warm.ok()) << warm.error().error_message();
  EXPECT_FALSE(warm->sampling.min_p);  // only DeepSeek models sample with min_p
  EXPECT_FALSE(warm->input_tokens.empty());
  EXPECT_FALSE(warm->input_text);
  // This must be an assertion that stops the test, since calling front on an empty vector is
  // undefined behaviour.
  ASSERT_FALSE(warm->stop_sequences.empty());
  EXPECT_EQ(warm->stop_sequences.front(), "STOP");  // the client's first, then the family's
  // A template family that is never rendered is refused as a bad argument.
  auto unrendered = build_chat_generate_request(live("gemma-3-27b"), chat);
  // The conversation and the tokenizer are those that succeeded just above; only the id changed,
  // so the refusal comes from the model's template family.
  ASSERT_FALSE(unrendered.ok());
  EXPECT_EQ(unrendered.error().error_code(), StatusCode::INVALID_ARGUMENT);
}

// The chat prompt is the one the HTTP chat route renders for the served model, whichever
// template that model resolved to: the id's, its manifest family's, or the checkpoint's own.
TEST_F(GrpcConversions, ChatRendersTheTemplateOfTheServedModel) {
  // One served model: its id, the optional files written into its directory, and the exact prompt
  // expected from the one-message chat below.
  struct Case {
    const char* what;
    const char* id;
    const char* family;  // the manifest's model_family; none without a manifest
    // Contents for chat_template.jinja; null means that the file is not written.
    const char* checkpoint_template;
    // The expected decoding of the built tokens, control markers included.
    std::string prompt;
  };
  // Qwen's format with thinking off: an empty thinking block opens the answer.
  const std::string qwen = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // The rows go from the weakest source to the strongest. The id alone gives Qwen's format; a
  // manifest decides for my-model; a checkpoint template beats a llama3 manifest. In the last row
  // the first message is from the user, so the template adds its own "Be brief." system turn, and
  // the prompt ends at the assistant marker without the empty thinking block.
  const Case cases[] = {
      {"the id's family", "Qwen3-0.6B", nullptr, nullptr, qwen},
      {"the manifest family over an id that names none", "my-model", "qwen3", nullptr, qwen},
      {"the checkpoint's own template over the family's format", "HuggingFaceTB/SmolLM2-135M-Instruct", "llama3",
       "{% if messages[0].role != 'system' %}<|im_start|>system\nBe brief.<|im_end|>\n{% endif %}"
       "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
       "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
  };
  proto::ChatCompletionRequest chat;
  proto::ChatMessage* m = chat.add_messages();
  m->set_role("user");
  m->set_content("hi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row, so that a manifest or template written for one row cannot be
    // found by the next.
    base::TempDir tmp("zo-grpc-chat-template");
    std::ofstream(tmp.path() / "tokenizer.json") << tools::test_pack_tokenizer_json(tools::TestPackFamily::Qwen3);
    // The two raw strings close around the family name, giving for example
    // {"model_family":"qwen3"}. As in SetUp, the temporary streams are closed before the builder
    // reads the directory.
    if (c.family) std::ofstream(tmp.path() / "model-manifest.json") << R"({"model_family":")" << c.family << R"("})";
    if (c.checkpoint_template) std::ofstream(tmp.path() / "chat_template.jinja") << c.checkpoint_template;
    sdk::EngineSessionConfig config;
    // The directory has to be set before make_shared below, which copies the config into a const
    // object.
    config.mlx_model_artifacts_dir = tmp.path();
    const state::LiveState served = state::make_live_state(c.id, nullptr, nullptr, std::nullopt,
                                                           std::make_shared<const sdk::EngineSessionConfig>(config));
    auto built = build_chat_generate_request(served, chat);
    ASSERT_TRUE(built.ok()) << built.error().error_message();
    // Loads from the same directory as the served model, so the ids are decoded with the
    // vocabulary that produced them.
    auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(tmp.path().string());
    ASSERT_TRUE(tok.ok());
    auto text = tok->decode(built->input_tokens, false);
    ASSERT_TRUE(text.ok());
    // The prompt text, and its control markers as single tokens (not spelled out as text).
    EXPECT_EQ(*text, c.prompt);
    // Counts the turn markers in the expected text: two for the Qwen rows (user, assistant) and
    // three for the checkpoint row (system, user, assistant). The signed type matches what
    // std::count returns.
    std::ptrdiff_t turns = 0;
    for (std::size_t at = c.prompt.find("<|im_start|>"); at != std::string::npos;
         at = c.prompt.find("<|im_start|>", at + 1)) {
      ++turns;
    }
    // Comparing text is not enough, because a marker spelled out in ordinary tokens would decode
    // to the same characters. In that case the marker's own id would appear fewer times than the
    // expected number of turns.
    EXPECT_EQ(std::count(built->input_tokens.begin(), built->input_tokens.end(), *tok->token_to_id("<|im_start|>")),
              turns);
  }
}

// Covers the result side: a finished response with and without a finish reason, the reason table,
// and a request report.
TEST(GrpcConversionTables, ReportsAndNames) {
  sdk::GenerateResponse response;
  response.request_id = 4;
  response.model_id = "m";
  response.prompt_tokens = {1, 2};
  response.status = sdk::GenerateStatus::Finished;
  response.finish_reason = sdk::GenerateFinishReason::MaxOutputTokens;
  response.step_count = 3;
  // The converter takes the response by value, so passing the variable copies it; the original can
  // be changed and converted again below.
  proto::GenerateResponse out = sdk_response_to_proto(response);
  EXPECT_EQ(out.status(), "Finished");
  EXPECT_EQ(out.finish_reason(), "length");
  EXPECT_EQ(out.output_text(), "");
  EXPECT_EQ(out.prompt_tokens_size(), 2);
  // An absent reason and an empty text are the same on the wire, because the field is a plain
  // string.
  response.finish_reason.reset();
  EXPECT_EQ(sdk_response_to_proto(response).finish_reason(), "");

  // Texts that clients compare literally. They are not derived from the enum names:
  // MaxOutputTokens becomes "length".
  const std::pair<sdk::GenerateFinishReason, std::string_view> reasons[] = {
      {sdk::GenerateFinishReason::Stop, "stop"},
      {sdk::GenerateFinishReason::MaxOutputTokens, "length"},
      {sdk::GenerateFinishReason::ContentFilter, "content_filter"},
      {sdk::GenerateFinishReason::Cancelled, "cancelled"},
      {sdk::GenerateFinishReason::Error, "error"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(finish_reason_str(reason), text);

  sdk::SessionRequestReport report;
  // State names keep the enumerator's spelling, unlike the lower-case finish reasons above.
  report.state = sdk::SessionRequestState::BlockedOnMemory;
  report.output_tokens = {7};
  proto::RequestReport r = sdk_request_report_to_proto(report);
  EXPECT_EQ(r.state(), "BlockedOnMemory");
  EXPECT_FALSE(r.cancel_requested());
  EXPECT_EQ(r.output_tokens_size(), 1);
}

// Runs each kind of failure through its own converter and checks both the code and the full text,
// since the texts are part of the interface.
TEST(GrpcConversionTables, StatusMappings) {
  using generation::GenerationServiceError;
  struct Case {
    ::grpc::Status status;
    StatusCode code;
    std::string message;
  };
  // The "x" passed to api_error must not show up in the status; only the message does. A 502 is
  // INTERNAL in this table, while the same status from an engine session is UNAVAILABLE. In the
  // deadline row, 7 is the request id and 3 the number of stream events, and both appear in the
  // text.
  const Case cases[] = {
      {openai_error_to_status(openai::api_error(400, "x", "bad")), StatusCode::INVALID_ARGUMENT, "bad"},
      {openai_error_to_status(openai::api_error(401, "x", "no")), StatusCode::PERMISSION_DENIED, "no"},
      {openai_error_to_status(openai::api_error(403, "x", "no")), StatusCode::PERMISSION_DENIED, "no"},
      {openai_error_to_status(openai::api_error(404, "x", "gone")), StatusCode::NOT_FOUND, "gone"},
      {openai_error_to_status(openai::api_error(429, "x", "busy")), StatusCode::RESOURCE_EXHAUSTED, "busy"},
      {openai_error_to_status(openai::api_error(503, "x", "down")), StatusCode::UNAVAILABLE, "down"},
      {openai_error_to_status(openai::api_error(500, "x", "oops")), StatusCode::INTERNAL, "oops"},
      {openai_error_to_status(openai::api_error(501, "x", "later")), StatusCode::INTERNAL, "later"},
      {openai_error_to_status(openai::api_error(502, "x", "far")), StatusCode::INTERNAL, "far"},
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

// An engine session's errors: 400, 404 and 502/503 keep codes of their own, every other status
// (a feature not built yet, a stepwise limit) is internal, with the HTTP answer's message.
TEST(GrpcConversionTables, SessionErrorStatuses) {
  // Pairs an engine error with the HTTP status it maps to and the gRPC code expected for it.
  struct Case {
    sdk::EngineSessionError error;
    int http;
    StatusCode code;
  };
  // One row for each outcome that differs: 400 is the caller's fault, 502 is UNAVAILABLE only for
  // engine errors, and 500 and 501 both fall through to INTERNAL.
  const Case cases[] = {
      {sdk::EngineSessionError::duplicate_request_id(7), 400, StatusCode::INVALID_ARGUMENT},
      {sdk::EngineSessionError::mlx_lm_stream_ended(7), 502, StatusCode::UNAVAILABLE},
      {sdk::EngineSessionError::embedding_failed("no pooled row"), 500, StatusCode::INTERNAL},
      {sdk::EngineSessionError::not_supported_yet("speculative sampling"), 501, StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    // The HTTP mapping serves as the reference: its status is pinned by the row, and its message
    // is what the gRPC status must repeat, so the two interfaces cannot drift apart in wording.
    const state::ErrorReply reply = state::map_session_error(c.error);
    EXPECT_EQ(reply.status, c.http) << reply.body.error.message;
    const ::grpc::Status status = session_error_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << reply.body.error.message;
    EXPECT_EQ(status.error_message(), reply.body.error.message);
  }
}

// With a single loaded model, the empty name and the exact id both find it, and any other id is
// refused with the list of loaded ids. With one id, that list has no separator.
TEST(GrpcConversionTables, ModelSelection) {
  state::AppState app = state::testing::deterministic_app_state("b-model");
  EXPECT_TRUE(grpc_model(app, "").ok());
  EXPECT_TRUE(grpc_model(app, "b-model").ok());
  auto missing = grpc_model(app, "a-model");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().error_message(), "requested model is not loaded; loaded models: b-model");
  // Retiring comes after the lookups, which need the model to be live, and must itself succeed.
  EXPECT_TRUE(state::AppState::retire(app.snapshot()).ok());
}

// The wire contract: every field's tag and type as clients compile them. A renumbered or retyped
// field breaks every client, so the whole table is pinned here.
TEST(GrpcWireMessages, FieldTagsAndTypes) {
  using FD = google::protobuf::FieldDescriptor;
  // One expected field of the schema; the name is completed with the package prefix at lookup.
  struct Field {
    const char* name;  // "Message.field"
    int tag;
    FD::Type type;
    bool repeated;
  };
  // Only listed fields are looked up, so a field added to one of these messages is not pinned
  // until it gets a row. Rows of message type check that the field holds a message, not which one.
  const Field fields[] = {
      {"GenerateSampling.temperature", 1, FD::TYPE_FLOAT, false},
      {"GenerateSampling.top_p", 2, FD::TYPE_FLOAT, false},
      {"GenerateSampling.top_k", 3, FD::TYPE_UINT32, false},
      {"GenerateSampling.repetition_penalty", 4, FD::TYPE_FLOAT, false},
      {"GenerateSampling.seed", 5, FD::TYPE_UINT64, false},
      {"GenerateRequest.model", 1, FD::TYPE_STRING, false},
      {"GenerateRequest.input_tokens", 2, FD::TYPE_UINT32, true},
      {"GenerateRequest.input_text", 3, FD::TYPE_STRING, false},
      {"GenerateRequest.max_output_tokens", 4, FD::TYPE_UINT32, false},
      {"GenerateRequest.sampling", 5, FD::TYPE_MESSAGE, false},
      {"GenerateRequest.metadata", 6, FD::TYPE_STRING, false},
      {"CompletionRequest.model", 1, FD::TYPE_STRING, false},
      {"CompletionRequest.prompt", 2, FD::TYPE_STRING, false},
      {"CompletionRequest.max_tokens", 3, FD::TYPE_UINT32, false},
      {"CompletionRequest.temperature", 4, FD::TYPE_FLOAT, false},
      {"CompletionRequest.seed", 5, FD::TYPE_UINT64, false},
      {"CompletionRequest.stop", 6, FD::TYPE_STRING, true},
      {"ChatMessage.role", 1, FD::TYPE_STRING, false},
      {"ChatMessage.content", 2, FD::TYPE_STRING, false},
      {"ChatCompletionRequest.model", 1, FD::TYPE_STRING, false},
      {"ChatCompletionRequest.messages", 2, FD::TYPE_MESSAGE, true},
      {"ChatCompletionRequest.max_tokens", 3, FD::TYPE_UINT32, false},
      {"ChatCompletionRequest.temperature", 4, FD::TYPE_FLOAT, false},
      {"ChatCompletionRequest.seed", 5, FD::TYPE_UINT64, false},
      {"ChatCompletionRequest.stop", 6, FD::TYPE_STRING, true},
      {"EmbeddingInput.tokens", 1, FD::TYPE_UINT32, true},
      {"EmbeddingsRequest.model", 1, FD::TYPE_STRING, false},
      {"EmbeddingsRequest.input", 2, FD::TYPE_UINT32, true},
      {"EmbeddingsRequest.pooling", 3, FD::TYPE_STRING, false},
      {"EmbeddingsRequest.normalize", 4, FD::TYPE_BOOL, false},
      {"EmbeddingsRequest.inputs", 5, FD::TYPE_MESSAGE, true},
      {"HealthResponse.status", 1, FD::TYPE_STRING, false},
      {"HealthResponse.service", 2, FD::TYPE_STRING, false},
      {"HealthResponse.model_id", 3, FD::TYPE_STRING, false},
      {"ModelCard.id", 1, FD::TYPE_STRING, false},
      {"ModelCard.object", 2, FD::TYPE_STRING, false},
      {"ModelCard.owned_by", 3, FD::TYPE_STRING, false},
      {"ModelsResponse.object", 1, FD::TYPE_STRING, false},
      {"ModelsResponse.data", 2, FD::TYPE_MESSAGE, true},
      {"GenerateResponse.request_id", 1, FD::TYPE_UINT64, false},
      {"GenerateResponse.model_id", 2, FD::TYPE_STRING, false},
      {"GenerateResponse.prompt_tokens", 3, FD::TYPE_UINT32, true},
      {"GenerateResponse.output_tokens", 4, FD::TYPE_UINT32, true},
      {"GenerateResponse.output_text", 5, FD::TYPE_STRING, false},
      {"GenerateResponse.status", 6, FD::TYPE_STRING, false},
      {"GenerateResponse.finish_reason", 7, FD::TYPE_STRING, false},
      {"GenerateResponse.step_count", 8, FD::TYPE_UINT64, false},
      {"RequestReport.request_id", 1, FD::TYPE_UINT64, false},
      {"RequestReport.model_id", 2, FD::TYPE_STRING, false},
      {"RequestReport.state", 3, FD::TYPE_STRING, false},
      {"RequestReport.prompt_tokens", 4, FD::TYPE_UINT32, true},
      {"RequestReport.processed_prompt_tokens", 5, FD::TYPE_UINT32, false},
      {"RequestReport.output_tokens", 6, FD::TYPE_UINT32, true},
      {"RequestReport.prompt_len", 7, FD::TYPE_UINT32, false},
      {"RequestReport.output_len", 8, FD::TYPE_UINT32, false},
      {"RequestReport.max_output_tokens", 9, FD::TYPE_UINT32, false},
      {"RequestReport.cancel_requested", 10, FD::TYPE_BOOL, false},
      {"StepReport.scheduled_requests", 1, FD::TYPE_UINT32, false},
      {"StepReport.scheduled_tokens", 2, FD::TYPE_UINT32, false},
      {"StepReport.ttft_events", 3, FD::TYPE_UINT32, false},
      {"StepReport.prefix_hits", 4, FD::TYPE_UINT32, false},
      {"StepReport.kv_usage_blocks", 5, FD::TYPE_UINT32, false},
      {"StepReport.evictions", 6, FD::TYPE_UINT32, false},
      {"StepReport.cpu_time_us", 7, FD::TYPE_UINT64, false},
      {"StepReport.runner_time_us", 8, FD::TYPE_UINT64, false},
      {"GenerateStepEvent.request", 1, FD::TYPE_MESSAGE, false},
      {"GenerateStepEvent.step", 2, FD::TYPE_MESSAGE, false},
      {"GenerateStepEvent.delta_tokens", 3, FD::TYPE_UINT32, true},
      {"GenerateStepEvent.delta_text", 4, FD::TYPE_STRING, false},
      {"GenerateStreamEvent.event", 1, FD::TYPE_STRING, false},
      {"GenerateStreamEvent.request", 2, FD::TYPE_MESSAGE, false},
      {"GenerateStreamEvent.step", 3, FD::TYPE_MESSAGE, false},
      {"GenerateStreamEvent.response", 4, FD::TYPE_MESSAGE, false},
      {"TokenUsage.prompt_tokens", 1, FD::TYPE_UINT32, false},
      {"TokenUsage.completion_tokens", 2, FD::TYPE_UINT32, false},
      {"TokenUsage.total_tokens", 3, FD::TYPE_UINT32, false},
      {"CompletionChoice.index", 1, FD::TYPE_UINT32, false},
      {"CompletionChoice.text", 2, FD::TYPE_STRING, false},
      {"CompletionChoice.finish_reason", 3, FD::TYPE_STRING, false},
      {"ChatChoice.index", 1, FD::TYPE_UINT32, false},
      {"ChatChoice.message", 2, FD::TYPE_MESSAGE, false},
      {"ChatChoice.finish_reason", 3, FD::TYPE_STRING, false},
      {"EmbeddingData.object", 1, FD::TYPE_STRING, false},
      {"EmbeddingData.embedding", 2, FD::TYPE_FLOAT, true},
      {"EmbeddingData.index", 3, FD::TYPE_UINT32, false},
      {"EmbeddingsUsage.prompt_tokens", 1, FD::TYPE_UINT32, false},
      {"EmbeddingsUsage.total_tokens", 2, FD::TYPE_UINT32, false},
      {"EmbeddingsResponse.object", 1, FD::TYPE_STRING, false},
      {"EmbeddingsResponse.data", 2, FD::TYPE_MESSAGE, true},
      {"EmbeddingsResponse.model", 3, FD::TYPE_STRING, false},
      {"EmbeddingsResponse.usage", 4, FD::TYPE_MESSAGE, false},
  };
  // The pool of descriptors generated from the .proto sources compiled into this binary, so the
  // checks see the schema the server really uses.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    // Builds a full name such as zo_engine.v1.GenerateRequest.model. The lookup returns null for a
    // removed or renamed field, and the assertion then ends the whole test before the pointer is
    // used.
    const FD* field = pool->FindFieldByName(std::string("zo_engine.v1.") + f.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.tag);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->is_repeated(), f.repeated);
    // Only repeated numeric fields can be packed: GenerateRequest.input_tokens is checked here,
    // CompletionRequest.stop is not. Packing changes the encoded bytes, so it belongs to the
    // contract.
    if (field->is_repeated() && field->is_packable()) {
      EXPECT_TRUE(field->is_packed());
    }
  }
  // The response messages share one layout: id, object, created, model, choices, usage.
  for (const char* message :
       {"CompletionResponse", "ChatCompletionResponse", "CompletionChunk", "ChatCompletionChunk"}) {
    SCOPED_TRACE(message);
    const google::protobuf::Descriptor* d = pool->FindMessageTypeByName(std::string("zo_engine.v1.") + message);
    ASSERT_NE(d, nullptr);
    // Used only as a flag: non-empty for the two streaming chunk messages, empty for the two full
    // responses.
    const std::string_view chunk = std::string_view(message).ends_with("Chunk") ? "chunk" : "";
    // Chunks have no usage field, hence five fields instead of six. Counting also catches an added
    // field, which the lookups by name below would miss.
    EXPECT_EQ(d->field_count(), chunk.empty() ? 6 : 5);
    const std::pair<const char*, int> layout[] = {{"id", 1},    {"object", 2},  {"created", 3},
                                                  {"model", 4}, {"choices", 5}, {"usage", 6}};
    for (const auto& [name, tag] : layout) {
      const FD* field = d->FindFieldByName(name);
      // For a chunk, the usage row is reversed: the field must be absent. The loop then moves on,
      // because the assertion below would fail on the null pointer.
      if (tag == 6 && !chunk.empty()) {
        EXPECT_EQ(field, nullptr);
        continue;
      }
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->number(), tag) << name;
    }
    // Safe to dereference, as the loop above has already asserted that created exists.
    EXPECT_EQ(d->FindFieldByName("created")->type(), FD::TYPE_UINT64);
  }
  // The method table, in its order.
  const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName("zo_engine.v1.ZoEngine");
  ASSERT_NE(service, nullptr);
  // gRPC clients address a method by its name, so a renamed method breaks them just as a
  // renumbered field does.
  const char* methods[] = {"Health",         "Models",           "Generate",
                           "StreamGenerate", "ChatCompletion",   "StreamChatCompletion",
                           "Completion",     "StreamCompletion", "Embeddings"};
  // The count is asserted before the loop because method(i) is valid only below method_count; it
  // also rejects an extra method.
  ASSERT_EQ(service->method_count(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(service->method(i)->name(), methods[i]);
    // The naming rule is checked in both directions: the three names starting with "Stream" must
    // stream their replies, and the other six must not.
    EXPECT_EQ(service->method(i)->server_streaming(), std::string_view(methods[i]).starts_with("Stream"));
    EXPECT_FALSE(service->method(i)->client_streaming());
  }
}

// Fields at their default value stay off the wire: an empty output and no finish reason leave
// tags 4, 5 and 7 of GenerateResponse out, a false cancel flag tag 10 of RequestReport.
TEST(GrpcWireMessages, DefaultValuesAreNotWritten) {
  sdk::GenerateResponse response;
  response.request_id = 1;
  response.status = sdk::GenerateStatus::Finished;
  // Byte by byte: 0x08 is tag 1 as a varint (1 * 8 + 0) with value 1, and 0x32 is tag 6 with a
  // length (6 * 8 + 2), followed by length 8 and "Finished", 12 bytes in all. The literal is split
  // before the F, which would otherwise be read as another digit of the hex escape.
  const std::string bytes = sdk_response_to_proto(response).SerializeAsString();
  // request_id (tag 1 varint) and status (tag 6 string) only.
  EXPECT_EQ(bytes, std::string("\x08\x01\x32\x08"
                               "Finished",
                               12));
  sdk::SessionRequestReport report;
  report.request_id = 2;
  report.state = sdk::SessionRequestState::Running;
  // The same layout with the state in tag 3: 0x1a is 3 * 8 + 2, then length 7 and "Running", so 2
  // + 2 + 7 = 11 bytes. The zero counters and empty token lists add nothing.
  EXPECT_EQ(sdk_request_report_to_proto(report).SerializeAsString(), std::string("\x08\x02\x1a\x07"
                                                                                 "Running",
                                                                                 11));
}

}  // namespace
}  // namespace zo::server::grpc
