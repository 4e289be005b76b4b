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
// Templates are immutable after parsing and may be rendered from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tokenizer/tokenizer.h"

namespace zo::server::jinja {

struct Node;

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
  // the subset, e.g. "unsupported tag `macro`".
  static base::Result<Template> parse(std::string_view source);

  // The output for these variables, or the template's failure: a raise_exception message as it
  // was raised, else a message such as "cannot add a string and an integer".
  base::Result<Rendered> render(const std::vector<Variable>& variables) const;

 private:
  std::shared_ptr<const std::vector<Node>> body_;
};

}  // namespace zo::server::jinja
