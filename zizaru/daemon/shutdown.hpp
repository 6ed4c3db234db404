#pragma once
// Pieces of the daemon's stop: the termination-signal wait and the write-ahead-log checkpoint.

#include <boost/asio/awaitable.hpp>

#include "agent/storage/database.hpp"

namespace tavrel::zizaru {

// Completes on SIGTERM or SIGINT, logging "received SIGTERM" or "received Ctrl+C". The listeners are
// installed when the first wait begins and stay for the rest of the process, so that a signal with
// nobody waiting (during the grace period, or later) is swallowed with a DEBUG line rather than
// ending the process. A failed installation prints "failed to install SIGTERM handler: {}" (or
// "... Ctrl+C handler: {}") and aborts.
boost::asio::awaitable<void> wait_for_shutdown_signal();

// "PRAGMA wal_checkpoint(TRUNCATE)" under the connection's lock; logs the outcome and never fails
// its caller.
void checkpoint_wal(agent::Database& db);

}  // namespace tavrel::zizaru
