#pragma once
// P2pService: the records of file transfers to contacts (the `transfers` table) and the daemon's
// handle on the P2P event loop: the command sender, the event receiver behind an asynchronous lock,
// the loop's completion and its thread. Starting a large transfer asks the loop to connect; no
// byte of a file moves here and no transfer is ever marked completed.
// Thread-safe: statements run on the blocking pool under the database lock; the queue ends are
// thread-safe. The destructor closes both queue ends and joins the loop's thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/p2p/event_loop.hpp"
#include "agent/storage/database.hpp"
#include "base/runtime/async_mutex.hpp"
#include "base/time.hpp"

namespace tavrel::agent::p2p {

// Files below this size are recorded as "inline", the rest as "p2p".
inline constexpr std::uint64_t kInlineTransferLimit = 262'144;
inline constexpr std::size_t kTransferListLimit = 100;
// How long initiate_transfer waits for room in the loop's command queue, and then for the loop's
// answer to its connect.
inline constexpr std::chrono::seconds kTransferConnectWait{10};

struct TransferRecord {
  std::string transfer_id;
  std::string contact_id;
  std::string direction;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string status;
  double progress = 0.0;
  std::int64_t created_at = 0;
};

struct TransferStatus {
  std::string transfer_id;
  std::string status;
  double progress = 0.0;
  std::optional<std::string> error;  // always absent: nothing here fails a transfer later
};

// The running loop as its starter hands it over.
struct P2pLoopHandle {
  P2pCommandSender commands;
  P2pEventReceiver events;
  base::ChannelReceiver<std::monostate> completion;
  std::thread thread;
};

class P2pService {
 public:
  // Without a loop: "p2p" transfers stay "pending".
  explicit P2pService(std::shared_ptr<Database> db, base::Clock& clock = base::system_clock());
  // With a command sender only (the loop lives elsewhere, e.g. a test's).
  P2pService(std::shared_ptr<Database> db, P2pCommandSender commands, base::Clock& clock = base::system_clock());
  P2pService(std::shared_ptr<Database> db, P2pLoopHandle loop, base::Clock& clock = base::system_clock());
  ~P2pService();
  P2pService(const P2pService&) = delete;
  P2pService& operator=(const P2pService&) = delete;

  // Hashes the file (on the blocking pool), records it and, for a "p2p" transfer, asks the loop to
  // connect. Errors: P2P "file not found: {path}"; Io for a file that cannot be sized, opened or
  // read (a directory); Database for the insert. A failed connect is logged, not returned.
  boost::asio::awaitable<Result<std::string>> initiate_transfer(std::string contact_id, std::string file_path);
  // Errors: NotFound "transfer {id}"; P2P "cannot cancel transfer in state '{status}'" for a
  // completed or cancelled one; Database.
  boost::asio::awaitable<Result<void>> cancel_transfer(std::string transfer_id);
  boost::asio::awaitable<Result<TransferStatus>> transfer_status(std::string transfer_id);
  // The 100 newest, of one contact or of all.
  boost::asio::awaitable<Result<std::vector<TransferRecord>>> list_transfers(std::optional<std::string> contact_id);

  bool has_loop() const { return commands_.has_value(); }
  // Waits for room; kClosed once the loop has gone (or without a loop).
  boost::asio::awaitable<base::SendStatus> send_command(P2pCommand command);
  // The loop's events; one reader at a time holds the lock for its wait. Empty without a loop.
  base::Guarded<std::optional<P2pEventReceiver>>& events() { return events_; }

 private:
  Result<std::string> record_transfer(const std::string& contact_id, const std::string& file_path,
                                      std::string& transfer_type);
  boost::asio::awaitable<Result<void>> connect(const std::string& contact_id);

  std::shared_ptr<Database> db_;
  base::Clock& clock_;
  std::optional<P2pCommandSender> commands_;
  base::Guarded<std::optional<P2pEventReceiver>> events_;
  std::optional<base::ChannelReceiver<std::monostate>> completion_;
  std::thread thread_;
};

// Starts a thread running `body`; throws std::system_error when the system refuses one.
using P2pThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_plain_thread(std::function<void()> body);

// Creates the loop's queues, runs the loop on a new thread named "p2p-event-loop" and hands back
// the service holding their other ends and the thread. Error: the thread was refused (its text).
base::Expected<std::shared_ptr<P2pService>, std::string> start_p2p_service(
    std::shared_ptr<Database> db, P2pLoopOptions options = {}, const P2pThreadStarter& starter = start_plain_thread,
    base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent::p2p
