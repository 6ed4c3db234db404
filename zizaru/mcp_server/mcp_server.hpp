#pragma once
// The `mcp-server` command: the process an MCP host starts. It prepares the agent of the data
// directory (core dumps off, SIGPIPE ignored, key store, agent core, unified-identity default, an
// identity when there is none), starts the pending-confirmation sweeper and the start-up upgrade
// check, then runs the MCP stdio server until its input ends. Standard output carries JSON-RPC
// lines only; every log line goes to standard error.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/expected.hpp"

namespace tavrel::zizaru {

// Success when the server's input ended; otherwise the display text of the first error, for the
// command's "error: {}" line. Runs on the process runtime; call once per process.
boost::asio::awaitable<base::Expected<void, std::string>> run_mcp_server_command();

}  // namespace tavrel::zizaru
