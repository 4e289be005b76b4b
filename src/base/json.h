// JSON: a strict reader, a value tree and writers, with the message texts and float texts the
// rest of the system relies on.
//
// Reader. `parse` accepts exactly RFC 8259 JSON over UTF-8 (no comments, no trailing commas, no
// byte-order mark, nesting of at most 127 arrays/objects). Failures carry the reader's message
// ("expected value", "trailing characters", "EOF while parsing a string", ...) and the 1-based
// line and the column of the position where the reader stopped (the column counts bytes on
// the line; 0 when the reader stopped at the very start of a line, e.g. on empty input).
//
// Value tree. Numbers keep the literal text they were read with and an integer/float kind:
// "7" is u64, "-7" is i64, "7.0", "1e2" and integers beyond 64 bits are f64. Objects keep their
// members in document order, duplicates included (the typed binder in json_bind.h reports
// those as "duplicate field `x`"); `find` answers the last occurrence, as a map built from the
// document would. Parsed values also remember where they were in the text (byte offsets),
// which the binder uses to place its errors.
//
//   ZO_TRY(json::Value doc, json::parse(text));   // error type json::Error
//   if (const json::Value* v = doc.find("vocab_size"); v && v->is_u64()) n = *v->as_u64();
//   std::string out = json::write_pretty(doc);
//
// Writers. `write` is compact, `write_pretty` indents by two spaces ("key": value, "[]"/"{}"
// for empty containers); strings escape `"`, `\`, \b \f \n \r \t and other control characters as
// \u00XX, everything else is written as UTF-8. Numbers read from text are written back with
// their text. Values are plain data: not synchronised, safe to read from many threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zo::base::json {

// Reader error. `line` 0 means the error has no position (then to_string() is the message).
struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // message + " at line L column C", or the message alone without a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
enum class NumberKind : uint8_t { kU64, kI64, kF64 };

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;           // null
  Value(std::nullptr_t) {}     // NOLINT
  Value(bool b) : data_(b) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      set_integer(static_cast<int64_t>(n));
    } else {
      set_unsigned(static_cast<uint64_t>(n));
    }
  }
  // A non-finite float becomes null (JSON has no NaN or infinity). The text is the shortest
  // round-trip form of the value in its own width (format_f64 / format_f32).
  Value(double d);                                      // NOLINT
  Value(float f);                                       // NOLINT
  Value(const char* s) : data_(std::string(s)) {}       // NOLINT
  Value(std::string s) : data_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT
  Value(Array items) : data_(std::move(items)) {}       // NOLINT
  Value(Object members) : data_(std::move(members)) {}  // NOLINT

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }
  // A number from its literal JSON text. Returns null when `text` is not a JSON number.
  static Value number_from_text(std::string_view text);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Number kinds. is_u64: a non-negative integer literal within 64 bits; is_i64: an integer
  // within the signed 64-bit range (so small non-negative integers are both); is_f64: a literal
  // with a fraction or exponent, or an integer beyond the 64-bit ranges.
  bool is_u64() const;
  bool is_i64() const;
  bool is_f64() const;
  NumberKind number_kind() const;  // REQUIRES: is_number()
  // nullopt when this is not a number of a fitting kind. as_f64 answers for every number
  // whose value is finite (integers converted), nullopt for e.g. 1e400.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string& number_text() const;  // REQUIRES: is_number()

  bool as_bool() const;                  // REQUIRES: is_bool()
  const std::string& as_string() const;  // REQUIRES: is_string()

  // Arrays. REQUIRES: is_array().
  const Array& items() const;
  Array& items();
  void push_back(Value v);

  // Objects. REQUIRES: is_object() (find also answers nullptr on non-objects).
  const Object& members() const;
  Object& members();
  // The last member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value reached by following `keys` through nested objects (find at each step), or nullptr
  // when a key is missing or a step is not an object. An empty path answers this value.
  const Value* find_path(std::initializer_list<std::string_view> keys) const;
  // Replaces the value of the first member named `key` (removing later duplicates), or
  // appends a new member.
  void set(std::string_view key, Value v);
  // Removes every member named `key`; returns whether there was one.
  bool erase(std::string_view key);

  // Elements of an array or members of an object; 0 for scalars.
  size_t size() const;

  // Structural equality: numbers compare by literal text ("1" != "1.0"), objects without regard
  // to member order (a later duplicate key wins, as in find).
  bool operator==(const Value& other) const;

  // Byte offsets in the parsed text: begin is the first byte of the value, end one past its last
  // byte. Both 0 for values that were not parsed.
  size_t begin_offset() const { return begin_; }
  size_t end_offset() const { return end_; }
  void set_offsets(size_t begin, size_t end) {
    begin_ = begin;
    end_ = end;
  }
  // Only in the partial trees the typed binder reads from malformed text (json_bind.h): this
  // value was cut short by a syntax error. Never set in trees returned by parse().
  bool is_incomplete() const { return incomplete_; }

 private:
  struct Number {
    std::string text;
    NumberKind kind = NumberKind::kU64;
    union {
      uint64_t u;
      int64_t i;
      double f;
    };
    Number() : u(0) {}
  };
  void set_integer(int64_t n);
  void set_unsigned(uint64_t n);
  const Number& number() const;
  friend class Parser;

  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool incomplete_ = false;
};

// An error at byte index `pos` of `text` (clamped to its size), with the line and column the
// reader reports for that index.
Error position_error(std::string_view text, size_t pos, std::string message);

// The optional's value, or null when it is empty.
template <class T>
Value or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

// Parses one JSON document; only whitespace may follow it ("trailing characters").
Result<Value, Error> parse(std::string_view text);

struct WriteOptions {
  bool pretty = false;     // two-space indent, one member/element per line
  bool sort_keys = false;  // members in ascending byte order of their keys, at every depth
};
std::string write(const Value& v, const WriteOptions& options);
inline std::string write(const Value& v) { return write(v, WriteOptions{}); }
inline std::string write_pretty(const Value& v) { return write(v, WriteOptions{.pretty = true}); }
// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);

// Float texts. All use the shortest decimal digits that read back to the same value.
// format_f64 / format_f32: the JSON writer's form: "0.1", "2.0", "1e-6", "1e16", "1.5e300",
// "-0.0"; fixed notation while the decimal point falls within 16 digits left of the first digit
// and 5 right of it ("0.00001", "1000000000000000.0"), exponent form otherwise. Non-finite
// values give "null".
std::string format_f64(double d);
std::string format_f32(float f);
// Python's float repr: "0.1", "2.0", "1e-06", "1e+16", "inf", "-inf", "nan".
std::string python_repr_f64(double d);
// Display form without exponent, always with a decimal point ("10.0", "0.0000001",
// "100000000000000000000.0"); "NaN", "inf", "-inf". Used in "floating point `..`" messages.
std::string display_f64(double d);
// Debug form: fixed for 1e-4 <= |d| < 1e16 (and zero) with at least one decimal ("2.0"), exponent
// form otherwise ("1e-7", "1.5e300", "1e16"); "NaN", "inf", "-inf".
std::string debug_f64(double d);
std::string debug_f32(float f);

}  // namespace zo::base::json
