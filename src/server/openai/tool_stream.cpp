#include "server/openai/tool_stream.h"

#include <algorithm>

#include "base/text.h"
#include "server/openai/dsml.h"
#include "server/openai/gemma4_tool_syntax.h"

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

// The first opening DSML "tool_calls" tag at or after `from`. The opener is the plain tag (filler
// allowed, no attributes): exactly what dsml_partial_suffix holds back while it is incomplete, so
// a block is recognised however its opener is split across pieces, and the same tag that marks a
// DSML answer in the non-stream response.
std::optional<DsmlTagMatch> find_dsml_block_opener(std::string_view text, size_t from) {
  return find_dsml_tag(text, from, /*closing=*/false, kDsmlBlock);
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

bool is_blank_text(std::string_view text) { return base::skip_unicode_white_space(text, 0) == text.size(); }

// A bare-call name so far: letters, digits, "-", "." and "_" only (possibly none yet).
bool may_be_tool_name(std::string_view name) {
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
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
    if (size_t g = buffer_.find(kGemma4ToolCallOpen, 1); g != std::string::npos && (!hit || g < *hit)) hit = g;
  }
  if (auto d = find_dsml_block_opener(buffer_, 1); d && (!hit || d->begin < *hit)) hit = d->begin;
  if (!hit || *hit >= limit) return std::nullopt;
  return hit;
}

void ToolCallStreamScanner::emit_text(std::vector<ToolScanEvent>& out, size_t length) {
  if (length == 0) return;
  out.push_back(ToolScanEvent::of_text(buffer_.substr(0, length)));
  buffer_.erase(0, length);
  if (!is_blank_text(*out.back().text)) text_seen_ = true;
}

std::optional<size_t> ToolCallStreamScanner::bare_call_start() const {
  if (text_seen_ || dsml_seen_) return std::nullopt;
  const size_t at = buffer_.find(kGemma4CallPrefix);
  if (at == std::string::npos || base::skip_unicode_white_space(buffer_, 0) < at) return std::nullopt;
  return at;
}

std::vector<ToolScanEvent> ToolCallStreamScanner::drain_events(bool final) {
  std::vector<ToolScanEvent> out;
  while (true) {
    if (pending_ == Opener::kXml || pending_ == Opener::kGemma4) {
      if (!drain_wrapped(out, final)) return out;
      continue;
    }
    if (pending_ == Opener::kBareGemma4) {
      if (!drain_bare_gemma4(out)) return out;
      continue;
    }
    if (pending_ == Opener::kDsml) {
      if (!drain_dsml(out, final)) return out;
      continue;
    }
    std::optional<size_t> at;
    Opener kind = Opener::kNone;
    const auto consider = [&](std::optional<size_t> p, Opener k) {
      if (p && (!at || *p < *at)) {
        at = p;
        kind = k;
      }
    };
    if (!dsml_seen_) {
      if (size_t x = buffer_.find(kXmlToolCallOpen); x != std::string::npos) consider(x, Opener::kXml);
      if (size_t g = buffer_.find(kGemma4ToolCallOpen); g != std::string::npos) consider(g, Opener::kGemma4);
    }
    if (auto d = find_dsml_block_opener(buffer_, 0)) consider(d->begin, Opener::kDsml);
    consider(bare_call_start(), Opener::kBareGemma4);
    if (at) {
      emit_text(out, *at);
      pending_ = kind;
      resume_offset_ = 0;
      dsml_resume_ = 0;
      bare_scan_pos_ = bare_scan_depth_ = 0;
      continue;
    }
    size_t hold = 0;
    if (!final) {
      hold = dsml_partial_suffix(buffer_);
      hold = std::max(hold, partial_suffix(buffer_, kXmlToolCallOpen));
      hold = std::max(hold, partial_suffix(buffer_, kGemma4ToolCallOpen));
      if (!text_seen_) {
        // A leading "call:" still arriving: the buffer after its leading white space.
        const size_t lead = base::skip_unicode_white_space(buffer_, 0);
        const std::string_view rest = std::string_view(buffer_).substr(lead);
        if (!rest.empty() && rest.size() < kGemma4CallPrefix.size() && kGemma4CallPrefix.starts_with(rest))
          hold = std::max(hold, rest.size());
      }
    }
    emit_text(out, buffer_.size() - hold);
    return out;
  }
}

