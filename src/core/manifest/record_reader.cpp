/*
 * Converts parsed JSON values into scalars, strings, maps and enumeration spellings, and produces
 * the message and position when a value does not fit. The read_value overloads check the kind
 * first and then any range, and assign `out` only once everything has succeeded, so a failed read
 * leaves the target as it was. For positions, at_end, at_begin and at_key pick a byte offset and
 * at_index turns it into line and column. Reader keeps only a view, so the text must outlive it.
 */
#include "core/manifest/record_reader.h"

#include <limits>

#include "base/text.h"

namespace zo::core::manifest_internal {

using base::json::Error;

// `index` counts the bytes up to and including the reported one, which makes the column 1-based.
// It counts bytes, not characters.
Error Reader::at_index(std::size_t index, std::string message) const {
  Error e;
  e.message = std::move(message);
  if (text_.empty()) return e;
  // Clamping keeps the scan below inside the text.
  if (index > text_.size()) index = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
  return e;
}

// A value that was not parsed has no offsets (both 0); its errors carry no position.
Error Reader::at_end(const Value& v, std::string message) const {
  if (v.end_offset() == 0) return Error{std::move(message)};
  return at_index(v.end_offset(), std::move(message));
}

// The offset is 0-based, so adding 1 includes the first byte. In {"a": -1} the value begins at
// offset 6 and is reported at column 7.
Error Reader::at_begin(const Value& v, std::string message) const {
  if (v.end_offset() == 0) return Error{std::move(message)};
  return at_index(v.begin_offset() + 1, std::move(message));
}

Error Reader::at_key(const Value& v, std::string message) const {
  if (v.end_offset() == 0 || text_.empty()) return Error{std::move(message)};
  // Walk back from the value over whitespace and the colon to the key's closing quote.
  std::size_t i = v.begin_offset();
  // In {"a": -1} this goes from 6 back to 4, past the space and the colon, and so reports column
  // 4, the closing quote.
  while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\n' ||
                   text_[i - 1] == '\r' || text_[i - 1] == ':')) {
    --i;
  }
  return at_index(i, std::move(message));
}

Error Reader::invalid_type(const Value& v, std::string_view expected) const {
  return at_end(v, "invalid type: " + unexpected_text(v) + ", expected " + std::string(expected));
}

std::string unexpected_text(const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNull:
      return "null";
    case base::json::Kind::kBool:
      return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case base::json::Kind::kNumber:
      if (v.is_f64()) {
        auto d = v.as_f64();
        // If the number does not convert to a double, its source text is shown instead.
        return "floating point `" + (d ? base::json::display_f64(*d) : v.number_text()) + "`";
      }
      return "integer `" + v.number_text() + "`";
    case base::json::Kind::kString:
      return "string " + base::debug_quote(v.as_string());
    case base::json::Kind::kArray:
      return "sequence";
    case base::json::Kind::kObject:
      return "map";
  }
  return "value";
}

namespace {

// Shared by both integer widths; U sets the upper limit and `expected` names the type in messages.
template <class U>
Status read_unsigned(const Reader& r, const Value& v, U& out, std::string_view expected) {
  if (!v.is_number() || v.is_f64()) return base::err(r.invalid_type(v, expected));
  auto n = v.as_u64();
  // For u32, 4294967295 passes and 4294967296 is an invalid value. A negative integer has no
  // unsigned form and ends up here too.
  if (!n || *n > std::numeric_limits<U>::max()) {
    return base::err(r.at_end(v, "invalid value: " + unexpected_text(v) + ", expected " +
                                     std::string(expected)));
  }
  out = static_cast<U>(*n);
  return {};
}

}  // namespace

Status read_value(const Reader& r, const Value& v, std::uint32_t& out) {
  return read_unsigned(r, v, out, "u32");
}

Status read_value(const Reader& r, const Value& v, std::uint64_t& out) {
  return read_unsigned(r, v, out, "u64");
}

Status read_value(const Reader& r, const Value& v, float& out) {
  if (!v.is_number()) return base::err(r.invalid_type(v, "f32"));
  auto d = v.as_f64();
  if (!d) return base::err(r.at_end(v, "number out of range"));
  // The value passes through a double and is then narrowed, so digits beyond float precision are
  // rounded.
  out = static_cast<float>(*d);
  return {};
}

Status read_value(const Reader& r, const Value& v, bool& out) {
  if (!v.is_bool()) return base::err(r.invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status read_value(const Reader& r, const Value& v, std::string& out) {
  if (!v.is_string()) return base::err(r.invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

Status read_value(const Reader& r, const Value& v, std::map<std::string, std::uint32_t>& out) {
  if (!v.is_object()) return base::err(r.invalid_type(v, "a map"));
  // Filled on the side, so an error in a later member does not leave `out` half replaced.
  std::map<std::string, std::uint32_t> result;
  for (const auto& [key, value] : v.members()) {
    std::uint32_t n = 0;
    ZO_RETURN_IF_ERROR(read_value(r, value, n));
    result[key] = n;
  }
  out = std::move(result);
  return {};
}

Status read_value(const Reader& r, const Value& v, std::map<std::uint32_t, std::uint32_t>& out) {
  if (!v.is_object()) return base::err(r.invalid_type(v, "a map"));
  std::map<std::uint32_t, std::uint32_t> result;
  for (const auto& [key, value] : v.members()) {
    // The key must be plain decimal digits within 32 bits.
    bool digits = !key.empty() && key.size() <= 10;
    std::uint64_t layer = 0;
    for (char c : key) {
      digits = digits && c >= '0' && c <= '9';
      // Ten digits at most reach 9999999999, far below the 64-bit limit, so the sum cannot wrap
      // before the range test. Adding stops at the first bad character or for a longer key.
      if (digits) layer = layer * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits) {
      return base::err(r.at_key(value, "invalid type: string " + base::debug_quote(key) +
                                           ", expected u32"));
    }
    if (layer > std::numeric_limits<std::uint32_t>::max()) {
      return base::err(r.at_key(value, "invalid value: integer `" + key + "`, expected u32"));
    }
    std::uint32_t source = 0;
    ZO_RETURN_IF_ERROR(read_value(r, value, source));
    // Leading zeros are accepted, so "7" and "07" name the same layer and the later one wins.
    result[static_cast<std::uint32_t>(layer)] = source;
  }
  out = std::move(result);
  return {};
}

// For {"x": null} the key is returned. An object with no members or several is refused, and so is
// a single member with a non-null value. Whether the spelling is known is left to the caller.
base::Result<std::string, Error> read_variant(const Reader& r, const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_object() && v.members().size() == 1) {
    const auto& [key, unit] = v.members().front();
    if (!unit.is_null()) return base::err(r.invalid_type(unit, "unit"));
    return key;
  }
  return base::err(r.at_begin(v, "expected value"));
}

std::string unknown_variant_message(std::string_view text,
                                    const std::vector<std::string_view>& spellings) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected ";
  if (spellings.size() == 2) {
    return out + "`" + std::string(spellings[0]) + "` or `" + std::string(spellings[1]) + "`";
  }
  // Only a list of one gets here without needing "one of"; two were handled above.
  out += spellings.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(spellings[i]) + "`";
  }
  return out;
}

}  // namespace zo::core::manifest_internal
