/*
 * Each client has a token bucket in a table guarded by one mutex, and a request passes when its
 * bucket holds a whole token. The layer turns a request into a table key, then try_acquire_key
 * finds or creates the bucket, refills it from the elapsed time and takes a token. Refill happens
 * only on access, so no timer is needed.
 */
#include "server/middleware/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/hash.h"
#include "server/middleware/auth.h"

namespace zo::server::middleware {
std::uint64_t siphash13_zero_key(std::string_view data) { return base::siphash13(0, 0, data); }

ClientRateLimiter::ClientRateLimiter(double rate, double burst, std::optional<std::string> api_key,
                                     std::function<Clock::time_point()> now)
    : rate_(rate), burst_(burst), api_key_(std::move(api_key)), now_(std::move(now)) {}

std::string ClientRateLimiter::client_key(const http::Request& req) const {
  if (api_key_) {
    std::optional<std::string_view> header = visible_authorization(req);
    if (header && bearer_value_matches(*header, *api_key_)) {
      // The configured key is hashed, not the header, so every accepted spelling gives one table
      // key. The appended 0xff is part of the input; dropping it would change the result.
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
  // A zero rate or a quotient too large for Clock::duration leaves the age at its maximum, which
  // also avoids an overflowing cast. Pruning then still removes the oldest entries.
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
    // Pruning must come before the insertion: it could otherwise erase the new bucket, and `it` is
    // end() here, so the erasures invalidate nothing in use.
    if (buckets_.size() >= kPruneAt) prune_locked(now_());
    it = buckets_.emplace(key, TokenBucket{burst_, now_()}).first;
  }
  TokenBucket& b = it->second;
  Clock::time_point now2 = now_();
  // A clock reading that is not later than the last refill adds nothing.
  double elapsed = now2 > b.last_refill ? std::chrono::duration<double>(now2 - b.last_refill).count() : 0.0;
  b.tokens = std::min(b.tokens + rate_ * elapsed, burst_);
  b.last_refill = now2;
  // A refused call keeps its fraction: 0.4 tokens stay and count towards the next whole one. With
  // a burst below 1 no call succeeds.
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  return false;
}

http::Middleware rate_limit_middleware(std::shared_ptr<ClientRateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Request& req, const http::Next& next) {
    if (limiter->try_acquire(req)) return next(req);
    return http::Response::text(429, "server rate limit exceeded; retry shortly");
  };
}

}  // namespace zo::server::middleware
