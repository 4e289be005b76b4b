// A small Jinja interpreter for the chat templates that checkpoints ship (tokenizer_config.json's
// "chat_template" or chat_template.jinja), rendering them as the hub's reference tooling does:
// blocks trimmed (the newline after a block tag dropped, spaces before one on its line dropped),
// one trailing newline of the source dropped, Python's text forms for values ("None", "True",
// ['a', 1]) and `tojson` as Python's json.dumps without ASCII escaping.
//
//   ZO_TRY(jinja::Template t, jinja::Template::parse(source));
//   ZO_TRY(jinja::Rendered r, t.render({{"messages", msgs, true}, {"add_generation_prompt", true, false}}));
//
// The subset: text, {{ }}, {# #}, whitespace control ("-", "+"); if/elif/else, for (with an
// `if` filter, `else`, tuple targets and the `loop` record), set (names, namespace members, and
// block sets), generation blocks; literals, lists, dicts, attribute, index and slice access,
// calls, filters, tests, arithmetic, `~`, comparisons, `in`, `and`/`or`/`not`, conditional
// expressions; the globals raise_exception, namespace, range and strftime_now. Macros, includes
// and the other tags are refused when the template is parsed.
//
// Strings of variables passed as `literal` are tracked through the rendering: the result lists
// the byte ranges of the output that were written from them (concatenation and joining keep the
// exact ranges; a string derived from one in another way counts as literal as a whole). Chat
// rendering passes message content this way, so that control tokens typed by a user are
// tokenised as text.
//
// Bounds: a template comes with a checkpoint, not from the operator, so parsing and rendering
// are bounded and a hostile template fails with a message naming the bound instead of taking the
// process down. Parsing refuses nesting deeper than kMaxNesting (brackets, unary operators,
// operator, attribute, call and filter chains, blocks); a render fails when it takes more than
// kMaxRenderSteps steps, writes more than kMaxOutputBytes, builds more than kMaxBuiltBytes of
// strings and lists in all, nests a value deeper than kMaxValueNesting, or overflows an integer.
// Real chat templates stay inside these bounds: a conversation of 2,000 turns and 4 MiB, more
// than a million-token context holds, renders within them.
//
// Templates are immutable after parsing and may be rendered from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tokenizer/tokenizer.h"

namespace zo::server::jinja {

struct Node;

// Levels of nesting of a template's source, and of the values a render builds or is given
// (request JSON nests up to 128 levels). The deepest template these allow (blocks, brackets and
// values each at their bound) takes under 384 KiB of stack in an optimised build, inside the
// smallest thread stack the server may run on (macOS gives secondary threads 512 KiB).
inline constexpr size_t kMaxNesting = 128;
inline constexpr size_t kMaxValueNesting = 256;
// Statements, expressions and items a render may go through, and text scanned at
// kBytesPerStep bytes a step: about a second of rendering.
inline constexpr uint64_t kMaxRenderSteps = 20'000'000;
inline constexpr size_t kBytesPerStep = 64;
// Steps one iteration of a `for` costs before its body (a scope and a loop record).
inline constexpr uint64_t kLoopIterationSteps = 32;
// The rendered text.
inline constexpr size_t kMaxOutputBytes = size_t{8} << 20;
// Strings and list or dict entries a render creates, counted as they are made (freed ones too).
inline constexpr size_t kMaxBuiltBytes = size_t{32} << 20;
// Steps between two polls of RenderOptions::cancelled.
inline constexpr uint64_t kCancelPollSteps = 4096;

struct RenderOptions {
  // Polled every kCancelPollSteps steps; once it answers true the render stops with "template
  // render was cancelled". Called on the rendering thread.
  std::function<bool()> cancelled{};
};

// One template variable. Strings inside a `literal` value are tracked (see above).
struct Variable {
  std::string name;
  base::json::Value value;
  bool literal = false;
};

struct Rendered {
  std::string text;
  std::vector<tokenizer::TextRange> literal_ranges;  // in output order, not overlapping
};

class Template {
 public:
  // The parsed template, or a message naming the first construct that is malformed or outside
  // the subset, e.g. "unsupported tag `macro`", or "template nesting deeper than 128 levels".
  static base::Result<Template> parse(std::string_view source);

  // The output for these variables, or the template's failure: a raise_exception message as it
  // was raised, else a message such as "cannot add a string and an integer" or one naming the
  // bound the render exceeded ("template render exceeded its step budget of 20000000 steps").
  base::Result<Rendered> render(const std::vector<Variable>& variables, const RenderOptions& options = {}) const;

 private:
  std::shared_ptr<const std::vector<Node>> body_;
};

}  // namespace zo::server::jinja
