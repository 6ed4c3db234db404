// Any TAVREL_IPC_ADDR text names a port that fits 16 bits: either the text's own host before its
// last ':' with the decimal after it, or 127.0.0.1:7179 whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/ipc_endpoint.hpp"

namespace {

// The port an independent reading finds: leading zeros dropped, then at most five digits and no
// more than 65535; -1 when there is none.
long expected_port(std::string_view tail) {
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const auto significant = tail.find_first_not_of('0');
  if (significant == std::string_view::npos) return 0;
  tail.remove_prefix(significant);
  if (tail.size() > 5) return -1;
  const long value = std::stol(std::string(tail));
  return value > 65535 ? -1 : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = tavrel::agent::mcp::parse_ipc_addr(text);
  const unsigned long port = address.port;
  if (port > 65535) std::abort();

  const auto colon = text.rfind(':');
  const long expected = colon == std::string_view::npos ? -1 : expected_port(text.substr(colon + 1));
  if (expected < 0) {
    if (address.host != "127.0.0.1" || address.port != 7179) std::abort();
  } else if (address.host != text.substr(0, colon) || static_cast<long>(address.port) != expected) {
    std::abort();
  }
  return 0;
}
