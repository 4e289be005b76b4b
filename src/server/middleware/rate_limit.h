// Per-client token-bucket rate limit for the serving router.
//
// Clients are keyed by a hash of the API key when the request carries the valid bearer key,
// else by peer IP, else "default". The raw token never becomes a table key. The table is
// pruned by 1024 keys (stale ones first) whenever a new client arrives at 4096 keys.
//
//   auto limiter = std::make_shared<ClientRateLimiter>(rate, burst, api_key);
//   router.layer(rate_limit_middleware(limiter));   // 429 "server rate limit exceeded; retry shortly"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "http/router.h"

namespace zo::server::middleware {

// SipHash-1-3 with an all-zero key.
std::uint64_t siphash13_zero_key(std::string_view data);

class ClientRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPruneAt = 4096;
  static constexpr size_t kPruneCount = 1024;

  // `now` replaces the monotonic clock (tests).
  ClientRateLimiter(double rate, double burst, std::optional<std::string> api_key,
                    std::function<Clock::time_point()> now = Clock::now);

  // The table key of a request.
  std::string client_key(const http::Request& req) const;
  // Takes one token from the request's client bucket; false when it has none.
  bool try_acquire(const http::Request& req);
  bool try_acquire_key(const std::string& key);
  size_t size() const;

 private:
  struct TokenBucket {
    double tokens;
    Clock::time_point last_refill;
  };
  void prune_locked(Clock::time_point now) ZO_REQUIRES(mu_);

  double rate_;
  double burst_;
  std::optional<std::string> api_key_;
  std::function<Clock::time_point()> now_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, TokenBucket> buckets_ ZO_GUARDED_BY(mu_);
};

http::Middleware rate_limit_middleware(std::shared_ptr<ClientRateLimiter> limiter);

}  // namespace zo::server::middleware
