// Lock annotations: which mutex guards a member, which a function needs or takes. clang checks
// them (-Wthread-safety, on in clang builds); other compilers see nothing, so there they only
// document. Only annotated capabilities can be checked: guard members with base::Mutex
// (base/mutex.h), whose locks clang can follow, rather than std::mutex.
//
//   class Queue {
//     void push(Job j) ZO_EXCLUDES(mu_);
//     void drain_locked() ZO_REQUIRES(mu_);
//     base::Mutex mu_;
//     std::deque<Job> jobs_ ZO_GUARDED_BY(mu_);
//   };
#pragma once

#if defined(__clang__)
#define ZO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZO_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex") that clang tracks.
#define ZO_CAPABILITY(name) ZO_THREAD_ANNOTATION(capability(name))
// On a type: an RAII object that holds a capability for its lifetime.
#define ZO_SCOPED_CAPABILITY ZO_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with `mu` held.
#define ZO_GUARDED_BY(mu) ZO_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points to is read and written only with `mu` held.
#define ZO_PT_GUARDED_BY(mu) ZO_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: callers hold these (exclusively).
#define ZO_REQUIRES(...) ZO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: callers hold these at least shared (for reading).
#define ZO_REQUIRES_SHARED(...) ZO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: callers must not hold these (it takes them itself).
#define ZO_EXCLUDES(...) ZO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes / releases these (no arguments: `this`).
#define ZO_ACQUIRE(...) ZO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZO_RELEASE(...) ZO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZO_ACQUIRE_SHARED(...) ZO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZO_RELEASE_SHARED(...) ZO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZO_RELEASE_GENERIC(...) ZO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZO_TRY_ACQUIRE(...) ZO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns a reference to this capability.
#define ZO_RETURN_CAPABILITY(x) ZO_THREAD_ANNOTATION(lock_returned(x))
// On a function: not checked (code whose locking the analysis cannot follow).
#define ZO_NO_THREAD_SAFETY_ANALYSIS ZO_THREAD_ANNOTATION(no_thread_safety_analysis)
