#include "server/middleware/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "server/middleware/auth.h"

namespace zo::server::middleware {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view data) {
  SipState s;  // key (0, 0): the initial constants are used as they are
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(data[i + k])) << (8 * k);
    s.absorb(m);
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) {
    last |= std::uint64_t(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

ClientRateLimiter::ClientRateLimiter(double rate, double burst, std::optional<std::string> api_key,
                                     std::function<Clock::time_point()> now)
    : rate_(rate), burst_(burst), api_key_(std::move(api_key)), now_(std::move(now)) {}

std::string ClientRateLimiter::client_key(const http::Request& req) const {
  if (api_key_) {
    std::optional<std::string_view> header = visible_authorization(req);
    if (header && bearer_value_matches(*header, *api_key_)) {
      std::string bytes = *api_key_;
      bytes.push_back(static_cast<char>(0xff));
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(bytes)));
      return std::string("key:") + hex;
    }
  }
  if (req.peer) return "ip:" + req.peer->ip;
  return "default";
}

bool ClientRateLimiter::try_acquire(const http::Request& req) { return try_acquire_key(client_key(req)); }

size_t ClientRateLimiter::size() const {
  base::MutexLock lock(mu_);
  return buckets_.size();
}

void ClientRateLimiter::prune_locked(Clock::time_point now) {
  // A bucket idle for burst / rate seconds has refilled completely: forgetting it loses nothing.
  Clock::duration stale_age = Clock::duration::max();
  double secs = burst_ / rate_;
  if (rate_ > 0 && std::isfinite(secs) && secs >= 0 &&
      secs < std::chrono::duration<double>(Clock::duration::max()).count()) {
    stale_age = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  }
  std::vector<std::pair<std::string, Clock::time_point>> entries;
  entries.reserve(buckets_.size());
  for (const auto& [key, bucket] : buckets_) entries.emplace_back(key, bucket.last_refill);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  auto is_stale = [&](const auto& e) {
    Clock::duration age = e.second > now ? Clock::duration::zero() : now - e.second;
    return age >= stale_age;
  };
  std::stable_partition(entries.begin(), entries.end(), is_stale);
  for (size_t i = 0; i < kPruneCount && i < entries.size(); ++i) buckets_.erase(entries[i].first);
}

bool ClientRateLimiter::try_acquire_key(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kPruneAt) prune_locked(now_());
    it = buckets_.emplace(key, TokenBucket{burst_, now_()}).first;
  }
  TokenBucket& b = it->second;
  Clock::time_point now2 = now_();
  double elapsed = now2 > b.last_refill ? std::chrono::duration<double>(now2 - b.last_refill).count() : 0.0;
  b.tokens = std::min(b.tokens + rate_ * elapsed, burst_);
  b.last_refill = now2;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

http::Middleware rate_limit_layer(std::shared_ptr<ClientRateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Request& req, const http::Next& next) {
    if (limiter->try_acquire(req)) return next(req);
    return http::Response::text(429, "server rate limit exceeded; retry shortly");
  };
}

}  // namespace zo::server::middleware
