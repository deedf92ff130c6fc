// The engine's locks: std::mutex and std::shared_mutex as capabilities the
// thread-safety analysis knows, and scoped holders of them that condition
// variables can wait through.
#pragma once

#include <cassert>
#include <mutex>
#include <shared_mutex>

#include "nimbrel/net/thread_annotations.h"

namespace nimbrel::net {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  friend class MutexUnlock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, or between unlock() and
// lock() calls of its own.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // For a condition variable's wait, which lets the mutex go while it waits
  // and holds it again when it returns, as the analysis assumes throughout.
  [[nodiscard]] std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  friend class MutexUnlock;
  std::unique_lock<std::mutex> lock_;
};

// Lets `mu`, which `held` holds, go for its own scope (a call that must not
// run under it) and takes it again when the scope ends: how a function that
// is handed a lock lets it go where the analysis can follow.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  MutexUnlock([[maybe_unused]] Mutex& mu, MutexLock& held) RELEASE(mu) : held_(held) {
    assert(held_.lock_.mutex() == &mu.mu_);
    held_.lock_.unlock();
  }
  ~MutexUnlock() RELEASE() { held_.lock_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  MutexLock& held_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace nimbrel::net
