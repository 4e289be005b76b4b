/*
 * The code is a multicast DNS responder: it announces registered services to the group and answers
 * questions about them. Registering stores a record and queues announcements; one thread sends
 * those that are due, then waits briefly for a packet and hands it to the answering code. Parsing
 * turns questions into sets of record bits per service, and a single writer turns such sets into
 * wire bytes for announcements, answers and goodbyes alike. The service table and the announcement
 * queue are shared with calling threads under one mutex. The socket has to exist before the thread
 * starts and stay open until it is joined.
 */
#include "server/lan/mdns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace zo::server::lan {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
// The top bit of the class field, so an IN record with it reads 0x8001. It tells listeners to
// replace what they cached under that name and type.
constexpr std::uint16_t kClassIn = 1, kCacheFlushBit = 0x8000;
constexpr std::uint32_t kHostRecordTtl = 120, kServiceRecordTtl = 4500, kLegacyUnicastTtl = 10;
constexpr const char* kServiceEnumeration = "_services._dns-sd._udp.local.";
constexpr int kAnnouncements = 3;

// Lower-cased, with the trailing dot.
std::string name_key(std::string_view name) {
  std::string k = base::ascii_lowercase(name);
  if (k.empty() || k.back() != '.') k += '.';
  return k;
}

class Writer {
 public:
  // DNS numbers are big-endian, so the high byte goes first whatever the host order: 0x8400 is
  // written as 84 00.
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // A name as uncompressed labels ("a.b.local." -> 1a1b5local0); labels are cut to 63 bytes.
  void name(std::string_view n) {
    while (!n.empty()) {
      std::size_t dot = n.find('.');
      std::string_view label = n.substr(0, dot);
      // The two top bits of a length byte mark a compression pointer, so 63 is the largest length
      // that still reads as a label.
      if (label.size() > 63) label = label.substr(0, 63);
      // An empty label would write a zero length byte, which ends the name early. "a..b" is
      // therefore written like "a.b".
      if (!label.empty()) {
        out_.push_back(static_cast<std::uint8_t>(label.size()));
        bytes(label.data(), label.size());
      }
      // Needed for a name without trailing dot: npos + 1 wraps to 0, nothing would be removed and
      // the loop would not end.
      if (dot == std::string_view::npos) break;
      n.remove_prefix(dot + 1);
    }
    out_.push_back(0);
  }
  // Record header, then the caller writes the data between begin_data and end_data.
  void record(std::string_view owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl) {
    name(owner);
    u16(type);
    u16(klass);
    u32(ttl);
    // Kept as an offset because out_ may reallocate while the data is written. There is one slot,
    // so a record must be ended before the next begins.
    length_at_ = out_.size();
    u16(0);
  }
  void end_record() {
    // The 2 is the length field itself. With the field at offset 40 and a four-byte address after
    // it, the size is 46 and the length 4.
    const std::size_t len = out_.size() - length_at_ - 2;
    out_[length_at_] = static_cast<std::uint8_t>(len >> 8);
    out_[length_at_ + 1] = static_cast<std::uint8_t>(len);
  }
  std::vector<std::uint8_t>& data() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t length_at_ = 0;
};

// Each bit stands for exactly one record in write_records. count_records stops at kEnum, so a new
// bit above it needs that loop changed too.
enum RecordSet : unsigned { kPtr = 1, kSrv = 2, kTxt = 4, kA = 8, kEnum = 16 };

