// A self-pipe that wakes a thread blocked in poll(): the server's accept loop
// and its hang-up monitor each have one.
#pragma once

namespace nimbrel::net {

// Both ends are non-blocking. notify() is safe from any thread.
class WakePipe {
 public:
  WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe();

  // False when the pipe could not be made; nothing then ever wakes.
  [[nodiscard]] bool valid() const { return readFd_ >= 0; }
  // Readable while a wake-up is pending; poll it for POLLIN.
  [[nodiscard]] int readFd() const { return readFd_; }
  void notify();
  // Consumes every pending wake-up.
  void drain();

 private:
  void closeAll();

  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace nimbrel::net
