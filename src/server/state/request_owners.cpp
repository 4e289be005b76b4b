/*
 * Keeps two indexes in step: owner records by request id, and for each model generation a queue of
 * finished ids, oldest first, that bounds how many finished records stay.
 */
#include "server/state/request_owners.h"

#include <vector>

namespace zo::server::state {

void RequestOwners::mark_terminal(std::uint64_t request_id) {
  auto it = owners.find(request_id);
  if (it == owners.end() || it->second.terminal) return;
  it->second.terminal = true;
  const std::string model_id = *it->second.model_id;
  const std::uint64_t generation = it->second.generation;
  std::deque<std::uint64_t>& queue = terminal_order[{model_id, generation}];
  queue.push_back(request_id);
  std::vector<std::uint64_t> dropped;
  while (queue.size() > kTerminalKeep) {
    dropped.push_back(queue.front());
    queue.pop_front();
  }
  // With 4096 ids queued, one more makes 4097 and the front id is dropped. Its record may no
  // longer be the one that was queued, so it is erased only if still finished and of this
  // generation.
  for (std::uint64_t id : dropped) {
    auto old = owners.find(id);
    if (old != owners.end() && old->second.terminal && *old->second.model_id == model_id &&
        old->second.generation == generation) {
      owners.erase(old);
    }
  }
}

void RequestOwners::forget_generation(const std::string& model_id, std::uint64_t generation) {
  for (auto it = owners.begin(); it != owners.end();) {
    if (*it->second.model_id == model_id && it->second.generation == generation) {
      it = owners.erase(it);
    } else {
      ++it;
    }
  }
  terminal_order.erase({model_id, generation});
}

}  // namespace zo::server::state
