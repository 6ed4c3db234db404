// The manifest reader on any text; what reads must write back and read again to the same manifest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/backup/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  auto manifest = parse_backup_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  auto again = parse_backup_manifest(write_backup_manifest(*manifest));
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}
