/*
 * Checks the template engine from source text to output: a table row is parsed, rendered with
 * variables built from JSON, and compared by text, error message or literal ranges. `variables_of`
 * builds the variables, and `render` turns both kinds of failure into text so that the first two
 * tests can compare plain strings. The third test calls the engine directly, as it needs the
 * ranges of the result as well as its text.
 */
#include "server/templates/jinja.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::server::jinja {
namespace {

using base::json::Value;

// `json` must be an object: its members become the top-level variables, in order. They all get the
// same `literal` flag, so a test that mixes both sorts adds the others by hand.
std::vector<Variable> variables_of(const std::string& json, bool literal = false) {
  std::vector<Variable> out;
  auto doc = base::json::parse(json);
  EXPECT_TRUE(doc.ok()) << json;
  for (const auto& [name, value] : doc->members()) out.push_back({name, value, literal});
  return out;
}

// The prefix tells at which stage a template failed, so an expected text also pins down whether
// the error comes from parsing or from rendering.
std::string render(const std::string& source, const std::string& context) {
  auto t = Template::parse(source);
  if (!t.ok()) return "<parse error: " + t.error() + ">";
  auto r = t->render(variables_of(context));
  if (!r.ok()) return "<render error: " + r.error() + ">";
  return r->text;
}

// Expected texts are those of Jinja2 3.1 with the reference tooling's settings (trim_blocks,
// lstrip_blocks, tojson as json.dumps).
TEST(JinjaTemplate, RendersAsTheReferenceTooling) {
  struct Case {
    std::string source;
    std::string context;
    std::string expected;
  };
  // Several rows rest on Python rules: `-7 % 3` is 2 because the result takes the divisor's sign,
  // and `range(4) if i != 2` adds 0, 1 and 3 into `ns.n`, which gives 4. The last newline of a
  // source is dropped, so a final `b\n` ends as `b`.
  const std::vector<Case> cases = {
      {"{% for m in messages %}{{ loop.index0 }}:{{ m.role }}{% if not loop.last %},{% endif %}{% endfor %}",
       R"({"messages": [{"role": "a"}, {"role": "b"}]})", "0:a,1:b"},
      {"a\n  {% if x %}\n  yes\n  {% else %}\n  no\n  {% endif %}\nb\n", R"({"x": true})", "a\n  yes\nb"},
      {"  {%- if x -%}  [{{ x }}]  {%- endif %}  end", R"({"x": 3})", "[3]  end"},
      {"{{ 'a' ~ 1 ~ none ~ true }}|{{ [1, 'b', none] }}|{{ {'k': 'v'} }}|{{ 7 / 2 }}|{{ 7 // 2 }}|{{ -7 % 3 }}|{{ 2.0 "
       "}}",
       R"({})", "a1NoneTrue|[1, 'b', None]|{'k': 'v'}|3.5|3|2|2.0"},
      {"{% set ns = namespace(n=0, s='') %}{% for i in range(4) if i != 2 %}{% set ns.n = ns.n + i %}{% endfor %}{{ "
       "ns.n }}",
       R"({})", "4"},
      {"{{ x | tojson }}|{{ x | tojson(indent=2) }}", R"({"x": {"a": [1, 2.5, true, null], "b": "é\"\n"}})",
       "{\"a\": [1, 2.5, true, null], \"b\": \"é\\\"\\n\"}|{\n  \"a\": [\n    1,\n    2.5,\n    true,\n    null\n  "
       "],\n  \"b\": \"é\\\"\\n\"\n}"},
      {"{{ '  hi  ' | trim }}|{{ ' x '.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ 'Hello'[1:3] }}|{{ 'héllo'[::-1] }}|{{ "
       "[1,2,3][-1] }}",
       R"({})", "hi|x|['a', 'b', '', 'c']|el|olléh|3"},
      {"{% if m.tool_calls is defined and m.tool_calls %}T{% elif m.content is string %}S{% else %}N{% endif %}",
       R"({"m": {"content": "x"}})", "S"},
      {"{{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | join(' / ') }}|{{ "
       "messages|length }}",
       R"({"messages": [{"role": "user", "content": "a"}, {"role": "system", "content": "s"}, {"role": "user", "content": "b"}]})",
       "a / b|3"},
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{{ d.get('z', 'dflt') }}{{ 'b' in d }}{{ 'q' not in d "
       "}}",
       R"({"d": {"a": 1, "b": [2]}})", "a=1;b=[2];dfltTrueTrue"},
      {"{{ x if x else 'none' }}-{{ y | default('dd') }}-{{ 'abc'.startswith('ab') }}-{{ 'A' < 'B' }}", R"({"x": ""})",
       "none-dd-True-True"},
      {"{# comment #}\n{% set greeting %}Hi {{ name }}{% endset %}{{ greeting | upper }}\n", R"({"name": "bob"})",
       "HI BOB"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the source names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(render(c.source, c.context), c.expected) << c.source;
}

TEST(JinjaTemplate, ReportsMalformedAndFailingTemplates) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // An unknown filter is reported by rendering, unlike an unsupported tag, which already stops the
  // parse.
  const std::vector<Case> cases = {
      {"{% macro f() %}{% endmacro %}", "<parse error: unsupported tag `macro`>"},
      {"{% if x %}open", "<parse error: missing `endif`>"},
      {"{{ 'a' ", "<parse error: unclosed `{{`>"},
      {"{% endfor %}", "<parse error: unexpected tag `endfor`>"},
      {"{{ raise_exception('Conversation roles must alternate') }}",
       "<render error: Conversation roles must alternate>"},
      {"{{ 'a' + 1 }}", "<render error: cannot apply `+` to a string and an integer>"},
      {"{{ x | frobnicate }}", "<render error: unknown filter `frobnicate`>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source, "{}"), c.expected) << c.source;
}

// Text from literal variables is reported where it lands in the output, through concatenation,
// joining and trimming; a string transformed in another way is literal as a whole.
TEST(JinjaTemplate, TracksTextOfLiteralVariables) {
  struct Case {
    std::string source;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  // Ranges are byte offsets with the end excluded: `hello` after the three bytes of `<s>` is 3 to
  // 8. Joined copies leave the separator out, hence two ranges. The slice `m[1:]` leaves four
  // bytes, all literal.
  const std::vector<Case> cases = {
      {"<s>{{ m }}</s>", {{3, 8}}},
      {"{{ '<' + m + '>' }}", {{1, 6}}},
      {"{{ [m, m] | join('|') }}", {{0, 5}, {6, 11}}},
      {"[{{ (' ' ~ m ~ ' ') | trim }}]", {{1, 6}}},
      {"{{ m | upper }}{{ 'x' }}", {{0, 5}}},
      {"{{ m[1:] }}", {{0, 4}}},
      {"{{ t }}", {}},
  };
  for (const Case& c : cases) {
    auto t = Template::parse(c.source);
    // ASSERT leaves the test here, since the next steps dereference the result.
    ASSERT_TRUE(t.ok()) << t.error();
    std::vector<Variable> vars = variables_of(R"({"m": "hello"})", true);
    // `t` is not literal, so its row expects no range although `m` in the same variable list is
    // literal.
    vars.push_back({"t", Value("template text"), false});
    auto r = t->render(vars);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto& range : r->literal_ranges) got.emplace_back(range.begin, range.end);
    EXPECT_EQ(got, c.ranges) << c.source << " -> " << r->text;
  }
}

}  // namespace
}  // namespace zo::server::jinja
