/*
 * Turns a parsed completions or chat request into the engine's generate request, or into the API
 * error the client gets. Both builders first refuse what cannot be served and settle the response
 * options, then obtain the prompt either as token ids or as text. They meet in
 * build_openai_generate_request, which tokenises text for native models, applies the context limit
 * and packs the result. The request is consumed on the way: its members are moved out one after
 * another, so a check that reads a member has to run before the move.
 */
#include "server/openai/request_build.h"

#include "base/memory_release.h"
#include "server/openai/chat_dispatch.h"
#include "server/openai/chat_pieces.h"
#include "server/openai/client_stops.h"
#include "server/openai/gemma4_media_prompt.h"
#include "server/openai/media_parts.h"
#include "server/openai/minicpm_v46_prompt.h"
#include "server/openai/nemotron_omni_prompt.h"
#include "server/openai/qwen3_vl_prompt.h"
#include "server/openai/request_checks.h"
#include "server/openai/sampling.h"
#include "server/state/blocking_task.h"
#include "server/templates/artifact_check.h"
#include "server/templates/chat_template.h"
#include "server/templates/stops.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

namespace {

// Used only when a request gives neither max_completion_tokens nor max_tokens.
constexpr uint32_t kDefaultMaxOutputTokens = 256;
// Prompts at least this long give their tokeniser's temporary memory back to the system.
constexpr size_t kReleaseAfterPromptBytes = size_t{1} << 20;

}  // namespace

// Plain packing with no checks of its own: limits, stops and sampling have to be settled in
// `parts` beforehand. The id is copied because the request must not depend on the caller's view.
GenerateRequest build_generate_request_internal(std::string_view model_id, GenerateRequestParts parts) {
  GenerateRequest r;
  r.model_id = std::string(model_id);
  r.input_tokens = std::move(parts.input_tokens);
  r.input_text = std::move(parts.input_text);
  r.max_output_tokens = parts.max_output_tokens;
  r.sampling = parts.sampling;
  r.stop_sequences = std::move(parts.stop_sequences);
  r.metadata = std::move(parts.metadata);
  r.multimodal_inputs = std::move(parts.multimodal_inputs);
  return r;
}

// Yields what the engine is to receive. A delegated model, or a request that already has tokens,
// passes through untouched; otherwise the text is encoded and only the ids are returned, so a
// native request made from text carries no input_text.
base::Result<TokenizedInput, ApiError> tokenize_native_mlx_text_input(const LiveModel& live,
                                                                      std::vector<uint32_t> tokens,
                                                                      std::optional<PromptText> text) {
  // Tokens that are already present win over text: the text travels along but is not encoded. Only
  // the string goes on, since the literal ranges matter to the encoder alone.
  if (live.delegated || !tokens.empty()) {
    std::optional<std::string> t;
    if (text) t = std::move(text->text);
    return TokenizedInput{std::move(tokens), std::move(t)};
  }
  // Neither tokens nor text is not an error at this point; the result is an empty token list, for
  // which the caller skips its context check.
  if (!text) return TokenizedInput{std::move(tokens), std::nullopt};
  // Has to come before the tokenizer lookup, which dereferences the directory when the live view
  // has no tokenizer of its own.
  if (!live.artifacts_dir) {
    return base::err(invalid_request(
        "OpenAI-compatible text endpoints on native MLX require mlx_model_artifacts_dir with tokenizer.json"));
  }
  // The server state resolves the live view's tokenizer from the same process-wide cache for the
  // request; a view made without one takes it from the cache here.
  auto tok = live.tokenizer ? *live.tokenizer : tokenizer::EngineTokenizer::from_model_dir_cached(*live.artifacts_dir);
  if (!tok.ok()) {
    return base::err(
        invalid_request("failed to load tokenizer for native MLX OpenAI text endpoint: " + tok.error().to_string()));
  }
  // The ranges are the spans of message content reported by the chat renderer, which the encoder
  // has to treat as literal text. A raw completion prompt passes none, so control tokens written
  // in it keep their meaning.
  auto ids = tok->tokenizer().encode_with_literal_ranges(text->text, false, text->literal_ranges);
  // Tokenising takes tens of bytes of temporary memory per byte of text; after a long prompt
  // hand that back rather than keep the process at its peak.
  if (text->text.size() >= kReleaseAfterPromptBytes) base::release_free_memory();
  // Looked at only after the release above, so a prompt of 1,048,576 bytes or more gives its
  // memory back even when encoding failed.
  if (!ids.ok()) {
    // Wraps the encoder's error in the tokenizer's own error type, so the message gets the same
    // form as other tokenizer failures.
    tokenizer::EngineTokenizerError e{tokenizer::EngineTokenizerError::Kind::Encode, ids.error()};
    return base::err(invalid_request("failed to tokenize OpenAI text prompt for native MLX backend: " + e.to_string()));
  }
  return TokenizedInput{std::move(*ids), std::nullopt};
}

