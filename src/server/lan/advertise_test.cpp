/*
 * Tests LAN advertisement from its pure helpers up to real network traffic. The first tests feed
 * fixed tables and hand-made configurations to the address choice, the label rules and the record
 * builder, and compare exact results or error texts. The last two start a real LanAdvertiser and
 * look at it from outside, once through a Python mDNS browser run as a child process and once
 * through a hand-built DNS query on a UDP socket. Those two skip where the tools or multicast are
 * missing, so a skip there says nothing about the code under test.
 */
#include "server/lan/advertise.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "server/lan/mdns_responder.h"

namespace zo::server::lan {
namespace {

std::string dotted_text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

TEST(LanAdvertise, PickAdvertiseIpv4) {
  const struct {
    const char* advertise;
    const char* answer;  // the address, or the error text
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"100.64.0.1", "100.64.0.1"},
      {"172.31.255.255", "172.31.255.255"},
      {"10.0.0.7", "10.0.0.7"},
      {"203.0.113.5", "lan advertise host 203.0.113.5 is not a private unicast IPv4 suitable for fleet join"},
      {"127.0.0.1", "lan advertise host 127.0.0.1 is not a private unicast IPv4 suitable for fleet join"},
      {"169.254.3.4", "lan advertise host 169.254.3.4 is not a private unicast IPv4 suitable for fleet join"},
      {"224.0.0.1", "lan advertise host 224.0.0.1 is not a private unicast IPv4 suitable for fleet join"},
      {"172.32.0.1", "lan advertise host 172.32.0.1 is not a private unicast IPv4 suitable for fleet join"},
      {"100.128.0.1", "lan advertise host 100.128.0.1 is not a private unicast IPv4 suitable for fleet join"},
      {"::1", "lan advertise host must be IPv4 in phase 1 (set a private IPv4)"},
      {"fe80::1", "lan advertise host must be IPv4 in phase 1 (set a private IPv4)"},
      {"buildbox", "invalid --lan-advertise-host buildbox: invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    auto picked = pick_advertise_ipv4(std::string(c.advertise), "0.0.0.0");
    EXPECT_EQ(picked.ok() ? dotted_text(*picked) : picked.error(), c.answer) << c.advertise;
  }
  // A private bind host is taken as it is, without asking the routing table.
  auto bound = pick_advertise_ipv4(std::nullopt, "10.1.2.3");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(dotted_text(*bound), "10.1.2.3");
  // Otherwise the routing table decides: a private address or the error.
  auto routed = pick_advertise_ipv4(std::nullopt, "0.0.0.0");
  // The outcome depends on the machine running the test, so both are accepted, but a returned
  // address must be private.
  if (routed.ok()) {
    EXPECT_TRUE(is_private_unicast_ipv4(*routed));
  } else {
    EXPECT_EQ(routed.error(), "could not determine a private IPv4 for LAN advertise; set --lan-advertise-host");
  }
}

// Parses a literal for the tests; a bad one fails the test with its text and yields 0.0.0.0.
in_addr ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}

// Queries are answered only from the local link: loopback and the subnets of the attached
// interfaces, never from documentation or public addresses outside them.
TEST(LanAdvertise, OnlyLocalLinkSourcesAreAnswered) {
  EXPECT_TRUE(is_on_local_link(ipv4("127.0.0.1")));
  EXPECT_TRUE(is_on_local_link(ipv4("127.9.8.7")));
  // A neighbour in the subnet of each attached interface (the interface's own address with
  // the lowest host bit flipped) is local; the test-net addresses are attached nowhere.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> subnets;  // (network, mask)
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address or netmask, and the list also holds other address families;
    // the casts below are valid only for AF_INET.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // Recorded before the /31 and /32 check below, because those networks still matter when
    // deciding whether a test-net address is attached.
    subnets.emplace_back(addr & mask, mask);
    // 0xFFFFFFFE is the /31 mask and 0xFFFFFFFF the /32 mask.
    if (mask >= 0xFFFFFFFEu) continue;  // no neighbour in a /31 or /32
    in_addr neighbour{htonl(addr ^ 1u)};
    EXPECT_TRUE(is_on_local_link(neighbour)) << dotted_text(neighbour);
  }
  ::freeifaddrs(list);
  for (const char* far : {"192.0.2.1", "198.51.100.7", "203.0.113.5"}) {
    in_addr a = ipv4(far);
    bool attached = false;
    for (auto [net, mask] : subnets) attached = attached || net == (ntohl(a.s_addr) & mask);
    if (attached) continue;  // a host that really has this network attached
    EXPECT_FALSE(is_on_local_link(a)) << far;
  }
}

