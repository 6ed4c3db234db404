// An inbox line from another process (the hook, a crash cut): every line either reads or is refused
// with a text, and an entry that reads is written back into a line that reads as the same entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/host_adapters/claude_code_inbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::host_adapters;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = deserialize_inbox_entry(line);
  if (!entry) {
    if (entry.error().empty()) std::abort();
    return 0;
  }
  const std::string written = serialize_inbox_entry(*entry);
  if (written.find('\n') != std::string::npos) std::abort();
  const auto again = deserialize_inbox_entry(written);
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