// Returns nothing when the request fits. With a context of 4096, a prompt of 4000 and 96 output
// tokens fits exactly, 97 output tokens meet the second refusal, and a prompt of 4096 meets the
// first whatever the output budget is. Both refusals share status and code and differ only in
// their text.
std::optional<ApiError> context_length_error(uint64_t prompt_tokens, uint64_t max_output_tokens,
                                             uint64_t context_length) {
  // Equality is refused too, because a prompt that fills the context leaves no room for even one
  // output token.
  if (prompt_tokens >= context_length) {
    return api_error(400, "context_length_exceeded",
                     "request prompt requires " + std::to_string(prompt_tokens) +
                         " tokens, leaving no room for output within model context length " +
                         std::to_string(context_length));
  }
  // The prompt is shorter than the context here, and the caller's budget comes from a 32-bit
  // value, so the 64-bit sum does not wrap for it.
  if (prompt_tokens + max_output_tokens > context_length) {
    return api_error(400, "context_length_exceeded",
                     "request requires " + std::to_string(prompt_tokens + max_output_tokens) + " tokens (" +
                         std::to_string(prompt_tokens) + " prompt + " + std::to_string(max_output_tokens) +
                         " output), exceeding model context length " + std::to_string(context_length));
  }
  return std::nullopt;
}

// The common end of both builders. `tokens` and `text` are alternatives, normally with one of them
// filled, and `stops` is already the full list for the engine, while `options` travels beside the
// request for the reply.
base::Result<OpenAiBuiltRequest, ApiError> build_openai_generate_request(
    const LiveModel& live, std::vector<uint32_t> tokens, std::optional<PromptText> text, uint32_t budget,
    std::vector<std::string> stops, RequestMultimodalInputs multimodal_inputs, std::optional<std::string> metadata,
    GenerateSampling sampling, bool stream, OpenAiResponseOptions options) {
  ZO_TRY(TokenizedInput input, tokenize_native_mlx_text_input(live, std::move(tokens), std::move(text)));
  // Native text has become tokens by now. An empty list means text for a delegated model, whose
  // length in tokens is unknown here, or an empty prompt; neither can be measured against the
  // context.
  if (!input.tokens.empty()) {
    const uint64_t n = input.tokens.size();
    const uint64_t limit = live.context_length();
    // Shrinks the budget instead of refusing when the client allowed it: with limit 4096, 4000
    // prompt tokens and a budget of 256, it becomes 96. The test `n < limit` keeps the subtraction
    // from wrapping and leaves at least one output token; a longer prompt falls through to the
    // refusal below. The cast loses nothing, since the remainder is smaller than the old 32-bit
    // budget.
    if (options.clamp_output_to_context && n < limit && n + budget > limit) budget = static_cast<uint32_t>(limit - n);
    if (auto refused = context_length_error(n, budget, limit)) return base::err(std::move(*refused));
  }
  // Filled by position, so the order must match the member order of GenerateRequestParts; a member
  // added or moved there has to be followed here.
  GenerateRequestParts parts{std::move(input.tokens),
                             std::move(stops),
                             std::move(input.text),
                             std::move(multimodal_inputs),
                             std::move(metadata),
                             sampling,
                             budget};
  return OpenAiBuiltRequest{build_generate_request_internal(live.id, std::move(parts)), std::move(options), stream};
}

