// SwitchCell<T>: the once-per-process value of one execution switch.
//
// The first get() anywhere in the process runs the reader (under one process-wide lock, so
// concurrent first callers wait for a single reading) and stores its value; every later get()
// is one acquire load and a plain read: no lock, no allocation, no environment access. That is
// what lets switches be consulted per layer and per token.
//
//   constinit SwitchCell<bool> g_cell;
//   bool my_switch() { return g_cell.get([] { return read_flag("ZO_MY_SWITCH", false); }); }
//
// Cells are constant-initialised globals. reset_switch_cells_for_testing() empties every cell
// that has been filled so tests can read switches again under changed variables; it must not
// race with readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zo::model::fastpath {

namespace cell_internal {
struct CellLink {
  std::atomic<std::uint8_t>* state;
  CellLink* next;
};
std::recursive_mutex& init_mutex();
void register_cell(CellLink* link);
inline constexpr std::uint8_t kEmpty = 0;
inline constexpr std::uint8_t kReady = 1;
}  // namespace cell_internal

template <class T>
class SwitchCell {
 public:
  constexpr SwitchCell() = default;
  SwitchCell(const SwitchCell&) = delete;
  SwitchCell& operator=(const SwitchCell&) = delete;

  // The stored value, reading it with `read` (a callable returning T) on the first call.
  template <class Read>
  const T& get(Read&& read) {
    if (state_.load(std::memory_order_acquire) == cell_internal::kReady) [[likely]] {
      return value_;
    }
    return fill(read);
  }

 private:
  template <class Read>
  const T& fill(Read& read) {
    // Recursive: a reader may consult other switches (which may be filled the same way).
    std::lock_guard lock(cell_internal::init_mutex());
    if (state_.load(std::memory_order_relaxed) != cell_internal::kReady) {
      value_ = read();
      if (link_.state == nullptr) {
        link_.state = &state_;
        cell_internal::register_cell(&link_);
      }
      state_.store(cell_internal::kReady, std::memory_order_release);
    }
    return value_;
  }

  std::atomic<std::uint8_t> state_{cell_internal::kEmpty};
  T value_{};
  cell_internal::CellLink link_{nullptr, nullptr};
};

// Test hook: every filled cell reads its variable again on its next get().
void reset_switch_cells_for_testing();

// Test hook: empties every cell when made and again when destroyed, so a test reads switches
// under its own variables and the tests after it read them anew.
struct FreshSwitchCellsForTesting {
  FreshSwitchCellsForTesting() { reset_switch_cells_for_testing(); }
  ~FreshSwitchCellsForTesting() { reset_switch_cells_for_testing(); }
  FreshSwitchCellsForTesting(const FreshSwitchCellsForTesting&) = delete;
  FreshSwitchCellsForTesting& operator=(const FreshSwitchCellsForTesting&) = delete;
};

}  // namespace zo::model::fastpath
