#include "base/memory_release.h"

#include <malloc.h>

// Defined by tcmalloc when the executable links it (every executable of the project does,
// where it is installed); a weak reference stays null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace zo::base {

void release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

}  // namespace zo::base
