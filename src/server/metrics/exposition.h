// The Prometheus text exposition format (version 0.0.4) as the metrics page writes it: one
// growing text buffer, families of a help line, a type line and sample lines, each line ended
// by a single line feed. Only counters and gauges; no timestamps.
//
//   std::string page;
//   append_metric(page, "zo_engine_http_requests_total", "Total HTTP requests ...", "counter", 7);
//   append_model_gauge(page, "zo_engine_model_jobs_in_flight", "...", {{"m1", 3}});
//   // # HELP zo_engine_model_jobs_in_flight ...
//   // # TYPE zo_engine_model_jobs_in_flight gauge
//   // zo_engine_model_jobs_in_flight{model="m1"} 3
//
// Model ids pass through escape_label_value; help texts and fixed label values are written as
// they are. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo::server::metrics {

// (model id, value) of one `model` sample.
using ModelSample = std::pair<std::string, std::uint64_t>;

// Backslash -> \\, then double quote -> \", then line feed -> \n; everything else unchanged.
std::string escape_label_value(std::string_view text);

// A 64-bit float as the shortest decimal that reads back to it, never in exponent notation,
// whole values without a fraction ("1", "0.25", "0.0000001").
std::string format_f64(double value);

// "# HELP name help\n# TYPE name type\n".
void append_family_header(std::string& out, std::string_view name, std::string_view help, std::string_view type);
// "name value\n".
void append_sample(std::string& out, std::string_view name, std::uint64_t value);
// name{model="id"[,label="value"...]} value\n; the model id is escaped, the other label values not.
void append_model_sample(std::string& out, std::string_view name, std::string_view model_id, std::uint64_t value,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {});

// A plain family: help, type ("counter" or "gauge"), one unlabelled sample.
void append_metric(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   std::uint64_t value);
// A gauge with a floating-point value; nothing at all when the value is NaN or infinite.
void append_gauge_f64(std::string& out, std::string_view name, std::string_view help, double value);
// A per-model gauge: help and type (also for an empty list), then one `model` sample per entry,
// in list order.
void append_model_gauge(std::string& out, std::string_view name, std::string_view help,
                        const std::vector<ModelSample>& samples);

}  // namespace zo::server::metrics
