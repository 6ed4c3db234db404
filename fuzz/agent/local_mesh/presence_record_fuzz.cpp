// Presence files are written by other processes of the user: every input either reads or is
// refused with an error text, and a record that reads writes back into text that reads as the same
// record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/local_mesh/presence_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = tavrel::agent::read_presence_record(text);
  if (!record) {
    if (record.error().empty()) std::abort();
    return 0;
  }
  auto again = tavrel::agent::read_presence_record(tavrel::agent::write_presence_record(*record));
  if (!again || *again != *record) std::abort();
  return 0;
}
