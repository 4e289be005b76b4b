#include "cli/mtp.h"

namespace zo::cli {

using json::Value;

Value mtp_capability_contract() {
  Value bits = Value::array();
  for (int b : {2, 4, 6, 8, 16}) bits.push_back(b);
  Value out = Value::object();
  out.set("ok", true);
  out.set("mtp_enabled", true);
  out.set("layout", "zo-engine-qwen36-v1");
  out.set("quantized_sidecar", true);
  out.set("supported_bits", bits);
  out.set("packing", "mlx-affine-packed-u32");
  out.set("zo_engine_version", kZoEngineVersion);
  return out;
}

CommandResult cmd_mtp_capability(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    std::string a = arg_text(raw);
    if (a == "--json") continue;
    if (a == "--help" || a == "-h") {
      write_stdout(
          "Usage:\n"
          "  zo-engine mtp-capability [--json]\n"
          "\n"
          "Prints the one-line JSON MTP sidecar capability contract (layout,\n"
          "supported quantization bits, packing) consumed by ZoQuant's\n"
          "`quantize-mtp-sidecar --capability-command` probe.\n");
      return 0;
    }
    return base::err("unknown mtp-capability option: " + a);
  }
  write_stdout(compact_json(mtp_capability_contract()) + "\n");
  return 0;
}

CommandResult cmd_convert_korve(const std::vector<std::string>&) {
  return base::err("zo-engine convert-korve is not supported yet");
}

CommandResult cmd_download_mtp(const std::vector<std::string>&) {
  return base::err("zo-engine download-mtp is not supported yet");
}

}  // namespace zo::cli
