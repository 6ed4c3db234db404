/*
 * Keeps one high-water mark per thread: while the thread's flag is set, an unaligned new compares
 * its size with the mark before it calls malloc. The probe's constructor clears the mark and sets
 * the flag, and its destructor only clears the flag.
 */
#include "tests/agent/mcp/dispatcher/allocation_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

// Both belong to the thread, not to a probe, so a second probe started inside the first would
// reset its mark and end its recording early.
thread_local bool recording = false;
thread_local std::size_t largest_request = 0;

void* allocate(std::size_t size) noexcept {
  if (recording && size > largest_request) largest_request = size;
  // malloc(0) may return null, which allocate_or_throw would take for exhaustion, so zero bytes
  // become one.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every unaligned form, so that each block is taken and given back by malloc and free alike (a
// sanitizer's own forms would otherwise meet ours).
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavrel::test {

LargestAllocationProbe::LargestAllocationProbe() {
  largest_request = 0;
  recording = true;
}

LargestAllocationProbe::~LargestAllocationProbe() { recording = false; }

std::size_t LargestAllocationProbe::largest() const { return largest_request; }

}  // namespace tavrel::test
