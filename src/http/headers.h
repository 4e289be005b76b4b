// Headers: an ordered list of HTTP header fields with case-insensitive names.
//
// Order and repeats are kept as received (the first "authorization" header is the one that
// counts for authentication). Values are raw bytes; nothing is decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first field of that name, or nullopt. The view lives as long as the field.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zo::http
