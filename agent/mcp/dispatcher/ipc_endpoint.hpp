#pragma once
// Finding the daemon of a data directory from its files alone, without trying to connect: a daemon
// on the Unix socket has "ipc.sock" there; one on TCP has written "ipc-token" and has no socket.
// Free functions without shared state; any thread. The files may change between the looks; the
// answer reflects what was seen.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/expected.hpp"
#include "ipc-client/lib/endpoint.hpp"

namespace tavrel::agent::mcp {

// The data directory every process of this user shares: resolve_data_dir() (agent/core/data_dir.hpp),
// so that an mcp-server process finds the daemon its bridge follows. Never fails.
std::filesystem::path agent_data_dir();

struct IpcAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const IpcAddress&) const = default;
};

// The TCP address a TAVREL_IPC_ADDR text names: split at its last ':', the host everything before
// it (possibly empty), the port a decimal 0..65535 after at most one '+'. Any other text, a missing
// or unreadable port above all, is 127.0.0.1:7179, its host discarded too.
IpcAddress parse_ipc_addr(std::string_view text);

// Uds {data_dir/ipc.sock}, unless data_dir/ipc-token exists and ipc.sock does not (both looked up
// following links): then Tcp on TAVREL_IPC_ADDR (read through `env`, default 127.0.0.1:7179) with
// the token file's content, Unicode white space around it removed. A missing data directory is no
// error (the connection attempt reports it). The one error: "cannot read IPC token at {path}:
// {reason}", the reason an OS error text or "content is not valid UTF-8"; the token never appears.
base::Expected<ipc::IpcEndpoint, std::string> resolve_ipc_endpoint(const std::filesystem::path& data_dir,
                                                                    const base::EnvReader& env);
// The same for agent_data_dir() and the process environment.
base::Expected<ipc::IpcEndpoint, std::string> resolve_ipc_endpoint();

}  // namespace tavrel::agent::mcp
