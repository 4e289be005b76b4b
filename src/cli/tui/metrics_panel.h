// The live metrics panel of the Home screen: a device summary line, memory/CPU/GPU meters, the
// processes with the most resident memory and a utilisation chart on a braille canvas. Drawing
// reads LiveMetrics and changes nothing.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/metrics.h"
#include "cli/tui/term/buffer.h"

namespace zo::tui::metrics_panel {

void draw_live_metrics(Buffer& buf, Rect area, const LiveMetrics& m);
// The summary line and, below it, the three meters.
void draw_device_strip(Buffer& buf, Rect area, const LiveMetrics& m);
void draw_inline_meter(Buffer& buf, Rect area, std::string_view label, std::string text, bool known, Color colour,
                       double ratio);
void draw_util_chart(Buffer& buf, Rect area, const LiveMetrics& m);
// Chart points (x 0-119, y 0-100) of a history whose last entry the live value replaces.
std::vector<std::pair<double, double>> series_points(const std::deque<std::uint64_t>& history,
                                                     std::optional<double> live);

}  // namespace zo::tui::metrics_panel