// Builds a completions request from one text prompt or one token list. Parameters are refused
// before the prompt is touched, so an unsupported option is reported before any tokenising takes
// place.
base::Result<OpenAiBuiltRequest, ApiError> build_openai_completion_request(const LiveModel& live,
                                                                           OpenAiCompletionHttpRequest r) {
  if (r.skip_special_tokens || r.vllm_xargs) {
    return base::err(
        unsupported_parameter("CUDA runtime extensions moved to Da Ruvidir and are not accepted by De Durevo"));
  }
  // max_completion_tokens takes precedence: with 50 there and 100 in max_tokens the budget is 50.
  // The default applies only if both are absent, so an explicit 0 is kept as 0.
  const uint32_t budget = r.max_completion_tokens.value_or(r.max_tokens.value_or(kDefaultMaxOutputTokens));
  // A reference into `r`, read again when the sampling is built, so `r.sampling` must not be moved
  // before then.
  const OpenAiSamplingFields& fields = r.sampling;
  ZO_RETURN_IF_ERROR(
      reject_unsupported_sampling_params(r.n, r.best_of, r.frequency_penalty, r.presence_penalty, r.logit_bias));
  if (r.top_logprobs && *r.top_logprobs != 0) {
    return base::err(
        unsupported_parameter("top_logprobs is not supported yet; Zo currently exposes sampled-token logprobs only"));
  }
  // Zero is let through on purpose of its meaning: it asks for the log probability of the sampled
  // token without alternatives.
  if (r.logprobs && *r.logprobs != 0) {
    return base::err(unsupported_parameter(
        "completions logprobs above 0 request top-N alternatives, which are not supported yet; send logprobs=0 for "
        "sampled-token logprobs"));
  }
  OpenAiResponseOptions options;
  options.json_object = r.response_format && openai_response_format_is_json_object(*r.response_format);
  ZO_TRY(options.json_schema, parse_json_schema_response_format(r.response_format));
  // Presence counts and not the value: after the check above a value that is present can only be
  // 0, which still asks for logprobs.
  options.logprobs = r.logprobs.has_value();
  options.include_usage = r.stream_options.include_usage;
  options.clamp_output_to_context = r.clamp_output_to_context;
  // The second argument says whether reasoning can be streamed; it is fixed to false for
  // completions, while the chat builder works it out from the template.
  ZO_RETURN_IF_ERROR(options.reject_unsupported_streaming_contract(r.stream, false));
  // The false stands where the chat builder passes whether tools are enabled, as a completion
  // request has none. The metadata is moved out of `r` here and must not be read from it again.
  std::optional<std::string> metadata =
      openai_workload_metadata(std::move(r.metadata), false, openai_response_format_is_structured(r.response_format));
  ZO_RETURN_IF_ERROR(reject_video_multimodal_inputs(r.multimodal_inputs, live.native_video));
  ZO_RETURN_IF_ERROR(
      reject_openai_multimodal_inputs_without_native_mlx(live.delegated, "OpenAI completions", r.multimodal_inputs));
  std::vector<std::string> stops;
  if (r.stop) stops = std::move(*r.stop).into_vec();
  // Runs before the stops are copied or handed on, so both the response options and the engine
  // request receive only a list that passed.
  ZO_RETURN_IF_ERROR(validate_client_stop_sequences(stops));
  if (!live.delegated) options.stop_sequences = stops;

  // The branches below fill one of the two: a string prompt goes to `text`, a token list to
  // `tokens`. That choice decides later whether anything has to be encoded.
  std::vector<uint32_t> tokens;
  std::optional<PromptText> text;
  auto& prompt = r.prompt.value;
  if (auto* s = std::get_if<std::string>(&prompt)) {
    // The false states that this prompt brings no tokens; media inputs prepared by the client need
    // token ids to go with them.
    ZO_RETURN_IF_ERROR(
        reject_openai_multimodal_inputs_without_tokens("OpenAI completions", r.multimodal_inputs, false));
    // Raw completion prompts are the client's own text, control tokens included.
    text = PromptText{std::move(*s), {}};
  } else if (auto* list = std::get_if<std::vector<std::string>>(&prompt)) {
    // The form decides, not the number: a list holding a single string is refused as well, with
    // "received 1" in the message.
    return base::err(invalid_request(
        "batch completion prompts are not supported by this preview endpoint; send one prompt per request (received " +
        std::to_string(list->size()) + ")"));
  } else {
    // The remaining alternative of the prompt is the token list. It is moved first and checked
    // afterwards, so an empty list counts as having no tokens when media inputs came with it.
    tokens = std::move(std::get<std::vector<uint32_t>>(prompt));
    ZO_RETURN_IF_ERROR(
        reject_openai_multimodal_inputs_without_tokens("OpenAI completions", r.multimodal_inputs, !tokens.empty()));
  }
  GenerateSampling sampling = build_openai_sampling(live.delegated, live.id, fields);
  // The native engine computes per-token log probabilities only when its sampling asks for them;
  // without this a request with logprobs=0 would be answered without the logprobs it was promised
  // (the reply drops the member when the engine reports none).
  sampling.logprobs = options.logprobs && !live.delegated;
  return build_openai_generate_request(live, std::move(tokens), std::move(text), budget, std::move(stops),
                                       std::move(r.multimodal_inputs), std::move(metadata), sampling, r.stream,
                                       std::move(options));
}

