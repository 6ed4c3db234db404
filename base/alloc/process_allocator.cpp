#include "base/alloc/process_allocator.hpp"

#include <cstddef>

#if TAVREL_HAS_MIMALLOC
#include <mimalloc.h>
#endif

namespace tavrel::base {

#if TAVREL_HAS_MIMALLOC
namespace {
// Room for the database's page caches and a full contact listing with headroom; reserved, not
// committed.
constexpr std::size_t kArenaBytes = std::size_t{256} << 20;
}  // namespace

void tune_process_allocator() {
  // A failed reservation leaves mimalloc on its default path, which only costs speed.
  (void)mi_reserve_os_memory(kArenaBytes, /*commit=*/true, /*allow_large=*/true);
}
#else
void tune_process_allocator() {}
#endif

}  // namespace tavrel::base
