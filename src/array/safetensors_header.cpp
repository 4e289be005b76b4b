/*
 * Turns the leading bytes of a safetensors file into an index of tensors with absolute byte
 * ranges, or into an error text. A single forward pass over the JSON does the reading: one cursor
 * holds the position and the first syntax error, and its methods return false on failure so that
 * callers can turn that error into a Result. Each entry is checked by itself first, then against
 * the size of the data area, and only then are its offsets shifted to file positions. Overlaps are
 * looked for last, since that needs the ranges of all tensors.
 */
#include "array/safetensors_header.h"

#include <algorithm>
#include <limits>
#include <set>

namespace zo::array {

// The match is exact and case-sensitive, and *out is left untouched when nothing matches.
bool parse_safetensors_dtype(std::string_view t, SafetensorsDtype* out) {
  struct Row {
    const char* a;
    // Second accepted spelling, or null when the row has just one.
    const char* b;
    SafetensorsDtype d;
  };
  static const Row rows[] = {
      {"BOOL", nullptr, {0, 1}},     {"U8", "UINT8", {1, 1}},    {"F8_E4M3", "F8_E8M0", {1, 1}},
      {"U16", "UINT16", {2, 2}},     {"U32", "UINT32", {3, 4}},  {"U64", "UINT64", {4, 8}},
      {"I8", "INT8", {5, 1}},        {"I16", "INT16", {6, 2}},   {"I32", "INT32", {7, 4}},
      {"I64", "INT64", {8, 8}},      {"F16", "FLOAT16", {9, 2}}, {"F32", "FLOAT32", {10, 4}},
      {"BF16", "BFLOAT16", {12, 2}},
  };
  for (const Row& r : rows) {
    // r.b is tested before the comparison because building a string_view from a null pointer is
    // undefined.
    if (t == r.a || (r.b && t == r.b)) {
      *out = r.d;
      return true;
    }
  }
  return false;
}

namespace {

// Bounds the recursion of skip, where each nested value costs a stack frame and the header decides
// how many there are.
constexpr int kMaxDepth = 64;

// A JSON reader over a bounded byte range that validates as it goes and builds nothing
// larger than the strings it returns.
class JsonCursor {
 public:
  // The cursor borrows the bytes, so they must outlive it.
  JsonCursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  const std::string& error() const { return err_; }
  bool failed() const { return !err_.empty(); }
  bool at_end() {
    ws();
    return i_ == n_;
  }

  // Only the first failure is kept, so an outer caller that fails as a consequence does not hide
  // the cause. The position counts from the start of the JSON, not of the file. Returning false
  // lets callers write return fail(...).
  bool fail(const std::string& what) {
    if (err_.empty()) err_ = what + " at byte " + std::to_string(i_) + " of the header";
    return false;
  }

  void ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  // Consumes c (after white space) when it is next.
  bool take(char c) {
    ws();
    if (i_ < n_ && p_[i_] == uint8_t(c)) {
      ++i_;
      return true;
    }
    return false;
  }

  // Unlike take, which leaves no error and suits optional tokens, this records a failure when c is
  // not next.
  bool expect(char c) { return take(c) || fail(std::string("expected '") + c + "'"); }

  bool peek_is(char c) {
    ws();
    return i_ < n_ && p_[i_] == uint8_t(c);
  }

