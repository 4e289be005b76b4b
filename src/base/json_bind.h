// Typed binding: reading C++ records, lists, maps, enums and scalars out of JSON with the
// reader's messages, field paths and positions.
//
// A record is described once, declaratively, by specialising RecordSpec:
//
//   struct Message { std::string role; std::optional<std::string> content; uint32_t n = 4; };
//   template <> struct json::RecordSpec<Message> {
//     static constexpr std::string_view kName = "OpenAiChatMessage";   // "struct <kName>"
//     static constexpr auto kFields = std::tuple{
//         json::field("role", &Message::role),                       // required
//         json::field("content", &Message::content),                 // optional: absent/null
//         json::field("n", &Message::n, json::kDefault),             // absent keeps 4
//     };
//     static constexpr bool kDenyUnknown = false;                    // optional, default false
//   };
//   Result<Message, BindError> m = json::from_text<Message>(body);
//
// Object form: keys matched exactly (a field may have one alias); unknown keys skipped (or
// "unknown field `x`, expected ..." with kDenyUnknown); a field given twice is
// "duplicate field `x`" (also when both values are null); at the end the first absent required
// field in declaration order is "missing field `x`". A std::optional field is absent or null ->
// nullopt and never missing. kDefault fields keep the value of a default-constructed record.
// Array form: elements are the fields in declaration order; trailing kDefault fields may be left
// off; a shorter array is "invalid length N, expected struct X with M elements".
//
// Enums (by name): specialise EnumSpec with kName and kVariants {{"snake_name", E::kValue}, ...}.
// Other types: specialise Binder<T> with `static BindStatus read(const Cursor&, T&)`, using the
// Cursor's error builders; try_read() tries an alternative without reporting (untagged enums:
// finish with cursor.untagged_mismatch("Name")).
//
// Two entry points with the two behaviours callers see:
// - from_text: reads a document; errors carry the path of the value at fault ("messages[0]
//   .content", empty at the top) and the line/column where the reader stopped. Malformed text is
//   bound as far as it is well-formed, so a type error before the point where the text breaks
//   wins over the syntax error, as in a reader that binds while it scans; BindError::syntax
//   tells the two kinds apart.
// - from_value: reads a Value built or parsed before; errors have no position, a key given twice
//   in the tree counts once (its last value), and a record array with more elements than fields
//   is "invalid length N, expected fewer elements in array".
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/indirect_optional.h"
#include "base/json.h"
#include "base/result.h"

namespace zo::base::json {

struct BindError {
  std::string message;  // e.g. "missing field `role`"
  std::string path;     // e.g. "messages[1]"; empty for the document itself
  size_t line = 0;      // 0: no position
  size_t column = 0;
  // The text is not well-formed JSON (a syntax or end-of-input error, "trailing characters",
  // "recursion limit exceeded", "number out of range"), as opposed to well-formed JSON that
  // does not fit the type.
  bool syntax = false;

  // "<path>: <message> at line L column C", without the parts that are empty/absent.
  std::string to_string() const;
  // The reader's own error: message and position, without the path.
  Error error() const { return Error{message, line, column}; }
};
using BindStatus = Result<void, BindError>;

class Cursor;
namespace bind_detail {
Result<size_t, BindError> read_variant(const Cursor& c, std::span<const std::string_view> names);
}

// How a read reports and treats duplicates and surplus elements (see the header comment).
enum class BindMode : uint8_t {
  kText,     // from_text: positions, duplicate keys are errors
  kValue,    // from_value: no positions, last duplicate wins
  kContent,  // inside try_read: no positions, duplicate keys are errors
};

// The place of one value during a read: the value, its path, and the document it came from.
// Cursors live on the stack for the duration of one read call; children point to parents.
class Cursor {
 public:
  // A root cursor. `text` is the document `v` was parsed from (kText only); `syntax` the error
  // that cut a partial tree short (see from_text), if any.
  Cursor(const Value& v, BindMode mode, std::string_view text = {}, const BindError* syntax = nullptr)
      : v_(&v), mode_(mode), text_(text), syntax_(syntax) {}

  const Value& value() const { return *v_; }
  BindMode mode() const { return mode_; }
  Cursor element(size_t index) const;    // REQUIRES: value().is_array()
  Cursor member(const Member& m) const;  // m: a member of value()

