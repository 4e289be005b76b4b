/*
 * Answers questions about the host and keeps the default device and streams. The default device is
 * one value for the process, guarded by a mutex, while default streams are thread-local and need
 * no lock. Memory figures come from /proc/meminfo, and the architecture text is put together from
 * uname, /proc/cpuinfo and a CPU feature test. device_info gathers these into one map.
 */
#include "array/device.h"

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include <sys/utsname.h>
#include <unistd.h>

#include "base/mutex.h"

namespace zo::array {
namespace {

std::atomic<int> g_next_stream{2};  // 0: CPU default, 1: GPU default
base::Mutex g_device_mu;
Device g_default_device ZO_GUARDED_BY(g_device_mu);

// Every thread starts with the same two indices, 0 and 1, so threads share stream numbers until
// they set streams of their own.
struct ThreadStreams {
  Stream cpu{0, Device{Device::Type::cpu, 0}};
  Stream gpu{1, Device{Device::Type::gpu, 0}};
};
thread_local ThreadStreams t_streams;

// A kB field of /proc/meminfo ("MemTotal:", "MemAvailable:") in bytes.
std::optional<size_t> meminfo_bytes(std::string_view field) {
  std::ifstream f("/proc/meminfo");
  std::string key;
  size_t kb = 0;
  std::string unit;
  // Reads three tokens a round, so a line without a unit throws the reading out of step and ends
  // the loop; a field looked up here must stand before any such line. The key is compared with its
  // colon.
  while (f >> key >> kb >> unit) {
    if (key == field) return kb * 1024;
  }
  return std::nullopt;
}

// The first value of `key` in /proc/cpuinfo ("model name" on x86, "Model" or "CPU part" on
// Arm), blanks trimmed; empty when there is none.
std::string cpuinfo_value(std::string_view key) {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only blanks before the colon are cut: "model name\t: X1" gives the name "model name" and,
    // below, the value "X1".
    std::string_view name(line.data(), colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    // Copied because the view points into the local `line`.
    return std::string(value);
  }
  return {};
}

// The widest vector registers the kernels dispatch to on this CPU, in bits.
int vector_bits() {
#if defined(__x86_64__) || defined(__i386__)
  // Widest first, since a CPU with AVX-512F normally reports AVX2 as well.
  if (__builtin_cpu_supports("avx512f")) return 512;
  if (__builtin_cpu_supports("avx2")) return 256;
  return 128;
#else
  return 128;  // Arm NEON and the portable kernels
#endif
}

}  // namespace

size_t host_memory_bytes() {
  if (std::optional<size_t> total = meminfo_bytes("MemTotal:")) return *total;
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 on failure, which must not be cast to size_t; 0 then means the size is
  // unknown.
  return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

std::optional<size_t> host_available_bytes() { return meminfo_bytes("MemAvailable:"); }

// Dividing first keeps the product from overflowing, at the cost of rounding down: 10 gives 6, 16
// GiB gives 12 GiB.
size_t recommended_working_set_for(size_t host) { return host / 4 * 3; }

size_t recommended_working_set_bytes() { return recommended_working_set_for(host_memory_bytes()); }

std::string cpu_architecture() {
  struct utsname u {};
  const std::string machine = uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  std::string model;
  // The first key with a non-empty value wins, so the order decides which text ends up in the
  // architecture string.
  for (const char* key : {"model name", "Model", "CPU part"}) {
    model = cpuinfo_value(key);
    if (!model.empty()) break;
  }
  if (model.empty()) model = "unknown";
  return "cpu:" + machine + ":" + model + ":simd" + std::to_string(vector_bits());
}

Device default_device() {
  base::MutexLock lock(g_device_mu);
  return g_default_device;
}

void set_default_device(Device d) {
  base::MutexLock lock(g_device_mu);
  g_default_device = d;
}

Stream default_stream(Device d) { return d.type == Device::Type::cpu ? t_streams.cpu : t_streams.gpu; }

// The slot follows the stream's device type alone; the device index plays no part.
void set_default_stream(Stream s) { (s.device.type == Device::Type::cpu ? t_streams.cpu : t_streams.gpu) = s; }

Stream new_stream(Device d) { return Stream{g_next_stream.fetch_add(1), d}; }

void synchronize(Stream) {}

std::map<std::string, DeviceInfoValue> device_info(Device d) {
  // Read once so that both memory entries rest on the same figure.
  const size_t total = host_memory_bytes();
  std::map<std::string, DeviceInfoValue> info;
  info["device_name"] = std::string(d.type == Device::Type::cpu ? "cpu" : "cpu (gpu alias)");
  info["memory_size"] = total;
  info["max_recommended_working_set_size"] = recommended_working_set_for(total);
  info["architecture"] = cpu_architecture();
  return info;
}

const char* version() { return "0.32.3"; }

}  // namespace zo::array
