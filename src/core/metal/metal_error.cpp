/*
 * Turns Metal statuses and the MetalRuntimeError record into text. One flat record serves every
 * error kind: the kind field selects which other fields a text reads, and the rest keep their
 * defaults. The two factories fill only the path and source or the message, so kinds that need
 * more have the remaining fields set on the returned record. to_string() builds the display text
 * and debug_string() the debugging form, from the same fields and through the name and list
 * helpers here. A new kind needs a case in both switches, or it falls through to text made from
 * message alone.
 */
#include "core/metal/metal_error.h"

#include "base/text.h"

namespace zo::core {

// The switch has no default label, so a compiler with switch warnings can point out an unhandled
// enumerator. The returned views refer to string literals and therefore stay valid for the whole
// run. Both error texts print this name, so a changed spelling also changes what users read.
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
  // All six enumerators return above, so only a value cast from outside 0 to 5 gets here. It reads
  // as "error", never as a successful state.
  return "error";
}

// These spellings go into the CommandBufferNotCompleted texts, while the lower-case ones above are
// the JSON forms. The two sets must be kept apart.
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

// Items go between the quotes exactly as they are, unlike in debug_list, which passes each one
// through debug_quote. An empty list gives "[]", because the loop never runs.
std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so no comma is left at the end.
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

