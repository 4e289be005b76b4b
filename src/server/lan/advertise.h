// LAN advertisement: the server announces itself over DNS-SD on multicast DNS as one instance
// of `_zo-engine._tcp`, whose SRV and A records point at a private IPv4 address of this machine
// and the HTTP port, and whose TXT record says what the server is, which model it serves by
// default and whether it needs an API key. Opt-in (--advertise-lan); start-up refuses it for a
// loopback bind host and without an API key unless open advertisement is allowed.
//
//   ZO_TRY(in_addr ip, pick_advertise_ipv4(advertise_host, bind_host));
//   ZO_TRY(auto advertiser, LanAdvertiser::start(config));       // registered and announced
//   app.set_model_advertisement(advertiser);                     // TXT "model" follows the default
//   advertiser.reset();                                          // the last reference withdraws it
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "server/lan/mdns_responder.h"
#include "server/state/advertisement.h"

namespace zo::server::lan {

inline constexpr std::string_view kServiceType = "_zo-engine._tcp.local.";

struct LanAdvertiseConfig {
  std::string instance_name;  // the wished instance name, before it is made a DNS label
  std::string version;
  std::string model_id;
  std::string instance_id;
  std::optional<std::string> cluster;
  in_addr advertise_ip{};
  std::uint16_t port = 0;
  bool auth_required = false;
};

// A private unicast IPv4: in 10/8, 172.16/12, 192.168/16 or 100.64/10 (and so never 0.0.0.0,
// broadcast, loopback, multicast or link-local).
bool is_private_unicast_ipv4(in_addr address);

// The address to publish: the advertise host when given (a private IPv4, else an error), else
// the bind host when it is one, else the local address of the interface the routing table
// picks for the outside world (a connected datagram socket; nothing is sent), when private.
base::Result<in_addr, std::string> pick_advertise_ipv4(const std::optional<std::string>& advertise_host,
                                                       std::string_view bind_host);

// The DNS label of an instance name: ASCII letters, digits, '-' and '_' kept, '.' and white
// space turned into '-', everything else dropped, "--" runs folded, '-' trimmed from both
// ends, cut to 63 characters; "zo-engine" when nothing is left.
std::string instance_label(std::string_view instance_name);

// The service record of a configuration; an error text when it cannot be built.
base::Result<ServiceRecord, std::string> service_info(const LanAdvertiseConfig& config);

class LanAdvertiser final : public state::ModelAdvertisement {
 public:
  // Creates the responder and registers the service; "mdns daemon: ...", "mdns register:
  // ..." or the service_info error.
  static base::Result<std::shared_ptr<LanAdvertiser>, std::string> start(LanAdvertiseConfig config);
  // Unregisters the service (a goodbye on the network) and shuts the responder down.
  ~LanAdvertiser() override;

  // Re-registers the record with a new TXT "model" (the full name stays); nothing to do when
  // the id is the advertised one. On failure the previous record stays announced.
  base::Result<void, std::string> update_model(const std::string& model_id) override;

  const std::string& full_name() const { return full_name_; }
  LanAdvertiseConfig config() const;

 private:
  LanAdvertiser(std::string full_name, std::unique_ptr<MdnsResponder> responder, LanAdvertiseConfig config)
      : full_name_(std::move(full_name)), responder_(std::move(responder)), config_(std::move(config)) {}

  const std::string full_name_;
  std::unique_ptr<MdnsResponder> responder_;
  mutable base::Mutex mu_;
  LanAdvertiseConfig config_ ZO_GUARDED_BY(mu_);
};

}  // namespace zo::server::lan
