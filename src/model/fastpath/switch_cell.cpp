#include "model/fastpath/switch_cell.h"

namespace zo::model::fastpath {
namespace cell_internal {
namespace {
CellLink* g_cells = nullptr;  // only touched with init_mutex() held
}  // namespace

std::recursive_mutex& init_mutex() {
  static auto* mu = new std::recursive_mutex();  // never destroyed: usable during shutdown
  return *mu;
}

void register_cell(CellLink* link) {
  link->next = g_cells;
  g_cells = link;
}
}  // namespace cell_internal

void reset_switch_cells_for_testing() {
  std::lock_guard lock(cell_internal::init_mutex());
  for (auto* link = cell_internal::g_cells; link != nullptr; link = link->next) {
    link->state->store(cell_internal::kEmpty, std::memory_order_release);
  }
}

}  // namespace zo::model::fastpath
