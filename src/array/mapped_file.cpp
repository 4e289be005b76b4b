#include "array/mapped_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace zo::array {

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The real-time signal a lease break is delivered as, to the watcher thread only. glibc keeps
// the first two real-time signals for itself; SIGRTMIN already starts past them.
int lease_signal() { return SIGRTMIN + 3; }

std::atomic<uint64_t> g_lease_breaks{0};

}  // namespace

// The thread that answers lease breaks, and the files it guards by descriptor. Made on the first
// guarded file and kept for the life of the process.
struct LeaseWatcher {
  static LeaseWatcher& get() {
    static LeaseWatcher* w = new LeaseWatcher();  // never destroyed: its thread outlives exit
    return *w;
  }

  // Takes a read lease on f's descriptor, to be broken towards the watcher thread; false when
  // the file cannot be leased.
  bool guard(MappedFile* f) {
    base::MutexLock lock(mu_);
    f_owner_ex owner{F_OWNER_TID, tid_};
    if (fcntl(f->fd_, F_SETSIG, lease_signal()) != 0 || fcntl(f->fd_, F_SETOWN_EX, &owner) != 0 ||
        fcntl(f->fd_, F_SETLEASE, F_RDLCK) != 0) {
      return false;
    }
    files_[f->fd_] = f;
    return true;
  }

  // Gives the lease up and closes the descriptor (the file's last tensor was released).
  void unguard(MappedFile* f) {
    base::MutexLock lock(mu_);
    if (f->fd_ < 0) return;  // detached before
    files_.erase(f->fd_);
    (void)fcntl(f->fd_, F_SETLEASE, F_UNLCK);
    close(f->fd_);
    f->fd_ = -1;
  }

  bool detached(const MappedFile* f) {
    base::MutexLock lock(mu_);
    return f->access_ == MappedFile::Access::InPlace && f->fd_ < 0;
  }

 private:
  LeaseWatcher() {
    std::promise<pid_t> started;
    std::future<pid_t> tid = started.get_future();
    std::thread([this, &started] {
      base::set_current_thread_name("zo-lease-watch");
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, lease_signal());
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      run(set);
    }).detach();
    tid_ = tid.get();
  }

  void run(const sigset_t& set) {
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&set, &info) < 0) continue;
      detach(info.si_fd);
    }
  }

  // The file on `fd` is about to be opened for writing or truncated by someone else, who waits
  // until the lease is given up: its pages are copied into private memory put in place of the
  // mapping (the same addresses, so every tensor keeps its pointer and its values), then the
  // lease goes.
  void detach(int fd) {
    base::MutexLock lock(mu_);
    auto it = files_.find(fd);
    if (it == files_.end()) return;  // released meanwhile
    MappedFile* f = it->second;
    void* copy = mmap(nullptr, f->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy != MAP_FAILED) {
      std::memcpy(copy, f->addr_, f->size_);
      if (mremap(copy, f->size_, f->size_, MREMAP_MAYMOVE | MREMAP_FIXED, f->addr_) == MAP_FAILED) {
        munmap(copy, f->size_);
      }
    }
    g_lease_breaks.fetch_add(1, std::memory_order_relaxed);
    files_.erase(it);
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    f->fd_ = -1;
  }

  base::Mutex mu_;
  std::unordered_map<int, MappedFile*> files_ ZO_GUARDED_BY(mu_);
  pid_t tid_ = 0;
};

base::Result<std::shared_ptr<MappedFile>> MappedFile::open(const std::string& path) {
  std::shared_ptr<MappedFile> f(new MappedFile());
  f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd_ < 0) return base::err("cannot open: " + os_error(errno));
  struct stat st;
  if (fstat(f->fd_, &st) != 0) return base::err("cannot stat: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return base::err(std::string("not a regular file"));
  f->size_ = size_t(st.st_size);
  if (f->size_ == 0) return f;  // nothing to map; the caller's size checks speak
  // The lease comes before the mapping, so no write can slip in between.
  if (LeaseWatcher::get().guard(f.get())) f->access_ = Access::InPlace;
  f->addr_ = mmap(nullptr, f->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, f->fd_, 0);
  if (f->addr_ == MAP_FAILED) {
    const int e = errno;
    f->addr_ = nullptr;
    return base::err("cannot map: " + os_error(e));
  }
  return f;
}

MappedFile::~MappedFile() {
  if (access_ == Access::InPlace) {
    LeaseWatcher::get().unguard(this);
  } else if (fd_ >= 0) {
    close(fd_);
  }
  if (addr_) munmap(addr_, size_);
}

bool MappedFile::detached() const { return LeaseWatcher::get().detached(this); }

uint64_t MappedFile::lease_breaks() { return g_lease_breaks.load(std::memory_order_relaxed); }

}  // namespace zo::array