// The records of `set` for `r`. A legacy unicast answer (to a plain DNS resolver asking from a
// port other than 5353) carries no cache-flush bit, which such a resolver would read as part of
// an unknown class, and TTLs of at most ten seconds.
void write_records(Writer& w, const ServiceRecord& r, unsigned set, bool goodbye, bool legacy = false) {
  // A goodbye is the same set of records with each TTL multiplied by zero, which tells listeners
  // to drop them.
  const std::uint32_t scale = goodbye ? 0 : 1;
  const std::uint16_t cache_flush = legacy ? 0 : kCacheFlushBit;
  auto ttl = [legacy](std::uint32_t t) { return legacy ? std::min<std::uint32_t>(t, kLegacyUnicastTtl) : t; };
  const std::uint32_t host_ttl = ttl(kHostRecordTtl), service_ttl = ttl(kServiceRecordTtl);
  if (set & kEnum) {
    w.record(kServiceEnumeration, kTypePtr, kClassIn, service_ttl * scale);
    w.name(r.service_type);
    w.end_record();
  }
  if (set & kPtr) {
    // No cache-flush bit on the PTR records: other hosts may offer the same service type under
    // this name, and the bit would push their entries out of listeners' caches.
    w.record(r.service_type, kTypePtr, kClassIn, service_ttl * scale);
    w.name(r.full_name());
    w.end_record();
  }
  if (set & kSrv) {
    w.record(r.full_name(), kTypeSrv, kClassIn | cache_flush, host_ttl * scale);
    w.u16(0);  // priority
    w.u16(0);  // weight
    w.u16(r.port);
    w.name(r.host_name);
    w.end_record();
  }
  if (set & kTxt) {
    w.record(r.full_name(), kTypeTxt, kClassIn | cache_flush, service_ttl * scale);
    for (const auto& [key, value] : r.txt) {
      std::string entry = key + "=" + value;
      // The length prefix is one byte, so a 256-byte entry would be announced as length 0 with its
      // bytes still following, and the rest of the record would be misread.
      if (entry.size() > 255) entry.resize(255);  // a TXT string holds at most 255 bytes
      w.data().push_back(static_cast<std::uint8_t>(entry.size()));
      w.bytes(entry.data(), entry.size());
    }
    w.end_record();
  }
  if (set & kA) {
    w.record(r.host_name, kTypeA, kClassIn | cache_flush, host_ttl * scale);
    // in_addr already holds the address in network byte order, so its four bytes are copied
    // without conversion.
    w.bytes(&r.address, 4);
    w.end_record();
  }
}

// The header's answer count is written before the records, so this has to agree with what
// write_records emits: kSrv | kA is 10, giving 2.
unsigned count_records(unsigned set) {
  unsigned n = 0;
  for (unsigned bit = 1; bit <= kEnum; bit <<= 1) n += (set & bit) ? 1 : 0;
  return n;
}

// Reads a possibly compressed name at `pos`; advances `pos` past it. None on malformed input.
std::optional<std::string> read_name(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
  std::string out;
  std::size_t at = pos;
  bool jumped = false;
  // Labels and pointers both use up a step, so a pointer that leads back to itself ends in a
  // refusal instead of an endless loop.
  for (int hops = 0; hops < 32; ++hops) {
    if (at >= size) return std::nullopt;
    const std::uint8_t len = data[at];
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return out.empty() ? std::string(".") : out;
    }
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= size) return std::nullopt;
      // In the message the name ends after its first pointer, so pos moves just past those two
      // bytes and later jumps leave it alone. The next field is read from there.
      if (!jumped) pos = at + 2;
      jumped = true;
      // The low 14 bits are an offset from the start of the message: c0 0c leads to byte 12, right
      // after the header.
      at = (static_cast<std::size_t>(len & 0x3f) << 8) | data[at + 1];
      continue;
    }
    if (at + 1 + len > size) return std::nullopt;
    out.append(reinterpret_cast<const char*>(data + at + 1), len);
    out += '.';
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

