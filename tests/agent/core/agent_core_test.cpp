/*
 * Opens AgentCore over temporary directories and checks the files it creates, how its members are
 * wired together, and what it does when the passphrase, the schema or the side database is not as
 * it should be. Tests about time pass a ManualClock through SpawnContext, and asynchronous calls
 * are driven to their end on a base::Runtime. Background work is observed through captured log
 * events and the number of sleepers on the clock. For the simultaneous first start the binary runs
 * itself again as child processes, which report on standard output.
 */
#include "agent/agent_core.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent/services/short_token.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/statement_threads.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;
using base::log::ScopedCapture;

// The parent test sets this variable for its children, and the child test reads it as its data
// directory. When it is unset, the child test skips itself.
constexpr const char* kChildDirVariable = "TAVREL_CORE_TEST_CHILD_DIR";

struct FileInfo {
  unsigned mode = 0;
  std::uintmax_t size = 0;
};
FileInfo info_of(const fs::path& p) {
  struct stat st {};
  // st starts zeroed, so after a failed stat the function still returns defined values, mode 0 and
  // size 0, next to the recorded failure.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so that a directory's mode compares as plain 0700.
  return {static_cast<unsigned>(st.st_mode & 0777), static_cast<std::uintmax_t>(st.st_size)};
}

// A digest that identifies the master key without printing it.
std::string key_fingerprint(KeyStore& store) {
  // A failed load turns into readable text. It cannot equal a digest, so comparing two
  // fingerprints also catches a store that fails on one side.
  auto key = store.load_master_key();
  if (!key) return "error: " + key.error().display();
  std::array<std::uint8_t, 16> digest{};
  // Hashed without a key, so the same master key gives the same 32 hex digits in separate
  // processes, which the child reports depend on.
  crypto_generichash(digest.data(), digest.size(), key->data(), key->size(), nullptr, 0);
  return base::hex_encode(digest);
}

// An empty result means that the key has no row. A read error also returns empty, but records a
// test failure first, so the two can be told apart.
std::optional<std::string> metadata_value(AgentCore& core, const std::string& key) {
  auto v = metadata_get(*core.db, key);
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

// Polls for work done on other threads: up to 500 tries with 10 ms between them, so about five
// seconds before giving up. The predicate should be cheap and repeatable.
template <class Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, in case the condition came true during it.
  return pred();
}

// Returns the first captured event with exactly the given message, or nothing when the wait runs
// out, so the caller has to check before reading its fields.
std::optional<base::log::CapturedEvent> wait_for_message(const ScopedCapture& capture, std::string_view message) {
  std::optional<base::log::CapturedEvent> found;
  // The returned bool is not needed, since found already tells whether the wait succeeded.
  wait_until([&] {
    auto events = capture.events_with_message(message);
    if (!events.empty()) found = events.front();
    return found.has_value();
  });
  return found;
}

class AgentCoreOpen : public ::testing::Test {
 protected:
  // Both settings belong to the whole process. A passphrase inherited from the shell would change
  // how the key store is created, and a stricter umask could produce mode 0600 by itself and hide
  // a file that was created too open.
  void SetUp() override {
    ::unsetenv("TAVREL_MASTER_PASSPHRASE");
    ::umask(022);
  }

  // A core over a fresh file in `dir` with an in-memory key store, on `clock`.
  static std::unique_ptr<AgentCore> open_on(const test::TempDir& dir, base::ManualClock& clock) {
    // Sets a clock but no executor, so the eviction task is not started. The core gets a pointer
    // to the clock, so callers declare the clock before the core to have it destroyed later.
    SpawnContext spawn;
    spawn.clock = &clock;
    auto built = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false, spawn);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    return built ? std::move(*built) : nullptr;
  }
};

