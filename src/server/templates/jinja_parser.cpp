// The parsers of the chat-template engine: expressions by precedence into an expression tree,
// and the pieces of a template into its statement tree; the parse entry point.
#include "server/templates/jinja.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "server/templates/jinja_internal.h"

namespace zo::server::jinja {
namespace internal {

namespace {

// Builds the statement tree of a template by recursive descent. Template::parse splits the source
// and gives the pieces to StatementParser, whose parse_body calls itself through the `if`, `for`
// and `set` parsers and stops at the tag that closes the current block. Each output or tag header
// gets its own ExprParser, which lexes the text and descends one method per precedence level.
// Nesting is bounded twice: NestingGuard limits the recursion while parsing, and make limits the
// height of the finished expression tree. Errors leave as a Failure, which Template::parse turns
// into an error result.
[[noreturn]] void fail_nesting() { fail("template nesting deeper than " + std::to_string(kMaxNesting) + " levels"); }

// Counts the levels of a recursive descent; each level is a few stack frames.
class NestingGuard {
 public:
  explicit NestingGuard(size_t& level) : level_(level) {
    // When this throws, the destructor does not run and the level stays one too high; that has no
    // effect, as the exception ends the whole parse.
    if (++level_ > kMaxNesting) fail_nesting();
  }
  ~NestingGuard() { --level_; }
  // A copy would lower the counter a second time.
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  // Refers to the counter of the parser that owns it, which must outlive the guard.
  size_t& level_;
};

// Nodes are made out of line: the parser recurses once per level of nesting, and a node made
// in its own frames would take a few hundred bytes of stack per level.
[[gnu::noinline]] ExprPtr node(Expr::T t, std::vector<ExprPtr> args, std::string name = {}, bool negate = false) {
  return make({.t = t, .name = std::move(name), .args = std::move(args), .negate = negate});
}

[[gnu::noinline]] ExprPtr literal(Val v) { return make({.t = Expr::T::Lit, .lit = std::move(v)}); }

}  // namespace

// Chains the parser builds in a loop (`a.b.c`, `x|f|g`, `1 + 1 + 1`) are as deep as nested
// brackets to the renderer, which walks them recursively, so the bound is on the tree.
ExprPtr make(Expr e) {
  uint32_t below = 0;
  for (const ExprPtr& x : e.args) {
    // Slice nodes hold null for the bounds left out, so null children are skipped.
    if (x) below = std::max(below, x->height);
  }
  for (const auto& kw : e.kwargs) below = std::max(below, kw.second->height);
  // A leaf has height 1, so `1 + 1 + 1` has 3: the inner sum is 2 and the outer one sits above it.
  // Children already carry their height, so no subtree is walked again.
  e.height = below + 1;
  if (e.height > kMaxNesting) fail_nesting();
  return std::make_shared<const Expr>(std::move(e));
}

// Parses one expression or one tag header. The methods run from loosest to tightest: conditional,
// `or`, `and`, `not`, comparison, sum, `~`, product, sign, then filters, suffixes and operands.
// Binary levels loop and wrap what they have so far, which groups to the left: `8 / 4 / 2` is `(8
// / 4) / 2`.
class ExprParser {
 public:
  explicit ExprParser(std::string_view src) : toks_(lex_expression(src)) {}

  ExprPtr parse_all() {
    ExprPtr e = expression();
    // Leftover tokens are an error: in `a b` the expression ends after `a`, and `b` is reported.
    if (!at_end()) fail("unexpected `" + peek().text + "` in expression");
    return e;
  }
  ExprPtr expression() { return conditional(); }
  // An expression without a trailing conditional (the `for` iterable before its `if` filter).
  ExprPtr or_expression() { return logical_or(); }

