// The bounds of the chat-template engine: hostile templates (a checkpoint's template is outside
// input) fail with a message naming the bound, quickly and in bounded memory, instead of taking
// the process down; templates inside the bounds render as before.
#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/templates/jinja.h"

namespace zo::server::jinja {
namespace {

// AddressSanitizer widens stack frames and keeps freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using base::json::Value;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The output, or the failure as "<parse error: ...>" / "<render error: ...>".
std::string render(const std::string& source, const RenderOptions& options = {}) {
  auto t = Template::parse(source);
  if (!t.ok()) return "<parse error: " + t.error() + ">";
  auto r = t->render({{"x", Value(1), false}}, options);
  if (!r.ok()) return "<render error: " + r.error() + ">";
  return r->text;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

const std::string kNestingError = "<parse error: template nesting deeper than 128 levels>";

// Each construct nested `n` deep; every one of them recursed once in the parser or the renderer.
struct Nesting {
  const char* name;
  std::function<std::string(size_t)> source;
};

const std::vector<Nesting>& nestings() {
  static const std::vector<Nesting> all = {
      {"parentheses", [](size_t n) { return "{{ " + repeat("(", n) + "1" + repeat(")", n) + " }}"; }},
      {"not", [](size_t n) { return "{{ " + repeat("not ", n) + "1 }}"; }},
      {"unary minus", [](size_t n) { return "{{ " + repeat("- ", n) + "1 }}"; }},
      {"unary plus", [](size_t n) { return "{{ " + repeat("+ ", n) + "1 }}"; }},
      {"lists", [](size_t n) { return "{{ " + repeat("[", n) + repeat("]", n) + " }}"; }},
      {"dicts", [](size_t n) { return "{{ " + repeat("{'a': ", n) + "1" + repeat(" }", n) + " }}"; }},
      {"attributes", [](size_t n) { return "{{ x" + repeat(".a", n) + " }}"; }},
      {"indexes", [](size_t n) { return "{{ x" + repeat("[0]", n) + " }}"; }},
      {"calls", [](size_t n) { return "{{ x" + repeat("()", n) + " }}"; }},
      {"call arguments", [](size_t n) { return "{{ " + repeat("f(", n) + repeat(")", n) + " }}"; }},
      {"filters", [](size_t n) { return "{{ x" + repeat("|trim", n) + " }}"; }},
      {"tests", [](size_t n) { return "{{ x" + repeat(" is eq(1)", n) + " }}"; }},
      {"additions", [](size_t n) { return "{{ 1" + repeat(" + 1", n) + " }}"; }},
      {"joins", [](size_t n) { return "{{ 1" + repeat(" ~ 1", n) + " }}"; }},
      {"or", [](size_t n) { return "{{ x" + repeat(" or x", n) + " }}"; }},
      {"comparisons", [](size_t n) { return "{{ 1" + repeat(" < 1", n) + " }}"; }},
      {"conditionals", [](size_t n) { return "{{ 1" + repeat(" if x else 1", n) + " }}"; }},
      {"if blocks", [](size_t n) { return repeat("{% if x %}", n) + "y" + repeat("{% endif %}", n); }},
      {"for blocks", [](size_t n) { return repeat("{% for i in [1] %}", n) + "y" + repeat("{% endfor %}", n); }},
      {"set blocks", [](size_t n) { return repeat("{% set v %}", n) + "y" + repeat("{% endset %}", n); }},
      {"generation blocks",
       [](size_t n) { return repeat("{% generation %}", n) + "y" + repeat("{% endgeneration %}", n); }},
      {"a set value", [](size_t n) { return "{% set v = " + repeat("[", n) + repeat("]", n) + " %}"; }},
      {"a for iterable",
       [](size_t n) { return "{% for i in " + repeat("(", n) + "x" + repeat(")", n) + " %}{% endfor %}"; }},
  };
  return all;
}

// 10^5 levels of most of these overflowed the stack of the test itself (SIGSEGV) before
// nesting was bounded; 10^4 levels of several did.
TEST(JinjaBounds, RefusesNestingDeeperThanTheBound) {
  for (const Nesting& c : nestings()) {
    for (size_t n : {kMaxNesting + 1, size_t{10'000}, size_t{100'000}}) {
      EXPECT_EQ(render(c.source(n)), kNestingError) << c.name << " nested " << n << " deep";
    }
  }
}

// A hundred levels is far more than any real template nests, and that many fits a small thread
// stack, parsing and rendering alike, with values nested to their own bound inside.
TEST(JinjaBounds, NestingAtTheBoundFitsASmallThreadStack) {
  struct Run {
    std::vector<std::string> outcomes;
  } run;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    for (const Nesting& c : nestings()) r->outcomes.push_back(render(c.source(kMaxNesting - 2)));
    // Values nested to their bound, written out and compared inside blocks and brackets nested
    // to theirs.
    const size_t n = kMaxNesting - 2;
    r->outcomes.push_back(render(repeat("{% for i in [1] %}", n) + "{{ " + repeat("(", n) + "1" + repeat(")", n) +
                                 " }}{% set ns = namespace(l=[]) %}{% for i in range(254) %}{% set ns.l = [ns.l] %}"
                                 "{% endfor %}{{ ns.l|tojson|length }}{{ ns.l|string|length }}{{ ns.l == ns.l }}" +
                                 repeat("{% endfor %}", n)));
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kAddressSanitizer ? size_t{8} << 20 : size_t{512} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(run.outcomes.size(), nestings().size() + 1);
  for (size_t i = 0; i < nestings().size(); ++i) {
    EXPECT_EQ(run.outcomes[i].find("nesting deeper"), std::string::npos)
        << nestings()[i].name << ": " << run.outcomes[i];
  }
  EXPECT_EQ(run.outcomes.back(), "1510510True");
}

// Renders that would take gigabytes, hours or forever without the bounds, and integer overflow,
// which used to wrap or trap.
TEST(JinjaBounds, BoundsHostileRenders) {
  const std::string steps = "<render error: template render exceeded its step budget of 20000000 steps>";
  const std::string built = "<render error: template render built more than 32 MiB of values>";
  const std::string deep = "<render error: template value nested deeper than 256 levels>";
  const std::string doubled_list =
      "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = [ns.l, ns.l] %}{% endfor %}";
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"loop over a huge range", "{% for i in range(10000000000) %}{% endfor %}", steps},
      {"huge range made", "{{ range(10000000000)|length }}", built},
      {"huge range with a filter", "{% for i in range(10000000000) if i %}{% endfor %}", built},
      {"huge string repetition", "{{ ('a' * 10000000000)|length }}", built},
      {"string repetition past the int range", "{{ ('ab' * 9223372036854775807)|length }}", built},
      {"list doubled 64 times",
       "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}", built},
      {"string doubled 64 times",
       "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}", built},
      {"shared list written", doubled_list + "{{ ns.l }}", built},
      {"shared list as JSON", doubled_list + "{{ ns.l|tojson }}", built},
      {"shared list compared", doubled_list + "{{ ns.l == ns.l }}", steps},
      {"a bound inside a definedness test", doubled_list + "{{ (ns.l == ns.l)[0] is defined }}", steps},
      {"nested loops 20000 x 20000", "{% for i in range(20000) %}{% for j in range(20000) %}{% endfor %}{% endfor %}",
       steps},
      {"output too long", "{% for i in range(1000000) %}{{ 'x' * 100 }}{% endfor %}",
       "<render error: template output exceeded 8 MiB>"},
      {"replacement blowing up", "{{ ('a' * 100000).replace('a', 'b' * 100000)|length }}", built},
      {"huge JSON indent", "{{ [1, 2]|tojson(indent=1000000000000) }}", built},
      {"a long text's ends, a slice and a character",
       "{% set s = 'é' + 'a' * 4000000 + 'z' %}{{ s|first }}{{ s|last }}{{ s[1:3] }}{{ s[-1] }}{{ s|length }}",
       "ézaaz4000002"},
      {"long search", "{{ ('a' * 1000000 + 'b') in ('a' * 4000000) }}", "False"},
      {"long strip set", "{{ ('a' * 1000000 + 'b').strip('a' * 1000000)|length }}", "1"},
      {"long string read in a loop",
       "{% set s = 'a' * 4000000 %}{% for i in range(1000000) %}{% if s %}{% endif %}{% endfor %}", steps},
      {"long strings compared in a loop",
       "{% set s = 'a' * 4000000 %}{% for i in range(1000000) %}{% if s < s ~ 'b' %}{% endif %}{% endfor %}", steps},
      {"long list walked in a loop",
       "{% set l = range(100000)|list %}{% for i in range(1000000) %}{% for j in l %}{% endfor %}{% endfor %}", steps},
      {"value nested in a loop",
       "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = [ns.l] %}{% endfor %}", deep},
      {"value nested by statements", "{% set v = [] %}" + repeat("{% set v = [v] %}", 10'000), deep},
      {"namespace holding itself, written", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", deep},
      {"namespace holding itself, as JSON", "{% set ns = namespace() %}{% set ns.me = [ns] %}{{ ns|tojson }}", deep},
      {"namespace holding itself, compared", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns == ns }}", deep},
      // A chain of 10^5 namespaces, each changed after it was linked: freed link by link.
      {"long namespace chain",
       "{% set ns = namespace(cur=namespace()) %}{% for i in range(100000) %}{% set cur = ns.cur %}"
       "{% set n = namespace() %}{% set cur.p = n %}{% set ns.cur = n %}{% endfor %}done",
       "done"},
      {"long namespace chain written",
       "{% set ns = namespace(cur=namespace()) %}{% set head = ns.cur %}{% for i in range(1000) %}"
       "{% set cur = ns.cur %}{% set n = namespace() %}{% set cur.p = n %}{% set ns.cur = n %}{% endfor %}{{ head }}",
       deep},
      {"addition", "{{ 9223372036854775807 + 1 }}", "<render error: integer overflow in `+`>"},
      {"subtraction", "{{ -9223372036854775807 - 2 }}", "<render error: integer overflow in `-`>"},
      {"multiplication", "{{ 4611686018427387904 * 2 }}", "<render error: integer overflow in `*`>"},
      {"negation", "{{ -(-9223372036854775807 - 1) }}", "<render error: integer overflow in `-`>"},
      {"floor division", "{{ (-9223372036854775807 - 1) // -1 }}", "<render error: integer overflow in `//`>"},
      {"remainder", "{{ (-9223372036854775807 - 1) % -1 }}", "0"},
      {"absolute value", "{{ (-9223372036854775807 - 1)|abs }}", "<render error: integer overflow in `abs`>"},
      {"largest sum", "{{ 9223372036854775806 + 1 }}|{{ -9223372036854775807 - 1 }}",
       "9223372036854775807|-9223372036854775808"},
      {"integer literal", "{{ 99999999999999999999 }}",
       "<parse error: integer literal out of range: `99999999999999999999`>"},
      {"float out of the integer range", "{{ range(100000000000000000000.0) }}",
       "<render error: range's argument out of the integer range: 1e+20>"},
  };
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.name;
  // Safety bounds, far above what the cases take: unbounded, they ran for minutes and took
  // gigabytes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  if (!kAddressSanitizer) EXPECT_LT(max_rss_kib() - rss_before, 200 << 10) << "KiB of peak memory growth";
}

TEST(JinjaBounds, StopsWhenCancelled) {
  const std::string forever = "{% for i in range(10000000000) %}{{ i }}{% endfor %}";
  std::atomic<int> polls{0};
  RenderOptions options;
  options.cancelled = [&] { return ++polls >= 3; };
  EXPECT_EQ(render(forever, options), "<render error: template render was cancelled>");
  EXPECT_EQ(polls.load(), 3);
  // Not cancelled, a render runs to its end.
  options.cancelled = [] { return false; };
  EXPECT_EQ(render("{% for i in range(100000) %}{% endfor %}done", options), "done");
}

// The variables a render is given are the request's, bounded by its size limit: a list larger
// than the bytes a template may build is read and walked all the same.
TEST(JinjaBounds, LargeVariablesAreNotCountedAsBuilt) {
  Value numbers = Value::array();
  for (int i = 0; i < 300'000; ++i) numbers.push_back(Value(i % 10));
  auto t = Template::parse(
      "{{ x|length }} {% for n in x if n == 9 %}{% if loop.last %}{{ loop.length }}{% endif %}"
      "{% endfor %}");
  ASSERT_TRUE(t.ok()) << t.error();
  auto r = t->render({{"x", numbers, false}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "300000 30000");
}

// A long conversation through a template in the style of the hub's chat templates (a reversed
// scan with a namespace, trimming, concatenation, tools as JSON) stays well inside every bound.
TEST(JinjaBounds, LongConversationsRenderWithinTheBounds) {
  const std::string source =
      "{%- if tools %}{{- '<|im_start|>system\\n' }}{%- for tool in tools %}{{- '\\n' }}{{- tool | tojson }}"
      "{%- endfor %}{{- '<|im_end|>\\n' }}{%- endif %}\n"
      "{%- set ns = namespace(last_user=messages|length - 1, text='') %}\n"
      "{%- for message in messages[::-1] %}{%- set index = (messages|length - 1) - loop.index0 %}"
      "{%- if message.role == 'user' and ns.last_user == messages|length - 1 %}{%- set ns.last_user = index %}"
      "{%- endif %}{%- endfor %}\n"
      "{%- for message in messages %}{%- set content = message.content | trim %}"
      "{{- '<|im_start|>' + message.role + '\\n' + content + '<|im_end|>' + '\\n' }}{%- endfor %}\n"
      "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}";
  auto t = Template::parse(source);
  ASSERT_TRUE(t.ok()) << t.error();
  // 2,000 turns of 2 KiB: a 4 MiB prompt, more than a million-token context holds.
  Value messages = Value::array();
  const std::string content(2048, 'w');
  for (int i = 0; i < 2000; ++i) {
    Value m = Value::object();
    m.set("role", Value(i % 2 ? "assistant" : "user"));
    m.set("content", Value(content));
    messages.push_back(std::move(m));
  }
  static constexpr std::string_view kTool = R"({"type": "function", "function": {"name": "f", "parameters": {}}})";
  auto tools = base::json::parse("[" + std::string(kTool) + "]");
  ASSERT_TRUE(tools.ok());
  auto r = t->render({{"messages", messages, true}, {"tools", *tools, true}, {"add_generation_prompt", Value(true)}});
  ASSERT_TRUE(r.ok()) << r.error();
  std::string expected = "<|im_start|>system\n\n" + std::string(kTool) + "<|im_end|>\n";
  for (int i = 0; i < 2000; ++i) {
    expected += std::string("<|im_start|>") + (i % 2 ? "assistant" : "user") + "\n" + content + "<|im_end|>\n";
  }
  expected += "<|im_start|>assistant\n";
  EXPECT_EQ(r->text, expected);
}

}  // namespace
}  // namespace zo::server::jinja