// Covers a first start and a second one on the same directory. The second must find the key and
// the database left by the first.
TEST_F(AgentCoreOpen, FreshDirectory) {
  test::TempDir root;
  // The directory does not exist yet, so the 0700 checked below was set by the code under test and
  // not by TempDir.
  const fs::path data = root / "data";
  if (const char* keep = std::getenv("KEEP_TEST_DIR"); keep != nullptr && std::string(keep) == "1") {
    std::cout << "KEEP_TEST_DIR data directory: " << data.string() << std::endl;
  }
  // Carried out of the block as text, because the store and the core it describes are closed
  // before the second start.
  std::string fingerprint;
  {
    auto store = zizaru::create_keystore(data, false);
    ASSERT_TRUE(store.has_value()) << store.error();
    auto core = AgentCore::open(data / "agent.db", *store, false);
    ASSERT_TRUE(core.has_value()) << core.error().display();
    EXPECT_EQ((*core)->db->schema_version(), 17);
    // Two members refer to the database, and both must point to the same object, or parts of the
    // core would work on separate connections.
    EXPECT_EQ((*core)->db.get(), (*core)->database.get());
    ASSERT_NE((*core)->handle_incoming->delivery_state(), nullptr);
    EXPECT_EQ((*core)->handle_incoming->delivery_state()->path(), data / "tavrel-agent-state.sqlite");
    fingerprint = key_fingerprint(*(*core)->keystore);
  }
  EXPECT_EQ(info_of(data).mode, 0700u);
  EXPECT_EQ(info_of(data / "master_key.enc").mode, 0600u);
  EXPECT_EQ(info_of(data / "master_key.enc").size, 104u);
  EXPECT_EQ(info_of(data / "auto-passphrase").mode, 0600u);
  EXPECT_EQ(info_of(data / "auto-passphrase").size, 44u);
  EXPECT_EQ(info_of(data / "agent.db").mode, 0600u);
  EXPECT_EQ(info_of(data / "tavrel-agent-state.sqlite").mode, 0600u);
  for (const char* companion : {"agent.db-wal", "agent.db-shm", "tavrel-agent-state.sqlite-wal",
                                "tavrel-agent-state.sqlite-shm"}) {
    // SQLite can remove the -wal and -shm files when the last connection closes, so their absence
    // is fine, but one that remains must be as private as its database.
    if (fs::exists(data / companion)) {
      EXPECT_EQ(info_of(data / companion).mode, 0600u) << companion;
    }
  }

  // A second start reads the same key and opens the same database.
  auto store = zizaru::create_keystore(data, false);
  ASSERT_TRUE(store.has_value()) << store.error();
  auto again = AgentCore::open(data / "agent.db", *store, false);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(key_fingerprint(*(*again)->keystore), fingerprint);
  EXPECT_EQ((*again)->db->schema_version(), 17);
}