  bool at_end() const { return peek().t == Tok::T::End; }
  bool accept_name(std::string_view word) {
    if (peek().t == Tok::T::Name && peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool accept_op(std::string_view op) {
    // The token type is compared too, so the string literal `'+'` is not taken for an operator.
    if (peek().t == Tok::T::Op && peek().text == op) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("expected `" + std::string(op) + "`, found `" + peek().text + "`");
  }
  std::string expect_name() {
    if (peek().t != Tok::T::Name) fail("expected a name, found `" + peek().text + "`");
    return toks_[pos_++].text;
  }
  // Positions past the end read as the End token, so looking ahead needs no bounds check, even
  // after primary has stepped over End.
  const Tok& peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }

 private:
  ExprPtr conditional() {
    // Brackets, arguments and subscripts all come back through expression, so this guard counts
    // their nesting.
    NestingGuard guard(level_);
    ExprPtr value = logical_or();
    while (accept_name("if")) {
      ExprPtr cond = logical_or();
      // The recursion groups to the right: `a if p else b if q else c` is `a if p else (b if q
      // else c)`. Without `else` the value is the default Val, the same one Renderer::lookup gives
      // for an unknown name.
      ExprPtr otherwise = accept_name("else") ? conditional() : literal(Val{});
      value = node(Expr::T::Cond, {cond, value, otherwise});
    }
    return value;
  }
  ExprPtr binary(std::string op, ExprPtr a, ExprPtr b) {
    return node(Expr::T::Binary, {std::move(a), std::move(b)}, std::move(op));
  }
  ExprPtr logical_or() {
    ExprPtr e = logical_and();
    while (accept_name("or")) e = binary("or", e, logical_and());
    return e;
  }
  ExprPtr logical_and() {
    ExprPtr e = logical_not();
    while (accept_name("and")) e = binary("and", e, logical_not());
    return e;
  }
  ExprPtr logical_not() {
    if (accept_name("not")) {
      // `not not x` recurses here without passing through conditional, so it needs its own guard.
      // The operand includes comparisons: `not a == b` is `not (a == b)`.
      NestingGuard guard(level_);
      return node(Expr::T::Not, {logical_not()});
    }
    return comparison();
  }
  ExprPtr comparison() {
    ExprPtr e = sum();
    for (;;) {
      // The order does not matter, as whole tokens are compared and `<` cannot match the token
      // `<=`.
      static constexpr std::string_view kOps[] = {"==", "!=", "<", ">", "<=", ">="};
      bool matched = false;
      for (std::string_view op : kOps) {
        if (accept_op(op)) {
          e = binary(std::string(op), e, sum());
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (accept_name("in")) {
        e = binary("in", e, sum());
      } else if (peek().t == Tok::T::Name && peek().text == "not" && peek(1).t == Tok::T::Name &&
                 peek(1).text == "in") {
        // Both words are taken only after looking two tokens ahead; the node is a plain `in` with
        // negate set.
        pos_ += 2;
        e = node(Expr::T::Binary, {e, sum()}, "in", true);
      } else {
        return e;
      }
    }
  }
  ExprPtr sum() {
    // `~` binds tighter than `+` and `-`, so `a + b ~ c` is `a + (b ~ c)`.
    ExprPtr e = concat();
    for (;;) {
      if (accept_op("+")) {
        e = binary("+", e, concat());
      } else if (accept_op("-")) {
        e = binary("-", e, concat());
      } else {
        return e;
      }
    }
  }
  ExprPtr concat() {
    ExprPtr e = product();
    while (accept_op("~")) e = binary("~", e, product());
    return e;
  }
  ExprPtr product() {
    ExprPtr e = unary();
    for (;;) {
      static constexpr std::string_view kOps[] = {"*", "//", "/", "%"};
      bool matched = false;
      for (std::string_view op : kOps) {
        if (accept_op(op)) {
          e = binary(std::string(op), e, unary());
          matched = true;
          break;
        }
      }
      if (!matched) return e;
    }
  }
  ExprPtr unary() {
    if (accept_op("-")) {
      // make checks the height only on the way back, once the recursion has already happened, so a
      // long run of signs is stopped here.
      NestingGuard guard(level_);
      return node(Expr::T::Neg, {unary()});
    }
    if (accept_op("+")) {
      // A plus sign adds no node, so the tree height never shows it and this guard is the only
      // bound.
      NestingGuard guard(level_);
      return unary();
    }
    return filtered(postfix(primary()));
  }
  // The caller has already taken the opening bracket. Arguments are added to a node not yet passed
  // to make, as its children cannot change afterwards.
  void call_arguments(Expr& e) {
    if (accept_op(")")) return;
    do {
      // `==` is a token of its own, so `f(a == b)` passes a positional argument and `f(a=b)` a
      // keyword one.
      if (peek().t == Tok::T::Name && peek(1).t == Tok::T::Op && peek(1).text == "=") {
        std::string key = expect_name();
        expect_op("=");
        e.kwargs.emplace_back(std::move(key), expression());
      } else {
        e.args.push_back(expression());
      }
    } while (accept_op(","));
    expect_op(")");
  }
  ExprPtr postfix(ExprPtr e) {
    for (;;) {
      if (accept_op(".")) {
        e = node(Expr::T::Attr, {e}, expect_name());
      } else if (accept_op("[")) {
        // Parts left out stay null. For `x[::2]` first and second are null and step is 2; the
        // lexer gives `::` as two separate colons.
        ExprPtr first, second, step;
        bool slice = false;
        if (!(peek().t == Tok::T::Op && peek().text == ":")) first = expression();
        if (accept_op(":")) {
          slice = true;
          if (!(peek().t == Tok::T::Op && (peek().text == "]" || peek().text == ":"))) second = expression();
          if (accept_op(":") && !(peek().t == Tok::T::Op && peek().text == "]")) step = expression();
        }
        expect_op("]");
        if (slice) {
          e = node(Expr::T::Slice, {e, first, second, step});
        } else {
          e = node(Expr::T::Index, {e, first});
        }
      } else if (accept_op("(")) {
        // The callee is args[0] and the arguments follow it, an order Renderer::exec_for relies on
        // for `range`. The node is on the heap, so a nested call's frame holds a pointer instead
        // of a whole Expr.
        auto call = std::make_unique<Expr>(Expr{.t = Expr::T::Call, .args = {e}});
        call_arguments(*call);
        e = make(std::move(*call));
      } else {
        return e;
      }
    }
  }
  ExprPtr filtered(ExprPtr e) {
    for (;;) {
      if (accept_op("|")) {
        // The filtered value is args[0], so `x|f(2)` has the arguments x and 2; a filter without
        // brackets has x alone.
        auto f = std::make_unique<Expr>(Expr{.t = Expr::T::Filter, .name = expect_name(), .args = {e}});
        if (accept_op("(")) call_arguments(*f);
        e = make(std::move(*f));
      } else if (accept_name("is")) {
        auto test = std::make_unique<Expr>(Expr{.t = Expr::T::Test, .args = {e}});
        test->negate = accept_name("not");
        test->name = expect_name();
        if (accept_op("(")) {
          // A test may take one argument without brackets, as in `x is divisibleby 3`. The
          // excluded words continue the surrounding expression, so in `x is defined and y` the
          // `and` is left for logical_and.
          call_arguments(*test);
        } else if (peek().t == Tok::T::Str || peek().t == Tok::T::Int || peek().t == Tok::T::Float ||
                   (peek().t == Tok::T::Name && peek().text != "and" && peek().text != "or" && peek().text != "else" &&
                    peek().text != "if")) {
          test->args.push_back(postfix(primary()));
        }
        e = make(std::move(*test));
      } else {
        return e;
      }
    }
  }
  ExprPtr primary() {
    const Tok tok = peek();
    ++pos_;
    switch (tok.t) {
      case Tok::T::Str: {
        std::string text = tok.text;
        // Adjacent literals join, as in Python.
        while (peek().t == Tok::T::Str) text += toks_[pos_++].text;
        return literal(Val::str(std::move(text)));
      }
      case Tok::T::Int: {
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), n);
        // The conversion must succeed and use every digit: 9223372036854775807 is accepted, and
        // one more is out of range.
        if (ec != std::errc() || end != tok.text.data() + tok.text.size()) {
          fail("integer literal out of range: `" + tok.text + "`");
        }
        return literal(Val::integer(n));
      }
      // Too large a float reads as infinity, as in Python.
      case Tok::T::Float: return literal(Val::number(std::strtod(tok.text.c_str(), nullptr)));
      case Tok::T::Name:
        if (tok.text == "true" || tok.text == "True") return literal(Val::boolean(true));
        if (tok.text == "false" || tok.text == "False") return literal(Val::boolean(false));
        if (tok.text == "none" || tok.text == "None") return literal(Val::none());
        return node(Expr::T::Name, {}, tok.text);
      case Tok::T::Op:
        if (tok.text == "(") {
          ExprPtr first = expression();
          // Brackets around one expression only group and add no node. A comma makes a tuple, held
          // as a list literal, so `(a,)` has one item.
          if (accept_op(")")) return first;
          std::vector<ExprPtr> tuple = {first};
          while (accept_op(",")) {
            if (peek().t == Tok::T::Op && peek().text == ")") break;
            tuple.push_back(expression());
          }
          expect_op(")");
          return node(Expr::T::ListLit, std::move(tuple));
        }
        if (tok.text == "[") {
          std::vector<ExprPtr> list;
          if (!accept_op("]")) {
            do {
              // Checked after each comma, which allows a trailing one, as in `[1, 2,]`.
              if (peek().t == Tok::T::Op && peek().text == "]") break;
              list.push_back(expression());
            } while (accept_op(","));
            expect_op("]");
          }
          return node(Expr::T::ListLit, std::move(list));
        }
        if (tok.text == "{") {
          // Keys and values alternate in one flat list: `{'a': 1, 'b': 2}` gives four children,
          // and the count is always even.
          std::vector<ExprPtr> dict;
          if (!accept_op("}")) {
            do {
              if (peek().t == Tok::T::Op && peek().text == "}") break;
              dict.push_back(expression());
              expect_op(":");
              dict.push_back(expression());
            } while (accept_op(","));
            expect_op("}");
          }
          return node(Expr::T::DictLit, std::move(dict));
        }
        break;
      case Tok::T::End: fail("unexpected end of expression");
    }
    fail("unexpected `" + tok.text + "` in expression");
  }

  std::vector<Tok> toks_;
  size_t pos_ = 0;
  size_t level_ = 0;
};

// Walks the pieces with one cursor shared by all nested bodies, so when an inner block returns,
// the outer one goes on right after its closing tag.
class StatementParser {
 public:
  explicit StatementParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  std::vector<Node> parse_all() {
    std::string end;
    // With no ending tags given, a stray `endif` fails inside parse_body instead of ending the
    // template early.
    std::vector<Node> body = parse_body({}, end);
    if (!end.empty()) fail("unexpected tag `" + end + "`");
    return body;
  }

