// Chat content parts: classification by `type`, the inline-media test and the video refusal
// that request building runs before choosing a renderer.
//
// The family renderers decode and place inline media (media_render.h, qwen3_vl_prompt.h);
// request building refuses inline media for models without one as not supported yet.
#pragma once

#include <optional>
#include <span>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/chat_request.h"

namespace zo::server::openai {

enum class ChatContentPartKind : uint8_t { kImage, kAudio, kText, kVideo };

// "image"/"image_url"/"input_image", "audio"/"audio_url"/"input_audio", "text"/"input_text",
// "video"/"video_url"/"input_video" (exact, case-sensitive); anything else has no kind.
std::optional<ChatContentPartKind> chat_content_part_kind(std::string_view type);

// Whether any message's part list holds an image, audio or video part.
bool messages_contain_inline_media(std::span<const OpenAiChatMessage> messages);

// Unless video is allowed, the first video part is refused (400 "unsupported_modality").
base::Result<void, ApiError> reject_video_chat_content(std::span<const OpenAiChatMessage> messages, bool video_allowed);

}  // namespace zo::server::openai
