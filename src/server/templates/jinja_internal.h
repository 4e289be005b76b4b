// The pieces of the chat-template engine its files share: the failure that unwinds to the
// public entry points, the values templates compute with (jinja_values.cpp), the expression
// tree and its tokens (jinja_lexer.cpp, jinja_parser.cpp), the statement tree (jinja_parser.cpp)
// and the renderer that runs it (statements in jinja_render.cpp, expressions in jinja_eval.cpp,
// filters, tests and methods in jinja_filters.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/templates/jinja.h"

namespace zo::server::jinja {
namespace internal {

using tokenizer::TextRange;

// Failures inside the interpreter unwind to the public entry points, which turn them into
// error values; nothing outside this file sees the exception.
struct Failure {
  std::string message;
  bool bound = false;  // a bound of the render was passed: nothing in the template may catch it
};
[[noreturn]] void fail(std::string message);
[[noreturn]] void fail_bound(std::string message);

// ---------------------------------------------------------------------------------------------
// Bounds of the render running on this thread (see jinja.h). Charges outside a render (parsing)
// cost nothing.

class Budget {
 public:
  explicit Budget(const RenderOptions& options) : options_(options) {}

  // Fails once the render has taken kMaxRenderSteps steps or was cancelled.
  void steps(uint64_t n);
  // Fails once the render has built kMaxBuiltBytes.
  void bytes(size_t n);
  // Fails when a value being built would pass the bytes left at `pending` bytes (it is charged
  // with bytes() once made).
  void room(size_t pending) const;

 private:
  const RenderOptions& options_;
  uint64_t steps_ = 0;
  uint64_t next_poll_ = kCancelPollSteps;
  size_t bytes_ = 0;
};

// Makes `budget` the one charged on this thread while the scope lives.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* previous_;
};

void spend_steps(uint64_t n);
// Text scanned: one step per kBytesPerStep bytes, at least one.
void spend_scan(size_t n_bytes);
void spend_bytes(size_t n);
void check_room(size_t pending);

// Fails when a value would nest deeper than kMaxValueNesting.
void check_value_depth(size_t depth);

// ---------------------------------------------------------------------------------------------
// Values

struct Val;
using Items = std::vector<Val>;
using Members = std::vector<std::pair<std::string, Val>>;

struct Val {
  enum class K : uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Func };
  K k = K::Undefined;
  bool b = false;
  uint32_t depth = 0;  // List, Dict: levels of containers in it when it was made, itself included
  int64_t i = 0;
  double f = 0;
  std::string s{};               // Str text, Func name
  std::vector<TextRange> lit{};  // Str: ranges of s written from literal variables
  std::shared_ptr<Items> list{};
  std::shared_ptr<Members> dict{};  // shared: a namespace is changed in place through any copy

  static Val none() { return Val{.k = K::None}; }
  static Val boolean(bool v) { return Val{.k = K::Bool, .b = v}; }
  static Val integer(int64_t v) { return Val{.k = K::Int, .i = v}; }
  static Val number(double v) { return Val{.k = K::Float, .f = v}; }
  static Val str(std::string v, std::vector<TextRange> ranges = {}) {
    return Val{.k = K::Str, .s = std::move(v), .lit = std::move(ranges)};
  }
  // A list or dict; fails when it would nest deeper than kMaxValueNesting. A dict changed in place
  // later (a namespace) keeps the depth it was made with, so walks over values count levels too.
  static Val of_list(Items v);
  static Val of_dict(Members v);
  // The same, not counted as built: the render's variables, bounded by whoever passes them.
  static Val input_list(Items v);
  static Val input_dict(Members v);
  static Val func(std::string name) { return Val{.k = K::Func, .s = std::move(name)}; }

  bool is_str() const { return k == K::Str; }
  bool is_num() const { return k == K::Int || k == K::Float || k == K::Bool; }
  double num() const { return k == K::Float ? f : k == K::Bool ? (b ? 1 : 0) : static_cast<double>(i); }
  const Val* member(std::string_view key) const {
    if (k != K::Dict) return nullptr;
    for (const auto& [name, v] : *dict) {
      if (name == key) return &v;
    }
    return nullptr;
  }
};

Val from_json(const base::json::Value& v, bool literal);

// A value copied: strings are copied whole, so a long one costs its length in steps.
const Val& spend_copy(const Val& v);

bool has_literal(const Val& v, size_t depth = 0);

// A string computed from `sources`: literal as a whole when any of them holds literal text.
Val derived(std::string text, std::initializer_list<const Val*> sources);

void append(Val& out, const Val& piece);

bool truthy(const Val& v);

std::string kind_name(const Val& v);

// Python's repr of a float: the shortest text that reads back, with ".0" on integral values.
std::string float_text(double d);

void python_quote(std::string& out, const std::string& s);

void repr_into(std::string& out, const Val& v, size_t depth = 0);

// The text `{{ v }}` writes (Python's str()).
std::string to_text(const Val& v);

