// MetalRuntimeError: the one error type of the Metal kernel build artefacts, the kernel build
// command and the Metal runtime. Its display text (message()) reaches users unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/artifacts.h"
#include "core/metal/build_records.h"
#include "core/metal_dispatch_trace.h"

namespace zo::core {

struct MetalRuntimeError {
  enum class Kind : std::uint8_t {
    NativeModel,
    Generic,
    ReadJson,
    ParseJson,
    SerializeJson,
    ReadBuildArtifact,
    WriteBuildArtifact,
    InvalidManifest,
    InvalidBuildReport,
    MissingBuildArtifact,
    BuildNotCompiled,
    UnknownKernel,
    UnsupportedPlatform,
    NoSystemDevice,
    LoadCompiledLibrary,
    CompiledKernelInventoryMismatch,
    ResolveCompiledKernel,
    CreateComputePipeline,
    InvalidDispatchInput,
    NumericValidationMismatch,
    UnsupportedNativeBlockSize,
    CommandBufferNotCompleted,
    ReadNativeTensorRange,
    NativeTensorTooLarge,
  };
  Kind kind = Kind::Generic;
  std::string path;
  std::string source;   // the underlying I/O or JSON error's message
  std::string message;  // Generic, InvalidManifest, InvalidBuildReport, LoadCompiledLibrary, ...
  std::string name;     // UnknownKernel: kernel_name; Resolve/CreateComputePipeline: function_name
  std::string device_name;
  std::string stage;    // NumericValidationMismatch
  std::string host_os;  // UnsupportedPlatform
  MetalBuildStatus build_status = MetalBuildStatus::Unknown;
  MetalCommandBufferStatus command_buffer_status = MetalCommandBufferStatus::NotEnqueued;
  std::vector<std::string> missing, extra;
  std::uint32_t block_size_tokens = 0;
  std::uint32_t default_block_size_tokens = 0;
  std::vector<std::uint32_t> supported_block_size_tokens;
  std::uint64_t offset_bytes = 0;
  std::uint64_t length_bytes = 0;
  std::optional<NativeModelError> native_model;

  static MetalRuntimeError with_path(Kind kind, std::string path, std::string source = {});
  static MetalRuntimeError with_message(Kind kind, std::string message);

  // The display text, which reaches users unchanged.
  std::string to_string() const;
  // The debugging form: the variant name, then its named fields as "name: value" pairs in
  // declaration order inside braces ("MissingBuildArtifact { path: \"/x\" }"), the wrapped
  // value in parentheses for NativeModel and Generic, nothing more for NoSystemDevice.
  std::string debug_string() const;
};

// ["a", "b"] and [16, 32]: the bracket notation of lists in Metal messages.
std::string bracket_list(const std::vector<std::string>& items);
std::string bracket_list(const std::vector<std::uint32_t>& items);

}  // namespace zo::core