// The message-cryptography members: the crypto service reads the core's identity, the guards start
// empty, and the pending-frame bucket ages its entries by the core's clock.
TEST_F(AgentCoreOpen, CryptoMembersShareTheCoreIdentityAndClock) {
  test::TempDir dir;
  base::ManualClock clock;
  auto built = open_on(dir, clock);
  ASSERT_NE(built, nullptr);
  AgentCore& core = *built;
  ASSERT_NE(core.identity, nullptr);
  ASSERT_NE(core.crypto, nullptr);
  ASSERT_NE(core.decrypt_tracker, nullptr);
  ASSERT_NE(core.pending_pairing_frames, nullptr);

  base::Runtime rt(1);
  protocol::PlaintextPayload text;
  text.body = {'h', 'i'};
  // A zero-initialised id for which no session was ever set up, so encrypting for it has to fail
  // even once the identity exists.
  const protocol::MailboxId stranger{};
  // The same call is made before and after the identity is created. The error moves from the
  // missing identity to the missing session, which shows that the crypto service looks at the
  // core's identity when called and not when built.
  auto before = test::block_on(rt, core.crypto->encrypt(stranger, text));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().display(), "not found: identity not created");
  auto created = test::block_on(rt, core.identity->create_identity(std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto after = test::block_on(rt, core.crypto->encrypt(stranger, text));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "crypto: no session for peer");

  EXPECT_TRUE(core.decrypt_tracker->recent_failures(1'780'000'000).empty());
  EXPECT_TRUE(core.pending_pairing_frames->drain().empty());
  core.pending_pairing_frames->stash(0, protocol::Frame::ping({}), "test");
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(core.pending_pairing_frames->drain().empty());
  core.pending_pairing_frames->stash(0, protocol::Frame::ping({}), "test");
  // Together with the step above this fixes the limit: a frame 61 seconds old is gone, while one
  // of exactly 60 seconds is still handed out. Only the manual clock moves, so no real time
  // passes.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(core.pending_pairing_frames->drain().size(), 1u);
}

// The identity and pairing members: built over the core's services, with empty pairing state and
// empty short-link slots, so invites fail as "not connected" until the relay client fills them.
TEST_F(AgentCoreOpen, PairingMembersStartEmpty) {
  test::TempDir dir;
  base::ManualClock clock;
  auto built = open_on(dir, clock);
  ASSERT_NE(built, nullptr);
  AgentCore& core = *built;
  ASSERT_NE(core.invite_link, nullptr);
  ASSERT_NE(core.pairing_code, nullptr);
  ASSERT_NE(core.message_request, nullptr);
  ASSERT_NE(core.security_alerts, nullptr);
  ASSERT_NE(core.create_invite_link, nullptr);
  ASSERT_NE(core.respond_to_invite, nullptr);
  ASSERT_NE(core.complete_invite_pairing, nullptr);
  ASSERT_NE(core.pairing_code_initiate, nullptr);

  base::Runtime rt(1);
  EXPECT_TRUE(core.pairing_code->pending_codes().empty());
  EXPECT_TRUE(test::block_on(rt, core.message_request->list_requests(std::nullopt)).value().empty());
  EXPECT_TRUE(test::block_on(rt, core.security_alerts->list_unacknowledged(10)).value().empty());
  // Fails for lack of an identity, which is why one is created next: the later calls then get past
  // this check and meet the errors they are meant to test.
  EXPECT_EQ(test::block_on(rt, core.pairing_code_initiate->initiate()).error().display(),
            "not found: identity not created");
  ASSERT_TRUE(test::block_on(rt, core.identity->create_identity(std::nullopt)).has_value());

  // The initiate use case shares the core's pairing-code service.
  auto code = test::block_on(rt, core.pairing_code_initiate->initiate());
  ASSERT_TRUE(code.has_value()) << code.error().display();
  // The code made by the use case appears in the service's own list, which would stay empty if the
  // two had been given separate services.
  EXPECT_EQ(core.pairing_code->pending_codes(), std::vector<std::string>{code->code});
  EXPECT_EQ(test::block_on(rt, core.create_invite_link->create_invite_link(1, std::nullopt)).error().display(),
            "invite link: Tavrel is not connected to the network. Please try again later.");
  // The refused creation above must not leave a half-made invite behind in the list.
  EXPECT_TRUE(test::block_on(rt, core.invite_link->list_active()).value().empty());
  // The link carries a properly encoded token, so it passes as a short link and the call fails
  // where it would have to be resolved over the network.
  EXPECT_EQ(test::block_on(rt, core.respond_to_invite->respond_to_invite("https://example.invalid/i#" +
                                                                           ShortToken::generate().encode()))
                .error()
                .display(),
            "invite link: Tavrel is not connected to the network. Cannot resolve short invite link.");
}

TEST_F(AgentCoreOpen, WrongPassphraseCreatesNoDatabase) {
  test::TempDir dir;
  const std::string right = "right passphrase";
  const std::string wrong = "wrong passphrase";
  PassphraseKeyStore first(dir / "master_key.enc",
                           std::span(reinterpret_cast<const std::uint8_t*>(right.data()), right.size()));
  // Sets the first byte to 7 and the rest to zero. The content does not matter, only that a key is
  // stored under the right passphrase.
  std::array<std::uint8_t, 32> key{7};
  ASSERT_TRUE(first.store_master_key(key).has_value());

  auto other = std::make_shared<PassphraseKeyStore>(
      dir / "master_key.enc", std::span(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()));
  auto core = AgentCore::open(dir / "agent.db", other, false);
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error().display(), "keystore: decryption failed (wrong passphrase?)");
  // The key must be loaded before either database is touched. A file created ahead of that would
  // remain after a mistyped passphrase.
  EXPECT_FALSE(fs::exists(dir / "agent.db"));
  EXPECT_FALSE(fs::exists(dir / "tavrel-agent-state.sqlite"));
}

TEST_F(AgentCoreOpen, NewerSchemaRefusedBeforeAnythingIsBuilt) {
  test::TempDir dir;
  auto keystore = std::make_shared<test::InMemoryKeyStore>();
  {
    auto core = AgentCore::open(dir / "agent.db", keystore, false);
    ASSERT_TRUE(core.has_value()) << core.error().display();
    // One above the 17 this binary writes, which makes the file look like the work of a newer one.
    // The key store is shared by both opens, so the second gets past decryption and fails on the
    // version.
    ASSERT_TRUE(metadata_upsert(*(*core)->db, "schema_version", "18").has_value());
  }
  // The first open created this file. Removing it makes its absence after the refusal a proof that
  // the second open stopped before the side database.
  fs::remove(dir / "tavrel-agent-state.sqlite");
  ScopedCapture capture("debug");
  auto refused = AgentCore::open(dir / "agent.db", keystore, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display().rfind("database: Database schema version 18 is newer than this binary", 0), 0u)
      << refused.error().display();
  EXPECT_FALSE(fs::exists(dir / "tavrel-agent-state.sqlite"));
  EXPECT_TRUE(capture.events_with_message("C7 step2: delivery_state dedup pool opened").empty());
}

// The channels exist without a receiver: an event sent before anyone subscribes is dropped.
TEST_F(AgentCoreOpen, ChannelsStartWithoutReceivers) {
  test::TempDir dir;
  auto core = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
  ASSERT_TRUE(core.has_value()) << core.error().display();
  AgentCore& c = **core;
  // send returns how many receivers the event reached, so 0 means that it was dropped and not kept
  // for a later subscriber.
  EXPECT_EQ(c.push_bus->send(PushBusEvent{NewInboxMessage{"m", "c", "alias", "Text", "hi", std::nullopt}, 1}), 0u);
  EXPECT_EQ(c.notification_sender->send(NotificationText{"dropped"}), 0u);
  auto receiver = c.notification_sender->subscribe();
  EXPECT_EQ(c.notification_sender->send(NotificationText{"seen"}), 1u);
  // Only the second text arrives: the one sent before subscribing must not be replayed.
  auto got = receiver.try_receive();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::get<NotificationText>(**got).text, "seen");
  EXPECT_EQ(c.event_stream_count->load(), 0u);
  // Nothing else holds the queue's lock at this point, so try_lock must succeed and the value can
  // be taken directly.
  EXPECT_EQ(c.outbound_queue->try_lock().value()->size(), 0u);
  base::Runtime rt(1);
  auto state = test::block_on(rt, c.state->connection_state());
  EXPECT_EQ(state.value().kind, ConnectionStateKind::Disconnected);
}

