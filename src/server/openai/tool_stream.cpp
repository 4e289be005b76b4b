#include "server/openai/tool_stream.h"

#include <algorithm>

#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {
namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest end of `text` (shorter than `token`) that is a beginning of `token`.
size_t partial_suffix(std::string_view text, std::string_view token) {
  for (size_t len = std::min(text.size(), token.size() - 1); len > 0; --len) {
    if (text.substr(text.size() - len) == token.substr(0, len)) return len;
  }
  return 0;
}

}  // namespace

ToolScanEvent ToolCallStreamScanner::build_call(std::string name, std::string arguments) {
  if (contract_) {
    name = contract_->canonical_tool_name(name);
    arguments = contract_->canonical_arguments(name, arguments);
  }
  OpenAiToolCall call;
  call.id = "call_" + std::to_string(counter_++);
  call.function = OpenAiFunctionCall{std::move(name), std::move(arguments)};
  return ToolScanEvent{std::nullopt, std::move(call)};
}

std::optional<size_t> ToolCallStreamScanner::next_opener_after_start(size_t limit) const {
  if (buffer_.size() < 2) return std::nullopt;
  size_t hit = buffer_.find(kXmlToolCallOpen, 1);
  if (hit == std::string::npos || hit >= limit) return std::nullopt;
  return hit;
}

void ToolCallStreamScanner::emit_text(std::vector<ToolScanEvent>& out, size_t length) {
  if (length == 0) return;
  out.push_back(ToolScanEvent::of_text(buffer_.substr(0, length)));
  buffer_.erase(0, length);
}

std::vector<ToolScanEvent> ToolCallStreamScanner::drain_events(bool final) {
  std::vector<ToolScanEvent> out;
  while (true) {
    if (!pending_) {
      const size_t p = buffer_.find(kXmlToolCallOpen);
      if (p != std::string::npos) {
        emit_text(out, p);
        pending_ = true;
        resume_offset_ = 0;
        continue;
      }
      const size_t hold = final ? 0 : partial_suffix(buffer_, kXmlToolCallOpen);
      emit_text(out, buffer_.size() - hold);
      return out;
    }
    // A call is pending: the buffer begins with "<tool_call>".
    const size_t from = final ? 0 : resume_offset_;
    const size_t close = buffer_.find(kXmlToolCallClose, from);
    if (close == std::string::npos) {
      if (!final) {
        resume_offset_ = buffer_.size() > kXmlToolCallOpen.size() ? buffer_.size() - kXmlToolCallOpen.size() : 0;
        while (resume_offset_ > 0 && is_utf8_continuation(buffer_[resume_offset_])) --resume_offset_;
      }
      return out;
    }
    if (auto call = extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/final)) {
      out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
      buffer_ = std::move(call->remaining);
      pending_ = false;
      resume_offset_ = 0;
      continue;
    }
    if (!final) {
      // No closer so far ends a readable call: wait for a later one.
      resume_offset_ = close + 1;
      continue;
    }
    // The region up to the closer is not a call: it goes out as text.
    size_t end = close + kXmlToolCallClose.size();
    if (auto next = next_opener_after_start(end)) end = *next;
    emit_text(out, end);
    pending_ = false;
  }
}

std::vector<ToolScanEvent> ToolCallStreamScanner::finish() {
  std::vector<ToolScanEvent> out = drain_events(true);
  if (pending_ && buffer_.size() > kXmlToolCallOpen.size()) {
    if (auto call = extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/true)) {
      out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
      buffer_ = std::move(call->remaining);
    }
  }
  pending_ = false;
  emit_text(out, buffer_.size());
  return out;
}

}  // namespace zo::server::openai
