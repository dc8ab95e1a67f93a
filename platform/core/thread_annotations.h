// Clang's thread-safety attributes, so that `clang++ -Wthread-safety` checks
// lock rules that otherwise only comments state. Other compilers (the build
// uses g++) see nothing.
#pragma once

#if defined(__clang__)
#define ZUR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZUR_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define ZUR_CAPABILITY(name) ZUR_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime.
#define ZUR_SCOPED_CAPABILITY ZUR_THREAD_ANNOTATION(scoped_lockable)
// Data that only a holder of the lock may touch.
#define ZUR_GUARDED_BY(lock) ZUR_THREAD_ANNOTATION(guarded_by(lock))
// A function that takes the lock, releases it, or needs its caller to hold it.
#define ZUR_ACQUIRE(...) ZUR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZUR_RELEASE(...) ZUR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZUR_REQUIRES(...) ZUR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZUR_EXCLUDES(...) ZUR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function whose body the analysis leaves alone (it implements a lock).
#define ZUR_NO_THREAD_SAFETY_ANALYSIS ZUR_THREAD_ANNOTATION(no_thread_safety_analysis)
