#pragma once
// The largest single heap request a piece of code makes. Linking allocation_probe.cpp replaces the
// program's unaligned global operator new and delete forms (forwarding to malloc and free) so that
// every request made on a thread while a probe lives there is recorded; other threads and other
// times cost one flag test.

#include <cstddef>

namespace tavrel::test {

class LargestAllocationProbe {
 public:
  LargestAllocationProbe();  // starts recording on the calling thread
  ~LargestAllocationProbe();
  LargestAllocationProbe(const LargestAllocationProbe&) = delete;
  LargestAllocationProbe& operator=(const LargestAllocationProbe&) = delete;

  // The largest request, in bytes, made on this thread since construction.
  std::size_t largest() const;
};

}  // namespace tavrel::test