TEST_F(AgentCoreOpen, ClosingTheCoreClosesTheNotificationChannel) {
  test::TempDir dir;
  auto core = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
  ASSERT_TRUE(core.has_value());
  auto receiver = (*core)->notification_sender->subscribe();
  // The receiver deliberately outlives the core. With the sender gone it must report a closed
  // channel, which is how a waiting consumer learns that it should stop and not wait for more.
  core->reset();
  auto got = receiver.try_receive();
  ASSERT_TRUE(got.has_value());
  // The outer result says that there is something to report, the inner one is the error itself. An
  // open channel with nothing in it would not count as closed.
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, base::BroadcastError::kClosed);
}

// Its statements run on the blocking pool, never on the I/O thread that awaits them.
TEST_F(AgentCoreOpen, UnifiedIdentityDefault) {
  test::TempDir dir;
  auto core = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
  ASSERT_TRUE(core.has_value());
  // Attached before the calls, so that it sees their statements along with the threads they run
  // on.
  test::StatementThreads threads(*(*core)->db);
  base::Runtime rt(1);
  {
    // A new capture for each call, so that the expected count of 1 refers to that call alone.
    ScopedCapture capture("tavrel_agent::core=debug");
    EXPECT_TRUE(rt.block_on(ensure_unified_identity_default(**core)).has_value());
    EXPECT_EQ(metadata_value(**core, "unified_identity_enabled"), "true");
    EXPECT_EQ(capture.events_with_message("P1-15: unified_identity_enabled set to default 'true' (first init)").size(), 1u);
  }
  {
    ScopedCapture capture("tavrel_agent::core=debug");
    EXPECT_TRUE(rt.block_on(ensure_unified_identity_default(**core)).has_value());
    EXPECT_EQ(capture.events_with_message("P1-15: unified_identity_enabled already set to 'true'").size(), 1u);
  }
  // Stands for a value that was changed after the first start. The next call must keep it, since
  // the default applies only where no row exists.
  ASSERT_TRUE(metadata_upsert(*(*core)->db, "unified_identity_enabled", "false").has_value());
  {
    ScopedCapture capture("tavrel_agent::core=debug");
    EXPECT_TRUE(rt.block_on(ensure_unified_identity_default(**core)).has_value());
    EXPECT_EQ(metadata_value(**core, "unified_identity_enabled"), "false");
    EXPECT_EQ(capture.events_with_message("P1-15: unified_identity_enabled already set to 'false'").size(), 1u);
  }
  const auto all = threads.all();
  // Picks out statements that contain the key as a quoted literal. A further read or write of it
  // in the function would raise the count.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& sql) { return sql.find("'unified_identity_enabled'") != std::string::npos; }),
            4);  // read and insert, then one read per later call
  // front() is evaluated only when the expectation fails, and then the list has an element to
  // show.
  EXPECT_TRUE(threads.on_io_threads().empty()) << threads.on_io_threads().front();
}

