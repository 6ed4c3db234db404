#include "tests/agent/mcp/dispatcher/allocation_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool recording = false;
thread_local std::size_t largest_request = 0;

}  // namespace

// The array and nothrow forms of the standard library call this one, and every form of operator
// delete ends in free().
void* operator new(std::size_t size) {
  if (recording && size > largest_request) largest_request = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrel::test {

LargestAllocationProbe::LargestAllocationProbe() {
  largest_request = 0;
  recording = true;
}

LargestAllocationProbe::~LargestAllocationProbe() { recording = false; }

std::size_t LargestAllocationProbe::largest() const { return largest_request; }

}  // namespace tavrel::test
