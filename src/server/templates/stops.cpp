/*
 * Extends a client's stop strings with those of its chat family: the overload taking a model id
 * resolves the family and forwards to the other, which appends each entry of default_stops not yet
 * in the list.
 */
#include "server/templates/stops.h"

#include <algorithm>
#include <utility>

#include "server/templates/chat_template.h"

namespace zo::server {
namespace {

// The views point at string literals, so they stay valid after the return.
std::vector<std::string_view> default_stops(ChatPromptTemplate t) {
  using T = ChatPromptTemplate;
  switch (t) {
    case T::QwenChatMl: return {"<|im_end|>"};
    case T::Llama3: return {"<|eot_id|>"};
    case T::Llama4: return {"<|eot|>"};
    case T::Gemma4: return {"<turn|>"};
    case T::Glm: return {"<|endoftext|>", "<|user|>", "<|observation|>"};
    case T::Mistral:
    case T::Ministral: return {"</s>", "[INST]"};
    // A lone "<|end|>" closes a message inside one reply; a reply ends when another begins.
    case T::GptOssHarmony: return {"<|return|>", "<|end|><|start|>"};
    case T::MuseGlimmer: return {"<|eot|>", "<|end_of_text|>", "<|end|>"};
    case T::DeepSeek:
      // The literal is split after \x9C because a hex escape takes in all hex digits that follow,
      // and the "e" of "end" is one.
      return {
          "<\xEF\xBD\x9C"
          "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
          "<\xEF\xBD\x9CUser\xEF\xBD\x9C>"};
    case T::MiniMaxM3: return {"[e~[", "]~b]user"};
    case T::HyV3: return {"<eos:6124c78e>", "<\xEF\xBD\x9Chy_User\xEF\xBD\x9C>"};
    case T::Gemma3:
    case T::Mixtral:
    case T::Plain: return {};
  }
  return {};
}

}  // namespace

std::vector<std::string> stop_sequences(std::string_view model_id, std::optional<std::string_view> model_family,
                                        std::vector<std::string> client_stops) {
  return stop_sequences(resolve_chat_template(model_id, model_family), std::move(client_stops));
}

std::vector<std::string> stop_sequences(ChatPromptTemplate family, std::vector<std::string> client_stops) {
  for (std::string_view stop : default_stops(family)) {
    // With Mistral and a client list of "</s>", only "[INST]" is added.
    if (std::find(client_stops.begin(), client_stops.end(), stop) == client_stops.end()) {
      client_stops.emplace_back(stop);
    }
  }
  return client_stops;
}

}  // namespace zo::server