// A database that refuses the insert: the failure is logged and returned, and no row is left.
TEST_F(AgentCoreOpen, UnifiedIdentityDefaultThatCannotBeWrittenIsAnError) {
  test::TempDir dir;
  auto core = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
  ASSERT_TRUE(core.has_value());
  // The trigger aborts inserts but leaves reads alone, so the function finds no value, tries to
  // write its default and fails exactly there.
  ASSERT_TRUE((*core)->db->execute("CREATE TRIGGER refuse BEFORE INSERT ON metadata "
                                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END").has_value());
  base::Runtime rt(1);
  ScopedCapture capture("tavrel_agent::core=debug");
  const Result<void> result = rt.block_on(ensure_unified_identity_default(**core));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("refused by the test"), std::string::npos) << result.error().display();
  // The logged line ends with the same text that the caller receives, so log and result describe
  // one failure.
  const auto warned = capture.events_with_message("P1-15: failed to ensure unified_identity_enabled default: " +
                                                  result.error().display());
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(metadata_value(**core, "unified_identity_enabled"), std::nullopt);
}

// The side database's eviction task lives as long as the core that started it: a core built again
// in the same process (a restart under the watchdog) leaves no task and no connection behind.
TEST_F(AgentCoreOpen, EvictionTaskEndsWithTheCore) {
  test::TempDir dir;
  base::ManualClock clock;
  base::Runtime rt(1);
  auto built = test::block_on(rt, [&]() -> boost::asio::awaitable<Result<std::unique_ptr<AgentCore>>> {
    // Opened inside a coroutine so that this_coro::executor yields the runtime's executor, which
    // the core needs to start the eviction task. The closure holds its captures by reference and
    // lives until block_on returns, so the coroutine can use them throughout.
    SpawnContext spawn{co_await boost::asio::this_coro::executor, &clock};
    co_return AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false, spawn);
  }());
  ASSERT_TRUE(built.has_value()) << built.error().display();
  std::unique_ptr<AgentCore> core = std::move(built).value();
  // A weak pointer, because a shared one held by the test would itself keep the store alive and
  // hide what is being checked.
  const std::weak_ptr<DeliveryStateStore> store = core->handle_incoming->delivery_state();
  ASSERT_FALSE(store.expired());
  // Waits until the task is parked on the clock, so that the reset meets a task that is running
  // and not one that has yet to start.
  ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 1; })) << "the task sleeps after its first sweep";

  core.reset();
  // The task winds down on a runtime thread, so its hold on the store may end a little after
  // reset() returns.
  EXPECT_TRUE(wait_until([&] { return store.expired(); })) << "the eviction task still holds the side database";
  EXPECT_EQ(clock.sleepers(), 0u);
}

// One way the side database can turn out. The flags set up the situation, expect_store says
// whether the core ends up with a store, and expect_message is a line that must be logged exactly
// once.
struct SideDatabaseCase {
  const char* name;
  bool in_memory;
  bool blocked_by_directory;
  bool in_runtime;
  bool expect_store;
  const char* expect_message;  // the line that says what happened
};

class AgentCoreSideDatabase : public ::testing::TestWithParam<SideDatabaseCase> {};