// In the last case 0x80 cannot start a character and goes alone. 0xc3 announces two bytes, but 'c'
// does not continue it, so one byte goes. 0xe2 announces three, but 'e' ends it after two. What
// stays is "abcde f", and the space becomes a dash.
TEST(LanAdvertise, InstanceLabels) {
  const struct {
    // Some names are split into adjacent literals because a hex escape takes in every hex digit
    // after it: "\x80ab" in one literal would be read as a single escape.
    std::string name;
    std::string label;
  } cases[] = {
      {"Studio Mac.local", "Studio-Mac-local"},
      {"--my__box--", "my__box"},
      {"---", "zo-engine"},
      {"\xc3\xa9\xc3\xa8", "zo-engine"},  // only non-ASCII letters
      {"caf\xc3\xa9 bar", "caf-bar"},
      {"a\xe2\x80\x83"
       "b",
       "a-b"},  // a Unicode white space (em space)
      {std::string(100, 'x'), std::string(63, 'x')},
      // Bytes that are not UTF-8 are dropped one by one; the ASCII after them stays.
      {"\x80"
       "ab\xc3"
       "cd\xe2\x80"
       "e f",
       "abcde-f"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_label(c.name), c.label) << c.name;
}

// Builds the record three times from one configuration, changing only authentication and cluster,
// so each TXT difference comes from those fields.
TEST(LanAdvertise, ServiceRecordAndTxt) {
  LanAdvertiseConfig c;
  c.instance_name = "studio-1";
  c.version = "7.7.0";
  c.model_id = "m1";
  c.instance_id = "inst";
  c.port = 31418;
  ::inet_pton(AF_INET, "10.0.0.7", &c.advertise_ip);
  auto r = service_info(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->full_name(), "studio-1._zo-engine._tcp.local.");
  EXPECT_EQ(r->host_name, "studio-1.local.");
  // Copied into a map for lookup by key. The record keeps its properties as an ordered list, and a
  // duplicate key would show as a smaller size here.
  std::map<std::string, std::string> txt(r->txt.begin(), r->txt.end());
  EXPECT_EQ(txt.size(), 9u);  // no cluster key without a label
  EXPECT_EQ(txt["auth"], "open");
  EXPECT_EQ(txt["proto"], "1");
  EXPECT_EQ(txt["kind"], "zo_engine");
  EXPECT_EQ(txt["path"], "/v1");
  EXPECT_EQ(txt["scheme"], "http");
  c.auth_required = true;
  c.cluster = "blue";
  r = service_info(c);
  txt = std::map<std::string, std::string>(r->txt.begin(), r->txt.end());
  EXPECT_EQ(txt["auth"], "required");
  EXPECT_EQ(txt["cluster"], "blue");
  // A cluster that is set but empty must act like one that is not set.
  c.cluster = "";
  r = service_info(c);
  txt = std::map<std::string, std::string>(r->txt.begin(), r->txt.end());
  EXPECT_EQ(txt.count("cluster"), 0u);
}

// A TXT property too long for one TXT string is refused when the record is built, never
// announced cut short.
TEST(LanAdvertise, TxtPropertiesTooLongAreRefused) {
  // The limit counts the whole "key=value" text: "model=" is 6 bytes, so 250 more make 256, and
  // "cluster=" is 8, so 300 more make 308.
  struct Case {
    std::string model_id, cluster;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {std::string(249, 'm'), "", true, ""},  // "model=" + 249 bytes: exactly 255
      {std::string(250, 'm'), "", false,
       "mdns service info: TXT property model takes 256 bytes; a TXT string holds at most 255"},
      {"m1", std::string(300, 'c'), false,
       "mdns service info: TXT property cluster takes 308 bytes; a TXT string holds at most 255"},
  };
  for (const Case& k : cases) {
    LanAdvertiseConfig c;
    c.instance_name = "studio-1";
    c.version = "7.7.0";
    c.model_id = k.model_id;
    c.instance_id = "inst";
    c.port = 31418;
    // Left unset for the cases that test the model, so the cluster plays no part in them.
    if (!k.cluster.empty()) c.cluster = k.cluster;
    ::inet_pton(AF_INET, "10.0.0.7", &c.advertise_ip);
    auto r = service_info(c);
    EXPECT_EQ(r.ok(), k.ok) << k.model_id.size() << " " << k.cluster.size();
    // The text is compared only when a failure was both expected and seen, since a successful
    // result has no error to read. A mismatch was already reported above.
    if (!k.ok && !r.ok()) EXPECT_EQ(r.error(), k.error);
  }
}

// A real mDNS browser (python3-zeroconf, under Debian's /usr/bin/python3) resolves the advertised service, sees the TXT
// "model" follow update_model, and sees the service removed when the advertiser is dropped.
constexpr const char* kBrowser = R"PY(
import json, socket, sys, threading
from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
TYPE = "_zo-engine._tcp.local."
name = sys.argv[1]
zc = Zeroconf()
events = {"added": threading.Event(), "updated": threading.Event(), "removed": threading.Event()}
def on_change(zeroconf, service_type, name, state_change):
    if name.lower() != sys.argv[1].lower():
        return
    if state_change is ServiceStateChange.Added: events["added"].set()
    if state_change is ServiceStateChange.Updated: events["updated"].set()
    if state_change is ServiceStateChange.Removed: events["removed"].set()
browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
def report():
    info = zc.get_service_info(TYPE, name, timeout=5000)
    if info is None:
        print(json.dumps({}), flush=True)
        return
    txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
    print(json.dumps({"port": info.port, "server": info.server,
                      "addresses": [socket.inet_ntoa(a) for a in info.addresses], "txt": txt}), flush=True)
events["added"].wait(10)
report()
sys.stdin.readline()          # the test changed the model
events["updated"].wait(10)
report()
sys.stdin.readline()          # the test dropped the advertiser
print(json.dumps({"removed": events["removed"].wait(10)}), flush=True)
zc.close()
)PY";

