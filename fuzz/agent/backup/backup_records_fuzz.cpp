// The six entry readers of a restore on any bytes: each answers a record or an error, never more.

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/backup/entry_restore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)read_identity_entry(bytes);
  (void)read_contact_entry(bytes);
  (void)read_message_entry(bytes);
  (void)read_memory_entry(bytes);
  (void)read_task_entry(bytes);
  // The master key's entry is raw bytes; its reader is the opening of a sealed entry.
  static constexpr std::uint8_t kKey[32] = {1};
  (void)open_backup_entry(kKey, bytes, "master_key.enc");
  return 0;
}
