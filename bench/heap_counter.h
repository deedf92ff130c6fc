// Heap use over a window of a benchmark, to report the most a call held at
// once. Linking heap_counter.cpp replaces the global operator new and delete;
// libraries with allocators of their own are pointed at allocate and release.
// Outside a window the count costs one flag check per call, so it does not
// weigh on the timings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::bench {

[[nodiscard]] void* allocate(std::size_t size);
void release(void* block);

// Counts from zero what is allocated and freed from now on (by usable block
// size), on every thread, until the window is closed.
void openHeapWindow();
void closeHeapWindow();
// Bytes held now beyond what was held when the window opened; a block freed
// in the window that was allocated before it counts against that.
[[nodiscard]] std::int64_t heapHeld();
// The highest heapHeld() seen in the window.
[[nodiscard]] std::int64_t heapPeak();

}  // namespace nimbrel::bench
