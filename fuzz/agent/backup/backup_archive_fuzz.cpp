// Gathering an archive from any bytes and checksumming what it holds, as a restore does before it
// derives any key.

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/backup/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  auto gathered = gather_backup_archive(std::span<const std::uint8_t>(data, size));
  if (gathered) (void)(backup_archive_checksum(gathered->entries) == gathered->checksum);
  return 0;
}
