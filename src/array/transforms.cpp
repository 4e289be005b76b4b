#include "array/transforms.h"

#include <atomic>
#include <stdexcept>

namespace zo::array {
namespace {
std::atomic<bool> g_compile_enabled{true};
}  // namespace

Closure compile(Closure fun, bool /*shapeless*/) {
  if (!fun) throw std::invalid_argument("[compile] Cannot compile an empty function.");
  return [fun = std::move(fun)](const std::vector<Array>& inputs) { return fun(inputs); };
}

void enable_compile() { g_compile_enabled = true; }
void disable_compile() { g_compile_enabled = false; }
bool compile_enabled() { return g_compile_enabled; }

}  // namespace zo::array
