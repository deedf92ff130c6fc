/*
 * Routes global new and delete, plain and nothrow, through malloc and free. While a window is
 * open, allocate and release also move a running total and its high-water mark, held in atomics
 * that every thread shares. Both measure a block with malloc_usable_size, so it leaves the total
 * by the amount it entered.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace nimbrel::bench {

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> current{0};
std::atomic<std::int64_t> peak{0};

}  // namespace

void* allocate(std::size_t size) {
  // malloc(0) may return null, which operator new would report as bad_alloc.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block || !counting.load(std::memory_order_relaxed)) return block;
  auto held = static_cast<std::int64_t>(malloc_usable_size(block));
  auto now = current.fetch_add(held) + held;
  auto high = peak.load();
  // A failed exchange reloads high: with now 150 and high 100, another thread storing 200 ends the
  // loop.
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return block;
}

// Not inlined into operator delete: GCC would take the free() of what
// operator new returned for a mismatch.
[[gnu::noinline]] void release(void* block) {
  if (!block) return;
  if (counting.load(std::memory_order_relaxed)) {
    // The size must be read before free gives the block up.
    current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
  std::free(block);
}

void openHeapWindow() {
  // Zeroed before the flag is raised, so no counted block is wiped.
  current.store(0);
  peak.store(0);
  counting.store(true);
}

void closeHeapWindow() {
  counting.store(false);
}

std::int64_t heapHeld() {
  return current.load();
}

std::int64_t heapPeak() {
  return peak.load();
}

}  // namespace nimbrel::bench

void* operator new(std::size_t size) {
  if (void* block = nimbrel::bench::allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return nimbrel::bench::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return nimbrel::bench::allocate(size);
}
void operator delete(void* block) noexcept {
  nimbrel::bench::release(block);
}
void operator delete[](void* block) noexcept {
  nimbrel::bench::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  nimbrel::bench::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  nimbrel::bench::release(block);
}
