#pragma once
// Host names looked up through the system resolver without tying anyone to the lookup's end.
//
// getaddrinfo cannot be interrupted, and asio's own resolver runs it on a thread that the I/O
// context's teardown joins: a name server that never answered held a finished process (the MCP
// server after its host closed standard input, the daemon after a stop) for as long as the
// resolver's own timeouts, and a caller's deadline held only between the lookup's steps. Here the
// lookup is a job of the blocking pool, which the process's end never waits for, and the caller
// waits on a channel that its cancellation interrupts: raced against a deadline, the deadline
// wins. A lookup that outlives its caller finishes on its own and its answer is dropped.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <vector>

namespace tavrel::zizaru {

// Default-constructible, as a race's branch must be.
struct NameLookup {
  boost::system::error_code error;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
};

// The blocking lookup itself; the system resolver unless a test puts a stand-in in its place. A
// plain function, since a lookup left behind by its caller may run long after the caller's frame.
using NameResolver = NameLookup (*)(const std::string& host, const std::string& port);

NameLookup system_name_lookup(const std::string& host, const std::string& port);

// `host`'s addresses for `port`. Cancelled (a race it loses), it leaves at once, the lookup left running.
boost::asio::awaitable<NameLookup> look_up_name(std::string host, std::string port,
                                                NameResolver resolve = &system_name_lookup);

}  // namespace tavrel::zizaru
