// How a bench's fake or relay runs until it is told to stop: SIGINT and
// SIGTERM blocked in every thread, and waited for by the main one.
#pragma once

#include <signal.h>

// Blocks SIGINT and SIGTERM and returns the set to pass to sigwait(). Call it
// before any thread starts: threads inherit the mask, so none of them takes
// a signal meant for the wait.
inline sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}
