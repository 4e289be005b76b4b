#include <algorithm>

#include "base/json.h"
#include "base/json_internal.h"

namespace zo::base::json {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text must leave as UTF-8: a byte that does not start a valid sequence becomes U+FFFD.
      size_t len = utf8_sequence_length(s, i);
      if (len > 0) {
        i += len - 1;
        continue;
      }
      out.append(s.data() + start, i - start);
      out += "\xEF\xBF\xBD";
      start = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), o_(o) {}

  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return;
      case Kind::kBool: out_ += v.as_bool() ? "true" : "false"; return;
      case Kind::kNumber: out_ += v.number_text(); return;
      case Kind::kString: write_string(out_, v.as_string()); return;
      case Kind::kArray: {
        const Array& items = v.items();
        if (items.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out_.push_back(',');
          newline(depth + 1);
          value(items[i], depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case Kind::kObject: {
        const Object& members = v.members();
        if (members.empty()) {
          out_ += "{}";
          return;
        }
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const Member& m : members) order.push_back(&m);
        if (o_.sort_keys) {
          std::stable_sort(order.begin(), order.end(),
                           [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        out_.push_back('{');
        for (size_t i = 0; i < order.size(); ++i) {
          if (i > 0) out_.push_back(',');
          newline(depth + 1);
          write_string(out_, order[i]->first);
          out_ += o_.pretty ? ": " : ":";
          value(order[i]->second, depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  void newline(int depth) {
    if (!o_.pretty) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  const WriteOptions& o_;
};

}  // namespace

std::string write(const Value& v, const WriteOptions& options) {
  std::string out;
  Writer(out, options).value(v, 0);
  return out;
}

}  // namespace zo::base::json