// The value as text, keeping a string's literal ranges.
Val as_text_val(const Val& v);

void json_string(std::string& out, const std::string& s);

// Python's json.dumps(v, ensure_ascii=False, indent=indent) (negative indent: none).
void json_into(std::string& out, const Val& v, int64_t indent, size_t depth);

bool equal(const Val& a, const Val& b, size_t depth = 0);

// Code-point boundaries of a UTF-8 text (byte offsets, the end included).
std::vector<size_t> char_starts(const std::string& s);

// Code points in a UTF-8 text.
size_t char_count(const std::string& s);

// The first place of `needle` in `hay` at or after `from`, npos when none, in time linear in
// the sizes (std::string::find may take their product).
size_t find_text(const std::string& hay, const std::string& needle, size_t from = 0);

// Items of an iterable value: list items, dict keys, string characters.
Items items_of(const Val& v);

// ---------------------------------------------------------------------------------------------
// Expressions

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
  enum class T : uint8_t {
    Lit,
    Name,
    Attr,
    Index,
    Slice,
    Call,
    Filter,
    Test,
    Not,
    Neg,
    Binary,
    Cond,
    ListLit,
    DictLit
  };
  T t = T::Lit;
  Val lit{};
  std::string name{};  // Name, Attr member, Call/Filter/Test name, Binary operator
  std::vector<ExprPtr> args{};
  std::vector<std::pair<std::string, ExprPtr>> kwargs{};
  bool negate = false;  // `is not`, `not in`
  uint32_t height = 1;  // levels of the tree under and with this node
};

// The node, its height set; fails when the tree would be deeper than kMaxNesting.
ExprPtr make(Expr e);

struct Tok {
  enum class T : uint8_t { Name, Str, Int, Float, Op, End };
  T t = T::End;
  std::string text{};
};

std::vector<Tok> lex_expression(std::string_view src);

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Statements

struct Node {
  enum class T : uint8_t { Text, Output, If, For, Set, SetBlock, Block };
  T t = T::Text;
  std::string text{};                  // Text; Set/SetBlock: the variable
  std::string attr{};                  // Set on a namespace member: the member
  internal::ExprPtr expr{};            // Output, Set value, For iterable
  internal::ExprPtr filter{};          // For: the `if` filter
  std::vector<std::string> targets{};  // For
  // If: (condition, body) per branch; For, SetBlock and Block: one body with no condition.
  std::vector<std::pair<internal::ExprPtr, std::vector<Node>>> branches{};
  std::vector<Node> otherwise{};  // If else, For else
};

namespace internal {

struct Piece {
  enum class T : uint8_t { Text, Output, Tag };
  T t = T::Text;
  std::string text{};  // text or the tag's inside, trimmed
};

bool is_space(char c);

// Splits the source into text, output and tag pieces, applying the whitespace rules.
std::vector<Piece> split_source(std::string_view src);

int64_t to_int(const Val& v, const char* what);

// The numbers of range(args): start, start + step, ... (count of them).
struct Range {
  int64_t start = 0;
  int64_t step = 1;
  uint64_t count = 0;
  int64_t at(uint64_t n) const;
};
Range range_of(const std::vector<Val>& args);

class Renderer {
 public:
  explicit Renderer(const std::vector<Variable>& variables);
  // Empties the dicts the template changed in place first: a chain of namespaces linked through
  // their members (or a cycle) is then freed one link at a time, not by a recursion as deep.
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void run(const std::vector<Node>& body, Val& out);

 private:
  void exec(const Node& node, Val& out);

  void assign(const Node& node, Val value);

  void exec_for(const Node& node, Val& out);

  void bind_targets(const std::vector<std::string>& targets, const Val& item);

  Val lookup(const std::string& name) const;

  Val eval(const Expr& e);

  static Val attribute(const Val& v, const std::string& name);

  static Val index(const Val& v, const Val& key);

  Val slice(const Expr& e);

  Val call(const Expr& e);

  Val builtin(const std::string& name, const std::vector<Val>& args, const Expr& e);

  static std::string strip_chars(const std::vector<Val>& args);

  static Val substring(const Val& v, size_t begin, size_t len);

  static Val strip(const Val& v, const std::string& chars, bool left, bool right);

  std::optional<Val> method(const Val& self, const std::string& name, const std::vector<Val>& args);

  Val kwarg(const Expr& e, std::string_view key, size_t position, std::vector<Val>& args, Val fallback);

  Val filter(const Expr& e);

  bool test(const Expr& e);

  static bool named_test(const std::string& name, const Val& v, const std::vector<Val>& args);

  static bool contains(const Val& container, const Val& item);

  static int compare(const Val& a, const Val& b, const std::string& op);

  Val binary(const Expr& e);

  std::vector<std::map<std::string, Val>> scopes_;
  std::unordered_map<const Members*, std::shared_ptr<Members>> changed_dicts_;
};

}  // namespace internal
}  // namespace zo::server::jinja
