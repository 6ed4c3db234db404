#pragma once
// DeliveryStateStore: the side database tavrel-agent-state.sqlite beside agent.db, which remembers
// for 7 days which (sender public key, message id, delivery idempotency key) triples were already
// processed, so that a repeat of one delivery is told apart from a new message reusing an id.
//
// The file is plain SQLite (no key): it holds metadata, no content, and its files are 0600. One
// connection per process behind a mutex that is only ever taken on the blocking pool; every
// statement of check_or_insert and evict_expired runs there, never on an I/O thread. Several
// processes share the file through the write-ahead log and a 5 s busy timeout.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/statement.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kDeliveryStateFileName = "tavrel-agent-state.sqlite";
inline constexpr std::int64_t kDeliveryStateTtlSecs = 604800;
inline constexpr std::chrono::seconds kDeliveryStateSweepPeriod{21600};

enum class DeliveryCheckKind : std::uint8_t { FirstSeen, TripleMatch, KeyCollision };

struct DeliveryCheckOutcome {
  DeliveryCheckKind kind = DeliveryCheckKind::FirstSeen;
  std::string previous_key;  // KeyCollision: the key recorded before for this sender and message id
  bool operator==(const DeliveryCheckOutcome&) const = default;
};

// "wal" or "memory" in any ASCII case passes; anything else is the open's refusal text.
Result<void> check_journal_mode(std::string_view mode);

// Where a database's side file goes: none for a handle without a file or with a path without a
// last component; the bare name for a bare database file name.
std::optional<std::filesystem::path> delivery_state_path_for(const std::optional<std::filesystem::path>& db_path,
                                                             bool has_file);

class DeliveryStateStore {
 public:
  // Opens (creating when missing) the side file at `side_path`: journal mode, pragmas, schema,
  // modes 0600. `vfs` names an SQLite VFS (tests); nullptr is the default. AgentError Database
  // with the failing step's text; nothing stays open after a failure.
  static Result<std::shared_ptr<DeliveryStateStore>> open_file(const std::filesystem::path& side_path,
                                                               const char* vfs = nullptr);

  DeliveryStateStore(const DeliveryStateStore&) = delete;
  DeliveryStateStore& operator=(const DeliveryStateStore&) = delete;

  // Records one processed delivery at Unix time `now`. Runs on the blocking pool; the store keeps
  // its own copies of the arguments. A failure rolls back and writes nothing.
  boost::asio::awaitable<Result<DeliveryCheckOutcome>> check_or_insert(std::vector<std::uint8_t> sender_pubkey,
                                                                       std::vector<std::uint8_t> msg_id,
                                                                       std::string delivery_idempotency_key,
                                                                       std::int64_t now);
  // Deletes every row first processed at or before `cutoff`; the number deleted.
  boost::asio::awaitable<Result<std::uint64_t>> evict_expired(std::int64_t cutoff);

  // The same two operations run on the calling thread (which must be allowed to block).
  Result<DeliveryCheckOutcome> check_or_insert_blocking(std::span<const std::uint8_t> sender_pubkey,
                                                        std::span<const std::uint8_t> msg_id,
                                                        const std::string& delivery_idempotency_key, std::int64_t now);
  Result<std::uint64_t> evict_expired_blocking(std::int64_t cutoff);

  // Copies the write-ahead log into the file and empties it (see
  // Connection::checkpoint_without_waiting). Blocks.
  Result<void> checkpoint();

  const std::filesystem::path& path() const { return path_; }

 private:
  DeliveryStateStore(std::filesystem::path path, std::unique_ptr<Connection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  const std::filesystem::path path_;
  std::mutex mutex_;
  const std::unique_ptr<Connection> connection_;  // used only under mutex_
};

// Where and how AgentCore may start its one background task.
struct SpawnContext {
  // The runtime executor of the calling task; the sweep is spawned only on a runtime thread
  // (base::in_runtime()) that also names its executor here.
  std::optional<boost::asio::any_io_executor> executor;
  base::Clock* clock = nullptr;  // nullptr: the system clock
};

// The side database of the agent database at `db_path`, or none (logged) when it has no file or
// cannot be opened; inside the runtime the eviction sweep is spawned with a second share, and runs
// until `stop` is cancelled.
std::shared_ptr<DeliveryStateStore> open_delivery_state(const std::optional<std::filesystem::path>& db_path,
                                                        bool has_file, const SpawnContext& spawn,
                                                        const base::CancellationToken& stop);

// The background sweep: at once, then every 6 hours, deletes rows older than 7 days. Runs until
// `stop` is cancelled (a sweep under way finishes first) or the runtime ends; failures are logged
// and retried on the next tick. `clock` must outlive it.
boost::asio::awaitable<void> evict_delivery_state(std::shared_ptr<DeliveryStateStore> store, base::Clock& clock,
                                                  base::CancellationToken stop);

}  // namespace tavrel::agent
