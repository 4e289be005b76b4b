// Owners of stepwise requests: which model generation each stepwise request id belongs to, and
// the finished ones kept queryable (at most 4096 per model generation, oldest forgotten first).
//
// Not synchronised: AppState keeps the one instance behind a reader-writer lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zo::server::state {

struct RequestOwner {
  std::shared_ptr<const std::string> model_id;
  std::uint64_t generation = 0;
  bool terminal = false;
};

struct RequestOwners {
  static constexpr std::size_t kTerminalKeep = 4096;

  std::map<std::uint64_t, RequestOwner> owners;
  std::map<std::pair<std::string, std::uint64_t>, std::deque<std::uint64_t>> terminal_order;

  // Marks a request terminal and queues it under its model generation; beyond the keep limit
  // the oldest terminal owners of that generation are removed. Unknown or already terminal
  // ids change nothing.
  void mark_terminal(std::uint64_t request_id);
  // Removes every owner of (model id, generation) and that generation's terminal queue.
  void forget_generation(const std::string& model_id, std::uint64_t generation);
};

}  // namespace zo::server::state