 private:
  static std::string first_word(const std::string& tag) {
    // The word stops at the first other character, so `if(x)` splits into `if` and `(x)`.
    size_t n = 0;
    while (n < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[n])) || tag[n] == '_')) ++n;
    return tag.substr(0, n);
  }

  // Parses nodes until one of `ends` (a tag's first word) or the end of the pieces; `end` gets
  // the ending tag (empty at the end of the source) and `tag_rest` the text after its first word.
  std::vector<Node> parse_body(const std::vector<std::string_view>& ends, std::string& end) {
    NestingGuard guard(level_);
    std::vector<Node> body;
    while (pos_ < pieces_.size()) {
      // The reference stays valid through the nested calls below, as pieces_ does not change after
      // construction.
      const Piece& piece = pieces_[pos_++];
      if (piece.t == Piece::T::Text) {
        body.push_back({.t = Node::T::Text, .text = piece.text});
        continue;
      }
      if (piece.t == Piece::T::Output) {
        body.push_back({.t = Node::T::Output, .expr = ExprParser(piece.text).parse_all()});
        continue;
      }
      const std::string word = first_word(piece.text);
      const std::string rest = piece.text.substr(word.size());
      // Tested before the other words, so a closing tag is matched against the innermost open
      // block only.
      if (std::find(ends.begin(), ends.end(), word) != ends.end()) {
        end = word;
        rest_ = rest;
        return body;
      }
      if (word == "if") {
        body.push_back(parse_if(rest));
      } else if (word == "for") {
        body.push_back(parse_for(rest));
      } else if (word == "set") {
        body.push_back(parse_set(rest));
      } else if (word == "generation") {
        std::string close;
        Node block{.t = Node::T::Block};
        // The body is stored as a single branch with a null condition, which the renderer runs
        // without evaluating anything.
        block.branches.emplace_back(nullptr, parse_body({"endgeneration"}, close));
        if (close.empty()) fail("missing `endgeneration`");
        body.push_back(std::move(block));
      } else if (word.empty()) {
        fail("empty tag");
      } else if (word == "elif" || word == "else" || word.starts_with("end")) {
        fail("unexpected tag `" + word + "`");
      } else {
        fail("unsupported tag `" + word + "`");
      }
    }
    // An empty end tells the caller that the source ran out before its closing tag.
    end.clear();
    return body;
  }

