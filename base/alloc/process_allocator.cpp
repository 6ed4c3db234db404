#include "base/alloc/process_allocator.hpp"

#include <cstddef>

#if TAVREL_HAS_MIMALLOC
#include <mimalloc.h>
#endif

namespace tavrel::base {

#if TAVREL_HAS_MIMALLOC
namespace {
// Room for a segment of every allocating thread (mimalloc gives each thread segments of its own,
// 32 MiB each; the blocking pool alone has eight threads, and a process may run several agents),
// the database's page caches and a full contact listing (about 34 MiB of rows and strings) with
// headroom. Address space only until touched.
constexpr std::size_t kArenaBytes = std::size_t{1} << 30;
}  // namespace

void tune_process_allocator() {
  // A failed reservation leaves mimalloc on its default path, which only costs speed.
  (void)mi_reserve_os_memory(kArenaBytes, /*commit=*/true, /*allow_large=*/true);
}
#else
void tune_process_allocator() {}
#endif

}  // namespace tavrel::base