  // The path of this value as shown in errors ("messages[0].content").
  std::string path() const;

  // Malformed text is read as far as it goes, so that errors in the well-formed part come first
  // as they would in a reader that binds while it scans. A binder that reaches the point where
  // the text broke off (an incomplete value) reports syntax_error().
  bool incomplete() const { return v_->is_incomplete(); }
  BindError syntax_error() const;
  const BindError* syntax() const { return syntax_; }

  // Errors about this value, placed and worded as the reader does.
  // "invalid type: <what this is>, expected <expected>"
  BindError invalid_type(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>"
  BindError invalid_value(std::string_view expected) const;
  // A message about this value as a whole (untagged mismatch, custom checks).
  BindError custom(std::string message) const;
  BindError untagged_mismatch(std::string_view enum_name) const {
    if (incomplete()) return syntax_error();
    return custom("data did not match any variant of untagged enum " + std::string(enum_name));
  }
  // "unknown variant `x`, expected ..." for a string value.
  BindError unknown_variant(std::span<const std::string_view> expected) const;
  // Record-level errors: this cursor is the record (object or array).
  BindError missing_field(std::string_view name) const;
  // A message about member m's key (placed right after the key).
  BindError at_key(const Member& m, std::string message) const;
  BindError duplicate_field(const Member& m, std::string_view name) const;
  BindError unknown_field(const Member& m, std::span<const std::string_view> expected) const;
  BindError invalid_length(size_t n, std::string_view expected) const;
  // The array has more elements than the record has positional `fields`.
  BindError surplus_elements(size_t fields) const;
  // Text mode: a number literal whose value is beyond the f64 range is "number out of range".
  std::optional<BindError> number_out_of_range() const;

  // What this value is, in the reader's words: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;

 private:
  Cursor(const Cursor* parent, const Value& v)
      : v_(&v), parent_(parent), mode_(parent->mode_), text_(parent->text_), syntax_(parent->syntax_) {}
  BindError at(std::string message, std::optional<size_t> pos) const;
  friend Result<size_t, BindError> bind_detail::read_variant(const Cursor&, std::span<const std::string_view>);

  const Value* v_;
  const Cursor* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  bool is_index_ = false;
  BindMode mode_;
  std::string_view text_;
  const BindError* syntax_ = nullptr;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

template <class T, class Enable = void>
struct Binder;  // static BindStatus read(const Cursor&, T&)

template <class T>
struct RecordSpec;  // see the header comment

template <class E>
struct EnumSpec;  // kName, kVariants: array of pair<string_view, E>

template <class T>
BindStatus read(const Cursor& c, T& out) {
  // A value the text broke off in; containers report it after their complete part.
  if (c.incomplete() && !c.value().is_array() && !c.value().is_object()) {
    return err(c.syntax_error());
  }
  return Binder<T>::read(c, out);
}

// Reads `c`'s value into `out` as an alternative of an untagged choice: no error is reported,
// duplicates still count as errors. `out` may be partly written on failure.
template <class T>
bool try_read(const Cursor& c, T& out) {
  Cursor content(c.value(), c.mode() == BindMode::kValue ? BindMode::kValue : BindMode::kContent, {}, c.syntax());
  return read(content, out).ok();
}

namespace bind_detail {
// Parses `text` as far as it is well-formed into `root`; the syntax error, if any.
std::optional<BindError> parse_for_binding(std::string_view text, Value& root);
// The whole tree or the syntax error (with its path). Prefer from_text, which also reports
// errors of the well-formed part before a syntax error, as a scanning reader would.
Result<Value, BindError> parse_for_binding(std::string_view text);
}  // namespace bind_detail

template <class T>
Result<T, BindError> from_value(const Value& v) {
  T out{};
  Cursor c(v, BindMode::kValue);
  ZO_RETURN_IF_ERROR(read(c, out));
  return out;
}

template <class T>
Result<T, BindError> from_text(std::string_view text) {
  Value root;
  std::optional<BindError> syntax = bind_detail::parse_for_binding(text, root);
  T out{};
  Cursor c(root, BindMode::kText, text, syntax ? &*syntax : nullptr);
  ZO_RETURN_IF_ERROR(read(c, out));
  // Errors of the text after a complete value ("trailing characters") come last.
  if (syntax) return err(std::move(*syntax));
  return out;
}

// ---- Record descriptions ------------------------------------------------------------------

// kDefault: absent (or left off a positional array) keeps the default-constructed value.
// kSkipIfNone: writers (json_encode.h) leave out an empty std::optional.
// kKeyOnly: read from its key only, never by position; the array form ends before it (such
// fields come last, and need kDefault).
enum FieldFlags : uint8_t { kNone = 0, kDefault = 1, kSkipIfNone = 2, kKeyOnly = 4 };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  uint8_t flags = kNone;
  std::string_view alias = {};

  constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  M& get(T& record) const { return record.*member; }
  const M& get(const T& record) const { return record.*member; }
};

// A key of the record's own JSON object that is kept in a member of a member record: records
// that share a group of keys (the sampling keys of two requests) hold the group as one struct
// while their JSON stays flat.
template <class T, class S, class M>
struct NestedField {
  std::string_view name;
  S T::*outer;
  M S::*member;
  uint8_t flags = kNone;
  std::string_view alias = {};