TEST_P(AgentCoreSideDatabase, CoreIsBuiltWhateverTheSideDatabaseDoes) {
  const SideDatabaseCase& tc = GetParam();
  test::TempDir dir;
  const fs::path db_path = tc.in_memory ? fs::path(":memory:") : dir / "agent.db";
  // A directory in place of the file makes the open fail for every user, including root, whom
  // permission bits would not stop.
  if (tc.blocked_by_directory) fs::create_directory(dir / "tavrel-agent-state.sqlite");
  auto keystore = std::make_shared<test::InMemoryKeyStore>();
  base::ManualClock clock;
  ScopedCapture capture("tavrel_agent::core=debug");
  std::unique_ptr<AgentCore> core;
  if (tc.in_runtime) {
    // Two rows the sweeps must remove: one exactly at the 7-day cutoff of the start-up sweep, one a
    // second younger, which only the sweep 6 hours later removes.
    const std::int64_t now = static_cast<std::int64_t>(clock.unix_seconds_now());
    {
      auto seeded = DeliveryStateStore::open_file(dir / "tavrel-agent-state.sqlite");
      ASSERT_TRUE(seeded.has_value()) << seeded.error().display();
      const std::vector<std::uint8_t> sender(32, 1), id_a(16, 2), id_b(16, 3);
      // With the cutoff at now minus the TTL, this row lies exactly on it and goes in the first
      // sweep. The row stored next is one second above it and stays until the clock has moved on.
      // The block closes this store before the core opens the same file.
      ASSERT_TRUE((*seeded)->check_or_insert_blocking(sender, id_a, "k", now - kDeliveryStateTtlSecs).has_value());
      ASSERT_TRUE((*seeded)->check_or_insert_blocking(sender, id_b, "k", now - kDeliveryStateTtlSecs + 1).has_value());
    }
    base::Runtime rt(1);
    auto built = test::block_on(rt, [&]() -> boost::asio::awaitable<Result<std::unique_ptr<AgentCore>>> {
      SpawnContext spawn{co_await boost::asio::this_coro::executor, &clock};
      co_return AgentCore::open(db_path, keystore, false, spawn);
    }());
    ASSERT_TRUE(built.has_value()) << built.error().display();
    core = std::move(built).value();
    auto first = wait_for_message(capture, "delivery_state: startup eviction sweep dropped pre-existing-expired rows");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->level, base::log::Level::kInfo);
    // Exactly one row: 2 would mean that the younger row went too early, and no event at all that
    // the row on the cutoff was kept.
    EXPECT_EQ(first->field("evicted"), "1");
    EXPECT_EQ(first->field("cutoff"), std::to_string(now - kDeliveryStateTtlSecs));
    // The clock may be moved only once the task is asleep. A sleep begun after the advance would
    // count from the new time, and the second sweep would not come.
    wait_until([&] { return clock.sleepers() == 1; });
    clock.advance(kDeliveryStateSweepPeriod);
    auto later = wait_for_message(capture, "delivery_state: 7-day TTL eviction swept rows");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->level, base::log::Level::kDebug);
    EXPECT_EQ(later->field("evicted"), "1");
    // The task sleeps again; no blocking job may outlive the runtime it would resume on.
    wait_until([&] { return clock.sleepers() == 1; });
    // The runtime is stopped while the core still exists, as core was declared outside this
    // branch.
    rt.shutdown(std::chrono::seconds(2));
  } else {
    // Without an executor there is nothing to run the eviction task on. The store is opened all
    // the same where the path allows it.
    auto built = AgentCore::open(db_path, keystore, false, SpawnContext{std::nullopt, &clock});
    ASSERT_TRUE(built.has_value()) << built.error().display();
    core = std::move(built).value();
  }
  EXPECT_EQ(core->handle_incoming->delivery_state() != nullptr, tc.expect_store);
  const auto lines = capture.events_with_message(tc.expect_message);
  ASSERT_EQ(lines.size(), 1u) << tc.name;
  // Losing the side database costs a warning and not the start. The warning has to name the path
  // and the cause, since the core otherwise runs on as usual.
  if (tc.blocked_by_directory) {
    EXPECT_EQ(lines[0].level, base::log::Level::kWarn);
    EXPECT_EQ(lines[0].field("path"), (dir / "tavrel-agent-state.sqlite").string());
    EXPECT_EQ(lines[0].field("error").rfind("database: delivery_state sqlite open " +
                                                (dir / "tavrel-agent-state.sqlite").string() + " failed: ",
                                            0),
              0u)
        << lines[0].field("error");
  }
  if (tc.expect_store) {
    auto opened = capture.events_with_message("C7 step2: delivery_state dedup pool opened");
    ASSERT_EQ(opened.size(), 1u);
    // Opening the store and starting its eviction are separate: the store is used in both cases,
    // but the task exists only when a runtime was given.
    EXPECT_EQ(opened[0].field("eviction_spawned"), tc.in_runtime ? "true" : "false");
  }
  // False for a file-backed core whatever is on disk, so this checks only that the in-memory case
  // leaves no side file behind.
  EXPECT_FALSE(fs::exists(dir / "tavrel-agent-state.sqlite") && tc.in_memory);
}

