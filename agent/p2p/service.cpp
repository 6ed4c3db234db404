/*
 * Keeps file transfers in a database table and asks an event loop on its own thread to connect to
 * contacts for the larger ones. Coroutines push file and SQL work onto blocking jobs and await
 * them; they reach the loop through a bounded command queue, with a reply channel made for each
 * connect. Without a command sender, transfers are still recorded but no connection is tried.
 * start_p2p_service creates the channels, gives one set of ends to the thread and the other to the
 * service, whose destructor must make the loop finish before joining it.
 */
#include "agent/p2p/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::p2p {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kP2pServiceTarget = "tavrel_agent::p2p::service";
constexpr std::size_t kHashReadBytes = 65'536;

AgentError p2p_error(std::string text) { return AgentError(AgentErrorKind::kP2P, std::move(text)); }

// The name comes from the path's last component and falls back to "unknown" when that is empty, as
// for "/tmp/", is a dot entry or is not valid UTF-8, so what is stored and logged is always valid
// text.
std::string transfer_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return "unknown";
  return name;
}

// SHA-256 of the file in 64 KiB reads, opened without following a final link.
Result<std::string> hash_file(const fs::path& path) {
  // The caller passes a canonical path, so its last component is normally no link; one put there
  // in the meantime makes the open fail rather than be followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(AgentError::io_errno(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> buffer(kHashReadBytes);
  for (;;) {
    // A read interrupted by a signal is repeated, other errors end the hash, and 0 means end of
    // file. An empty file leaves the loop at once and gets the digest of no input.
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AgentError::io_errno(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base::hex_encode(digest);
}

// Takes the connection rather than the database so that cancel_transfer can call it inside its own
// with_connection block. A missing row is a not-found error, not an empty status.
Result<TransferStatus> read_status(Connection& c, const std::string& transfer_id) {
  auto stmt = c.prepare("SELECT transfer_id, status, progress FROM transfers WHERE transfer_id = ?1");
  if (!stmt) return fail(std::move(stmt).error());
  const std::array<SqlValue, 1> values{transfer_id};
  if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(AgentError::not_found("transfer " + transfer_id));
  auto id = stmt->get<std::string>(0);
  auto status = stmt->get<std::string>(1);
  auto progress = stmt->get<double>(2);
  if (!id) return fail(std::move(id).error());
  if (!status) return fail(std::move(status).error());
  if (!progress) return fail(std::move(progress).error());
  // The query has nothing for the last field, so it is left unset.
  return TransferStatus{std::move(*id), std::move(*status), *progress, std::nullopt};
}

// Column numbers follow the SELECT in list_transfers: 0 to 3 and 5 are text, 4 and 7 integers, 6 a
// double. Reordering that list means changing the numbers here.
Result<TransferRecord> read_record(Statement& stmt) {
  TransferRecord record;
  auto text = [&](int column, std::string& out) -> Result<void> {
    auto value = stmt.get<std::string>(column);
    if (!value) return fail(std::move(value).error());
    out = std::move(*value);
    return {};
  };
  // Pointers into the record let one loop fill the text fields; the first column that cannot be
  // read ends the whole record.
  for (const auto& [column, out] : {std::pair{0, &record.transfer_id}, std::pair{1, &record.contact_id},
                                    std::pair{2, &record.direction}, std::pair{3, &record.file_name},
                                    std::pair{5, &record.status}}) {
    if (auto read = text(column, *out); !read) return fail(std::move(read).error());
  }
  auto size = stmt.get<std::int64_t>(4);
  auto progress = stmt.get<double>(6);
  auto created = stmt.get<std::int64_t>(7);
  if (!size) return fail(std::move(size).error());
  if (!progress) return fail(std::move(progress).error());
  if (!created) return fail(std::move(created).error());
  record.file_size = *size;
  record.progress = *progress;
  record.created_at = *created;
  return record;
}

}  // namespace

// Leaves commands_ empty: initiate_transfer then stops after recording and send_command reports
// kClosed.
P2pService::P2pService(std::shared_ptr<Database> db, base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

// Sends commands to a loop this object does not own: thread_ stays empty, so the destructor has
// nothing to join.
P2pService::P2pService(std::shared_ptr<Database> db, P2pCommandSender commands, base::Clock& clock)
    : db_(std::move(db)), clock_(clock), commands_(std::move(commands)) {}

// Takes over the thread along with the channel ends, which makes the destructor responsible for
// ending and joining it.
P2pService::P2pService(std::shared_ptr<Database> db, P2pLoopHandle loop, base::Clock& clock)
    : db_(std::move(db)),
      clock_(clock),
      commands_(std::move(loop.commands)),
      events_(std::move(loop.events)),
      completion_(std::move(loop.completion)),
      thread_(std::move(loop.thread)) {}

P2pService::~P2pService() {
  // The loop ends once its last command sender is gone; a full event queue would hold it, so the
  // event end is closed first.
  if (auto events = events_.try_lock(); events && **events) (**events)->close();
  // Must come before the join: while this sender is alive the loop has no reason to end, and the
  // join would wait on it.
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

// Does blocking file and database work, so it is run through spawn_blocking. `transfer_type` is an
// output, set once the file has been hashed and left as it was if an earlier step fails.
Result<std::string> P2pService::record_transfer(const std::string& contact_id, const std::string& file_path,
                                                std::string& transfer_type) {
  std::error_code error;
  const fs::path given(file_path);
  (void)fs::status(given, error);
  // A path whose status cannot be read gets the same message as a missing one.
  if (error || !fs::exists(given, error)) return fail(p2p_error("file not found: " + file_path));
  // Resolves links first, so the size and hash below are those of the target, and hash_file's
  // refusal of a final link does not reject a path the user gave as a link.
  const fs::path canonical = fs::canonical(given, error);
  if (error) return fail(AgentError::io(error));
  const auto size = fs::file_size(canonical, error);
  if (error) return fail(AgentError::io(error));
  auto digest = hash_file(canonical);
  if (!digest) return fail(std::move(digest).error());

  std::string transfer_id = base::uuid_v7().to_string();
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  // The bound is exclusive: a file of exactly kInlineTransferLimit bytes is "p2p".
  transfer_type = size < kInlineTransferLimit ? "inline" : "p2p";
  // Uses the path as given, not the canonical one: a link named report.pdf to data.bin is recorded
  // as report.pdf.
  const std::string file_name = transfer_file_name(given);
  // The order must match the ten columns and placeholders of the INSERT below. A new row starts as
  // "pending" with progress 0.
  const std::vector<SqlValue> values{transfer_id, contact_id,   std::string("outgoing"),  file_name,
                                     static_cast<std::int64_t>(size), *digest, transfer_type,
                                     std::string("pending"), 0.0, now};
  auto inserted = db_->execute(
      "INSERT INTO transfers (transfer_id, contact_id, direction, file_name, file_size, sha256, transfer_type, "
      "status, progress, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      values);
  if (!inserted) return fail(std::move(inserted).error());
  base::log::info(kP2pServiceTarget, "initiated file transfer",
                  {{"transfer_id", transfer_id},
                   {"contact_id", contact_id},
                   {"file_name", file_name},
                   {"file_size", static_cast<std::uint64_t>(size)},
                   {"transfer_type", transfer_type}});
  return transfer_id;
}

// The parameters are taken by value so that they live in the coroutine frame; the blocking jobs
// capture them by reference while this coroutine is suspended.
asio::awaitable<Result<std::string>> P2pService::initiate_transfer(std::string contact_id, std::string file_path) {
  std::string transfer_type;
  auto job = base::spawn_blocking([&] { return record_transfer(contact_id, file_path, transfer_type); });
  auto recorded = co_await std::move(job);
  // transfer_type can be read now that the job is done. An inline transfer ends here with its row
  // still "pending", as does a failed recording with its error.
  if (!recorded || transfer_type == "inline") co_return recorded;
  const std::string transfer_id = *recorded;
  // No loop is not an error for the caller: the row stays "pending" and the id is returned.
  if (!commands_) {
    base::log::warn(kP2pServiceTarget,
                    fmt::format("P2P event loop not available — transfer {} queued for later", transfer_id));
    co_return recorded;
  }
  // A failed connect is logged but does not fail the transfer, which is already recorded; the
  // caller gets the id either way.
  const auto connected = co_await connect(contact_id);
  if (!connected) {
    base::log::warn(
        kP2pServiceTarget,
        fmt::format("P2P connect failed, transfer will retry on next connection: {}", connected.error().display()),
        {{"transfer_id", transfer_id}});
  }
  // Whatever the connect's outcome; a failure of this update is dropped.
  auto mark_connecting = base::spawn_blocking(
      [&] { return db_->execute("UPDATE transfers SET status = 'connecting' WHERE transfer_id = ?1", {transfer_id}); });
  (void)co_await std::move(mark_connecting);
  co_return recorded;
}

// Waits up to kTransferConnectWait twice, once for room in the queue and once for the answer, so
// it can take double that time. contact_id is a reference and must stay alive until the first step
// has copied it into the command.
asio::awaitable<Result<void>> P2pService::connect(const std::string& contact_id) {
  using namespace asio::experimental::awaitable_operators;
  auto [reply, answer] = p2p_reply_channel();
  P2pCommand command = P2pConnect{contact_id, std::move(reply)};
  // Room in the queue is waited for as long as the answer: behind a loop that takes no commands a
  // transfer gives up rather than hold its caller. A send given up leaves nothing in the queue.
  auto queued = base::on_strand(commands_->send(std::move(command)) || clock_.sleep_for(kTransferConnectWait));
  const auto room = co_await std::move(queued);
  // Index 0 is the send finishing, index 1 the timer; whichever ends first cancels the other.
  if (room.index() == 1) co_return fail(p2p_error("connect timed out"));
  if (std::get<0>(room) == base::SendStatus::kClosed) co_return fail(p2p_error("event loop closed"));
  // Starts a fresh timer, so time spent waiting for room does not shorten the wait for the answer.
  auto outcome = co_await (answer.receive() || clock_.sleep_for(kTransferConnectWait));
  if (outcome.index() == 1) co_return fail(p2p_error("connect timed out"));
  auto result = std::get<0>(std::move(outcome));
  // An empty receive means no answer will come, which is kept apart from a timeout and from an
  // error the loop reports.
  if (!result) co_return fail(p2p_error("callback dropped"));
  // The answer is itself a Result, so the loop's own success or failure passes through unchanged.
  co_return std::move(*result);
}

// Cancelling a transfer that is already completed or cancelled is an error, so a second cancel of
// the same id fails.
asio::awaitable<Result<void>> P2pService::cancel_transfer(std::string transfer_id) {
  const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
  // One statement decides, so a transfer that turns final meanwhile is not cancelled over.
  auto job = base::spawn_blocking([&]() -> Result<void> {
    return db_->with_connection([&](Connection& c) -> Result<void> {
      const std::array<SqlValue, 2> values{now, transfer_id};
      auto changed = c.execute(
          "UPDATE transfers SET status = 'cancelled', completed_at = ?1 WHERE transfer_id = ?2 AND status NOT IN "
          "('completed', 'cancelled')",
          values);
      if (!changed) return fail(std::move(changed).error());
      // A changed row means the WHERE clause found the transfer in a state that could still be
      // cancelled.
      if (*changed > 0) return {};
      // No row changed, for one of two reasons: the id does not exist, and read_status returns not
      // found, or the state was final, and the error names it, such as "cannot cancel transfer in
      // state 'completed'".
      auto status = read_status(c, transfer_id);
      if (!status) return fail(std::move(status).error());
      return fail(p2p_error(fmt::format("cannot cancel transfer in state '{}'", status->status)));
    });
  });
  auto cancelled = co_await std::move(job);
  if (cancelled) base::log::info(kP2pServiceTarget, "cancelled transfer", {{"transfer_id", transfer_id}});
  co_return cancelled;
}

asio::awaitable<Result<TransferStatus>> P2pService::transfer_status(std::string transfer_id) {
  auto job = base::spawn_blocking(
      [&] { return db_->with_connection([&](Connection& c) { return read_status(c, transfer_id); }); });
  co_return co_await std::move(job);
}

// Without a contact id it lists transfers of all contacts; either way it returns at most the 100
// newest, newest first.
asio::awaitable<Result<std::vector<TransferRecord>>> P2pService::list_transfers(std::optional<std::string> contact_id) {
  auto job = base::spawn_blocking([&]() -> Result<std::vector<TransferRecord>> {
    return db_->with_connection([&](Connection& c) -> Result<std::vector<TransferRecord>> {
      // The column order is a contract with read_record, which reads by position.
      static constexpr std::string_view kColumns =
          "SELECT transfer_id, contact_id, direction, file_name, file_size, status, progress, created_at FROM "
          "transfers ";
      auto stmt = contact_id ? c.prepare(std::string(kColumns) + "WHERE contact_id = ?1 ORDER BY created_at DESC LIMIT 100")
                             : c.prepare(std::string(kColumns) + "ORDER BY created_at DESC LIMIT 100");
      if (!stmt) return fail(std::move(stmt).error());
      // Stays empty when there is no contact filter, since that statement has no placeholder to
      // bind.
      std::vector<SqlValue> values;
      if (contact_id) values.emplace_back(*contact_id);
      if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
      std::vector<TransferRecord> records;
      // A step gives an error, a row, or false at the end. An error partway drops the records read
      // so far rather than returning a partial list.
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        auto record = read_record(*stmt);
        if (!record) return fail(std::move(record).error());
        records.push_back(std::move(*record));
      }
      return records;
    });
  });
  co_return co_await std::move(job);
}

// A service without a loop answers kClosed, the same as for a closed queue, so callers handle one
// case. Unlike connect, this sets no time limit on the wait for room.
asio::awaitable<base::SendStatus> P2pService::send_command(P2pCommand command) {
  if (!commands_) co_return base::SendStatus::kClosed;
  co_return co_await commands_->send(std::move(command));
}

// std::thread throws std::system_error when the system refuses a thread, which is the failure
// start_p2p_service turns into an error value.
std::thread start_plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// The channels are made before the thread so that both sides have their ends from the start. On
// success the returned service owns the thread, and releasing its last reference stops and joins
// it.
base::Expected<std::shared_ptr<P2pService>, std::string> start_p2p_service(std::shared_ptr<Database> db,
                                                                           P2pLoopOptions options,
                                                                           const P2pThreadStarter& starter,
                                                                           base::Clock& clock) {
  auto [command_sender, command_receiver] = base::bounded_channel<P2pCommand>(kP2pCommandQueueCapacity);
  auto [event_sender, event_receiver] = base::bounded_channel<P2pEvent>(kP2pEventQueueCapacity);
  auto [completion_sender, completion_receiver] = base::bounded_channel<std::monostate>(1);
  // The thread's body owns the loop's ends; shared so that a refused thread leaves nothing behind.
  auto ends = std::make_shared<std::tuple<P2pCommandReceiver, P2pEventSender, P2pCompletionSender, P2pLoopOptions>>(
      std::move(command_receiver), std::move(event_sender), std::move(completion_sender), std::move(options));
  std::thread thread;
  try {
    // Capturing the shared pointer keeps the body copyable, as std::function requires. The ends
    // are moved out when it runs, so the body can run only once.
    thread = starter([ends] {
      // Linux limits thread names to 15 characters; this one has 14.
      pthread_setname_np(pthread_self(), "p2p-event-loop");
      auto& [commands, events, completion, loop_options] = *ends;
      run_p2p_event_loop(std::move(commands), std::move(events), std::move(completion), std::move(loop_options));
    });
  } catch (const std::system_error& refused) {
    // Returning here releases the channel ends on both sides. Exceptions of other types are not
    // caught and reach the caller.
    return base::unexpected(std::string(refused.what()));
  }
  P2pLoopHandle handle{std::move(command_sender), std::move(event_receiver), std::move(completion_receiver),
                       std::move(thread)};
  return std::make_shared<P2pService>(std::move(db), std::move(handle), clock);
}

}  // namespace tavrel::agent::p2p