// Test and browser take turns. The script prints one JSON line and then blocks on its standard
// input; the test checks the line, changes the advertiser and sends a newline to let the script go
// on. Keep three reports and two newlines in step on both sides, or one side waits for the other.
TEST(LanAdvertise, RealBrowserFindsUpdatesAndLosesTheService) {
  // Importing the module in a separate run tells a missing package apart from a browser that fails
  // later.
  auto probe = base::run({"/usr/bin/python3", "-c", "import zeroconf"}, {}, std::chrono::seconds(30));
  if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "python3-zeroconf is not installed (scripts/setup.sh)";
  LanAdvertiseConfig c;
  // The process id keeps runs on the same network apart. The spaces are deliberate: instance_label
  // has to turn them into dashes before the name is published.
  c.instance_name = "zo test " + std::to_string(::getpid());
  c.version = "7.7.0";
  c.model_id = "model-a";
  c.instance_id = "inst-1";
  c.cluster = "lab";
  c.port = 41234;
  c.auth_required = true;
  ::inet_pton(AF_INET, "10.77.0.1", &c.advertise_ip);
  auto started = LanAdvertiser::start(c);
  // start also fails when no responder can be created, for instance in a container without
  // multicast, so this is a skip and not a failure.
  if (!started.ok()) GTEST_SKIP() << "multicast DNS is not available here: " << started.error();
  std::shared_ptr<LanAdvertiser> advertiser = std::move(started).value();

  base::TempDir dir;
  std::ofstream(dir.path() / "browse.py") << kBrowser;
  base::ProcessOptions o;
  o.stdin_mode = base::Stdio::kPipe;
  o.stdout_mode = base::Stdio::kPipe;
  // The script gets the full name as its first argument and ignores events for other instances of
  // the same service type.
  auto child =
      base::Child::spawn({"/usr/bin/python3", (dir.path() / "browse.py").string(), advertiser->full_name()}, o);
  ASSERT_TRUE(child.ok());
  base::LineReader lines(child->stdout_fd());
  auto next_json = [&] {
    // If the child closes its output early, the line is missing and "{}" is parsed in its place.
    // That parses, so the message below, which reads *line, is not evaluated.
    auto line = lines.next();
    EXPECT_TRUE(line.has_value());
    auto doc = base::json::parse(line.value_or("{}"));
    EXPECT_TRUE(doc.ok()) << *line;
    return doc.ok() ? *doc : base::json::Value();
  };
  base::json::Value first = next_json();
  // The script prints an empty object when it could not resolve the service within its timeouts.
  if (first.find("port") == nullptr) {
    (void)child->wait_with_timeout(std::chrono::seconds(20));
    GTEST_SKIP() << "the mDNS browser saw no answer: multicast is not delivered in this sandbox";
  }
  EXPECT_EQ(first.find("port")->number_text(), "41234");
  EXPECT_EQ(base::json::write(*first.find("addresses")), R"(["10.77.0.1"])");
  // Compared through instance_label, since the host name is built from the label and not from the
  // name as configured.
  EXPECT_EQ(first.find("server")->as_string(), instance_label(c.instance_name) + ".local.");
  const base::json::Value* txt = first.find("txt");
  EXPECT_EQ(txt->find("model")->as_string(), "model-a");
  EXPECT_EQ(txt->find("auth")->as_string(), "required");
  EXPECT_EQ(txt->find("cluster")->as_string(), "lab");
  EXPECT_EQ(txt->find("instance")->as_string(), "inst-1");
  EXPECT_EQ(txt->find("version")->as_string(), "7.7.0");
  EXPECT_EQ(txt->find("proto")->as_string(), "1");
  EXPECT_EQ(txt->find("kind")->as_string(), "zo_engine");
  EXPECT_EQ(txt->find("scheme")->as_string(), "http");
  EXPECT_EQ(txt->find("path")->as_string(), "/v1");
  EXPECT_FALSE(txt->find("platform")->as_string().empty());

  ASSERT_TRUE(advertiser->update_model("model-b").ok());
  ASSERT_TRUE(advertiser->update_model("model-b").ok());  // unchanged: nothing re-registered
  // Sent only after the update. The script's event stays set once it fires, so the change is
  // noticed even if it reached the browser before this newline.
  ASSERT_TRUE(child->write_stdin("\n").ok());
  base::json::Value second = next_json();
  ASSERT_NE(second.find("txt"), nullptr);
  EXPECT_EQ(second.find("txt")->find("model")->as_string(), "model-b");

  // Comes before the newline, because the script then waits at most ten seconds for the removal
  // and prints false if it does not see it.
  advertiser.reset();  // the goodbye
  ASSERT_TRUE(child->write_stdin("\n").ok());
  base::json::Value third = next_json();
  EXPECT_EQ(base::json::write(third), R"({"removed":true})");
  // The script ends by itself after its third report, so a timeout here means that it hung.
  auto done = child->wait_with_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(done.ok());
}

