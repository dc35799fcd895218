// Clang's thread-safety attributes: which lock guards a member, which locks a
// function needs or takes. A clang build with -Wthread-safety checks them at
// compile time (the fuzz build does, see the top CMakeLists.txt); under any
// other compiler they expand to nothing. std::mutex carries no attributes in
// libstdc++, so annotated code locks platform::Mutex (platform/mutex.h).
#pragma once

#if defined(__clang__)
#define RELVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RELVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and an object that holds one for its scope.
#define CAPABILITY(x) RELVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RELVANE_THREAD_ANNOTATION(scoped_lockable)

// Data members: read or written only under the lock (PT_: what it points to).
#define GUARDED_BY(x) RELVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RELVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// Functions: called with the lock held (exclusively, or at least shared),
// or called without it (they take it themselves).
#define REQUIRES(...) RELVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RELVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) RELVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or give back a lock.
#define ACQUIRE(...) RELVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) RELVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) RELVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) RELVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) RELVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RELVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// Lock order between two locks, and the way out for code the analysis
// cannot follow (keep it to the lock wrappers themselves).
#define ACQUIRED_BEFORE(...) RELVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RELVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) RELVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RELVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