  Node parse_if(const std::string& condition) {
    Node node{.t = Node::T::If};
    ExprPtr cond = ExprParser(condition).parse_all();
    for (;;) {
      std::string end;
      std::vector<Node> body = parse_body({"elif", "else", "endif"}, end);
      // Branches keep source order, as the renderer runs the first whose condition is true. With
      // `if a`, `elif b`, `else` there are two branches, and the last body goes to otherwise.
      node.branches.emplace_back(cond, std::move(body));
      if (end == "elif") {
        // Must be read before the next parse_body call, which overwrites rest_.
        cond = ExprParser(rest_).parse_all();
        continue;
      }
      if (end == "else") {
        // Only `endif` can close this body, so a second `else` or a late `elif` fails as an
        // unexpected tag.
        node.otherwise = parse_body({"endif"}, end);
      }
      if (end != "endif") fail("missing `endif`");
      return node;
    }
  }

  Node parse_for(const std::string& header) {
    Node node{.t = Node::T::For};
    ExprParser p(header);
    do {
      node.targets.push_back(p.expect_name());
    } while (p.accept_op(","));
    if (!p.accept_name("in")) fail("expected `in` in a for tag");
    // Stops before `if`; a full expression would take `xs if x` as a conditional and leave nothing
    // for the filter.
    node.expr = p.or_expression();
    if (p.accept_name("if")) node.filter = p.or_expression();
    p.accept_name("recursive");
    if (!p.at_end()) fail("unexpected `" + p.peek().text + "` in a for tag");
    std::string end;
    node.branches.emplace_back(nullptr, parse_body({"else", "endfor"}, end));
    // The renderer runs this body when no items are left to loop over, which includes a filter
    // that rejects them all.
    if (end == "else") node.otherwise = parse_body({"endfor"}, end);
    if (end != "endfor") fail("missing `endfor`");
    return node;
  }

