// Cancels a request's context when its client hangs up while the handler
// runs, without reading request bytes (pipelined requests may be queued).
#pragma once

#include <cstdint>
#include <map>
#include <thread>

#include "nimbrel/net/context.h"
#include "nimbrel/net/failure.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/net/wake_pipe.h"

namespace nimbrel::net {

// One thread serves the whole server: a poll set over the busy sockets plus a
// wake-up pipe costs one thread however many requests run, where a watcher per
// request would double the threads of a busy server; registering is a map
// insert and a one-byte write.
class HangupMonitor {
 public:
  // Watches `fd` while it lives. The descriptor must stay open until then.
  class Watch {
   public:
    Watch(HangupMonitor& monitor, int fd, Context ctx) : monitor_(monitor) {
      id_ = monitor_.add(fd, std::move(ctx));
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { monitor_.remove(id_); }

   private:
    HangupMonitor& monitor_;
    std::uint64_t id_ = 0;
  };

  HangupMonitor() = default;
  HangupMonitor(const HangupMonitor&) = delete;
  HangupMonitor& operator=(const HangupMonitor&) = delete;
  ~HangupMonitor() { stop(); }

  // Starts the thread; does nothing when it runs already.
  [[nodiscard]] Result<void> start();
  // Ends and joins the thread; watches registered later are never reported.
  void stop();

 private:
  struct Entry {
    int fd;
    Context ctx;
    bool quiet = false;  // reported, or (without an end-of-stream event) data is queued
  };

  std::uint64_t add(int fd, Context ctx);
  void remove(std::uint64_t id);
  void run();
  static bool hungUp(Entry& entry, short revents);

  WakePipe wake_;
  Mutex mu_;  // a leaf: nothing is locked or cancelled under it
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace nimbrel::net