  // A JSON string; out may be null to skip it.
  bool string(std::string* out) {
    // Text is appended to *out without clearing it, so callers pass an empty string. After a
    // failure *out may hold part of the text.
    if (!expect('"')) return false;
    while (true) {
      if (i_ >= n_) return fail("unterminated string");
      const uint8_t c = p_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return fail("control character in string");
      // Bytes from 0x80 up also go this way unchanged, so UTF-8 text in the header keeps its
      // encoding.
      if (c != '\\') {
        if (out) out->push_back(char(c));
        continue;
      }
      if (i_ >= n_) return fail("unterminated string");
      const uint8_t e = p_[i_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fail("invalid escape in string");
      }
      if (simple) {
        if (out) out->push_back(simple);
        continue;
      }
      uint32_t cp = 0;
      if (!hex4(&cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo = 0;
        // The bounds test comes first, so neither of the two reads passes the end of the header.
        if (i_ + 2 > n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') return fail("lone surrogate");
        i_ += 2;
        if (!hex4(&lo)) return false;
        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
        // Each half carries 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return fail("lone surrogate");
      }
      if (out) append_utf8(out, cp);
    }
  }

  // A JSON number. *is_u64 tells whether it is a non-negative integer (no fraction or
  // exponent) that fits 64 bits; then *value holds it.
  bool number(uint64_t* value, bool* is_u64) {
    ws();
    *is_u64 = true;
    *value = 0;
    const size_t start = i_;
    // A minus sign rules out u64 even for -0, yet the text remains a valid number.
    if (i_ < n_ && p_[i_] == '-') {
      *is_u64 = false;
      ++i_;
    }
    if (i_ >= n_ || p_[i_] < '0' || p_[i_] > '9') return fail("invalid number");
    // 007 is refused, as JSON allows no leading zeros, while 0 and 0.5 pass.
    if (p_[i_] == '0' && i_ + 1 < n_ && p_[i_ + 1] >= '0' && p_[i_ + 1] <= '9') return fail("invalid number");
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
      const uint64_t d = p_[i_] - '0';
      // Tests before multiplying whether value * 10 + d still fits. With value
      // 1844674407370955161, d = 5 gives exactly the largest u64 and passes, and d = 6 does not.
      // The remaining digits are consumed either way, since an oversized number is still valid
      // JSON, and the flag is not set back to true.
      if (*value > (std::numeric_limits<uint64_t>::max() - d) / 10) *is_u64 = false;
      *value = *value * 10 + d;  // only meaningful while *is_u64
      ++i_;
    }
    if (i_ < n_ && p_[i_] == '.') {
      *is_u64 = false;
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      *is_u64 = false;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }

  // Skips any JSON value, nesting at most kMaxDepth deep.
  bool skip(int depth = 0) {
    // The outermost value has depth 0, so depth 64 is still read and depth 65 fails.
    if (depth > kMaxDepth) return fail("nesting too deep");
    ws();
    if (i_ >= n_) return fail("unexpected end of header");
    const uint8_t c = p_[i_];
    if (c == '"') return string(nullptr);
    if (c == '{') {
      ++i_;
      // The empty object is handled apart because the loop demands a member each time round; that
      // also makes a trailing comma fail, as string finds no quote after it.
      if (take('}')) return true;
      do {
        if (!string(nullptr) || !expect(':') || !skip(depth + 1)) return false;
      } while (take(','));
      return expect('}');
    }
    if (c == '[') {
      ++i_;
      if (take(']')) return true;
      do {
        if (!skip(depth + 1)) return false;
      } while (take(','));
      return expect(']');
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Only the syntax matters here, so negative, fractional and oversized numbers are skipped as
      // well.
      uint64_t v;
      bool u;
      return number(&v, &u);
    }
    for (const char* lit : {"true", "false", "null"}) {
      const size_t len = std::char_traits<char>::length(lit);
      // Matches a prefix only: for "truex" the cursor stops at x, and the caller fails there
      // because it finds neither a comma nor a closing bracket.
      if (n_ - i_ >= len && std::equal(lit, lit + len, p_ + i_)) {
        i_ += len;
        return true;
      }
    }
    return fail("invalid value");
  }

 private:
  bool digits() {
    const size_t s = i_;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    // At least one digit is required, so "1." and "1e" are refused.
    return i_ > s || fail("invalid number");
  }

  bool hex4(uint32_t* cp) {
    // The four digits are checked for at once, so the loop can read without testing the end again.
    if (n_ - i_ < 4) return fail("truncated \\u escape");
    *cp = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t h = p_[i_++];
      uint32_t v;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return fail("invalid \\u escape");
      *cp = *cp * 16 + v;
    }
    return true;
  }

  // Callers have already ruled out lone surrogates, and the largest pair gives 0x10FFFF, so four
  // bytes are enough. For example, 0x20AC takes the three-byte form E2 82 AC.
  static void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  const uint8_t* p_;
  size_t n_;
  // Stays at or below n_, because each advance follows a bounds check; the subtractions n_ - i_
  // rely on this to avoid wrapping.
  size_t i_ = 0;
  // Empty means no failure so far.
  std::string err_;
};

using base::err;

// Reads one tensor entry's fields; structural JSON errors come back through the cursor.
base::Result<SafetensorsEntry> read_entry(JsonCursor& c, std::string name) {
  SafetensorsEntry e;
  e.name = std::move(name);
  // The keys may come in any order, so these flags serve to find both repeated and missing ones.
  bool have_dtype = false, have_shape = false, have_offsets = false;
  std::vector<uint64_t> dims;
  uint64_t offsets[2] = {0, 0};
  // Peeking first gives an error that names the tensor; expect would report just a position.
  if (!c.peek_is('{')) return err("tensor entry " + e.name + " is not an object");
  c.take('{');
  if (!c.take('}')) {
    do {
      std::string key;
      if (!c.string(&key) || !c.expect(':')) return err(c.error());
      if (key == "dtype") {
        if (have_dtype) return err("tensor entry " + e.name + " has a duplicate dtype");
        if (!c.peek_is('"')) return err("tensor entry " + e.name + " missing dtype");
        if (!c.string(&e.dtype_text)) return err(c.error());
        have_dtype = true;
      } else if (key == "shape") {
        if (have_shape) return err("tensor entry " + e.name + " has a duplicate shape");
        if (!c.take('[')) return err("tensor entry " + e.name + " missing shape");
        if (!c.take(']')) {
          do {
            uint64_t v;
            bool is_u64;
            if (!c.number(&v, &is_u64)) return err(c.error());
            if (!is_u64) return err("shape dim is not a u64 in " + e.name);
            // Tested before the push, so 64 dimensions are accepted and the 65th is refused
            // without being stored.
            if (dims.size() == kSafetensorsMaxRank)
              return err("tensor entry " + e.name + " has more than " + std::to_string(kSafetensorsMaxRank) +
                         " dimensions");
            dims.push_back(v);
          } while (c.take(','));
          if (!c.expect(']')) return err(c.error());
        }
        have_shape = true;
      } else if (key == "data_offsets") {
        if (have_offsets) return err("tensor entry " + e.name + " has duplicate data_offsets");
        if (!c.take('[')) return err("tensor entry " + e.name + " missing data_offsets");
        int count = 0;
        if (!c.take(']')) {
          do {
            uint64_t v;
            bool is_u64;
            if (!c.number(&v, &is_u64)) return err(c.error());
            // Tested before the store below, as offsets has room for two values.
            if (count >= 2) return err("tensor entry " + e.name + " data_offsets must have 2 elements");
            if (!is_u64) return err("tensor entry " + e.name + " data_offsets[" + std::to_string(count) + "] not u64");
            offsets[count++] = v;
          } while (c.take(','));
          if (!c.expect(']')) return err(c.error());
        }
        if (count != 2) return err("tensor entry " + e.name + " data_offsets must have 2 elements");
        have_offsets = true;
      } else {
        // Unknown keys are ignored, but their values must still be well-formed JSON.
        if (!c.skip()) return err(c.error());
      }
    } while (c.take(','));
  }
  if (!c.expect('}')) return err(c.error());
  if (!have_dtype) return err("tensor entry " + e.name + " missing dtype");
  if (!parse_safetensors_dtype(e.dtype_text, &e.dtype))
    return err("tensor entry " + e.name + ": unsupported dtype " + e.dtype_text);
  if (!have_shape) return err("tensor entry " + e.name + " missing shape");
  if (!have_offsets) return err("tensor entry " + e.name + " missing data_offsets");
  // Starting at 1 gives a tensor of shape [] one element.
  uint64_t count = 1;
  for (size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] > uint64_t(std::numeric_limits<int32_t>::max()))
      return err("tensor entry " + e.name + ": shape dim " + std::to_string(d) + "=" + std::to_string(dims[d]) +
                 " exceeds i32::MAX");
    // The zero test avoids dividing by zero. For four dimensions of 65536, count is 2^48 before
    // the last one and the limit is 2^48 - 1, so the shape is refused before the product wraps.
    // After a zero dimension count stays 0.
    if (dims[d] != 0 && count > std::numeric_limits<uint64_t>::max() / dims[d])
      return err("tensor entry " + e.name + ": shape overflows");
    count *= dims[d];
    e.shape.push_back(int32_t(dims[d]));
  }
  // Sizes in the dtype table are at least 1, so the divisor is not zero.
  if (count > std::numeric_limits<uint64_t>::max() / uint64_t(e.dtype.size))
    return err("tensor entry " + e.name + ": byte length overflows");
  // Must come before the subtraction below, which would wrap for a start past the end.
  if (offsets[0] > offsets[1])
    return err("tensor entry " + e.name + ": data_offsets [" + std::to_string(offsets[0]) + "," +
               std::to_string(offsets[1]) + "] has start > end");
  const uint64_t bytes = count * uint64_t(e.dtype.size);
  // Shape [2, 3] with F32 needs 6 * 4 = 24 bytes, so [100, 124] fits and [100, 120] is refused.
  if (offsets[1] - offsets[0] != bytes)
    return err("tensor entry " + e.name + ": data_offsets byte length " + std::to_string(offsets[1] - offsets[0]) +
               " does not match dtype " + e.dtype_text + " expected " + std::to_string(bytes));
  // Still relative to the data area; the caller checks them against its size and then adds
  // data_base.
  e.begin = offsets[0];
  e.end = offsets[1];
  return e;
}

}  // namespace

