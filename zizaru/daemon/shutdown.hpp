#pragma once
// Pieces of the daemon's stop: the termination-signal wait and the write-ahead-log checkpoint.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/storage/database.hpp"

namespace tavrel::zizaru {

// Completes on SIGTERM or SIGINT, logging "received SIGTERM" or "received Ctrl+C". The listeners are
// installed when the first wait begins (or earlier, below) and stay for the rest of the process: a
// signal that comes before any wait is kept for the first one, and a signal with nobody waiting once
// a wait has had its own (during the grace period, or later) is swallowed with a DEBUG line rather
// than ending the process. A failed installation prints "failed to install SIGTERM handler: {}" (or
// "... Ctrl+C handler: {}") and aborts.
boost::asio::awaitable<void> wait_for_shutdown_signal();

// Installs those listeners now, ahead of the first wait: the daemon calls it as soon as it holds its
// instance lock, so that a stop asked for while it is still starting (its IPC already answering) is
// kept for the wait instead of ending the process by the signal's default action.
void install_shutdown_signals(const boost::asio::any_io_executor& executor);

// "PRAGMA wal_checkpoint(TRUNCATE)" under the connection's lock; logs the outcome and never fails
// its caller.
void checkpoint_wal(agent::Database& db);

}  // namespace tavrel::zizaru
