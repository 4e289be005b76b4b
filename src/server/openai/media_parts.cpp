/*
 * Sorts content part types into image, audio, text and video, and scans chat messages on that
 * basis, either to learn whether they hold media or to refuse video. Both scans skip messages with
 * no content or with plain text, which have no parts to look at.
 */
#include "server/openai/media_parts.h"

namespace zo::server::openai {

// Matching is exact and case-sensitive, so "Image" gives nothing, like any unknown type.
std::optional<ChatContentPartKind> chat_content_part_kind(std::string_view t) {
  if (t == "image" || t == "image_url" || t == "input_image") return ChatContentPartKind::kImage;
  if (t == "audio" || t == "audio_url" || t == "input_audio") return ChatContentPartKind::kAudio;
  if (t == "text" || t == "input_text") return ChatContentPartKind::kText;
  if (t == "video" || t == "video_url" || t == "input_video") return ChatContentPartKind::kVideo;
  return std::nullopt;
}

bool messages_contain_inline_media(std::span<const OpenAiChatMessage> messages) {
  for (const auto& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const auto& part : m.content->parts()) {
      auto kind = chat_content_part_kind(part.type);
      // A part of unknown type does not count as media.
      if (kind && *kind != ChatContentPartKind::kText) return true;
    }
  }
  return false;
}

base::Result<void, ApiError> reject_video_chat_content(std::span<const OpenAiChatMessage> messages,
                                                       bool video_allowed) {
  if (video_allowed) return {};
  for (const auto& m : messages) {
    if (!m.content || m.content->is_text()) continue;
    for (const auto& part : m.content->parts()) {
      // An empty optional never equals kVideo, so unknown types pass. The first video part found
      // is the one named in the error.
      if (chat_content_part_kind(part.type) == ChatContentPartKind::kVideo) {
        return base::err(unsupported_modality("OpenAI chat content part type " + part.type +
                                              " is not supported for this model; requires gemma4_unified vision "
                                              "capability (data URI only, no remote URLs)"));
      }
    }
  }
  return {};
}

}  // namespace zo::server::openai
