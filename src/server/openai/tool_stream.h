// ToolCallStreamScanner: finds tool calls in the answer text of a live chat stream while the
// text is still arriving. Text is appended piece by piece; `drain_events` turns the buffer into
// plain text that may be sent at once and complete tool calls, holding back text that may still
// become a call (outside a call at most the 11 bytes of a partial "<|tool_call>" opener, the 4 of a
// partial leading "call:", or a partial DSML "tool_calls" tag with its filler; a whole pending
// call until its closer arrives).
//
// Recognised syntaxes: the XML wrapper "<tool_call>" ... "</tool_call>" (tool_call_extract.h),
// the Gemma 4 wrapper "<|tool_call>" ... "<tool_call|>" and, at the very start of the answer
// (after white space only), the bare Gemma 4 form "call:NAME{...}" (gemma4_tool_syntax.h), and
// DSML "tool_calls" blocks (dsml.h); after the first DSML block only DSML is recognised.
// Calls are numbered per stream from 0 ("call_0", "call_1", ...) and pass through the request's
// tool contract when there is one. One per stream; not thread-safe.
//
//   scanner.append(text);
//   for (ToolScanEvent& ev : scanner.drain_events(/*final=*/false)) send(ev);
//   ...
//   for (ToolScanEvent& ev : scanner.finish()) send(ev);   // at the end of the stream
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/openai/response_options.h"
#include "server/openai/responses.h"
#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {

struct ToolScanEvent {
  std::optional<std::string> text;     // a text event, or
  std::optional<OpenAiToolCall> call;  // a complete call

  static ToolScanEvent of_text(std::string t) { return ToolScanEvent{std::move(t), std::nullopt}; }
};

class ToolCallStreamScanner {
 public:
  explicit ToolCallStreamScanner(std::shared_ptr<const OpenAiToolContract> contract = nullptr)
      : contract_(std::move(contract)) {}

  void append(std::string_view text) { buffer_.append(text); }
  // Events in text order. Streaming mode holds back undecided text; final mode releases
  // everything except a pending call without its closer.
  std::vector<ToolScanEvent> drain_events(bool final);
  // Final drain, then a pending call without closer is read as an unterminated call when it
  // parses; whatever remains is one last text event. The buffer is empty afterwards.
  std::vector<ToolScanEvent> finish();

  // The call event for a parsed call: canonical name and arguments through the contract, id
  // "call_" + the counter, which then advances.
  ToolScanEvent build_call(std::string name, std::string arguments);

  const std::string& buffer() const { return buffer_; }
  bool has_pending_call() const { return pending_ != Opener::kNone; }

 private:
  enum class Opener : uint8_t { kNone, kXml, kGemma4, kBareGemma4, kDsml };

  // The pending-call steps of drain_events; false means stop and return.
  bool drain_wrapped(std::vector<ToolScanEvent>& out, bool final);  // XML or Gemma 4 wrapper
  bool drain_bare_gemma4(std::vector<ToolScanEvent>& out);
  bool drain_dsml(std::vector<ToolScanEvent>& out, bool final);
  // The pending wrapped call read at the buffer's start with the extractor of its syntax, once
  // the closer at `close` has arrived.
  std::optional<ExtractedToolCall> extract_pending(bool final, size_t close) const;
  // Position of a bare "call:" that only white space precedes, while that form is recognised.
  std::optional<size_t> bare_call_start() const;
  // Start of another opener after the buffer's first byte and before `limit`, if any.
  std::optional<size_t> next_opener_after_start(size_t limit) const;
  void emit_text(std::vector<ToolScanEvent>& out, size_t length);

  std::shared_ptr<const OpenAiToolContract> contract_;
  std::string buffer_;
  size_t resume_offset_ = 0;
  uint32_t counter_ = 0;
  size_t dsml_resume_ = 0;          // where the next closing "tool_calls" tag is searched
  size_t bare_scan_pos_ = 0;        // where the brace scan of a pending bare call resumes (0: none)
  size_t bare_scan_depth_ = 0;      // the brace depth reached there
  Opener pending_ = Opener::kNone;  // the opener at the buffer's start whose call is not read yet
  bool dsml_seen_ = false;          // a DSML block was parsed: only DSML is recognised from now on
  bool text_seen_ = false;          // visible text went out (or a bare call was abandoned): no bare calls
};

}  // namespace zo::server::openai
