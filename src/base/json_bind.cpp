// Error placement of the binder. The reader reports a typed error where it stopped reading:
// after a scalar it rejected, before the bracket of a container it rejected, after the closing
// bracket of a record with a missing field or too few elements, after a member's key for a key
// it rejects, and after a whole value (and the whitespace behind it) for a message about the
// value as a whole. Messages about the document itself (top level) have no position.
#include "base/json_bind.h"

#include <cmath>
#include <variant>

#include "base/json_internal.h"
#include "base/text.h"

namespace zo::base::json {

std::string BindError::to_string() const {
  std::string out = path.empty() ? message : path + ": " + message;
  if (line != 0) out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return "";
    case 1: return q(names[0]);
    case 2: return q(names[0]) + " or " + q(names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
      }
      return out;
    }
  }
}

namespace {

// A number as the typed reader sees it: non-negative integers within 64 bits, negative ones
// within the signed range (but not -0), everything else as a double.
using Num = std::variant<uint64_t, int64_t, double>;

Num classify(const Value& v) {
  const std::string& t = v.number_text();
  if (v.number_kind() == NumberKind::kU64) return *v.as_u64();
  if (v.number_kind() == NumberKind::kI64 && t != "-0") return *v.as_i64();
  if (v.number_kind() == NumberKind::kI64) return -0.0;
  // as_f64 drops non-finite values; the literal still converts (to an infinity).
  if (auto f = v.as_f64()) return *f;
  return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
}

}  // namespace

Cursor Cursor::element(size_t index) const {
  Cursor c(this, value().items()[index]);
  c.index_ = index;
  c.is_index_ = true;
  return c;
}

Cursor Cursor::member(const Member& m) const {
  Cursor c(this, m.second);
  c.key_ = m.first;
  return c;
}

std::string Cursor::path() const {
  std::vector<const Cursor*> chain;
  for (const Cursor* c = this; c->parent_ != nullptr; c = c->parent_) chain.push_back(c);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index_) {
      out += "[" + std::to_string((*it)->index_) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key_;
    }
  }
  return out;
}

