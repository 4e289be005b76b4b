/*
 * Turns the advertise settings into a DNS-SD record and keeps it registered with an mDNS
 * responder. pick_advertise_ipv4 chooses an address for the configuration; service_info builds the
 * record from that configuration, with instance_label making the name, and refuses what
 * check_service_record rejects. start registers the first record and hands out a shared
 * advertiser, update_model registers a replacement, and the destructor unregisters before it shuts
 * the responder down. The configuration is guarded by mu_ and describes the last record registered
 * successfully.
 */
#include "server/lan/advertise.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace zo::server::lan {
namespace {

constexpr const char* kLogTarget = "zo_engine_server::lan_advertise";

std::string dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The operating system and processor of this build, as the TXT "platform" names them.
std::string platform_name() {
#if defined(__APPLE__)
  std::string os = "macos";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__x86_64__)
  return os + "-x86_64";
#else
  return os + "-unknown";
#endif
}

// The local address the routing table uses toward a public IPv4 (connecting a datagram socket
// only selects the route; no packet is sent).
std::optional<in_addr> routed_local_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::optional<in_addr> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
    int rc;
    // A signal can interrupt connect, so EINTR is retried; another error, such as no route, leaves
    // the result empty.
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (rc != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local.sin_addr;
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_private_unicast_ipv4(in_addr address) {
  const std::uint32_t a = ntohl(address.s_addr);
  const std::uint32_t first = a >> 24, second = (a >> 16) & 0xff;
  if (a == 0 || a == 0xffffffffu || first == 127 || (first >= 224 && first <= 239)) return false;
  if (first == 169 && second == 254) return false;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168) ||
         (first == 100 && second >= 64 && second <= 127);
}

base::Result<in_addr, std::string> pick_advertise_ipv4(const std::optional<std::string>& advertise_host,
                                                       std::string_view bind_host) {
  // A given host is decisive: it is returned or reported as an error, with no fall back to the
  // bind host or the routing table. Parsing it as IPv6 serves only to pick the error text.
  if (advertise_host) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, advertise_host->c_str(), &v4) == 1) {
      if (is_private_unicast_ipv4(v4)) return v4;
      return base::err("lan advertise host " + dotted(v4) + " is not a private unicast IPv4 suitable for fleet join");
    }
    if (::inet_pton(AF_INET6, advertise_host->c_str(), &v6) == 1) {
      return base::err(std::string("lan advertise host must be IPv4 in phase 1 (set a private IPv4)"));
    }
    return base::err("invalid --lan-advertise-host " + *advertise_host + ": invalid IP address syntax");
  }
  in_addr bind{};
  if (bind_host.size() <= 15 && ::inet_pton(AF_INET, std::string(bind_host).c_str(), &bind) == 1 &&
      is_private_unicast_ipv4(bind)) {
    return bind;
  }
  if (std::optional<in_addr> routed = routed_local_ipv4(); routed && is_private_unicast_ipv4(*routed)) return *routed;
  return base::err(std::string("could not determine a private IPv4 for LAN advertise; set --lan-advertise-host"));
}

std::string instance_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == '.' || (c >= 0x09 && c <= 0x0d) || c == ' ') {
        out += '-';
      }
      ++i;
      continue;
    }
    // A multi-byte character: white space becomes '-', anything else is dropped. A byte that
    // cannot start a character is dropped alone, so it never swallows the ASCII after it.
    std::size_t len = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
    // Keeps a lead byte near the end from claiming bytes past the name: 0xe2 as the last byte gets
    // length 1.
    len = std::min(len, name.size() - i);
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) {
        len = k;  // a truncated sequence ends before the next character
        break;
      }
    }
    // The slice holds one character, so trimming empties it only when that character is white
    // space.
    if (base::trim_unicode_white_space(name.substr(i, len)).empty()) out += '-';
    i += len;
  }
  // Drops one dash at a time until no pair is left: "a---b" becomes "a--b", then "a-b".
  for (std::size_t at; (at = out.find("--")) != std::string::npos;) out.erase(at, 1);
  const std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return "zo-engine";
  out = out.substr(begin, out.find_last_not_of('-') - begin + 1);
  // A DNS label holds at most 63 bytes, and only ASCII is left by now, so the cut cannot split a
  // character.
  return out.substr(0, 63);
}

base::Result<ServiceRecord, std::string> service_info(const LanAdvertiseConfig& c) {
  ServiceRecord r;
  r.service_type = std::string(kServiceType);
  r.instance = instance_label(c.instance_name);
  r.host_name = r.instance + ".local.";
  r.address = c.advertise_ip;
  r.port = c.port;
  r.txt = {{"proto", "1"},
           {"kind", "zo_engine"},
           {"version", c.version},
           {"model", c.model_id},
           {"auth", c.auth_required ? "required" : "open"},
           {"scheme", "http"},
           {"path", "/v1"},
           {"instance", c.instance_id},
           {"platform", platform_name()}};
  // An empty cluster label counts as none, so the key is left out.
  if (c.cluster && !c.cluster->empty()) r.txt.emplace_back("cluster", *c.cluster);
  if (auto checked = check_service_record(r); !checked.ok()) return base::err("mdns service info: " + checked.error());
  return r;
}

base::Result<std::shared_ptr<LanAdvertiser>, std::string> LanAdvertiser::start(LanAdvertiseConfig config) {
  auto responder = MdnsResponder::create();
  if (!responder.ok()) return base::err("mdns daemon: " + responder.error());
  ZO_TRY(auto record, service_info(config));
  // Read before the record is moved away below; the destructor needs this name to unregister.
  const std::string full_name = record.full_name();
  if (auto registered = (*responder)->register_service(std::move(record)); !registered.ok()) {
    return base::err("mdns register: " + registered.error());
  }
  ZO_INFO(kLogTarget, "zo-engine LAN mDNS advertisement registered service={} advertise_ip={} port={}", full_name,
          dotted(config.advertise_ip), config.port);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<LanAdvertiser>(new LanAdvertiser(full_name, std::move(responder).value(), std::move(config)));
}

LanAdvertiser::~LanAdvertiser() {
  if (auto gone = responder_->unregister(full_name_); !gone.ok()) {
    ZO_WARN(kLogTarget, "failed to unregister mDNS service error={} fullname={}", gone.error(), full_name_);
  }
  responder_->shutdown();
}

base::Result<void, std::string> LanAdvertiser::update_model(const std::string& model_id) {
  // Held across the registration, so two concurrent updates cannot leave config_ naming one model
  // and the responder another.
  base::MutexLock lock(mu_);
  if (model_id == config_.model_id) return {};
  // The change is made on a copy and stored only after registration succeeds. After a failure
  // config_ still has the old id, so a retry with the new one is not mistaken for unchanged.
  LanAdvertiseConfig next = config_;
  next.model_id = model_id;
  ZO_TRY(ServiceRecord record, service_info(next));
  if (auto registered = responder_->register_service(std::move(record)); !registered.ok()) {
    return base::err("mdns re-register: " + registered.error());
  }
  config_ = std::move(next);
  return {};
}

LanAdvertiseConfig LanAdvertiser::config() const {
  base::MutexLock lock(mu_);
  return config_;
}

}  // namespace zo::server::lan