// Passes the artifact check's failure through invalid_request, so the client gets it as an
// ordinary API error.
base::Result<void, ApiError> validate_native_chat_artifacts(const LiveModel& live) {
  ZO_RETURN_IF_ERROR_WITH(validate_native_chat_artifact(live.id, live.artifacts_dir), invalid_request);
  return {};
}

namespace {

// The id alone is not enough: a checkpoint served under a custom id is recognised by its family
// facts.
bool renders_minicpm_v46(const LiveModel& live) {
  return is_minicpm_v46_model_id(live.id) || live.family_facts.minicpm_vision;
}

// Dereferences the artifacts directory when the id does not match, so it may be called only once
// the directory is known to be set.
bool renders_nemotron_omni(const LiveModel& live) {
  return is_nemotron_omni_model_id(live.id) || is_nemotron_omni_model_dir(std::filesystem::path(*live.artifacts_dir));
}

// A checkpoint's template render inside a media job stops once `check` fails (the job was
// cancelled or ran out of time), as the job's other steps do.
jinja::RenderOptions template_render_options(const MediaCheck& check) {
  // Without a check the default options are used, which carry no cancel test.
  if (!check) return {};
  // The lambda holds a reference to `check`, so the check must outlive the render that uses these
  // options.
  return {.cancelled = [&check] { return !check().ok(); }};
}

// Like the MiniCPM test, accepts either a matching id or the family fact, so a custom id still
// reaches the Qwen3-VL renderer.
bool renders_qwen3_vl(const LiveModel& live) {
  return is_qwen3_vl_model_id(live.id) || live.family_facts.qwen_visual_prompt;
}

}  // namespace

