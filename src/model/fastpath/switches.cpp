/*
 * Builds the cells, the accessor functions and the registry of the execution switches from one
 * table, by including it three times under different macro definitions. An accessor reads its
 * variable and runs its reader on the first call, then returns the value kept in its cell. The
 * registry pairs each switch with its variable name and with functions that show values as text. A
 * new table row thus reaches all three places together.
 */
#include "model/fastpath/switches.h"

#include <array>
#include <string>

#include "base/env.h"
#include "base/text.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/switch_readers.h"

namespace zo::model::fastpath {
namespace {

// The result borrows from the argument. In the accessors that is a temporary which dies when the
// reader returns, so a switch's type must own its text, as std::string does.
RawValue raw_view(const std::optional<std::string>& value) { return value ? RawValue(*value) : std::nullopt; }

std::string text_of(bool v) { return v ? "on" : "off"; }
std::string text_of(std::uint64_t v) { return std::to_string(v); }
std::string text_of(std::uint32_t v) { return std::to_string(v); }
std::string text_of(std::int32_t v) { return std::to_string(v); }
std::string text_of(float v) { return base::float_display(v); }
std::string text_of(const std::string& v) { return base::debug_quote(v); }
// Plain overloads win for std::string and the number types, and the optional overload below is
// more specialised, so only the remaining enums and structs reach value_text.
template <class E>
requires std::is_enum_v<E> || std::is_class_v<E> std::string text_of(const E& v) { return value_text(v); }
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? text_of(*v) : std::string("none");
}

// Cells, one per switch.
#define ZO_FLAG(fn, var, dflt, group) constinit SwitchCell<bool> g_cell_##fn;
// Constant initialisation lets an accessor be called from another file's static initialiser.
#define ZO_VALUE(fn, var, Type, reader, kind, group) constinit SwitchCell<Type> g_cell_##fn;
#include "model/fastpath/switch_table.inc"
#undef ZO_FLAG
#undef ZO_VALUE

}  // namespace

// Accessors.
#define ZO_FLAG(fn, var, dflt, group)                                                     \
  bool fn() {                                                                             \
    return g_cell_##fn.get([] { return read_flag(raw_view(base::env_var(var)), dflt); }); \
  }
// The reference points into the cell, so after a test reset the next read overwrites what it
// refers to.
#define ZO_VALUE(fn, var, Type, reader, kind, group)                             \
  const Type& fn() {                                                             \
    return g_cell_##fn.get([] { return reader(raw_view(base::env_var(var))); }); \
  }
#include "model/fastpath/switch_table.inc"
#undef ZO_FLAG
#undef ZO_VALUE

namespace {

// The first lambda interprets any given text without touching the cell. The second calls the
// accessor, so it shows the stored value and fills the cell if it is still empty.
#define ZO_FLAG(fn, var, dflt, group)                                    \
  SwitchSpec{#fn,                                                        \
             var,                                                        \
             SwitchGroup::group,                                         \
             (dflt) ? SwitchKind::kFlagOn : SwitchKind::kFlagOff,        \
             [](RawValue raw) { return text_of(read_flag(raw, dflt)); }, \
             [] { return text_of(fn()); }},
#define ZO_VALUE(fn, var, Type, reader, kind, group)            \
  SwitchSpec{#fn,                                               \
             var,                                               \
             SwitchGroup::group,                                \
             SwitchKind::kind,                                  \
             [](RawValue raw) { return text_of(reader(raw)); }, \
             [] { return text_of(fn()); }},
// The array takes its length and order from the table rows.
const SwitchSpec kRegistry[] = {
#include "model/fastpath/switch_table.inc"
};
#undef ZO_FLAG
#undef ZO_VALUE

}  // namespace

std::span<const SwitchSpec> switch_registry() { return kRegistry; }

// The name must match exactly, including case. The pointer refers to the static array and stays
// valid, and an unknown name gives null.
const SwitchSpec* find_switch(std::string_view variable) {
  for (const SwitchSpec& s : kRegistry) {
    if (s.variable == variable) return &s;
  }
  return nullptr;
}

}  // namespace zo::model::fastpath
