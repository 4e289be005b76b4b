/*
 * Checks the sampling helpers, the value and tool-choice tests and the request checks, mostly by
 * running tables of inputs against expected results. JSON values and chat bodies are given as text
 * and parsed by helpers, so a row reads like part of a request. In the refusal tables an empty
 * expected message means the input is accepted. The render-option test changes the family facts of
 * one live model between calls, so those steps depend on their order.
 */
#include "server/openai/sampling.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/multimodal/gemma4_unified_inputs.h"
#include "server/openai/request_checks.h"
#include "server/openai/request_test_util.h"
#include "server/openai/value_tests.h"

namespace zo::server::openai {
namespace {

TEST(Sampling, DefaultsPenaltiesAndSeeds) {
  GenerateSampling s = build_openai_sampling(false, "Qwen3-8B", {});
  // The id contains "qwen", but the absent temperature counts as 0, so the 1.1 penalty does not
  // apply and the whole record equals the default one.
  EXPECT_EQ(s, GenerateSampling{});  // temperature 0, top_p 1, top_k 0, seed 0, penalty 1.0
  OpenAiSamplingFields warm;
  warm.temperature = 0.7f;
  EXPECT_EQ(build_openai_sampling(false, "Qwen3-8B", warm).repetition_penalty, 1.1f);
  EXPECT_EQ(build_openai_sampling(true, "Qwen3-8B", warm).repetition_penalty, 1.0f);
  // Holds both "glm" and "qwen"; the glm rule is tested first and gives 1.0.
  EXPECT_EQ(build_openai_sampling(false, "glm-qwen-mix", warm).repetition_penalty, 1.0f);
  EXPECT_EQ(build_openai_sampling(false, "gemma-4", warm).repetition_penalty, 1.1f);
  EXPECT_EQ(build_openai_sampling_with_default_repetition_penalty(warm).repetition_penalty, 1.0f);
  // Two derived seeds differ even within one clock reading (the counter differs).
  EXPECT_NE(build_openai_sampling(false, "m", warm).seed, build_openai_sampling(false, "m", warm).seed);
  // From here the seed is explicit, so neither the clock nor the counter is consulted.
  warm.seed = 5;
  EXPECT_EQ(build_openai_sampling(false, "m", warm).seed, 5u);

  OpenAiSamplingFields ds;
  apply_deepseek_thinking_defaults(ds);
  EXPECT_EQ(*ds.temperature, 1.0f);
  EXPECT_EQ(*ds.top_p, 1.0f);
  EXPECT_EQ(*ds.min_p, 0.05f);
  // Only presence can be checked: the default temperature of 1.0 leads to a derived seed, which
  // changes from run to run.
  EXPECT_TRUE(ds.seed.has_value());
  // An explicit 0 is not replaced by the 1.0 default, so the seed is the fixed 0.
  OpenAiSamplingFields cold;
  cold.temperature = 0.0f;
  apply_deepseek_thinking_defaults(cold);
  EXPECT_EQ(*cold.seed, 0u);
}

TEST(Sampling, ParameterRefusals) {
  // Members follow the argument order of the function under test, and {} in an optional place
  // means the parameter is absent.
  struct Case {
    std::optional<uint32_t> n, best_of;
    std::optional<float> freq, pres;
    std::optional<Value> bias;
    std::string want;
  };
  // No row holds more than one refused value, so the order of the checks does not decide which
  // message appears. The NAN row relies on the penalty test being a negated equality with 0, since
  // NaN equals nothing.
  const Case cases[] = {
      {0, {}, {}, {}, {}, "n above 1 is not supported; Zo generates one choice per request"},
      {1, 1, 0.0f, 0.0f, Value(), ""},
      {{}, 2, {}, {}, {}, "best_of above 1 is not supported; Zo generates one choice per request"},
      {{}, {}, 0.5f, {}, {}, "frequency_penalty is not supported; use the repetition_penalty extension instead"},
      {{}, {}, {}, NAN, {}, "presence_penalty is not supported; use the repetition_penalty extension instead"},
      {{}, {}, {}, {}, Value::object(), ""},
      {{}, {}, {}, {}, Value::array(), "logit_bias is not supported"},
      {{}, {}, {}, {}, Value(false), "logit_bias is not supported"},
  };
  for (const auto& c : cases) {
    auto r = reject_unsupported_sampling_params(c.n, c.best_of, c.freq, c.pres, c.bias);
    // The error is read only when the result failed; an accepted row compares "" with its empty
    // expectation.
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want);
  }
  // Shared ending of both effort messages, which differ only in the parameter named in front of
  // it.
  const std::string tail =
      " is not supported; use chat_template_kwargs.enable_thinking to switch thinking and zo_max_think_tokens to cap "
      "it";
  // A null pointer leaves the parameter out, while the text "null" passes a JSON null. The two
  // take different paths and both are accepted.
  struct RCase {
    const char* effort;
    const char* reasoning;
    std::string want;
  };
  // " Enabled " passes because strings are trimmed and lowercased first. "high" is refused as an
  // unknown switch, while {"effort":"high"} is refused by the separate effort check with another
  // message.
  const RCase rcases[] = {
      {nullptr, R"(" Enabled ")", ""},
      {nullptr, R"("off")", ""},
      {nullptr, R"("high")",
       "reasoning string value is not supported; Zo accepts only on/off switches (true, auto, "
       "exposed, include, enabled, false, off, disabled). Use chat_template_kwargs.enable_thinking "
       "to switch thinking and zo_max_think_tokens to cap it"},
      {"\"low\"", nullptr, "reasoning_effort" + tail},
      {"null", R"({"effort":null})", ""},
      {nullptr, R"({"effort":"high"})", "reasoning.effort" + tail},
  };
  for (const auto& c : rcases) {
    // Declared inside the loop so that no value carries over from the row before.
    std::optional<Value> effort, reasoning;
    if (c.effort) effort = json(c.effort);
    if (c.reasoning) reasoning = json(c.reasoning);
    auto r = reject_unsupported_reasoning_effort(effort, reasoning);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want);
  }
}

