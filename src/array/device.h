// Devices and streams. This runtime computes everything on the CPU: the "GPU" device is an
// alias of the CPU executor, so code written for a GPU default device runs unchanged.
//
// Streams order work: operations recorded on one stream are computed in the order they are
// evaluated. Evaluation is synchronous here, so every stream is trivially ordered and
// synchronize() returns at once. Each thread has its own default stream per device, set with
// set_default_stream (the binding layer makes a new GPU stream the default of each model's
// worker thread).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace zo::array {

struct Device {
  enum class Type { cpu = 0, gpu = 1 };
  Type type = Type::gpu;
  int index = 0;
  bool operator==(const Device&) const = default;
};

struct Stream {
  int index = 0;
  Device device;
  bool operator==(const Stream&) const = default;
};

// The device operations use when none is named (the GPU alias by default), per process.
Device default_device();
void set_default_device(Device d);

// The calling thread's default stream of `d`.
Stream default_stream(Device d);
// Makes `s` the calling thread's default stream of its device.
void set_default_stream(Stream s);
// A new stream on `d` (indices are unique in the process).
Stream new_stream(Device d);
// Waits for the work of `s` (nothing to wait for here).
void synchronize(Stream s);

// The host's memory: MemTotal of /proc/meminfo in bytes (the physical page count where that is
// unreadable), and MemAvailable (nullopt where unreadable).
size_t host_memory_bytes();
std::optional<size_t> host_available_bytes();
// The working set this host recommends for the runtime's buffers: three quarters of `host`
// bytes. There is no unified memory to share with a GPU here, and the rest of the host (the
// system, the page cache the weights are mapped from, other programs) needs a share too.
size_t recommended_working_set_for(size_t host);
size_t recommended_working_set_bytes();

// Information about a device: "device_name" (text), "memory_size" (bytes),
// "max_recommended_working_set_size" (bytes, recommended_working_set_bytes()) and
// "architecture": the CPU this runtime computes on, as "cpu:<machine>:<model>:simd<bits>"
// (for example "cpu:x86_64:AMD EPYC:simd256"), <bits> the widest vectors the kernels use on it.
// There is no Metal GPU here; evidence files that name the device architecture (the batched
// decode certification) match this text, so evidence made on one CPU does not pass on another.
using DeviceInfoValue = std::variant<std::string, size_t>;
std::map<std::string, DeviceInfoValue> device_info(Device d);
// The "architecture" entry of device_info.
std::string cpu_architecture();

// The library API level whose semantics this runtime implements.
const char* version();

}  // namespace zo::array
