// Typed writing: turns records, enums, lists, maps and scalars into a Value, using the same
// RecordSpec/EnumSpec descriptions as the reader (json_bind.h).
//
//   json::Value v = json::to_value(message);     // {"role": "user", "content": null}
//   std::string text = json::write(json::to_value(message));
//
// Records become objects with the fields in declaration order (the alias is not used). An empty
// std::optional is written as null, or left out when its field has kSkipIfNone. 32-bit floats
// get their own shortest text (0.1f -> 0.1); non-finite floats become null. Enums are written by
// their names. std::map keys come out in the map's (ascending) order. Other types: specialise
// Encoder<T> with `static Value encode(const T&)`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/json_bind.h"

namespace zo::base::json {

template <class T, class Enable = void>
struct Encoder;  // static Value encode(const T&)

template <class T>
Value to_value(const T& v) {
  return Encoder<T>::encode(v);
}

template <class T>
struct Encoder<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, char>>> {
  static Value encode(T v) { return Value(v); }
};

template <>
struct Encoder<std::string> {
  static Value encode(const std::string& v) { return Value(v); }
};

template <>
struct Encoder<Value> {
  static Value encode(const Value& v) { return v; }
};

template <class T>
struct Encoder<std::optional<T>> {
  static Value encode(const std::optional<T>& v) { return v ? to_value(*v) : Value(); }
};

template <class T>
struct Encoder<std::vector<T>> {
  static Value encode(const std::vector<T>& v) {
    Array items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(to_value(e));
    return Value(std::move(items));
  }
};

template <class T>
struct Encoder<std::map<std::string, T>> {
  static Value encode(const std::map<std::string, T>& m) {
    Object members;
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.emplace_back(k, to_value(v));
    return Value(std::move(members));
  }
};

// Integer keys are written as decimal strings.
template <class K, class T>
requires(std::is_integral_v<K> && !std::is_same_v<K, bool>) struct Encoder<std::map<K, T>> {
  static Value encode(const std::map<K, T>& m) {
    Object members;
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.emplace_back(std::to_string(k), to_value(v));
    return Value(std::move(members));
  }
};

template <class E>
struct Encoder<E, std::enable_if_t<bind_detail::HasEnumSpec<E>::value>> {
  static Value encode(E e) { return Value(enum_name(e)); }
};

template <class T>
struct Encoder<T, std::enable_if_t<bind_detail::HasRecordSpec<T>::value>> {
  static Value encode(const T& record) {
    Object members;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = f.get(record);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (bind_detail::IsOptional<M>::value) {
                  if (!m && (f.flags & kSkipIfNone)) return;
                }
                members.emplace_back(std::string(f.name), to_value(m));
              }(),
              ...);
        },
        RecordSpec<T>::kFields);
    return Value(std::move(members));
  }
};

}  // namespace zo::base::json