  constexpr NestedField with_alias(std::string_view a) const {
    NestedField f = *this;
    f.alias = a;
    return f;
  }
  M& get(T& record) const { return (record.*outer).*member; }
  const M& get(const T& record) const { return (record.*outer).*member; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, uint8_t flags = kNone) {
  return Field<T, M>{name, member, flags};
}

template <class T, class S, class M>
constexpr NestedField<T, S, M> field(std::string_view name, S T::*outer, M S::*member, uint8_t flags = kNone) {
  return NestedField<T, S, M>{name, outer, member, flags};
}

namespace bind_detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
template <class M>
struct IsOptional<IndirectOptional<M>> : std::true_type {};

template <class T, class = void>
struct HasRecordSpec : std::false_type {};
template <class T>
struct HasRecordSpec<T, std::void_t<decltype(RecordSpec<T>::kFields)>> : std::true_type {};

template <class T, class = void>
struct HasEnumSpec : std::false_type {};
template <class T>
struct HasEnumSpec<T, std::void_t<decltype(EnumSpec<T>::kVariants)>> : std::true_type {};

template <class T, class = void>
struct DenyUnknown : std::false_type {};
template <class T>
struct DenyUnknown<T, std::void_t<decltype(RecordSpec<T>::kDenyUnknown)>>
    : std::bool_constant<RecordSpec<T>::kDenyUnknown> {};

// The names a record accepts, in declaration order (aliases not listed, as in messages).
template <class T>
constexpr auto field_names() {
  constexpr auto& fields = RecordSpec<T>::kFields;
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
}

// Calls fn(field, std::integral_constant<size_t, I>) for the field with index `i`.
template <class Tuple, class Fn, size_t... I>
void visit_field(const Tuple& t, size_t i, Fn&& fn, std::index_sequence<I...>) {
  ((i == I ? (fn(std::get<I>(t)), 0) : 0), ...);
}

template <class T>
struct RecordReader {
  static constexpr auto& kFields = RecordSpec<T>::kFields;
  static constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  static constexpr auto kNames = field_names<T>();

  static std::string expecting() { return "struct " + std::string(RecordSpec<T>::kName); }

  template <class Fn>
  static void with_field(size_t i, Fn&& fn) {
    visit_field(kFields, i, fn, std::make_index_sequence<kCount>{});
  }

  static constexpr auto kAliases =
      std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.alias...}; }, kFields);

