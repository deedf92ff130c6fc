// Clang's thread-safety annotations: what each lock guards, and which
// functions take, need or must not hold it, checked when clang compiles with
// -Wthread-safety; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NIMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NIMBREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NIMBREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NIMBREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) NIMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NIMBREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NIMBREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NIMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NIMBREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NIMBREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NIMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)