std::optional<ExtractedToolCall> ToolCallStreamScanner::extract_pending(bool final, size_t close) const {
  if (pending_ == Opener::kGemma4) return extract_gemma4_tool_call_payload_at(buffer_, 0);
  if (final) return extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/true);
  // While streaming, the closers before `close` were each tried when they arrived, and the text
  // up to them has not changed since, so only the body up to the new one can read differently.
  // Trying them all again made an argument with many closers inside it cost cubic time.
  return extract_xml_tool_call_closed_at(buffer_, 0, close);
}

bool ToolCallStreamScanner::drain_wrapped(std::vector<ToolScanEvent>& out, bool final) {
  // The buffer begins with "<tool_call>" or "<|tool_call>".
  const std::string_view closer = pending_ == Opener::kGemma4 ? kGemma4ToolCallClose : kXmlToolCallClose;
  const size_t from = final ? 0 : resume_offset_;
  const size_t close = buffer_.find(closer, from);
  if (close == std::string::npos) {
    if (!final) {
      // A closer split across pieces is still found: resume a little before the end.
      const size_t back = kXmlToolCallOpen.size();
      resume_offset_ = buffer_.size() > back ? buffer_.size() - back : 0;
      while (resume_offset_ > 0 && is_utf8_continuation(buffer_[resume_offset_])) --resume_offset_;
    }
    return false;
  }
  if (auto call = extract_pending(final, close)) {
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
  size_t end = close + closer.size();
  if (auto next = next_opener_after_start(end)) end = *next;
  emit_text(out, end);
  pending_ = Opener::kNone;
  return true;
}

bool ToolCallStreamScanner::drain_bare_gemma4(std::vector<ToolScanEvent>& out) {
  // The buffer begins with "call:".
  const size_t brace = buffer_.find('{', kGemma4CallPrefix.size());
  if (brace != std::string::npos) {
    size_t start = brace + 1, depth = 1;
    if (bare_scan_pos_ > start) start = bare_scan_pos_, depth = bare_scan_depth_;
    const Gemma4ScanResult scan = scan_gemma4_object_body(buffer_, start, depth);
    if (scan.complete) {
      if (auto call = extract_bare_gemma4_tool_call_payload_at(buffer_, 0)) {
        out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
        buffer_ = std::move(call->remaining);
        pending_ = Opener::kNone;
        bare_scan_pos_ = bare_scan_depth_ = 0;
        return true;
      }
    } else {
      bare_scan_pos_ = scan.index;
      bare_scan_depth_ = scan.depth;
    }
  }
  const size_t name_end = brace == std::string::npos ? buffer_.size() : brace;
  const std::string_view name = base::trim_unicode_white_space(
      std::string_view(buffer_).substr(kGemma4CallPrefix.size(), name_end - kGemma4CallPrefix.size()));
  if (may_be_tool_name(name)) return false;  // wait for more text
  // Not a call after all: ordinary text, and "call:" is no longer recognised.
  pending_ = Opener::kNone;
  text_seen_ = true;
  bare_scan_pos_ = bare_scan_depth_ = 0;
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
  // A call still pending: one last try to read it from what arrived, without its closer.
  std::optional<ExtractedToolCall> call;
  if (pending_ == Opener::kXml && buffer_.size() > kXmlToolCallOpen.size()) {
    call = extract_xml_tool_call_payload(buffer_, 0, /*allow_unterminated=*/true);
  } else if (pending_ == Opener::kGemma4 && buffer_.size() > kGemma4ToolCallOpen.size()) {
    call = extract_gemma4_tool_call_payload_at(buffer_, 0);
  } else if (pending_ == Opener::kBareGemma4 && buffer_.size() > kGemma4CallPrefix.size()) {
    call = extract_bare_gemma4_tool_call_payload_at(buffer_, 0);
  }
  if (call) {
    out.push_back(build_call(std::move(call->name), std::move(call->arguments)));
    buffer_ = std::move(call->remaining);
  }
  pending_ = Opener::kNone;
  emit_text(out, buffer_.size());
  return out;
}

}  // namespace zo::server::openai
