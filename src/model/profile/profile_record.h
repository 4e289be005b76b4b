// The storage of the process-wide profile records: one mutex-guarded value of each record type,
// created on first use and never destroyed (forwards may still record while the process exits).
// The records of forward_profile.h live here, and so may a record kept next to the code that
// fills it (a family's own profile), as long as its type is its own.
//
//   update_profile_record<MyProfile>([&](MyProfile& r) { add_profile_field(r.calls, 1); });
//   MyProfile taken = take_profile_record<MyProfile>();  // copy, then reset to zeros
#pragma once

#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "mlx_sys/array.h"
#include "model/profile/forward_profile.h"

namespace zo::model {

template <class T>
struct ProfileRecord {
  base::Mutex mu;
  T value ZO_GUARDED_BY(mu);
};

// The one record of type T.
template <class T>
ProfileRecord<T>& profile_record() {
  static auto* r = new ProfileRecord<T>();
  return *r;
}

// Runs f on the record under its lock.
template <class T, class F>
void update_profile_record(F&& f) {
  ProfileRecord<T>& r = profile_record<T>();
  base::MutexLock lock(r.mu);
  f(r.value);
}

// The record's value; the record is reset to T{}.
template <class T>
T take_profile_record() {
  ProfileRecord<T>& r = profile_record<T>();
  base::MutexLock lock(r.mu);
  T out = r.value;
  r.value = T{};
  return out;
}

// field += v, stopping at 4294967295.
inline void add_profile_field(std::uint32_t& field, std::uint64_t v) { field = saturating_add_u32(field, v); }

// Evaluates `arrays` and gives the whole microseconds since `start` (the timing of a stage).
std::uint32_t eval_profile_stage(ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays);

}  // namespace zo::model
