#include "server/openai_routes/generation_bridge.h"

#include "server/meta/capabilities.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"

namespace zo::server::openai_routes {
namespace {

// Selection over the server's live models as the OpenAI layer sees them.
class StateRegistry final : public openai::LiveModelRegistry {
 public:
  explicit StateRegistry(const state::AppState& state) : state_(state) {}
  std::optional<openai::LiveModel> snapshot_for_model(std::optional<std::string_view> model_id) const override {
    auto live = state_.snapshot_for_model(model_id);
    if (!live) return std::nullopt;
    found = *live;
    return live_model_view(*live);
  }
  std::vector<std::string> model_ids() const override { return state_.model_ids(); }

  mutable std::optional<state::LiveState> found;

 private:
  const state::AppState& state_;
};

}  // namespace

openai::LiveModel live_model_view(const state::LiveState& live) {
  openai::LiveModel m;
  m.id = live.model_id ? *live.model_id : std::string();
  std::shared_ptr<const state::ServedModel> served = state::served_model(live);
  m.delegated = served->delegated;
  m.family_facts = served->family_facts;
  m.render_facts = served->render_facts;
  m.checkpoint_template = served->checkpoint_template;
  m.checkpoint_template_error = served->checkpoint_template_error;
  // Native text prompts are tokenised with it; a delegated backend tokenises its own.
  if (!served->delegated) m.tokenizer = state::served_tokenizer(live);
  const sdk::EngineSessionConfig* config = live.session_config.get();
  if (config && config->mlx_model_artifacts_dir) {
    m.artifacts_dir = config->mlx_model_artifacts_dir->string();
  } else if (live.model) {
    m.artifacts_dir = live.model->model_dir.string();
  }
  if (config) {
    m.block_size_tokens = config->kv_config.block_size_tokens;
    m.total_blocks = config->kv_config.total_blocks;
  }
  m.supports_reasoning = !served->speech_model && served->reasoning;
  m.native_video = served->multimodal().video;
  return m;
}

base::Result<state::LiveState, state::ErrorReply> select_openai_live(const state::AppState& state,
                                                                     const std::optional<std::string>& model_id) {
  StateRegistry registry(state);
  ZO_RETURN_IF_ERROR_WITH(openai::select_openai_model(registry, model_id), to_reply);
  return std::move(*registry.found);
}

base::Result<state::LiveState, state::ErrorReply> select_live(const state::AppState& state,
                                                              const std::optional<std::string>& model_id) {
  StateRegistry registry(state);
  ZO_RETURN_IF_ERROR_WITH(openai::select_model(registry, model_id), to_reply);
  return std::move(*registry.found);
}

base::Result<tokenizer::EngineTokenizer, state::ErrorReply> tokenizer_for_live_op(const state::LiveState& live,
                                                                                  std::string_view label) {
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok) {
    return base::err(state::error_response(
        400, "invalid_request", std::string(label) + " requires mlx_model_artifacts_dir with tokenizer.json"));
  }
  if (!tok->ok())
    return base::err(
        state::error_response(500, "server_error", "failed to load tokenizer: " + tok->error().to_string()));
  return tok->value();
}

state::ErrorReply to_reply(const openai::ApiError& error) {
  return state::error_response(error.status, error.code, error.message);
}

openai::ApiError to_api_error(const state::ErrorReply& reply) {
  return openai::api_error(static_cast<uint16_t>(reply.status), reply.body.error.code.value_or(""),
                           reply.body.error.message);
}

sdk::GenerateRequest to_sdk_request(openai::GenerateRequest request) {
  sdk::GenerateRequest out;
  out.model_id = std::move(request.model_id);
  out.input_tokens = std::move(request.input_tokens);
  out.input_text = std::move(request.input_text);
  out.max_output_tokens = request.max_output_tokens;
  out.sampling = request.sampling;
  out.stop_sequences = std::move(request.stop_sequences);
  out.metadata = std::move(request.metadata);
  out.multimodal_inputs = std::move(request.multimodal_inputs);
  return out;
}

std::optional<openai::GenerateFinishReason> from_sdk_finish(std::optional<sdk::GenerateFinishReason> reason) {
  if (!reason) return std::nullopt;
  switch (*reason) {
    case sdk::GenerateFinishReason::Stop: return openai::GenerateFinishReason::kStop;
    case sdk::GenerateFinishReason::MaxOutputTokens: return openai::GenerateFinishReason::kMaxOutputTokens;
    case sdk::GenerateFinishReason::ContentFilter: return openai::GenerateFinishReason::kContentFilter;
    case sdk::GenerateFinishReason::Cancelled: return openai::GenerateFinishReason::kCancelled;
    case sdk::GenerateFinishReason::Error: return openai::GenerateFinishReason::kError;
  }
  return std::nullopt;
}

openai::RouteReport from_sdk_route(const sdk::GenerateRouteReport& route) {
  openai::RouteReport out;
  for (const auto& [key, value] : route.crossover_decisions) out.decisions.emplace(key, value);
  return out;
}

openai::GenerateResponse from_sdk_response(sdk::GenerateResponse r) {
  openai::GenerateResponse out;
  out.model_id = std::move(r.model_id);
  out.prompt_tokens = std::move(r.prompt_tokens);
  out.output_tokens = std::move(r.output_tokens);
  out.output_token_logprobs = std::move(r.output_token_logprobs);
  out.output_text = std::move(r.output_text);
  out.prompt_token_count = r.prompt_token_count;
  out.output_token_count = r.output_token_count;
  out.finish_reason = from_sdk_finish(r.finish_reason);
  out.route = from_sdk_route(r.route);
  if (r.status == sdk::GenerateStatus::Failed) out.error = r.error.value_or("generation failed");
  // A generation that finished without a token or a character of output (its first token ended
  // it) generated nothing: its output count is known to be 0, and the reply's usage reports the
  // prompt with 0 output tokens instead of no usage at all.
  if (r.status == sdk::GenerateStatus::Finished && !out.output_token_count && out.output_tokens.empty() &&
      (!out.output_text || out.output_text->empty())) {
    out.output_token_count = 0;
  }
  return out;
}

}  // namespace zo::server::openai_routes
