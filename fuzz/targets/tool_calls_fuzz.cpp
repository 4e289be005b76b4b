// Tool calls in model output: the XML wrapper extractor and body forms, DSML blocks, the live
// stream scanner fed in pieces (with and without a declared tool contract), and the reply
// decoders that cut reasoning and channel markup out of a finished answer.
//
// Input: byte 0 holds switches and the piece length of the stream scanner, the rest is the
// model output.
#include "fuzz_target.h"
#include "server/openai/dsml.h"
#include "server/openai/response_options.h"
#include "server/openai/tool_call_extract.h"
#include "server/openai/tool_stream.h"
#include "server/templates/output_decoding.h"

namespace zo::fuzz::tool_calls_target {

std::shared_ptr<const server::openai::OpenAiToolContract> declared_tools() {
  static const auto contract = [] {
    auto tools = base::json::parse(
        R"([{"type":"function","function":{"name":"read_file","parameters":{"type":"object",)"
        R"("properties":{"filePath":{"type":"string"},"offset":{"type":"integer"}}}}},)"
        R"({"type":"function","function":{"name":"get-weather","parameters":{"properties":{"city":{}}}}}])");
    return server::openai::OpenAiToolContract::from_tools(*tools);
  }();
  return contract;
}

void scan_in_pieces(std::string_view text, size_t piece, bool with_contract) {
  server::openai::ToolCallStreamScanner scanner(with_contract ? declared_tools() : nullptr);
  for (size_t at = 0; at < text.size(); at += piece) {
    scanner.append(text.substr(at, piece));
    (void)scanner.drain_events(false);
  }
  (void)scanner.finish();
  ZO_FUZZ_EXPECT(tool_calls, scanner.buffer().empty());
}

}  // namespace zo::fuzz::tool_calls_target

ZO_FUZZ_TARGET(tool_calls) {
  namespace openai = zo::server::openai;
  zo::fuzz::InputReader in(data, size);
  const uint8_t switches = in.take_byte();
  const std::string_view text = in.rest();

  for (size_t at = text.find(openai::kXmlToolCallOpen); at != std::string_view::npos;
       at = text.find(openai::kXmlToolCallOpen, at + 1)) {
    auto call = openai::extract_xml_tool_call_payload(text, at, (switches & 1) != 0);
    if (call) ZO_FUZZ_EXPECT(tool_calls, call->remaining.size() < text.size());
  }
  (void)openai::parse_tool_call_body(text);
  (void)openai::unescape_xml_text(text);
  (void)openai::parse_dsml_tool_calls(text);
  zo::fuzz::tool_calls_target::scan_in_pieces(text, 1 + (switches >> 2), (switches & 2) != 0);

  (void)zo::server::gpt_oss_answer_from_text(text);
  (void)zo::server::deepseek_reply_from_text(text);
  (void)zo::server::sanitize_deepseek_non_thinking_output(text);
  (void)zo::server::strip_gemma4_channel_name_header(text);
  if (auto contract = zo::fuzz::tool_calls_target::declared_tools()) {
    (void)contract->canonical_arguments("read_file", text);
  }
  return 0;
}