  static std::optional<size_t> index_of(std::string_view key) {
    for (size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == key || (!kAliases[i].empty() && kAliases[i] == key)) return i;
    }
    return std::nullopt;
  }

  static BindStatus read(const Cursor& c, T& out) {
    const Value& v = c.value();
    if (v.is_object()) return read_object(c, out);
    if (v.is_array()) return read_array(c, out);
    return err(c.invalid_type(expecting()));
  }

  static BindStatus read_object(const Cursor& c, T& out) {
    std::array<bool, kCount> seen{};
    const Value& v = c.value();
    for (const Member& m : v.members()) {
      // A tree read in value mode behaves as a map: only the last of equal keys counts.
      if (c.mode() == BindMode::kValue && v.find(m.first) != &m.second) continue;
      std::optional<size_t> idx = index_of(m.first);
      if (!idx) {
        if constexpr (DenyUnknown<T>::value) return err(c.unknown_field(m, kNames));
        if (m.second.is_incomplete()) return err(c.syntax_error());
        continue;
      }
      if (seen[*idx]) return err(c.duplicate_field(m, kNames[*idx]));
      seen[*idx] = true;
      Cursor child = c.member(m);
      BindStatus st;
      with_field(*idx, [&](const auto& f) { st = json::read(child, f.get(out)); });
      if (!st.ok()) return st;
    }
    if (c.incomplete()) return err(c.syntax_error());
    for (size_t i = 0; i < kCount; ++i) {
      if (seen[i]) continue;
      std::optional<BindError> missing;
      with_field(i, [&](const auto& f) {
        using M = std::remove_cvref_t<decltype(f.get(out))>;
        if constexpr (IsOptional<M>::value) {
          if (!(f.flags & kDefault)) f.get(out) = std::nullopt;
        } else {
          if (!(f.flags & kDefault)) missing = c.missing_field(f.name);
        }
      });
      if (missing) return err(std::move(*missing));
    }
    return {};
  }

  // The fields the array form takes by position: those before the first key-only one.
  static constexpr size_t kPositional = std::apply(
      [](const auto&... f) {
        size_t n = 0;
        bool open = true;
        ((open = open && !(f.flags & kKeyOnly), n += open ? 1 : 0), ...);
        return n;
      },
      kFields);

  static BindStatus read_array(const Cursor& c, T& out) {
    const Array& items = c.value().items();
    for (size_t i = 0; i < kPositional; ++i) {
      if (i < items.size()) {
        Cursor child = c.element(i);
        BindStatus st;
        with_field(i, [&](const auto& f) { st = json::read(child, f.get(out)); });
        if (!st.ok()) return st;
        continue;
      }
      if (c.incomplete()) return err(c.syntax_error());
      bool has_default = false;
      with_field(i, [&](const auto& f) { has_default = (f.flags & kDefault) != 0; });
      if (!has_default) {
        return err(c.invalid_length(i, expecting() + " with " + std::to_string(kPositional) + " elements"));
      }
    }
    if (items.size() > kPositional) return err(c.surplus_elements(kPositional));
    if (c.incomplete()) return err(c.syntax_error());
    return {};
  }
};

BindStatus read_bool(const Cursor& c, bool& out);
BindStatus read_string(const Cursor& c, std::string& out);
BindStatus read_unsigned(const Cursor& c, uint64_t max, std::string_view name, uint64_t& out);
BindStatus read_signed(const Cursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out);
BindStatus read_double(const Cursor& c, std::string_view name, double& out);
// An integer map key; the value is returned as its two's-complement bits.
BindStatus read_integer_key(const Cursor& c, const Member& m, bool is_signed, int64_t min, uint64_t max,
                            std::string_view name, uint64_t& bits);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace bind_detail

// ---- Binders for the common types ---------------------------------------------------------

template <>
struct Binder<bool> {
  static BindStatus read(const Cursor& c, bool& out) { return bind_detail::read_bool(c, out); }
};

template <>
struct Binder<std::string> {
  static BindStatus read(const Cursor& c, std::string& out) { return bind_detail::read_string(c, out); }
};

template <class T>
struct Binder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static BindStatus read(const Cursor& c, T& out) {
    constexpr std::string_view name = bind_detail::integer_name<T>();
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      ZO_RETURN_IF_ERROR(
          bind_detail::read_signed(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name, v));
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      ZO_RETURN_IF_ERROR(bind_detail::read_unsigned(c, std::numeric_limits<T>::max(), name, v));
      out = static_cast<T>(v);
    }
    return {};
  }
};

template <class T>
struct Binder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static BindStatus read(const Cursor& c, T& out) {
    double v = 0;
    ZO_RETURN_IF_ERROR(bind_detail::read_double(c, sizeof(T) == 4 ? "f32" : "f64", v));
    out = static_cast<T>(v);
    return {};
  }
};

