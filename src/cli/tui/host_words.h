// How the interface names the machine it runs on. On a Mac that is "this Mac" with its unified
// memory and an Apple silicon chip; on any other host it is "this host" and plain memory, since
// neither the brand nor unified memory applies there.
#pragma once

#include <string_view>

namespace zo::tui {

struct HostWords {
  std::string_view this_host;      // in running text: "recommended for this Mac"
  std::string_view this_hosts;     // its possessive: "this Mac's memory"
  std::string_view panel_title;    // the live metrics panel's title, with its spaces
  std::string_view memory_kind;    // after the total memory: "16.0 GB unified"
  std::string_view unknown_chip;   // the chip while none is known
  std::string_view process_title;  // the process table's title, with its spaces
  std::string_view fits;           // the long label of a model that fits
};

#if defined(__APPLE__)
inline constexpr HostWords kHostWords{"this Mac",         "this Mac's",
                                      " This Mac ",       "unified",
                                      "Apple Silicon",    " Top 10 memory (host RSS) · unified, not VRAM ",
                                      "good for this Mac"};
#else
inline constexpr HostWords kHostWords{
    "this host",         "this host's", " This host ", "memory", "unknown CPU", " Top 10 memory (host RSS) ",
    "good for this host"};
#endif

}  // namespace zo::tui
