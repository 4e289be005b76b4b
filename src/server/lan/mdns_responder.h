// A small multicast DNS responder for DNS-SD service records (no system daemon needed).
//
// It listens on UDP port 5353 (shared with other responders and browsers on the host), joined
// to the group 224.0.0.251, answers queries for the registered services (PTR of the service
// type and of the DNS-SD service enumeration, SRV, TXT, A) and announces each registration
// three times, a second apart. Registering the same full name again replaces the record and
// announces the new one; unregistering sends a goodbye (TTL 0). It neither probes nor resolves
// name conflicts: the instance names it serves are the caller's.
//
//   auto responder = MdnsResponder::create();                       // its own thread
//   responder.value()->register_service(record);                    // announced
//   responder.value()->unregister(record.full_name());              // goodbye
//   responder.value()->shutdown();                                   // joins the thread
//
// Thread-safe.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace zo::server::lan {

struct ServiceRecord {
  std::string service_type;  // "_zo-engine._tcp.local."
  std::string instance;      // the instance label
  std::string host_name;     // "label.local."
  in_addr address{};         // the one advertised IPv4 address
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key, value

  std::string full_name() const { return instance + "." + service_type; }
};

// The responder's check of a record it is asked to build: its message when a TXT property does
// not fit one TXT string (key "=" value, at most 255 bytes), which the responder would otherwise
// have to announce cut short.
base::Result<void, std::string> check_service_record(const ServiceRecord& record);

// The DNS wire form of an unsolicited response announcing `record` (PTR, SRV, TXT and A), or
// withdrawing it with TTL 0 when `goodbye`.
std::vector<std::uint8_t> mdns_response(const ServiceRecord& record, bool goodbye);

// Whether a query's source address is on the local link: a loopback address, or one inside the
// subnet of an attached IPv4 interface that is up. Queries from anywhere else are not answered.
bool is_on_local_link(in_addr source);

class MdnsResponder {
 public:
  static base::Result<std::unique_ptr<MdnsResponder>, std::string> create();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;
  ~MdnsResponder();

  base::Result<void, std::string> register_service(ServiceRecord record);
  // Withdraws a registered full name; an error text when it is not registered.
  base::Result<void, std::string> unregister(const std::string& full_name);
  // Stops the thread and closes the socket; later calls do nothing.
  void shutdown();

 private:
  MdnsResponder() = default;
  void run();
  void answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);
  void send_to_group(const std::vector<std::uint8_t>& packet);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  base::Mutex mu_;
  std::map<std::string, ServiceRecord> services_ ZO_GUARDED_BY(mu_);  // by lower-cased full name
  // Announcements still to send: (when, full name key).
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> announcements_ ZO_GUARDED_BY(mu_);
};

}  // namespace zo::server::lan
