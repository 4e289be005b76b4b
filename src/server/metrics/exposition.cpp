/*
 * Builds metrics text by appending to a string the caller owns, so one buffer can collect a whole
 * page. The family writers put out the help and type lines through append_family_header first and
 * the sample lines after them, which keeps each family in one block. Integers are printed by
 * std::to_string and floats by format_f64, and no function keeps state between calls.
 */
#include "server/metrics/exposition.h"

#include <cmath>

#include "base/text.h"

namespace zo::server::metrics {

// One pass over the input: a backslash added as an escape is never looked at again, so nothing is
// escaped twice. The reserve covers the unescaped length, and each escaped character adds one byte
// to that.
std::string escape_label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_f64(double value) { return base::float_display(value); }

void append_family_header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void append_sample(std::string& out, std::string_view name, std::uint64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

void append_model_sample(std::string& out, std::string_view name, std::string_view model_id, std::uint64_t value,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  // The model label is written first and each further label brings its own leading comma, so an
  // empty list leaves no stray comma before the brace.
  out.append(name).append("{model=\"").append(escape_label_value(model_id)).append("\"");
  for (const auto& [label, text] : labels) out.append(",").append(label).append("=\"").append(text).append("\"");
  out.append("} ").append(std::to_string(value)).append("\n");
}

void append_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   std::uint64_t value) {
  append_family_header(out, name, help, type);
  append_sample(out, name, value);
}

void append_gauge_f64(std::string& out, std::string_view name, std::string_view help, double value) {
  // The test comes before the header is written; otherwise a NaN would leave help and type lines
  // with no sample.
  if (!std::isfinite(value)) return;
  append_family_header(out, name, help, "gauge");
  out.append(name).append(" ").append(format_f64(value)).append("\n");
}

void append_model_gauge(std::string& out, std::string_view name, std::string_view help,
                        const std::vector<ModelSample>& samples) {
  append_family_header(out, name, help, "gauge");
  for (const auto& [model_id, value] : samples) append_model_sample(out, name, model_id, value);
}

}  // namespace zo::server::metrics