// One resource record of a DNS answer.
struct AnswerRecord {
  std::string name;
  std::uint16_t type = 0, klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

// Reads an uncompressed name (what the responder writes) at `pos`.
std::string read_plain_name(const std::vector<std::uint8_t>& p, std::size_t& pos) {
  std::string out;
  while (pos < p.size() && p[pos] != 0) {
    const std::size_t len = p[pos];
    // The copy is clamped to the bytes left, so a length running past the packet does not read
    // beyond it; pos still moves by the full length, which ends the loop.
    out.append(reinterpret_cast<const char*>(p.data() + pos + 1), std::min(len, p.size() - pos - 1));
    out += '.';
    pos += 1 + len;
  }
  ++pos;
  return out;
}

// A plain DNS resolver's question (legacy unicast: asked from an ephemeral port) sent to the
// mDNS group gets a direct answer that such a resolver can read: its id and question echoed,
// class IN without the cache-flush bit, TTLs of at most ten seconds, and only the TXT keys of
// the advertisement.
TEST(LanAdvertise, LegacyUnicastQueryGetsAPlainDnsAnswer) {
  LanAdvertiseConfig c;
  c.instance_name = "zo legacy " + std::to_string(::getpid());
  c.version = "7.7.0";
  c.model_id = "model-q";
  c.instance_id = "inst-q";
  c.port = 41235;
  c.auth_required = true;
  ::inet_pton(AF_INET, "10.77.0.3", &c.advertise_ip);
  auto started = LanAdvertiser::start(c);
  if (!started.ok()) GTEST_SKIP() << "multicast DNS is not available here: " << started.error();
  std::shared_ptr<LanAdvertiser> advertiser = std::move(started).value();

  // Not bound to port 5353, so the first send picks an ephemeral source port. That is what makes
  // the query a legacy one for an mDNS responder.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The 12-byte DNS header: id 0x1234, no flags, one question and no other records. The id is used
  // below to recognise the reply.
  std::vector<std::uint8_t> query = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Writes each label behind its length byte, so "_tcp" becomes 4 and then its four characters.
  // The full name ends in a dot, so the view is empty after "local" and the loop stops; the break
  // covers a name without that dot.
  for (std::string_view n = advertiser->full_name(); !n.empty();) {
    const std::size_t dot = n.find('.');
    const std::string_view label = n.substr(0, dot);
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  query.insert(query.end(), {0, 0, 16, 0, 1});  // end of name, type TXT, class IN
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  std::vector<std::uint8_t> reply;
  // Datagrams can be lost, so the question is sent up to three times until a matching reply
  // arrives.
  for (int attempt = 0; attempt < 3 && reply.empty(); ++attempt) {
    (void)::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd p{fd, POLLIN, 0};
    // Keeps reading past datagrams that do not match; the two-second limit starts again for each,
    // and silence ends the attempt.
    while (::poll(&p, 1, 2000) > 0) {
      std::vector<std::uint8_t> buf(9000);
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // Twelve bytes is a full DNS header, so the fixed indexes read below exist. A failed recv
      // returns -1 and is rejected here too.
      if (n >= 12 && buf[0] == 0x12 && buf[1] == 0x34) {
        buf.resize(static_cast<std::size_t>(n));
        reply = std::move(buf);
        break;
      }
    }
  }
  ::close(fd);
  if (reply.empty()) GTEST_SKIP() << "no legacy unicast answer: multicast is not delivered in this sandbox";

  // Byte 5 is the low half of the question count; the parsing below relies on exactly one
  // question.
  ASSERT_EQ(reply[5], 1);  // the question is echoed
  std::size_t pos = 12;
  EXPECT_EQ(read_plain_name(reply, pos), advertiser->full_name());
  // Skips the echoed question's type and class, two bytes each, to reach the first answer.
  pos += 4;
  const unsigned answers = (reply[6] << 8) | reply[7];
  ASSERT_GE(answers, 1u);
  std::vector<AnswerRecord> records;
  for (unsigned i = 0; i < answers && pos < reply.size(); ++i) {
    AnswerRecord r;
    r.name = read_plain_name(reply, pos);
    // Ten fixed bytes follow each name: type 2, class 2, TTL 4 and data length 2. They are checked
    // before they are read.
    ASSERT_LE(pos + 10, reply.size());
    r.type = static_cast<std::uint16_t>((reply[pos] << 8) | reply[pos + 1]);
    r.klass = static_cast<std::uint16_t>((reply[pos + 2] << 8) | reply[pos + 3]);
    // Widened to 32 bits unsigned first: a plain byte would be promoted to int, where a shift by
    // 24 can reach the sign bit.
    r.ttl = (std::uint32_t{reply[pos + 4]} << 24) | (std::uint32_t{reply[pos + 5]} << 16) |
            (std::uint32_t{reply[pos + 6]} << 8) | reply[pos + 7];
    const std::size_t len = (reply[pos + 8] << 8) | reply[pos + 9];
    pos += 10;
    // The data length comes from the packet, so it is checked before the bytes are copied.
    ASSERT_LE(pos + len, reply.size());
    r.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(pos),
                  reply.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    records.push_back(std::move(r));
  }
  bool saw_txt = false;
  for (const AnswerRecord& r : records) {
    // The cache-flush mark is the top bit of the class field, so a record carrying it would read
    // 0x8001 and fail here.
    EXPECT_EQ(r.klass, 1) << r.name << " type " << r.type;
    EXPECT_LE(r.ttl, 10u) << r.name << " type " << r.type;
    // Type 16 is TXT. Other records are checked for class and TTL only.
    if (r.type != 16) continue;
    saw_txt = true;
    std::map<std::string, std::string> txt;
    // TXT data is a row of strings, each behind a length byte: "model=model-q" is stored as 13 and
    // its 13 characters, so the next one starts 14 bytes on.
    for (std::size_t at = 0; at < r.data.size();) {
      const std::size_t len = r.data[at];
      std::string entry(reinterpret_cast<const char*>(r.data.data() + at + 1), len);
      // Splits at the first '=', so a value may itself contain that character.
      txt[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      at += 1 + len;
    }
    EXPECT_EQ(txt["model"], "model-q");
    EXPECT_EQ(txt["auth"], "required");
    // The configuration sets no cluster, so that key is not in the allowed set and would fail if
    // it appeared.
    for (const auto& [key, value] : txt) {
      static const std::set<std::string> kKeys = {"proto",  "kind", "version",  "model",   "auth",
                                                  "scheme", "path", "instance", "platform"};
      EXPECT_EQ(kKeys.count(key), 1u) << key;
    }
  }
  // Without a TXT record the key checks above would not have run, and the test would pass without
  // testing them.
  EXPECT_TRUE(saw_txt);
}

}  // namespace
}  // namespace zo::server::lan