TEST(Sampling, ResponseFormatAndMetadata) {
  // A blank "type" in an object counts as structured, but the bare blank string on the next line
  // does not.
  EXPECT_TRUE(openai_response_format_is_structured(json(R"({"type":""})")));
  EXPECT_FALSE(openai_response_format_is_structured(json(R"("")")));
  EXPECT_FALSE(openai_response_format_is_structured(json(R"({"type":" Text "})")));
  EXPECT_FALSE(openai_response_format_is_structured(json("{}")));
  // There is no "type" here; having any member at all is what makes it structured.
  EXPECT_TRUE(openai_response_format_is_structured(json(R"({"schema":1})")));
  EXPECT_FALSE(openai_response_format_is_structured(std::nullopt));
  EXPECT_TRUE(openai_response_format_is_json_object(json(R"({"type":" JSON_OBJECT"})")));
  // The json_schema type is structured output, yet it is not the json_object form, so the two
  // classifiers disagree on it.
  EXPECT_FALSE(openai_response_format_is_json_object(json(R"({"type":"json_schema"})")));

  EXPECT_EQ(openai_workload_metadata(std::nullopt, true, false), R"({"zo_speculative_tool_call":true})");
  EXPECT_EQ(openai_workload_metadata(std::nullopt, true, true),
            R"({"zo_speculative_structured_output":true,"zo_speculative_tool_call":true})");
  // The client's false survives although the flag is true. The rewritten object also has sorted
  // keys and no space after the comma.
  EXPECT_EQ(openai_workload_metadata(R"({"zo_speculative_tool_call":false, "b":1})", true, false),
            R"({"b":1,"zo_speculative_tool_call":false})");
  EXPECT_EQ(openai_workload_metadata("plain", true, false), "plain; zo_speculative_tool_call=true");
  EXPECT_EQ(openai_workload_metadata("plain", false, false), "plain");
  // The suffixes follow key order, not argument order, so the reserve of 8 comes before the
  // maximum of 64.
  EXPECT_EQ(merge_thinking_budget_metadata("team=a", 64, 8),
            "team=a; zo_answer_reserve_tokens=8; zo_max_think_tokens=64");
  // The input has the form `openai_workload_metadata` produces, so the two merges can be chained
  // and earlier entries are kept.
  EXPECT_EQ(merge_thinking_budget_metadata(R"({"zo_speculative_tool_call":true})", 64, std::nullopt),
            R"({"zo_max_think_tokens":64,"zo_speculative_tool_call":true})");
  // With nothing to add, absent metadata stays absent rather than becoming "{}".
  EXPECT_EQ(merge_thinking_budget_metadata(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST(Sampling, RenderOptions) {
  struct Case {
    const char* body;
    const char* model;
    bool thinking;
  };
  // The rows walk through the precedence: explicit switch, then `reasoning`, then the model id. An
  // array counts by its length, so [0] turns thinking on although its element is 0. When several
  // known keys are present, "enabled" is looked at before "mode".
  const Case cases[] = {
      {R"({"messages":[]})", "Qwen3-8B", false},
      {R"({"messages":[]})", "DeepSeek-R1-Distill", true},
      {R"({"messages":[],"chat_template_kwargs":{"enable_thinking":false}})", "DeepSeek-R1", false},
      {R"({"messages":[],"reasoning":" Enabled "})", "Qwen3-8B", true},
      {R"({"messages":[],"reasoning":"off"})", "DeepSeek-R1", true},  // off leaves the model default
      {R"({"messages":[],"reasoning":{"mode":"off"}})", "Qwen3-8B", true},
      {R"({"messages":[],"reasoning":{}})", "Qwen3-8B", false},
      {R"({"messages":[],"reasoning":{"x":1}})", "Qwen3-8B", true},
      {R"({"messages":[],"reasoning":{"enabled":false,"mode":"on"}})", "Qwen3-8B", false},
      {R"({"messages":[],"reasoning":[0]})", "Qwen3-8B", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_chat_prompt_render_options_for_model(chat(c.body), c.model).enable_thinking, c.thinking)
        << c.body << " " << c.model;
  }
  auto keep = openai_chat_prompt_render_options_for_model(
      chat(R"({"messages":[],"chat_template_kwargs":{"preserve_thinking":true}})"), "m");
  EXPECT_TRUE(keep.preserve_thinking);

  LiveModel live;
  live.id = "deepseek-v4-flash";
  // The request below names another model, so V4 can only come from the live model's family facts.
  resolve_view_facts(live, "deepseek_v4");
  auto o = openai_chat_prompt_render_options_for_live(chat(R"({"model":"other","messages":[]})"), live);
  EXPECT_EQ(o.framing, DeepSeekFraming::V4);
  // Replaces the facts from the previous step; the id still says v4, but the framing follows the
  // new family.
  resolve_view_facts(live, "deepseek_v32");
  EXPECT_EQ(openai_chat_prompt_render_options_for_live(chat(R"({"messages":[]})"), live).framing, DeepSeekFraming::V3);
  // Clears the family. Auto comes back although the id still names a DeepSeek model, which shows
  // that the id plays no part in framing.
  resolve_view_facts(live);
  EXPECT_EQ(openai_chat_prompt_render_options_for_live(chat(R"({"messages":[]})"), live).framing,
            DeepSeekFraming::Auto);
}

TEST(ValueTests, PresenceAndToolChoice) {
  for (const char* absent : {"[]", "{}", R"("")", R"("  \u3000 ")", "0", "0.0", "false", "null"}) {
    EXPECT_FALSE(openai_value_is_present(json(absent))) << absent;
  }
  // Containers count by size, not by content, so [0] and {"a":null} are present; numbers count
  // when they are not 0, including negative ones.
  for (const char* present : {"[0]", R"({"a":null})", R"("x")", "-1", "0.5", "true"}) {
    EXPECT_TRUE(openai_value_is_present(json(present))) << present;
  }
  for (const char* no_call : {R"(" None ")", R"("AUTO")", R"("off")", R"("False")", R"("")", "false", "{}", "null"}) {
    EXPECT_FALSE(openai_tool_choice_enables_tool_call(json(no_call))) << no_call;
  }
  // A word that is not a known switch, such as a tool's name, counts as asking for a call.
  for (const char* call :
       {R"("required")", R"("disabled")", R"("my_tool")", "true", "1", R"({"function":{"name":"f"}})"}) {
    EXPECT_TRUE(openai_tool_choice_enables_tool_call(json(call))) << call;
  }
  EXPECT_TRUE(openai_tool_choice_disables_tools(json(R"(" None ")")));
  EXPECT_TRUE(openai_tool_choice_disables_tools(json(R"("disabled")")));
  EXPECT_TRUE(openai_tool_choice_disables_tools(json("false")));
  EXPECT_FALSE(openai_tool_choice_disables_tools(json(R"("required")")));
  EXPECT_FALSE(openai_tool_choice_disables_tools(json("true")));

  // A choice of "none" wins over a filled tools list, "required" is enough with no list at all,
  // and an empty list without a choice enables nothing.
  EXPECT_FALSE(openai_tools_are_enabled(json(R"([{"type":"function"}])"), json(R"("none")")));
  EXPECT_TRUE(openai_tools_are_enabled(std::nullopt, json(R"("required")")));
  EXPECT_FALSE(openai_tools_are_enabled(json("[]"), std::nullopt));
}

TEST(RequestChecks, Gemma4ToolsAndMultimodalInputs) {
  const std::string gemma4_msg =
      "Gemma 4 OpenAI tool calling requires Zo to render the Ollama/Gemma 4 <|tool>/<|tool_call>/<|tool_response> "
      "DSL. It is supported only on Zo-rendered native text chat prompts; omit tools for delegated, pre-tokenized, or "
      "inline-media Gemma 4 chat requests.";
  auto tools = json(R"([{"type":"function","function":{"name":"f"}}])");
  // This combination is refused; changing just the last flag or just the model id, as the later
  // calls do, lets the same tools through.
  auto refused = reject_gemma4_tools_when_zo_cannot_render_them("gemma-4-e4b", tools, std::nullopt, true);
  // Stops the test here on an unexpected success, because the lines after it read the error.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, gemma4_msg);
  EXPECT_EQ(refused.error().code, "unsupported_parameter");
  EXPECT_TRUE(reject_gemma4_tools_when_zo_cannot_render_them("gemma-4-e4b", tools, std::nullopt, false).ok());
  EXPECT_TRUE(reject_gemma4_tools_when_zo_cannot_render_them("Qwen3-8B", tools, std::nullopt, true).ok());

  // The payload is present but its lists are empty, so it carries no media and even a delegated
  // backend accepts it.
  RequestMultimodalInputs empty_payload;
  empty_payload.gemma4_unified = core::Gemma4UnifiedRuntimeInputs{};
  EXPECT_FALSE(multimodal_inputs_carry_media(empty_payload));
  EXPECT_TRUE(reject_openai_multimodal_inputs_without_native_mlx(true, "OpenAI chat", empty_payload).ok());
  RequestMultimodalInputs media;
  // One image and one video with the list between them left empty; default-built entries are
  // enough to make a list count as media.
  media.gemma4_unified = core::Gemma4UnifiedRuntimeInputs{
      {core::Gemma4UnifiedImageRuntimeInput{}}, {}, {core::Gemma4UnifiedVideoRuntimeInput{}}};
  auto delegated = reject_openai_multimodal_inputs_without_native_mlx(true, "OpenAI completions", media);
  ASSERT_FALSE(delegated.ok());
  EXPECT_EQ(delegated.error().message,
            "OpenAI completions multimodal_inputs require native MLX backend; delegated text backends cannot consume "
            "Gemma4UnifiedRuntimeInputs");
  auto tokens = reject_openai_multimodal_inputs_without_tokens("OpenAI chat", media, false);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message,
            "OpenAI chat multimodal_inputs require pre-tokenized input because Gemma4 unified media spans are absolute "
            "positions in the expanded prompt");
  // The flag decides: the same payload is refused with false and accepted with true a few lines
  // below.
  auto video = reject_video_multimodal_inputs(media, false);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().code, "unsupported_modality");
  EXPECT_EQ(video.error().message,
            "video input is not supported for this model; requires gemma4_unified vision capability (data URI only)");
  EXPECT_TRUE(reject_video_multimodal_inputs(media, true).ok());
  media.gemma4_unified->videos.clear();  // images alone are not video
  EXPECT_TRUE(reject_video_multimodal_inputs(media, false).ok());
}

}  // namespace
}  // namespace zo::server::openai