base::Result<SafetensorsIndex> parse_safetensors_header(const uint8_t* file, uint64_t size) {
  if (size < 8) return err("file too small (" + std::to_string(size) + " bytes)");
  uint64_t n = 0;
  // The last byte is the most significant. Bytes 10 01 followed by six zeros give (1 << 8) | 0x10
  // = 272.
  for (int k = 7; k >= 0; --k) n = (n << 8) | file[k];
  // Written as a subtraction because n + 8 could wrap for a huge n; size is at least 8 here.
  if (n > size - 8) return err("header length " + std::to_string(n) + " exceeds file size " + std::to_string(size));
  SafetensorsIndex index;
  index.data_base = 8 + n;
  const uint64_t data_size = size - index.data_base;
  JsonCursor c(file + 8, size_t(n));
  if (!c.peek_is('{')) {
    // A header of length zero or of white space alone gets its own message.
    if (c.at_end()) return err("empty header");
    return err("header is not a JSON object");
  }
  c.take('{');
  std::set<std::string> names;
  bool have_metadata = false;
  if (!c.take('}')) {
    do {
      std::string name;
      if (!c.string(&name) || !c.expect(':')) return err(c.error());
      if (name == "__metadata__") {
        if (have_metadata) return err("duplicate __metadata__");
        have_metadata = true;
        if (!c.take('{')) return err("__metadata__ is not an object");
        if (!c.take('}')) {
          do {
            std::string key, value;
            if (!c.string(&key) || !c.expect(':')) return err(c.error());
            if (!c.peek_is('"')) return err("__metadata__ value of " + key + " is not a string");
            if (!c.string(&value)) return err(c.error());
            // A repeated metadata key keeps its last value, unlike a repeated tensor name, which
            // is an error.
            index.metadata[key] = std::move(value);
          } while (c.take(','));
          if (!c.expect('}')) return err(c.error());
        }
        // In a do-while, continue jumps to the take(',') condition, so the comma after the
        // metadata is still consumed.
        continue;
      }
      if (names.count(name)) return err("duplicate tensor name " + name);
      auto entry = read_entry(c, name);
      if (!entry.ok()) return err(entry.error());
      // begin <= end already holds, so testing end covers both. It also keeps the additions below
      // from wrapping, since end plus data_base is then at most the file size.
      if (entry->end > data_size)
        return err("tensor entry " + name + ": data_offsets [" + std::to_string(entry->begin) + "," +
                   std::to_string(entry->end) + "] out of bounds (data " + std::to_string(data_size) + " bytes)");
      entry->begin += index.data_base;
      entry->end += index.data_base;
      names.insert(name);
      index.tensors.push_back(std::move(entry).value());
    } while (c.take(','));
    if (!c.expect('}')) return err(c.error());
  }
  if (!c.at_end()) {
    c.fail("trailing characters");
    return err(c.error());
  }
  // Byte ranges must not overlap (empty tensors occupy nothing).
  std::vector<const SafetensorsEntry*> by_start;
  // The pointers stay valid because index.tensors no longer grows from here on.
  for (const auto& e : index.tensors)
    if (e.end > e.begin) by_start.push_back(&e);
  std::sort(by_start.begin(), by_start.end(),
            [](const SafetensorsEntry* a, const SafetensorsEntry* b) { return a->begin < b->begin; });
  // Once sorted by start, comparing neighbours is enough: if each range begins at or after the end
  // of the one before, no two ranges meet. [0, 8) and [8, 16) pass, while [0, 8) and [4, 12) fail
  // because 4 < 8. Gaps between tensors are accepted.
  for (size_t k = 1; k < by_start.size(); ++k)
    if (by_start[k]->begin < by_start[k - 1]->end)
      return err("tensors " + by_start[k - 1]->name + " and " + by_start[k]->name + " have overlapping data_offsets");
  return index;
}

}  // namespace zo::array
