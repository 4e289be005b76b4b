#include "base/thread_name.h"

#include <pthread.h>

namespace zo::base {

std::string cut_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  // An embedded NUL would end the name early anyway.
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMax) return std::string(name);
  size_t end = kMax;
  // Step back over continuation bytes (10xxxxxx) to the start of the character that does not
  // fit.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

std::string set_current_thread_name(std::string_view name) {
  std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
  return cut;
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
  return buf;
}

}  // namespace zo::base