// The names become part of the test names, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentCoreSideDatabase,
    ::testing::Values(
        SideDatabaseCase{"memory", true, false, false, false,
                         "C7 step2: in-memory DB (no db_path); skipping delivery_state pool open"},
        SideDatabaseCase{"blocked", false, true, false, false,
                         "C7 step2: failed to open delivery_state pool; falling back to v0.1.18 msg_id-only dedup"},
        SideDatabaseCase{"outside_runtime", false, false, false, true,
                         "C7 step2: no async runtime present; delivery_state eviction task not spawned (store still "
                         "used)"},
        SideDatabaseCase{"inside_runtime", false, false, true, true, "C7 step2: delivery_state dedup pool opened"}),
    [](const auto& info) { return std::string(info.param.name); });

// Child mode: opens the core on the directory named by the environment and prints the key's
// fingerprint and the schema version. Skipped in a normal run.
TEST(AgentCoreChild, Open) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  auto store = zizaru::create_keystore(dir, false);
  ASSERT_TRUE(store.has_value()) << store.error();
  auto core = AgentCore::open(fs::path(dir) / "agent.db", *store, false);
  ASSERT_TRUE(core.has_value()) << core.error().display();
  // child_report looks for the leading word, and the parent builds the same line again to compare
  // it, so a change of format has to be made in those places too.
  std::cout << "CHILD key=" << key_fingerprint(*(*core)->keystore) << " version=" << (*core)->db->schema_version()
            << std::endl;
}

// Cuts the child's report line out of the surrounding gtest output, up to its newline. A child
// that crashed or skipped gives "no report".
std::string child_report(const std::string& out) {
  const auto at = out.find("CHILD ");
  if (at == std::string::npos) return "no report";
  return out.substr(at, out.find('\n', at) - at);
}

// Processes starting together on an empty directory must agree on one key: a second stored key
// would make the database created under the first unreadable for good.
TEST_F(AgentCoreOpen, SimultaneousFirstStart) {
  // Runs once without a passphrase in the environment, where the children must also agree on a
  // generated one, and once with a passphrase they all share.
  for (const bool with_env : {false, true}) {
    test::TempDir root;
    const fs::path data = root / "data";
    constexpr int kChildren = 3;
    // Sized before the threads start, so that each thread writes to its own element and the vector
    // does not move.
    std::vector<testing::ChildResult> results(kChildren);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChildren; ++i) {
      // i is captured by value because the loop goes on changing it. The other captures are
      // references to variables that live until the threads are joined.
      threads.emplace_back([&, i] {
        testing::ChildOptions options;
        options.extra_env.push_back(std::string(kChildDirVariable) + "=" + data.string());
        if (with_env) options.extra_env.push_back("TAVREL_MASTER_PASSPHRASE=shared secret");
        // /proc/self/exe is this same test binary, and the filter limits the child to the one test
        // that reports.
        results[i] = testing::run_child({"/proc/self/exe", "--gtest_filter=AgentCoreChild.Open"}, options);
      });
    }
    for (auto& t : threads) t.join();
    const std::string first = child_report(results[0].out);
    // Asks for a real report first. Otherwise three children that all failed the same way would
    // agree on "no report" and pass that comparison.
    EXPECT_NE(first.find("version=17"), std::string::npos) << results[0].out << results[0].err;
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(child_report(r.out), first) << "with_env=" << with_env;
    }
    // And a later start still opens what they made.
    ::setenv("TAVREL_MASTER_PASSPHRASE", "shared secret", 1);
    // The parent has to open the store the way its children did: with the shared passphrase in the
    // second round and with the one kept in the directory in the first.
    if (!with_env) ::unsetenv("TAVREL_MASTER_PASSPHRASE");
    auto store = zizaru::create_keystore(data, false);
    ::unsetenv("TAVREL_MASTER_PASSPHRASE");
    ASSERT_TRUE(store.has_value()) << store.error();
    auto core = AgentCore::open(data / "agent.db", *store, false);
    ASSERT_TRUE(core.has_value()) << core.error().display();
    // Equality with a child's line shows that the stored key is the one the children used, and the
    // successful open shows that it fits their database.
    EXPECT_EQ("CHILD key=" + key_fingerprint(*(*core)->keystore) + " version=17", first);
  }
}

}  // namespace
}  // namespace tavrel::agent