BindError Cursor::at(std::string message, std::optional<size_t> pos) const {
  BindError e{std::move(message), path(), 0, 0};
  if (mode_ == BindMode::kText && pos) {
    Error p = position_error(text_, *pos, "");
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

std::string Cursor::unexpected() const {
  const Value& v = value();
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: {
      Num n = classify(v);
      if (auto* u = std::get_if<uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
      if (auto* i = std::get_if<int64_t>(&n)) return "integer `" + std::to_string(*i) + "`";
      // The writer's float text, with NaN/inf spelled out.
      double d = std::get<double>(n);
      std::string text = std::isfinite(d) ? format_f64(d) : display_f64(d);
      return "floating point `" + text + "`";
    }
    case Kind::kString: return "string " + debug_quote(v.as_string());
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "";
}

std::optional<BindError> Cursor::number_out_of_range() const {
  const Value& v = value();
  if (mode_ != BindMode::kText || !v.is_number() || v.number_kind() != NumberKind::kF64) {
    return std::nullopt;
  }
  if (v.as_f64()) return std::nullopt;
  BindError e = at(msg::kNumberOutOfRange, v.end_offset());
  e.syntax = true;
  return e;
}

BindError Cursor::syntax_error() const {
  if (syntax_ != nullptr) return *syntax_;
  return BindError{msg::kEofWhileParsingValue, path(), 0, 0, true};
}

BindError Cursor::invalid_type(std::string_view expected) const {
  if (auto e = number_out_of_range()) return std::move(*e);
  const Value& v = value();
  // A rejected scalar has been read through; a rejected container has not been entered.
  size_t pos = v.is_array() || v.is_object() ? v.begin_offset() : v.end_offset();
  return at("invalid type: " + unexpected() + ", expected " + std::string(expected), pos);
}

BindError Cursor::invalid_value(std::string_view expected) const {
  return at("invalid value: " + unexpected() + ", expected " + std::string(expected), value().end_offset());
}

BindError Cursor::custom(std::string message) const {
  if (parent_ == nullptr) return at(std::move(message), std::nullopt);
  size_t pos = value().end_offset();
  while (pos < text_.size() && is_ws(text_[pos])) ++pos;
  return at(std::move(message), pos);
}

BindError Cursor::unknown_variant(std::span<const std::string_view> expected) const {
  std::string m = "unknown variant `" + value().as_string() + "`, ";
  m += expected.empty() ? "there are no variants" : "expected " + one_of(expected);
  return at(std::move(m), value().end_offset());
}

BindError Cursor::missing_field(std::string_view name) const {
  return at("missing field `" + std::string(name) + "`", value().end_offset());
}

namespace {

// Where the reader stands after reading a member's key: at the colon, or, when the colon is
// missing, at the byte found instead. Cursors that hold no text (inside try_read, from_value)
// have values whose offsets point into a text they do not see: nothing is read then.
size_t key_position(std::string_view text, const Member& m) {
  size_t pos = m.second.begin_offset();
  if (pos > text.size()) return pos;
  size_t j = pos;
  while (j > 0 && is_ws(text[j - 1])) --j;
  if (j > 0 && text[j - 1] == ':') return j - 1;
  return pos;
}

}  // namespace

BindError Cursor::at_key(const Member& m, std::string message) const {
  return at(std::move(message), key_position(text_, m));
}

BindError Cursor::duplicate_field(const Member& m, std::string_view name) const {
  return at_key(m, "duplicate field `" + std::string(name) + "`");
}

BindError Cursor::unknown_field(const Member& m, std::span<const std::string_view> expected) const {
  std::string msg = "unknown field `" + m.first + "`, ";
  msg += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return at_key(m, std::move(msg));
}

BindError Cursor::invalid_length(size_t n, std::string_view expected) const {
  return at("invalid length " + std::to_string(n) + ", expected " + std::string(expected), value().end_offset());
}

BindError Cursor::surplus_elements(size_t fields) const {
  size_t n = value().size();
  switch (mode_) {
    case BindMode::kText:
      // The reader expected the closing bracket and found the next element.
      return at(msg::kTrailingCharacters, value().items()[fields].begin_offset() + 1);
    case BindMode::kValue:
      return at("invalid length " + std::to_string(n) + ", expected fewer elements in array", std::nullopt);
    case BindMode::kContent: break;
  }
  return at("invalid length " + std::to_string(n) + ", expected fewer elements in sequence", std::nullopt);
}

namespace bind_detail {

std::optional<BindError> parse_for_binding(std::string_view text, Value& root) {
  std::string path;
  std::optional<Error> e = parse_partial(text, root, path);
  if (!e) return std::nullopt;
  return BindError{std::move(e->message), std::move(path), e->line, e->column, true};
}

Result<Value, BindError> parse_for_binding(std::string_view text) {
  Value root;
  std::optional<BindError> e = parse_for_binding(text, root);
  if (e) return err(std::move(*e));
  return root;
}

BindStatus read_bool(const Cursor& c, bool& out) {
  if (!c.value().is_bool()) return err(c.invalid_type("a boolean"));
  out = c.value().as_bool();
  return {};
}

BindStatus read_string(const Cursor& c, std::string& out) {
  if (!c.value().is_string()) return err(c.invalid_type("a string"));
  out = c.value().as_string();
  return {};
}

BindStatus read_unsigned(const Cursor& c, uint64_t max, std::string_view name, uint64_t& out) {
  if (!c.value().is_number()) return err(c.invalid_type(name));
  if (auto e = c.number_out_of_range()) return err(std::move(*e));
  Num n = classify(c.value());
  if (auto* u = std::get_if<uint64_t>(&n)) {
    if (*u > max) return err(c.invalid_value(name));
    out = *u;
    return {};
  }
  if (std::holds_alternative<int64_t>(n)) return err(c.invalid_value(name));
  return err(c.invalid_type(name));
}

BindStatus read_signed(const Cursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out) {
  if (!c.value().is_number()) return err(c.invalid_type(name));
  if (auto e = c.number_out_of_range()) return err(std::move(*e));
  Num n = classify(c.value());
  if (auto* u = std::get_if<uint64_t>(&n)) {
    if (*u > static_cast<uint64_t>(max)) return err(c.invalid_value(name));
    out = static_cast<int64_t>(*u);
    return {};
  }
  if (auto* i = std::get_if<int64_t>(&n)) {
    if (*i < min || *i > max) return err(c.invalid_value(name));
    out = *i;
    return {};
  }
  return err(c.invalid_type(name));
}

BindStatus read_double(const Cursor& c, std::string_view name, double& out) {
  if (!c.value().is_number()) return err(c.invalid_type(name));
  if (auto e = c.number_out_of_range()) return err(std::move(*e));
  Num n = classify(c.value());
  if (auto* u = std::get_if<uint64_t>(&n)) {
    out = static_cast<double>(*u);
  } else if (auto* i = std::get_if<int64_t>(&n)) {
    out = static_cast<double>(*i);
  } else {
    out = std::get<double>(n);
  }
  return {};
}

BindStatus read_integer_key(const Cursor& c, const Member& m, bool is_signed, int64_t min, uint64_t max,
                            std::string_view name, uint64_t& bits) {
  // Keys are numbers in quotes: an optional sign ('-' only for signed types) and digits.
  std::string_view k = m.first;
  bool negative = false;
  if (!k.empty() && (k[0] == '+' || (is_signed && k[0] == '-'))) {
    negative = k[0] == '-';
    k.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool ok = !k.empty();
  for (char ch : k) {
    if (ch < '0' || ch > '9' || mag > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10) {
      ok = false;
      break;
    }
    mag = mag * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (ok && !negative && mag <= max) {
    bits = mag;
    return {};
  }
  if (ok && negative && mag <= static_cast<uint64_t>(-(min + 1)) + 1) {
    bits = static_cast<uint64_t>(-static_cast<int64_t>(mag - 1) - 1);
    return {};
  }
  return err(c.at_key(m, "invalid type: string " + debug_quote(m.first) + ", expected " + std::string(name)));
}

Result<size_t, BindError> read_variant(const Cursor& c, std::span<const std::string_view> names) {
  const Value& v = c.value();
  auto lookup = [&](const Cursor& at, const std::string& name) -> Result<size_t, BindError> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return err(at.unknown_variant(names));
  };
  if (v.is_string()) return lookup(c, v.as_string());
  if (c.incomplete()) return err(c.syntax_error());
  if (c.mode() == BindMode::kText) {
    // The one-member object form {"name": null}.
    if (v.is_object() && v.size() == 1) {
      const Member& m = v.members()[0];
      size_t i = 0;
      while (i < names.size() && names[i] != m.first) ++i;
      if (i == names.size()) {
        // Placed after the key's closing quote.
        std::string msg = "unknown variant `" + m.first + "`, ";
        msg += names.empty() ? "there are no variants" : "expected " + one_of(names);
        size_t pos = m.second.begin_offset();
        while (pos > 0 && (is_ws(c.text_[pos - 1]) || c.text_[pos - 1] == ':')) --pos;
        return err(c.at(std::move(msg), pos));
      }
      Cursor inner = c.member(m);
      if (!m.second.is_null()) return err(inner.invalid_type("unit"));
      return i;
    }
    // Anything else is not the start of an enum value.
    size_t pos = v.begin_offset() + 1;
    return err(c.at(msg::kExpectedValue, pos));
  }
  if (v.is_object() && v.size() == 1) {
    const Member& m = v.members()[0];
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == m.first) {
        if (!m.second.is_null()) return err(c.member(m).invalid_type("unit"));
        return i;
      }
    }
    return err(c.at("unknown variant `" + m.first + "`, expected " + one_of(names), std::nullopt));
  }
  return err(c.invalid_type("string or map"));
}

}  // namespace bind_detail
}  // namespace zo::base::json