bool is_on_local_link(in_addr source) {
  const std::uint32_t addr = ntohl(source.s_addr);
  if ((addr >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  // Without an interface list no subnet can be matched, so the query goes unanswered.
  if (::getifaddrs(&list) != 0) return false;
  bool local = false;
  for (const ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    const std::uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    local = (own & mask) == (addr & mask);
  }
  ::freeifaddrs(list);
  return local;
}

std::vector<std::uint8_t> mdns_response(const ServiceRecord& record, bool goodbye) {
  Writer w;
  const unsigned set = kPtr | kSrv | kTxt | kA;
  w.u16(0);       // id
  w.u16(0x8400);  // response, authoritative
  w.u16(0);       // questions
  w.u16(static_cast<std::uint16_t>(count_records(set)));
  w.u16(0);
  w.u16(0);
  write_records(w, record, set, goodbye);
  // data() returns a reference, so without the move the whole packet would be copied.
  return std::move(w.data());
}

base::Result<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::create() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::err(base::OsError::last().message);
  auto fail = [fd](const char* what) -> base::Result<std::unique_ptr<MdnsResponder>, std::string> {
    // The error text is taken before the close, which may overwrite the system's last error.
    std::string message = std::string(what) + ": " + base::OsError::last().message;
    ::close(fd);
    return base::err(std::move(message));
  };
  // Both options must be set before bind, since they let several sockets on this host share port
  // 5353.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMdnsPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind 0.0.0.0:5353");
  ip_mreq group{};
  ::inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) return fail("join 224.0.0.251");
  // Loopback lets other programs on this host hear the packets. This socket hears them too, and
  // answer drops them by their response flag.
  unsigned char ttl = 255, loop = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<MdnsResponder> r(new MdnsResponder());
  // run reads fd_ without a lock, so it is set before the thread starts. The thread holds a raw
  // pointer, which stays valid when the unique_ptr moves and until the destructor has joined.
  r->fd_ = fd;
  r->thread_ = std::thread([p = r.get()] {
    (void)base::set_current_thread_name("zo-mdns");
    p->run();
  });
  return r;
}

MdnsResponder::~MdnsResponder() { shutdown(); }

void MdnsResponder::shutdown() {
  // The exchange lets only the first call through, so the destructor can follow an explicit
  // shutdown.
  if (stop_.exchange(true)) return;
  // Join comes before close, so the loop never polls a closed descriptor. An idle thread notices
  // the flag within one poll timeout, about 100 ms.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<void, std::string> check_service_record(const ServiceRecord& record) {
  for (const auto& [key, value] : record.txt) {
    // The 1 is the "=" sign. A 3-byte key fits with a value of 251 bytes (255 in all), but not
    // with 252.
    const std::size_t bytes = key.size() + 1 + value.size();
    if (bytes > 255) {
      return base::err("TXT property " + key + " takes " + std::to_string(bytes) +
                       " bytes; a TXT string holds at most 255");
    }
  }
  return {};
}

base::Result<void, std::string> MdnsResponder::register_service(ServiceRecord record) {
  if (stop_.load()) return base::err(std::string("the mDNS responder is shut down"));
  if (record.instance.empty() || record.port == 0) return base::err(std::string("incomplete service record"));
  // Computed before the record is moved into the table, as the move may leave its strings empty.
  const std::string key = name_key(record.full_name());
  base::MutexLock lock(mu_);
  services_[key] = std::move(record);
  const auto now = std::chrono::steady_clock::now();
  // Drops what an earlier registration of the same name still had queued, so a replacement is
  // announced three times in all: now, after one second and after two.
  std::erase_if(announcements_, [&](const auto& a) { return a.second == key; });
  for (int i = 0; i < kAnnouncements; ++i) announcements_.emplace_back(now + std::chrono::seconds(i), key);
  return {};
}

base::Result<void, std::string> MdnsResponder::unregister(const std::string& full_name) {
  const std::string key = name_key(full_name);
  ServiceRecord record;
  {
    base::MutexLock lock(mu_);
    auto it = services_.find(key);
    if (it == services_.end()) return base::err("service " + full_name + " is not registered");
    // Moved out so the goodbye can be built and sent after the lock is released.
    record = std::move(it->second);
    services_.erase(it);
    std::erase_if(announcements_, [&](const auto& a) { return a.second == key; });
  }
  if (stop_.load()) return base::err(std::string("the mDNS responder is shut down"));
  send_to_group(mdns_response(record, /*goodbye=*/true));
  return {};
}