namespace bind_detail {

// null -> empty; anything else is read as the optional's value type T.
template <class T, class O>
BindStatus read_optional(const Cursor& c, O& out) {
  if (c.value().is_null()) {
    out.reset();
    return {};
  }
  T v{};
  ZO_RETURN_IF_ERROR(json::read(c, v));
  out = std::move(v);
  return {};
}

}  // namespace bind_detail

template <class T>
struct Binder<std::optional<T>> {
  static BindStatus read(const Cursor& c, std::optional<T>& out) { return bind_detail::read_optional<T>(c, out); }
};

template <class T>
struct Binder<IndirectOptional<T>> {
  static BindStatus read(const Cursor& c, IndirectOptional<T>& out) { return bind_detail::read_optional<T>(c, out); }
};

template <class T>
struct Binder<std::vector<T>> {
  static BindStatus read(const Cursor& c, std::vector<T>& out) {
    if (!c.value().is_array()) return err(c.invalid_type("a sequence"));
    out.clear();
    out.resize(c.value().items().size());
    for (size_t i = 0; i < out.size(); ++i) {
      ZO_RETURN_IF_ERROR(json::read(c.element(i), out[i]));
    }
    if (c.incomplete()) return err(c.syntax_error());
    return {};
  }
};

// Objects as maps: a later duplicate key replaces the earlier value.
template <class T>
struct Binder<std::map<std::string, T>> {
  static BindStatus read(const Cursor& c, std::map<std::string, T>& out) {
    if (!c.value().is_object()) return err(c.invalid_type("a map"));
    out.clear();
    for (const Member& m : c.value().members()) {
      T v{};
      ZO_RETURN_IF_ERROR(json::read(c.member(m), v));
      out.insert_or_assign(m.first, std::move(v));
    }
    if (c.incomplete()) return err(c.syntax_error());
    return {};
  }
};

// Objects whose keys are integers in quotes ({"3": ...}); a later duplicate key replaces the
// earlier value.
template <class K, class T>
requires(std::is_integral_v<K> && !std::is_same_v<K, bool>) struct Binder<std::map<K, T>> {
  static BindStatus read(const Cursor& c, std::map<K, T>& out) {
    if (!c.value().is_object()) return err(c.invalid_type("a map"));
    out.clear();
    for (const Member& m : c.value().members()) {
      uint64_t bits = 0;
      ZO_RETURN_IF_ERROR(bind_detail::read_integer_key(
          c, m, std::is_signed_v<K>, static_cast<int64_t>(std::numeric_limits<K>::min()),
          static_cast<uint64_t>(std::numeric_limits<K>::max()), bind_detail::integer_name<K>(), bits));
      T v{};
      ZO_RETURN_IF_ERROR(json::read(c.member(m), v));
      out.insert_or_assign(static_cast<K>(bits), std::move(v));
    }
    if (c.incomplete()) return err(c.syntax_error());
    return {};
  }
};

// Any JSON value, kept as a tree.
template <>
struct Binder<Value> {
  static BindStatus read(const Cursor& c, Value& out) {
    if (c.incomplete()) return err(c.syntax_error());
    out = c.value();
    return {};
  }
};

template <class T>
struct Binder<T, std::enable_if_t<bind_detail::HasRecordSpec<T>::value>> {
  static BindStatus read(const Cursor& c, T& out) { return bind_detail::RecordReader<T>::read(c, out); }
};

template <class E>
struct Binder<E, std::enable_if_t<bind_detail::HasEnumSpec<E>::value>> {
  static BindStatus read(const Cursor& c, E& out) {
    static const auto names = [] {
      std::vector<std::string_view> n;
      for (const auto& v : EnumSpec<E>::kVariants) n.push_back(v.first);
      return n;
    }();
    ZO_TRY(size_t i, bind_detail::read_variant(c, names));
    out = EnumSpec<E>::kVariants[i].second;
    return {};
  }
};

// The snake_case name of an enum value (for writers); empty when not listed.
template <class E>
std::string_view enum_name(E e) {
  for (const auto& v : EnumSpec<E>::kVariants) {
    if (v.second == e) return v.first;
  }
  return {};
}

}  // namespace zo::base::json
