#include "server/app/identity.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "base/hash.h"

namespace zo::server::app {
namespace {

std::string make_instance_id() {
  // The process's random hash keys, drawn once here (the id is made once per process).
  std::random_device rd;
  const std::uint64_t k0 = (std::uint64_t{rd()} << 32) | rd();
  const std::uint64_t k1 = (std::uint64_t{rd()} << 32) | rd();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t lo = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The nanoseconds as a 128-bit count in 16 little-endian bytes (the high half is 0 for
  // centuries yet), then the process id in 4 little-endian bytes.
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((lo >> (8 * i)) & 0xff));
  bytes.append(8, '\0');
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((pid >> (8 * i)) & 0xff));
  const std::uint64_t h = base::siphash13(k0, k1, bytes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ririv-%x-%02llx", pid, static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string new_instance_id() {
  static const std::string id = make_instance_id();
  return id;
}

bool is_loopback_bind_host(std::string_view host) {
  if (host.size() == 9) {
    bool localhost = true;
    for (size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      localhost = localhost && c == "localhost"[i];
    }
    if (localhost) return true;
  }
  std::string text(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
      if (buf[i] != kLoopback[i]) return false;
    }
    return true;
  }
  return false;
}

}  // namespace zo::server::app