// Takes no lock itself: answer calls it with mu_ held, run and unregister without. A failed send
// is ignored.
void MdnsResponder::send_to_group(const std::vector<std::uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
  (void)::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void MdnsResponder::run() {
  std::vector<std::uint8_t> buf(9000);
  while (!stop_.load()) {
    // Announcements that are due.
    std::vector<ServiceRecord> due;
    {
      base::MutexLock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = announcements_.begin(); it != announcements_.end();) {
        if (it->first <= now) {
          if (auto s = services_.find(it->second); s != services_.end()) due.push_back(s->second);
          it = announcements_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const ServiceRecord& r : due) send_to_group(mdns_response(r, false));
    pollfd p{fd_, POLLIN, 0};
    // The timeout bounds how long a stop request or a due announcement waits while no packets
    // arrive. A timeout or a poll error just starts the next round.
    if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0) answer(buf.data(), static_cast<std::size_t>(n), from);
  }
}

void MdnsResponder::answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from) {
  // A DNS header takes 12 bytes, and the questions start right after it.
  if (size < 12) return;
  const std::uint16_t id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const std::uint16_t flags = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
  if (flags & 0x8000) return;  // a response (our own announcements among them)
  const unsigned questions = static_cast<unsigned>((data[4] << 8) | data[5]);
  std::size_t pos = 12;
  // Which records of which service each question asks for.
  std::map<std::string, unsigned> wanted;
  struct Question {
    std::string name;
    std::uint16_t type, klass;
  };
  std::vector<Question> asked;
  // Held to the end, because the keys collected in wanted are looked up in services_ again when
  // the answer is written.
  base::MutexLock lock(mu_);
  for (unsigned q = 0; q < questions; ++q) {
    std::optional<std::string> name = read_name(data, size, pos);
    // One unreadable question drops the whole packet, since the position of the next one is then
    // unknown.
    if (!name || pos + 4 > size) return;
    const std::uint16_t type = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
    const std::uint16_t klass = static_cast<std::uint16_t>((data[pos + 2] << 8) | data[pos + 3]);
    pos += 4;
    asked.push_back({*name, type, klass});
    const std::string key = name_key(*name);
    for (const auto& [service_key, r] : services_) {
      const bool any = type == kTypeAny;
      if (key == name_key(kServiceEnumeration) && (type == kTypePtr || any)) wanted[service_key] |= kEnum;
      // A question for the service type brings SRV, TXT and A along with the PTR, sparing the
      // asker further queries.
      if (key == name_key(r.service_type) && (type == kTypePtr || any)) wanted[service_key] |= kPtr | kSrv | kTxt | kA;
      if (key == service_key && (type == kTypeSrv || any)) wanted[service_key] |= kSrv | kA;
      // An ANY question for the full name meets this test and the one above, giving kSrv | kA |
      // kTxt, which is 14.
      if (key == service_key && (type == kTypeTxt || any)) wanted[service_key] |= kTxt;
      if (key == name_key(r.host_name) && (type == kTypeA || any)) wanted[service_key] |= kA;
    }
  }
  if (wanted.empty()) return;
  // Multicast DNS belongs to the local link: a query from an address outside every attached
  // subnet (forwarded or spoofed from afar, reaching port 5353 through a public interface) is
  // not answered, so the responder neither tells strangers about the server nor reflects
  // answers at a forged source.
  if (!is_on_local_link(from.sin_addr)) return;
  // A query from a port other than 5353 is a one-shot (legacy unicast) query: answer it
  // directly, echoing its id and questions.
  const bool legacy = ntohs(from.sin_port) != kMdnsPort;
  Writer w;
  unsigned answers = 0;
  for (const auto& [key, set] : wanted) answers += count_records(set);
  // A one-shot resolver matches the reply to its query by id and question, while answers to the
  // group carry id 0 and no questions.
  w.u16(legacy ? id : 0);
  w.u16(0x8400);
  w.u16(static_cast<std::uint16_t>(legacy ? asked.size() : 0));
  w.u16(static_cast<std::uint16_t>(answers));
  w.u16(0);
  w.u16(0);
  if (legacy) {
    for (const Question& q : asked) {
      w.name(q.name);
      w.u16(q.type);
      w.u16(q.klass);
    }
  }
  for (const auto& [key, set] : wanted) write_records(w, services_.at(key), set, false, legacy);
  if (legacy) {
    (void)::sendto(fd_, w.data().data(), w.data().size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  } else {
    send_to_group(w.data());
  }
}

}  // namespace zo::server::lan