// Leaves message empty. A kind whose text also reads message, such as LoadCompiledLibrary, needs
// it set on the result, or its text ends after the colon. source may be left out for
// MissingBuildArtifact, whose texts print only the path.
MetalRuntimeError MetalRuntimeError::with_path(Kind kind, std::string path, std::string source) {
  MetalRuntimeError e;
  e.kind = kind;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

// Leaves path, name, stage and the other fields at their defaults. That is enough for kinds such
// as Generic or InvalidManifest, but NumericValidationMismatch also reads stage.
MetalRuntimeError MetalRuntimeError::with_message(Kind kind, std::string message) {
  MetalRuntimeError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string MetalRuntimeError::to_string() const {
  switch (kind) {
    // The wrapped error speaks for itself, without a prefix. A NativeModel error that carries no
    // wrapped value falls back to message.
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
      // The view is turned into a std::string first, since a string literal and a std::string_view
      // cannot be joined with +.
      return "metal build report is not compiled; status=" + std::string(metal_build_status_name(build_status));
    case Kind::UnknownKernel: return "metal kernel " + name + " is not declared in the manifest";
    case Kind::UnsupportedPlatform: return "metal runtime bring-up is only available on macOS; host_os=" + host_os;
    case Kind::NoSystemDevice: return "metal runtime bring-up could not find a system default MTLDevice";
    case Kind::LoadCompiledLibrary:
      return "failed to load compiled metallib " + path + " into the Metal runtime: " + message;
    // Both lists are printed even when one is empty: missing {"f"} with no extras ends in
    // missing=["f"], extra=[].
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
    // With supported sizes {16}, default 16 and a requested 32, the text ends in
    // "block_size_tokens [16] (default 16); got 32".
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

namespace {

// "Name { a: x, b: y }" with the values already in their debugging form.
class DebugFields {
 public:
  // A chain starts with the bare name and must end in done() within the same expression when the
  // object is a temporary, because add() returns a reference to it.
  explicit DebugFields(std::string_view name) : out_(name) {}
  // The value is appended as given, so strings belong in text(), which quotes them. For the name
  // X, adding a=1 gives "X { a: 1" and adding b=2 gives "X { a: 1, b: 2"; done() then closes the
  // brace.
  DebugFields& add(std::string_view field, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(field).append(": ").append(value);
    return *this;
  }
  DebugFields& text(std::string_view field, const std::string& value) { return add(field, base::debug_quote(value)); }
  DebugFields& num(std::string_view field, std::uint64_t value) { return add(field, std::to_string(value)); }
  // Without fields no brace was opened, so the bare name is returned. The builder itself is not
  // changed by this call.
  std::string done() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string MetalRuntimeError::debug_string() const {
  // Five file-related kinds have the same two fields, so they share this lambda and differ only in
  // the variant name.
  const auto with_path_source = [&](std::string_view variant) {
    return DebugFields(variant).text("path", path).text("source", source).done();
  };
  switch (kind) {
    case Kind::NativeModel:
      return "NativeModel(" + (native_model ? native_model->debug_string() : base::debug_quote(message)) + ")";
    case Kind::Generic: return "Generic(" + base::debug_quote(message) + ")";
    case Kind::ReadJson: return with_path_source("ReadJson");
    case Kind::ParseJson: return with_path_source("ParseJson");
    case Kind::SerializeJson: return with_path_source("SerializeJson");
    case Kind::ReadBuildArtifact: return with_path_source("ReadBuildArtifact");
    case Kind::WriteBuildArtifact: return with_path_source("WriteBuildArtifact");
    case Kind::InvalidManifest: return DebugFields("InvalidManifest").text("message", message).done();
    case Kind::InvalidBuildReport: return DebugFields("InvalidBuildReport").text("message", message).done();
    case Kind::MissingBuildArtifact: return DebugFields("MissingBuildArtifact").text("path", path).done();
    case Kind::BuildNotCompiled:
      // Status names go through add() rather than text(), so they appear as bare words without
      // quotes.
      return DebugFields("BuildNotCompiled").add("status", metal_build_status_name(build_status)).done();
    // The printed label is not always the member's name: name appears as kernel_name here and as
    // function_name for the two function-related kinds below.
    case Kind::UnknownKernel: return DebugFields("UnknownKernel").text("kernel_name", name).done();
    case Kind::UnsupportedPlatform: return DebugFields("UnsupportedPlatform").text("host_os", host_os).done();
    case Kind::NoSystemDevice: return "NoSystemDevice";
    case Kind::LoadCompiledLibrary:
      return DebugFields("LoadCompiledLibrary").text("path", path).text("message", message).done();
    case Kind::CompiledKernelInventoryMismatch:
      return DebugFields("CompiledKernelInventoryMismatch")
          .text("path", path)
          .add("missing", debug_list(missing))
          .add("extra", debug_list(extra))
          .done();
    case Kind::ResolveCompiledKernel:
      return DebugFields("ResolveCompiledKernel")
          .text("path", path)
          .text("function_name", name)
          .text("message", message)
          .done();
    case Kind::CreateComputePipeline:
      return DebugFields("CreateComputePipeline")
          .text("function_name", name)
          .text("device_name", device_name)
          .text("message", message)
          .done();
    case Kind::InvalidDispatchInput: return DebugFields("InvalidDispatchInput").text("message", message).done();
    case Kind::NumericValidationMismatch:
      return DebugFields("NumericValidationMismatch").text("stage", stage).text("message", message).done();
    case Kind::UnsupportedNativeBlockSize:
      return DebugFields("UnsupportedNativeBlockSize")
          .num("block_size_tokens", block_size_tokens)
          .num("default_block_size_tokens", default_block_size_tokens)
          .add("supported_block_size_tokens", bracket_list(supported_block_size_tokens))
          .done();
    case Kind::CommandBufferNotCompleted:
      return DebugFields("CommandBufferNotCompleted")
          .add("status", metal_command_buffer_status_name(command_buffer_status))
          .done();
    case Kind::ReadNativeTensorRange:
      return DebugFields("ReadNativeTensorRange")
          .text("path", path)
          .num("offset_bytes", offset_bytes)
          .num("length_bytes", length_bytes)
          .text("source", source)
          .done();
    case Kind::NativeTensorTooLarge:
      return DebugFields("NativeTensorTooLarge").text("path", path).num("length_bytes", length_bytes).done();
  }
  // Reached only when kind matches no enumerator. The text then takes the form of a Generic error.
  return "Generic(" + base::debug_quote(message) + ")";
}

}  // namespace zo::core