// Builds a chat request in three stages: checks and options, then the prompt, then sampling and
// stops. The prompt is the client's own tokens, or tokens from a media renderer, or text from the
// chat template, in that order of preference. `check` may be empty and `control` null; a media
// render then gets a time limit of its own.
base::Result<OpenAiBuiltRequest, ApiError> build_openai_chat_request_with_control(
    const LiveModel& live, OpenAiChatCompletionHttpRequest r, const MediaCheck& check,
    const state::BlockingTaskControl* control) {
  ZO_RETURN_IF_ERROR(reject_video_chat_content(r.messages, live.native_video));
  ZO_TRY(OpenAiResponseOptions options, OpenAiResponseOptions::from_chat_request(r));
  const uint32_t budget = r.max_completion_tokens.value_or(r.max_tokens.value_or(kDefaultMaxOutputTokens));
  const ChatPromptRenderOptions render = openai_chat_prompt_render_options_for_live(r, live);
  // Taken from the resolved render options and not from the raw request, so the reply is read
  // under the same thinking setting the prompt was rendered with.
  options.reasoning_enabled = render.enable_thinking;
  // A copy, unlike in the completions builder, because the DeepSeek thinking defaults on the next
  // line may change it. Sampling has to be built from this copy and not from `r.sampling`.
  OpenAiSamplingFields fields = r.sampling;
  if (!live.delegated && render.enable_thinking && is_deepseek_model(live.id)) apply_deepseek_thinking_defaults(fields);
  // Applies to delegated models too, since it asks only what the live model advertises.
  if (render.enable_thinking && !live.supports_reasoning) {
    return base::err(unsupported_parameter(
        "chat_template_kwargs.enable_thinking is enabled, but the selected De Durevo model does not advertise native "
        "reasoning support (/v1/models capabilities.reasoning=false)"));
  }
  const bool inline_media = messages_contain_inline_media(r.messages);
  // Stays false for a delegated model, whatever its template, so the streaming check below judges
  // it as unable to stream reasoning.
  bool reasoning_streaming = false;
  if (!live.delegated) {
    if (live.family_facts.text_only_route && inline_media) {
      return base::err(unsupported_modality(
          "Deraz Ariz currently supports text-only chat in De Durevo; inline image and audio media are not supported"));
    }
    const ChatPromptTemplate t = live.render_facts.chat_template;
    // Only these three templates count as able to stream reasoning; a new template with that
    // ability has to be added here, or the streaming check is told that it has none.
    reasoning_streaming =
        t == ChatPromptTemplate::QwenChatMl || t == ChatPromptTemplate::Gemma4 || t == ChatPromptTemplate::DeepSeek;
  }
  ZO_RETURN_IF_ERROR(options.reject_unsupported_streaming_contract(r.stream, reasoning_streaming));
  ZO_RETURN_IF_ERROR(reject_video_multimodal_inputs(r.multimodal_inputs, live.native_video));
  // Recorded now because the tokens are moved out of `r` further down, after which the member no
  // longer tells.
  const bool pre_tokenized = !r.input_tokens.empty();
  // The last argument is true when the prompt will not come from the plain text template: either
  // the client sent finished tokens or the messages hold inline media.
  ZO_RETURN_IF_ERROR(
      reject_gemma4_tools_when_zo_cannot_render_them(live.id, r.tools, r.tool_choice, pre_tokenized || inline_media));
  ZO_RETURN_IF_ERROR(
      reject_openai_multimodal_inputs_without_native_mlx(live.delegated, "OpenAI chat", r.multimodal_inputs));
  ZO_RETURN_IF_ERROR(reject_openai_multimodal_inputs_without_tokens("OpenAI chat", r.multimodal_inputs, pre_tokenized));

  std::vector<uint32_t> tokens;
  std::optional<PromptText> text;
  if (pre_tokenized) {
    ZO_RETURN_IF_ERROR(build_mlx_lm_chat_messages(r.messages));  // checks the messages; the list is not used
    tokens = std::move(r.input_tokens);
  } else {
    // Needed only where the server renders the prompt itself; a request with finished tokens does
    // not pass through here.
    ZO_RETURN_IF_ERROR(validate_native_chat_artifacts(live));
    bool rendered_media = false;
    // Inline parts are rendered only for a native model, and only if the client sent no prepared
    // inputs, because the renderers write their results into the same `multimodal_inputs`.
    if (!live.delegated && r.multimodal_inputs.is_empty() && inline_media) {
      // Must precede the renderer choice: renders_nemotron_omni and each renderer call below
      // dereference the directory.
      if (!live.artifacts_dir) {
        return base::err(invalid_request(
            "native MLX multimodal chat requires mlx_model_artifacts_dir with tokenizer.json and config"));
      }
      // Outside a media job the render runs under a control of its own, with the media job's time
      // limit.
      std::optional<state::BlockingTaskControl> own_control;
      MediaCheck media_check = check;
      // `own_control` is declared outside this block because `control` and the new check point to
      // it until the renderers are done. The lambda copies the pointer after it was set. A check
      // given by the caller is kept even when the control is new.
      if (control == nullptr) {
        own_control.emplace(state::MediaPreprocessor::kTimeLimit);
        control = &*own_control;
        if (!media_check) media_check = [control] { return control->check(); };
      }
      // Unlimited-OCR pages are prepared by the client library, never rendered from chat parts.
      if (live.family_facts.client_prepared_media && !renders_minicpm_v46(live) && !renders_nemotron_omni(live) &&
          !renders_qwen3_vl(live)) {
        // Reached only if no dedicated renderer claims the model. Without this branch such a model
        // would fall to the unified Gemma 4 renderer, the default of the chain below.
        return base::err(unsupported_modality(
            "Unlimited-OCR does not accept inline image parts in chat messages; prepare the request with "
            "zo_engine.prepare_unlimited_ocr_image_request and send its input_tokens and multimodal_inputs"));
      }
      // Every model without a renderer of its own goes to the Gemma 4 unified renderer, which
      // renders the media or refuses them with its own texts (a checkpoint without a processor
      // configuration, one whose processor it cannot read).
      if (renders_minicpm_v46(live)) {
        ZO_TRY(std::optional<MiniCpmV46RenderedChat> media,
               render_minicpm_v46_chat_with_media(live.id, *live.artifacts_dir, r.messages));
        // An empty result is not an error: `rendered_media` stays false and the messages take the
        // text path further down. The same holds for the other renderers. Tokens and inputs are
        // taken over together, as they describe the same prompt.
        if (media) {
          tokens = std::move(media->tokens);
          r.multimodal_inputs.minicpm_v46 = std::move(media->inputs);
          rendered_media = true;
        }
      } else if (renders_nemotron_omni(live)) {
        ZO_TRY(std::optional<NemotronOmniRenderedChat> media,
               render_nemotron_omni_chat_with_media(live.id, *live.artifacts_dir, r.messages));
        if (media) {
          tokens = std::move(media->tokens);
          r.multimodal_inputs.nemotron_omni = std::move(media->inputs);
          rendered_media = true;
        }
      } else if (!renders_qwen3_vl(live)) {
        // The default of the chain, hence the negated test: whatever is neither MiniCPM, Nemotron
        // nor Qwen3-VL arrives here.
        ZO_TRY(std::optional<Gemma4RenderedChat> media,
               render_gemma4_unified_chat_with_media(live.id, *live.artifacts_dir, r.messages, media_check, control));
        if (media) {
          tokens = std::move(media->tokens);
          r.multimodal_inputs.gemma4_unified = std::move(media->inputs);
          rendered_media = true;
        }
      } else {
        // Gets the tools, the tool choice and the render options besides the messages, because
        // this renderer has to write the complete prompt, tool section included.
        ZO_TRY(std::optional<Qwen3VlRenderedChat> media,
               render_qwen3_vl_chat_with_media(live.id, live.render_facts, *live.artifacts_dir, r.messages, r.tools,
                                               r.tool_choice, render, media_check, control));
        if (media) {
          tokens = std::move(media->tokens);
          r.multimodal_inputs.qwen3_vl = std::move(media->inputs);
          rendered_media = true;
        }
      }
    }
    // Covers conversations without media, delegated models, and media renderers that returned
    // nothing.
    if (!rendered_media) {
      ZO_TRY(RenderedPrompt rendered, render_served_openai_chat_prompt(live, r.messages, r.tools, r.tool_choice, render,
                                                                       template_render_options(check)));
      // The content ranges become the literal ranges of the prompt, which lets tokenising tell
      // template markup from text that came out of messages.
      text = PromptText{std::move(rendered.text), std::move(rendered.content_ranges)};
    }
  }
  std::optional<std::string> metadata =
      openai_workload_metadata(std::move(r.metadata), openai_tools_are_enabled(r.tools, r.tool_choice),
                               openai_response_format_is_structured(r.response_format));
  // Adds the thinking limits to the metadata string built just above, so it has to run second and
  // take over that string.
  metadata = merge_thinking_budget_metadata(std::move(metadata), r.zo_max_think_tokens, r.zo_answer_reserve_tokens);
  std::vector<std::string> client_stops;
  if (r.stop) client_stops = std::move(*r.stop).into_vec();
  ZO_RETURN_IF_ERROR(validate_client_stop_sequences(client_stops));
  // Copied before the template's stops are added below, so the response options know only the
  // client's own sequences while the engine gets both.
  if (!live.delegated) options.stop_sequences = client_stops;
  GenerateSampling sampling = build_openai_sampling(live.delegated, live.id, fields);
  // The reply's logprobs are the engine's per-token report, which the engine makes only for a
  // request whose sampling asks for it; without this a native request asking for logprobs would
  // be answered with none.
  sampling.logprobs = options.logprobs && !live.delegated;
  // Joins the client's stops with those of the live model's template. It consumes `client_stops`,
  // so nothing after this line may read them.
  std::vector<std::string> stops = stop_sequences(live.render_facts.chat_template, std::move(client_stops));
  return build_openai_generate_request(live, std::move(tokens), std::move(text), budget, std::move(stops),
                                       std::move(r.multimodal_inputs), std::move(metadata), sampling, r.stream,
                                       std::move(options));
}

}  // namespace zo::server::openai
