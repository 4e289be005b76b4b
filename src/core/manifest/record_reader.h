// Internal to the manifest readers: typed reading of records out of a parsed JSON value, with
// the reader's message texts and the line and column of the offending text.
//
// A record is described by a table of fields (key, required or not, how to read the value into
// the record). read_record accepts the record as an object (exact key match, unknown keys
// skipped, duplicates refused, missing required keys reported in table order) or as an array of
// its fields in table order. Positions come from the value's offsets in `text`; a value that
// was not parsed from `text` (the JSON value form) gives errors without a position.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zo::core::manifest_internal {

using base::json::Value;
using Status = base::Result<void, base::json::Error>;

class Reader {
 public:
  // `text` is the document `Value`s were parsed from, or empty for built values.
  explicit Reader(std::string_view text) : text_(text) {}

  // Errors placed at the last byte of `v` (type and range errors, missing fields) or at its
  // first byte (an unexpected value where the reader looked for something else).
  base::json::Error at_end(const Value& v, std::string message) const;
  base::json::Error at_begin(const Value& v, std::string message) const;
  // At the closing quote of the key of the member whose value is `v`.
  base::json::Error at_key(const Value& v, std::string message) const;

  base::json::Error invalid_type(const Value& v, std::string_view expected) const;

 private:
  base::json::Error at_index(std::size_t index, std::string message) const;
  std::string_view text_;
};

// How a value shows in messages: "integer `5`", "string \"x\"", "null", "map", ...
std::string unexpected_text(const Value& v);

// Scalars. Integers take JSON integers in range (a fraction or exponent is an invalid type, an
// out-of-range or negative integer an invalid value); f32 takes any number.
Status read_value(const Reader& r, const Value& v, std::uint32_t& out);
Status read_value(const Reader& r, const Value& v, std::uint64_t& out);
Status read_value(const Reader& r, const Value& v, float& out);
Status read_value(const Reader& r, const Value& v, bool& out);
Status read_value(const Reader& r, const Value& v, std::string& out);

// `null` is absent; anything else is read as T.
template <class T>
Status read_value(const Reader& r, const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  ZO_RETURN_IF_ERROR(read_value(r, v, item));
  out = std::move(item);
  return {};
}

template <class T>
Status read_value(const Reader& r, const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return base::err(r.invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const Value& element : v.items()) {
    T item{};
    ZO_RETURN_IF_ERROR(read_value(r, element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Text keys; a later duplicate member replaces the earlier value.
Status read_value(const Reader& r, const Value& v, std::map<std::string, std::uint32_t>& out);
// Keys are the decimal text of an unsigned 32-bit integer.
Status read_value(const Reader& r, const Value& v,
                  std::map<std::uint32_t, std::uint32_t>& out);

// An enumeration value: a JSON string, or a one-key object {"spelling": null}. Anything else is
// "expected value". Returns the spelling read.
base::Result<std::string, base::json::Error> read_variant(const Reader& r, const Value& v);
// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view text,
                                    const std::vector<std::string_view>& spellings);

template <class R>
struct Field {
  const char* key;
  bool required;
  std::function<Status(const Reader&, const Value&, R&)> read;
};

template <class R, class T>
Field<R> field(const char* key, T R::*member, bool required = false) {
  return Field<R>{key, required, [member](const Reader& r, const Value& v, R& record) {
                    return read_value(r, v, record.*member);
                  }};
}

constexpr bool kRequired = true;

// Reads `v` into `out` (which holds the defaults on entry). `name` is the record's name in
// messages ("NativeTensorSpec").
template <class R>
Status read_record(const Reader& r, const Value& v, std::string_view name,
                   const std::vector<Field<R>>& fields, R& out) {
  const std::string expected = "struct " + std::string(name);
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.members()) {
      std::size_t i = 0;
      while (i < fields.size() && key != fields[i].key) ++i;
      if (i == fields.size()) continue;  // unknown key: skipped
      if (seen[i]) return base::err(r.at_key(value, "duplicate field `" + key + "`"));
      seen[i] = true;
      ZO_RETURN_IF_ERROR(fields[i].read(r, value, out));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return base::err(r.at_end(v, std::string("missing field `") + fields[i].key + "`"));
      }
    }
    return {};
  }
  if (v.is_array()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i >= fields.size()) return base::err(r.at_begin(items[i], "trailing characters"));
      ZO_RETURN_IF_ERROR(fields[i].read(r, items[i], out));
    }
    for (std::size_t i = items.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        return base::err(r.at_end(v, "invalid length " + std::to_string(i) + ", expected " +
                                         expected + " with " + std::to_string(fields.size()) +
                                         " elements"));
      }
    }
    return {};
  }
  return base::err(r.invalid_type(v, expected));
}

}  // namespace zo::core::manifest_internal
