#include "server/openai/tool_stream.h"

#include <algorithm>

#include "server/openai/dsml.h"
#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {
namespace {

constexpr std::string_view kDsmlBlock = "tool_calls";
constexpr std::string_view kFullwidthBarBytes = "\xEF\xBD\x9C";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest end of `text` (shorter than `token`) that is a beginning of `token`.
size_t partial_suffix(std::string_view text, std::string_view token) {
  for (size_t len = std::min(text.size(), token.size() - 1); len > 0; --len) {
    if (text.substr(text.size() - len) == token.substr(0, len)) return len;
  }
  return 0;
}

// Whether `rest` is filler up to its end, a split fullwidth bar included.
bool only_dsml_filler(std::string_view text, size_t pos) {
  pos = skip_dsml_filler(text, pos);
  const std::string_view rest = text.substr(pos);
  return rest.size() < kFullwidthBarBytes.size() && kFullwidthBarBytes.starts_with(rest);
}

// The end of `text` from its last "<" when it may still become an opening DSML "tool_calls"
// tag: "<", filler, a beginning of "DSML", filler, a beginning of "tool_calls", filler.
size_t dsml_partial_suffix(std::string_view text) {
  const size_t lt = text.rfind('<');
  if (lt == std::string_view::npos) return 0;
  const size_t hold = text.size() - lt;
  if (only_dsml_filler(text, lt + 1)) return hold;
  size_t p = skip_dsml_filler(text, lt + 1);
  std::string_view rest = text.substr(p);
  if (std::string_view("DSML").starts_with(rest)) return hold;
  if (!rest.starts_with("DSML")) return 0;
  if (only_dsml_filler(text, p + 4)) return hold;
  p = skip_dsml_filler(text, p + 4);
  rest = text.substr(p);
  if (kDsmlBlock.starts_with(rest)) return hold;
  if (rest.starts_with(kDsmlBlock) && only_dsml_filler(text, p + kDsmlBlock.size())) return hold;
  return 0;
}

// Whether the text holds an opening "tool_calls" tag followed by an "invoke" that is not closed.
bool has_open_dsml_invoke(std::string_view text) {
  auto block = find_dsml_open_tag(text, 0, kDsmlBlock);
  if (!block) return false;
  for (size_t at = block->end;;) {
    auto invoke = find_dsml_open_tag(text, at, "invoke");
    if (!invoke) return false;
    auto close = find_dsml_tag(text, invoke->end, true, "invoke");
    if (!close) return true;
    at = close->end;
  }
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
  std::optional<size_t> hit;
  if (!dsml_seen_) {
    if (size_t x = buffer_.find(kXmlToolCallOpen, 1); x != std::string::npos) hit = x;
  }
  if (auto d = find_dsml_open_tag(buffer_, 1, kDsmlBlock); d && (!hit || d->begin < *hit)) hit = d->begin;
  if (!hit || *hit >= limit) return std::nullopt;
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
    if (pending_ == Opener::kXml) {
      if (!drain_xml(out, final)) return out;
      continue;
    }
    if (pending_ == Opener::kDsml) {
      if (!drain_dsml(out, final)) return out;
      continue;
    }
    std::optional<size_t> at;
    Opener kind = Opener::kNone;
    if (!dsml_seen_) {
      if (size_t x = buffer_.find(kXmlToolCallOpen); x != std::string::npos) {
        at = x;
        kind = Opener::kXml;
      }
    }
    if (auto d = find_dsml_open_tag(buffer_, 0, kDsmlBlock); d && (!at || d->begin < *at)) {
      at = d->begin;
      kind = Opener::kDsml;
    }
    if (at) {
      emit_text(out, *at);
      pending_ = kind;
      resume_offset_ = 0;
      dsml_resume_ = 0;
      continue;
    }
    size_t hold = 0;
    if (!final) {
      hold = dsml_partial_suffix(buffer_);
      if (!dsml_seen_) hold = std::max(hold, partial_suffix(buffer_, kXmlToolCallOpen));
    }
    emit_text(out, buffer_.size() - hold);
    return out;
  }
}

bool ToolCallStreamScanner::drain_xml(std::vector<ToolScanEvent>& out, bool final) {
  // The buffer begins with "<tool_call>".
  const size_t from = final ? 0 : resume_offset_;
  const size_t close = buffer_.find(kXmlToolCallClose, from);
  if (close == std::string::npos) {
    if (!final) {
      resume_offset_ = buffer_.size() > kXmlToolCallOpen.size() ? buffer_.size() - kXmlToolCallOpen.size() : 0;
      while (resume_offset_ > 0 && is_utf8_continuation(buffer_[resume_offset_])) --resume_offset_;
    }
    return false;
  }
  if (auto call = extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/final)) {
    out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
    buffer_ = std::move(call->remaining);
    pending_ = Opener::kNone;
    resume_offset_ = 0;
    return true;
  }
  if (!final) {
    // No closer so far ends a readable call: wait for a later one.
    resume_offset_ = close + 1;
    return true;
  }
  // The region up to the closer is not a call: it goes out as text.
  size_t end = close + kXmlToolCallClose.size();
  if (auto next = next_opener_after_start(end)) end = *next;
  emit_text(out, end);
  pending_ = Opener::kNone;
  return true;
}

bool ToolCallStreamScanner::drain_dsml(std::vector<ToolScanEvent>& out, bool final) {
  // The buffer begins with an opening DSML "tool_calls" tag.
  if (auto close = find_dsml_tag(buffer_, dsml_resume_, true, kDsmlBlock)) {
    if (auto parsed = parse_dsml_tool_calls(std::string_view(buffer_).substr(0, close->end))) {
      // The prose the parser keeps beside the calls is dropped.
      for (ParsedToolCall& call : parsed->calls)
        out.push_back(build_call(std::move(call.name), std::move(call.arguments)));
      buffer_.erase(0, close->end);
      dsml_seen_ = true;
      pending_ = Opener::kNone;
      dsml_resume_ = 0;
      return true;
    }
    dsml_resume_ = close->end;  // a closing tag inside a value: try the next one
    return true;
  }
  auto first_close = find_dsml_tag(buffer_, 0, true, kDsmlBlock);
  if (!first_close) return false;  // wait for the closing tag
  size_t q = first_close->begin;
  if (auto next = next_opener_after_start(q)) q = *next;
  if (!final && has_open_dsml_invoke(std::string_view(buffer_).substr(0, q))) return false;
  emit_text(out, q);
  pending_ = Opener::kNone;
  dsml_resume_ = 0;
  return true;
}

std::vector<ToolScanEvent> ToolCallStreamScanner::finish() {
  std::vector<ToolScanEvent> out = drain_events(true);
  if (pending_ == Opener::kXml && buffer_.size() > kXmlToolCallOpen.size()) {
    if (auto call = extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/true)) {
      out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
      buffer_ = std::move(call->remaining);
    }
  }
  pending_ = Opener::kNone;
  emit_text(out, buffer_.size());
  return out;
}

}  // namespace zo::server::openai
