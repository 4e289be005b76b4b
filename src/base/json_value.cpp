#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"

namespace zo::base::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Value::Value(double d) {
  if (!std::isfinite(d)) return;
  Number n;
  n.text = format_f64(d);
  n.kind = NumberKind::kF64;
  n.f = d;
  data_ = std::move(n);
}

Value::Value(float f) {
  if (!std::isfinite(f)) return;
  Number n;
  n.text = format_f32(f);
  n.kind = NumberKind::kF64;
  n.f = static_cast<double>(f);
  data_ = std::move(n);
}

void Value::set_integer(int64_t v) {
  if (v >= 0) {
    set_unsigned(static_cast<uint64_t>(v));
    return;
  }
  Number n;
  n.text = std::to_string(v);
  n.kind = NumberKind::kI64;
  n.i = v;
  data_ = std::move(n);
}

void Value::set_unsigned(uint64_t v) {
  Number n;
  n.text = std::to_string(v);
  n.kind = NumberKind::kU64;
  n.u = v;
  data_ = std::move(n);
}

const Value::Number& Value::number() const {
  ZO_CHECK(is_number());
  return std::get<Number>(data_);
}

NumberKind Value::number_kind() const { return number().kind; }
const std::string& Value::number_text() const { return number().text; }

bool Value::is_u64() const { return is_number() && number().kind == NumberKind::kU64; }
bool Value::is_i64() const { return as_i64().has_value(); }
bool Value::is_f64() const { return is_number() && number().kind == NumberKind::kF64; }

std::optional<uint64_t> Value::as_u64() const {
  if (!is_u64()) return std::nullopt;
  return number().u;
}

std::optional<int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = number();
  if (n.kind == NumberKind::kI64) return n.i;
  if (n.kind == NumberKind::kU64 && n.u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(n.u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  const Number& n = number();
  switch (n.kind) {
    case NumberKind::kU64: return static_cast<double>(n.u);
    case NumberKind::kI64: return static_cast<double>(n.i);
    case NumberKind::kF64:
      if (!std::isfinite(n.f)) return std::nullopt;
      return n.f;
  }
  return std::nullopt;
}

bool Value::as_bool() const {
  ZO_CHECK(is_bool());
  return std::get<bool>(data_);
}

const std::string& Value::as_string() const {
  ZO_CHECK(is_string());
  return std::get<std::string>(data_);
}

const Array& Value::items() const {
  ZO_CHECK(is_array());
  return std::get<Array>(data_);
}

Array& Value::items() {
  ZO_CHECK(is_array());
  return std::get<Array>(data_);
}

void Value::push_back(Value v) { items().push_back(std::move(v)); }

const Object& Value::members() const {
  ZO_CHECK(is_object());
  return std::get<Object>(data_);
}

Object& Value::members() {
  ZO_CHECK(is_object());
  return std::get<Object>(data_);
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& m = std::get<Object>(data_);
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }

const Value* Value::find_path(std::initializer_list<std::string_view> keys) const {
  const Value* v = this;
  for (std::string_view key : keys) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

void Value::set(std::string_view key, Value v) {
  Object& m = members();
  auto first = std::find_if(m.begin(), m.end(), [&](const Member& e) { return e.first == key; });
  if (first == m.end()) {
    m.emplace_back(std::string(key), std::move(v));
    return;
  }
  first->second = std::move(v);
  m.erase(std::remove_if(first + 1, m.end(), [&](const Member& e) { return e.first == key; }), m.end());
}

bool Value::erase(std::string_view key) {
  Object& m = members();
  size_t before = m.size();
  m.erase(std::remove_if(m.begin(), m.end(), [&](const Member& e) { return e.first == key; }), m.end());
  return m.size() != before;
}

size_t Value::size() const {
  if (is_array()) return items().size();
  if (is_object()) return members().size();
  return 0;
}

namespace {

// The effective members of an object (last duplicate wins), sorted by key.
std::vector<const Member*> effective_members(const Object& m) {
  std::vector<const Member*> out;
  out.reserve(m.size());
  for (const Member& e : m) out.push_back(&e);
  // Stable sort keeps document order among equal keys; the last of each run wins.
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> dedup;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->first == out[i]->first) continue;
    dedup.push_back(out[i]);
  }
  return dedup;
}

}  // namespace

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return as_bool() == other.as_bool();
    case Kind::kNumber: return number_text() == other.number_text();
    case Kind::kString: return as_string() == other.as_string();
    case Kind::kArray: return items() == other.items();
    case Kind::kObject: {
      auto a = effective_members(members());
      auto b = effective_members(other.members());
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->first != b[i]->first || !(a[i]->second == b[i]->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace zo::base::json
