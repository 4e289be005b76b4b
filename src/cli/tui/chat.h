// The chat session: the transcript, the message being typed with its history, and the reply
// streamed from the server's chat-completions route by a curl child (a Job), whose event-stream
// lines grow the last assistant message until "[DONE]".
//
//   chat.messages.push_back({"hi", std::nullopt, ChatRole::kUser});
//   std::string body = chat_request_body(chat.messages);   // {"messages":[...],"stream":true}
//   chat.tick(now);                                         // once per loop turn
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/jobs.h"
#include "cli/tui/term/style.h"

namespace zo::tui {

enum class ChatRole : std::uint8_t { kAssistant = 0, kUser = 1 };

struct ReplyStats {
  std::uint64_t tokens = 0;  // reply characters / 4, rounded up
  std::chrono::nanoseconds ttft{0};
  std::chrono::nanoseconds total{0};
};

struct ChatMessage {
  std::string content;
  std::optional<ReplyStats> stats;
  ChatRole role = ChatRole::kUser;
};

// The transcript view's scroll state: offsets and the sizes the last draw saw.
struct TranscriptScroll {
  std::uint16_t offset = 0;
  std::optional<std::uint16_t> content_height;
  std::optional<std::uint16_t> view_height;
};

// The rendered transcript, rebuilt only when its key changes.
struct TranscriptCache {
  std::shared_ptr<const std::vector<Line>> lines;
  std::uint64_t key = 0;
  std::uint16_t width = 0;
  std::uint16_t rows = 1;
};

struct ChatState {
  using TimePoint = std::chrono::steady_clock::time_point;

  std::optional<Job> reply_job;
  std::vector<ChatMessage> messages;
  std::string input;
  std::size_t cursor = 0;  // in characters
  std::vector<std::string> prompt_history;
  std::optional<std::pair<std::size_t, std::string>> recall;  // (position, saved draft)
  std::optional<std::string> error;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> first_token_at;
  std::size_t streamed_chars = 0;
  bool follow = true;
  bool show_thinking = false;
  TranscriptScroll transcript_scroll;
  std::size_t input_scroll = 0;
  std::optional<TranscriptCache> transcript_cache;

  // A reply streams while its job runs.
  bool replying() const { return reply_job && !reply_job->exited(); }
  // Takes in the streamed output of the reply job; finishes the reply on "[DONE]", an error
  // object or the child's exit.
  void tick(TimePoint now = std::chrono::steady_clock::now());
};

inline constexpr std::size_t kPromptHistory = 100;

// The reasoning (text before "</think>", or all of a reply that opened "<think>" without
// closing it) and the answer, both slices of `text`.
std::pair<std::optional<std::string_view>, std::string_view> split_thinking(std::string_view text);
// {"messages":[{"content":...,"role":...},...],"stream":true}, compact, assistant messages
// without their reasoning.
std::string chat_request_body(const std::vector<ChatMessage>& messages);
// The rows an input of `text` takes at `width` columns behind the two-column prompt.
std::size_t chat_input_rows(std::string_view text, std::size_t width);

}  // namespace zo::tui
