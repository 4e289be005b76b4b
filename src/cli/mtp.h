// The multi-token-prediction draft-head commands: mtp-capability (the one-line capability
// contract of this build's sidecar support), convert-korve and download-mtp.
#pragma once

#include <string>
#include <vector>

#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_mtp_capability(const std::vector<std::string>& args);
CommandResult cmd_convert_korve(const std::vector<std::string>& args);
CommandResult cmd_download_mtp(const std::vector<std::string>& args);

// {"layout", "mtp_enabled", "ok", "packing", "quantized_sidecar", "supported_bits",
//  "zo_engine_version"}.
json::Value mtp_capability_contract();

}  // namespace zo::cli