  Node parse_set(const std::string& header) {
    ExprParser p(header);
    Node node{.t = Node::T::Set};
    node.text = p.expect_name();
    if (p.accept_op(".")) node.attr = p.expect_name();
    if (p.accept_op("=")) {
      node.expr = p.expression();
      if (!p.at_end()) fail("unexpected `" + p.peek().text + "` in a set tag");
      return node;
    }
    // The block form, `set x` up to `endset`, takes a plain name; `set ns.x` without `=` ends
    // here.
    if (!p.at_end() || !node.attr.empty()) fail("expected `=` in a set tag");
    node.t = Node::T::SetBlock;
    std::string end;
    node.branches.emplace_back(nullptr, parse_body({"endset"}, end));
    if (end != "endset") fail("missing `endset`");
    return node;
  }

  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  size_t level_ = 0;
  // The text after the first word of the latest ending tag, such as the condition of an `elif`.
  std::string rest_;
};

}  // namespace internal

using internal::Failure;

base::Result<Template> Template::parse(std::string_view source) {
  try {
    Template t;
    // The finished tree is const and held by a shared pointer, so copies of a Template share it.
    t.body_ = std::make_shared<const std::vector<Node>>(
        internal::StatementParser(internal::split_source(source)).parse_all());
    return t;
  } catch (const Failure& f) {
    // Only a Failure becomes an error result; other exceptions, such as running out of memory,
    // pass through to the caller.
    return base::err(f.message);
  }
}

}  // namespace zo::server::jinja
