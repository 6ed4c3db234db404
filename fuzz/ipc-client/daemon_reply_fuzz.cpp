// The bytes a daemon's connection gives the IPC client: every input is a value or a Response
// error (the other kinds come only from the socket), never a crash; a value sent back in a reply
// of our own reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc-client/lib/call_tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::ipc::IpcClientError;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto result = tavrel::ipc::decode_reply(reply);
  if (!result) {
    if (result.error().kind() != IpcClientError::Kind::kResponse || result.error().detail().empty()) std::abort();
    return 0;
  }
  const std::string again = "HTTP/1.1 200 OK\r\n\r\n{\"data\":" + result->dump() + "}";
  auto reread = tavrel::ipc::decode_reply(again);
  if (!reread || *reread != *result) std::abort();
  return 0;
}
