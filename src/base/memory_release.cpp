#include "base/memory_release.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/mutex.h"

// Defined by tcmalloc when the executable links it (every executable of the project does,
// where it is installed); a weak reference stays null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));

namespace zo::base {

namespace {

struct Releasers {
  Mutex mu;
  std::vector<void (*)()> list ZO_GUARDED_BY(mu);
};

Releasers& releasers() {
  static Releasers* r = new Releasers();  // never destroyed: releases may run during exit
  return *r;
}

}  // namespace

void add_free_memory_releaser(void (*release)()) {
  Releasers& r = releasers();
  MutexLock lock(r.mu);
  if (std::find(r.list.begin(), r.list.end(), release) == r.list.end()) r.list.push_back(release);
}

void release_free_memory() {
  std::vector<void (*)()> run;
  {
    Releasers& r = releasers();
    MutexLock lock(r.mu);
    run = r.list;
  }
  for (void (*release)() : run) release();
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

bool limit_thread_caches() {
  if (MallocExtension_SetNumericProperty == nullptr) return false;
  return MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes) != 0;
}

size_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

namespace {

// A mapping of /proc/self/smaps with the fields drop_code_pages reads.
struct CodeMapping {
  unsigned long start = 0;
  unsigned long end = 0;
  bool code = false;  // r-xp and backed by a file
  size_t rss = 0;
  size_t anonymous = 0;
  // A private copy of a page (a relocation written into the text, a debugger's breakpoint)
  // would be lost by dropping it: such a mapping stays.
  bool droppable() const { return code && rss != 0 && anonymous == 0; }
};

}  // namespace

size_t drop_code_pages() {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return 0;
  std::vector<CodeMapping> drop;
  CodeMapping m;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, dev, &inode, &path_at) >= 6) {
      if (m.droppable()) drop.push_back(m);
      m = CodeMapping{start, end, std::strcmp(perms, "r-xp") == 0 && inode != 0 && line[path_at] == '/', 0, 0};
      continue;
    }
    size_t kb = 0;
    if (std::sscanf(line, "Rss: %zu kB", &kb) == 1) m.rss = kb << 10;
    if (std::sscanf(line, "Anonymous: %zu kB", &kb) == 1) m.anonymous = kb << 10;
  }
  std::fclose(f);
  if (m.droppable()) drop.push_back(m);
  size_t dropped = 0;
  for (const CodeMapping& d : drop) {
    if (madvise(reinterpret_cast<void*>(d.start), d.end - d.start, MADV_DONTNEED) == 0) dropped += d.rss;
  }
  return dropped;
}

}  // namespace zo::base
