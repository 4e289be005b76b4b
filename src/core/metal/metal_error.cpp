#include "core/metal/metal_error.h"

namespace zo::core {

std::string_view metal_build_status_name(MetalBuildStatus status) {
  switch (status) {
    case MetalBuildStatus::Unknown: return "Unknown";
    case MetalBuildStatus::Compiled: return "Compiled";
    case MetalBuildStatus::SkippedToolchainUnavailable: return "SkippedToolchainUnavailable";
    case MetalBuildStatus::SkippedNotReady: return "SkippedNotReady";
    case MetalBuildStatus::FailedCompile: return "FailedCompile";
  }
  return "Unknown";
}

std::string_view metal_command_buffer_status_json(MetalCommandBufferStatus status) {
  switch (status) {
    case MetalCommandBufferStatus::NotEnqueued: return "not_enqueued";
    case MetalCommandBufferStatus::Enqueued: return "enqueued";
    case MetalCommandBufferStatus::Committed: return "committed";
    case MetalCommandBufferStatus::Scheduled: return "scheduled";
    case MetalCommandBufferStatus::Completed: return "completed";
    case MetalCommandBufferStatus::Error: return "error";
  }
  return "error";
}

std::string_view metal_command_buffer_status_name(MetalCommandBufferStatus status) {
  switch (status) {
    case MetalCommandBufferStatus::NotEnqueued: return "NotEnqueued";
    case MetalCommandBufferStatus::Enqueued: return "Enqueued";
    case MetalCommandBufferStatus::Committed: return "Committed";
    case MetalCommandBufferStatus::Scheduled: return "Scheduled";
    case MetalCommandBufferStatus::Completed: return "Completed";
    case MetalCommandBufferStatus::Error: return "Error";
  }
  return "Error";
}

std::string_view metal_binary_archive_state_json(MetalBinaryArchiveState state) {
  switch (state) {
    case MetalBinaryArchiveState::Disabled: return "disabled";
    case MetalBinaryArchiveState::Created: return "created";
    case MetalBinaryArchiveState::Loaded: return "loaded";
    case MetalBinaryArchiveState::Recreated: return "recreated";
  }
  return "disabled";
}

std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string bracket_list(const std::vector<std::uint32_t>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i]);
  }
  return out + "]";
}

MetalRuntimeError MetalRuntimeError::with_path(Kind kind, std::string path, std::string source) {
  MetalRuntimeError e;
  e.kind = kind;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

MetalRuntimeError MetalRuntimeError::with_message(Kind kind, std::string message) {
  MetalRuntimeError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string MetalRuntimeError::to_string() const {
  switch (kind) {
    case Kind::NativeModel: return native_model ? native_model->to_string() : message;
    case Kind::Generic: return "runtime error: " + message;
    case Kind::ReadJson: return "failed to read JSON file " + path + ": " + source;
    case Kind::ParseJson: return "failed to parse JSON file " + path + ": " + source;
    case Kind::SerializeJson: return "failed to serialize JSON file " + path + ": " + source;
    case Kind::ReadBuildArtifact: return "failed to read build artifact " + path + ": " + source;
    case Kind::WriteBuildArtifact: return "failed to write build artifact " + path + ": " + source;
    case Kind::InvalidManifest: return "metal kernel manifest is invalid: " + message;
    case Kind::InvalidBuildReport: return "metal build report is invalid: " + message;
    case Kind::MissingBuildArtifact: return "metal build artifact is missing or empty: " + path;
    case Kind::BuildNotCompiled:
      return "metal build report is not compiled; status=" + std::string(metal_build_status_name(build_status));
    case Kind::UnknownKernel: return "metal kernel " + name + " is not declared in the manifest";
    case Kind::UnsupportedPlatform: return "metal runtime bring-up is only available on macOS; host_os=" + host_os;
    case Kind::NoSystemDevice: return "metal runtime bring-up could not find a system default MTLDevice";
    case Kind::LoadCompiledLibrary:
      return "failed to load compiled metallib " + path + " into the Metal runtime: " + message;
    case Kind::CompiledKernelInventoryMismatch:
      return "compiled metallib " + path +
             " function inventory does not match manifest: missing=" + bracket_list(missing) +
             ", extra=" + bracket_list(extra);
    case Kind::ResolveCompiledKernel:
      return "failed to resolve Metal function " + name + " from " + path + ": " + message;
    case Kind::CreateComputePipeline:
      return "failed to build compute pipeline for " + name + " on device " + device_name + ": " + message;
    case Kind::InvalidDispatchInput: return "metal dispatch input is invalid: " + message;
    case Kind::NumericValidationMismatch:
      return "metal numeric reference validation failed for " + stage + ": " + message;
    case Kind::UnsupportedNativeBlockSize:
      return "phase1 native Metal path only supports block_size_tokens " + bracket_list(supported_block_size_tokens) +
             " (default " + std::to_string(default_block_size_tokens) + "); got " + std::to_string(block_size_tokens);
    case Kind::CommandBufferNotCompleted:
      return "Metal command buffer did not complete successfully; final_status=" +
             std::string(metal_command_buffer_status_name(command_buffer_status));
    case Kind::ReadNativeTensorRange:
      return "failed to read native tensor bytes from " + path + " at offset " + std::to_string(offset_bytes) +
             " length " + std::to_string(length_bytes) + ": " + source;
    case Kind::NativeTensorTooLarge:
      return "native tensor " + path + " length_bytes " + std::to_string(length_bytes) +
             " exceeds addressable buffer size on this host";
  }
  return message;
}

}  // namespace zo::core
