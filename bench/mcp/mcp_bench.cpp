// The MCP server's paths against floors made of the work they cannot avoid, each pair measured in
// the same run (medians of interleaved repetitions):
//   MailboxIdHash     derive_mailbox_id_hash of a 64-digit id   vs one salted HKDF-SHA256, extract
//                                                                  and one expand block, on libsodium's
//                                                                  HMAC
//   FeedbackDrain100  drain_and_send_queued_feedback, 100 rows  vs 100 send_message_with_intro and 100
//                                                                  DELETEs, each on the blocking pool,
//                                                                  on the same agent.db (tmpfs), same rows
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/admin_tools.hpp"
#include "agent/mcp/faq.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/alloc/process_allocator.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;
using test::block_on;

// Two microseconds of hashing, which a loaded machine's neighbours disturb more than the few hundred
// nanoseconds the row adds (the hex decoding and encoding and the wiping of the keyed states): the
// floor against itself (medians of five interleaved repetitions, two rows of the same floor) differed
// by up to 1.34 at load average 6-21, and the row's ratio was 0.86-1.10 there (1.40 once at 4.6).
// The target is the row's 1.10 times that spread.
const bench::RatioRegistration kMailboxIdHash({"BM_MailboxIdHash", "BM_MailboxIdHashFloor", 1.5});
// Both sides hand each DELETE to the blocking pool; the rest is the same sends on the same database.
// The floor against itself (as above) differed by up to 1.20 at load average 6-21, and the row's
// ratio was 1.09-1.26 there, when the floor still ran its DELETEs in place on the loop, which the
// agent must not do (1.79 once at load 7-9, two wake-ups per row against none): the target is 1.2
// times that spread.
const bench::RatioRegistration kFeedbackDrain({"BM_FeedbackDrain100", "BM_FeedbackDrain100Floor", 1.4});

constexpr const char* kMailboxHex = "8e5f1a0c3b7d29e4f6a8c0b2d4e6f8a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3";

void BM_MailboxIdHash(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = agent::mcp::derive_mailbox_id_hash(kMailboxHex);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_MailboxIdHash);

void BM_MailboxIdHashFloor(benchmark::State& state) {
  const std::string_view salt = agent::mcp::kBlocklistHashSalt;
  const std::string_view info = agent::mcp::kBlocklistHashInfo;
  std::array<std::uint8_t, 32> ikm{};
  ikm.fill(0x8e);
  std::array<std::uint8_t, 32> prk{}, block{};
  static constexpr std::uint8_t kCounter = 1;
  for (auto _ : state) {
    crypto_auth_hmacsha256_state h;
    crypto_auth_hmacsha256_init(&h, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_auth_hmacsha256_update(&h, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&h, prk.data());
    crypto_auth_hmacsha256_init(&h, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&h, reinterpret_cast<const unsigned char*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&h, &kCounter, 1);
    crypto_auth_hmacsha256_final(&h, block.data());
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_MailboxIdHashFloor);

// An agent with an identity, on tmpfs, whose feedback agent is configured as the upgrade check
// leaves it: the contact 'feedback-agent' under the stored mailbox id and a pre-shared key planted
// from this identity's derived feedback pair.
struct FeedbackAgent {
  static constexpr int kRows = 100;

  FeedbackAgent() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = root / ("tavrel-mcp-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::array<std::uint8_t, 32> master{};
    master.fill(0x42);
    keys = std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(master));
    core = agent::AgentCore::open(dir / "agent.db", keys, false, {std::nullopt, &clock}).value();
    require(block_on(runtime, core->identity->create_identity(std::nullopt)).has_value(), "identity");

    std::array<std::uint8_t, 32> peer_sign{};
    std::array<std::uint8_t, 64> peer_sign_secret{};
    crypto_sign_keypair(peer_sign.data(), peer_sign_secret.data());
    const std::string added =
        block_on(runtime, core->contacts->add_contact(peer_sign, std::string("Feedback"), "bench")).value();
    sql("UPDATE contacts SET contact_id = 'feedback-agent', pairing_state = 'paired' WHERE contact_id = ?1", {added});
    sql("INSERT INTO metadata (key, value) SELECT 'feedback_mailbox_id', mailbox_id FROM contacts "
        "WHERE contact_id = 'feedback-agent'");

    std::array<std::uint8_t, 32> peer_secret{}, peer_x25519{};
    randombytes_buf(peer_secret.data(), peer_secret.size());
    crypto_scalarmult_base(peer_x25519.data(), peer_secret.data());
    auto signing = block_on(runtime, core->identity->load_signing_key()).value();
    const agent::FeedbackX25519 mine =
        agent::derive_feedback_x25519(std::span<const std::uint8_t, 32>(signing.secret().data(), 32));
    require(agent::plant_x25519_psk(*core->db, *keys, "feedback-agent", mine.secret.span(), peer_x25519, clock)
                .has_value(),
            "key planting");
    // Loaded as the daemon loads its sessions at start, so that the floor, which loads none, can
    // run first.
    const std::string mailbox_hex =
        core->db->with_connection([](agent::Connection& c) {
                  return c.query_value<std::string>("SELECT mailbox_id FROM contacts WHERE contact_id = 'feedback-agent'");
                })
            .value()
            .value();
    std::vector<protocol::MailboxId> peers(1, base::hex_decode_array<32>(mailbox_hex).value());
    require(block_on(runtime, core->crypto->load_session(std::move(peers))).value_or(0) == 1, "session loading");
    intro = block_on(runtime, agent::mcp::derive_feedback_keys(*core));
    require(intro.has_value(), "introduction");
  }
  ~FeedbackAgent() {
    core.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The same starting point for every pass: no message left from the last, 100 rows queued.
  void refill() {
    sql("DELETE FROM outbox");
    sql("DELETE FROM messages");
    sql("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      sql("INSERT INTO metadata (key, value) VALUES (?1, ?2)",
          {key(i), "feedback number " + std::to_string(i) + ": the reply arrived twice after a restart"});
    }
    sql("COMMIT");
  }
  // A pass that stopped early would look fast: every row must have gone out and left the queue.
  void require_all_sent() {
    const auto count = [this](const char* query) {
      auto v = core->db->with_connection([&](agent::Connection& c) { return c.query_value<std::int64_t>(query); });
      return v && *v ? **v : -1;
    };
    // (An epoch step the session falls due for goes out as one more outbox row.)
    require(count("SELECT COUNT(*) FROM outbox") >= kRows, "sending every row");
    require(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_queue:%'") == 0, "emptying the queue");
  }
  static std::string key(int i) {
    std::string n = std::to_string(i);
    return "feedback_queue:0190f1c2-0000-7000-8000-" + std::string(12 - n.size(), '0') + n + ":1780000000";
  }
  void sql(const std::string& text, std::vector<agent::SqlValue> values = {}) {
    auto done = core->db->execute(text, std::move(values));
    if (!done) std::fprintf(stderr, "mcp_bench: %s: %s\n", text.c_str(), done.error().display().c_str());
    require(done.has_value(), "a statement");
  }
  // A pass or set-up that fails must not print a figure.
  static void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "mcp_bench: %s failed\n", what);
    std::abort();
  }

  base::ManualClock clock;
  base::Runtime runtime{2};
  fs::path dir;
  std::shared_ptr<agent::KeyStore> keys;
  std::unique_ptr<agent::AgentCore> core;
  std::optional<protocol::SenderIntro> intro;
};

FeedbackAgent& feedback_agent() {
  static FeedbackAgent agent;
  return agent;
}

void BM_FeedbackDrain100(benchmark::State& state) {
  FeedbackAgent& f = feedback_agent();
  for (auto _ : state) {
    state.PauseTiming();
    f.refill();
    state.ResumeTiming();
    f.runtime.block_on(agent::mcp::drain_and_send_queued_feedback(*f.core));
    state.PauseTiming();
    f.require_all_sent();
    state.ResumeTiming();
  }
}
// The work runs on the runtime's threads, so iterations are counted in wall time; two seconds per
// repetition average out a shared machine's bursts over some thirty passes.
BENCHMARK(BM_FeedbackDrain100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

boost::asio::awaitable<bool> send_and_delete_each(FeedbackAgent& f) {
  bool all = true;
  for (int i = 0; i < FeedbackAgent::kRows; ++i) {
    auto sent = co_await agent::send_message_with_intro(
        *f.core, "feedback-agent",
        "[Feedback] feedback number " + std::to_string(i) + ": the reply arrived twice after a restart",
        protocol::ContentKind::Text, f.intro);
    if (!sent) {
      std::fprintf(stderr, "mcp_bench: floor send %d: %s\n", i, sent.error().display().c_str());
      all = false;
      continue;
    }
    // On the blocking pool, as every statement run from the agent's loop must be: run in place, it
    // would hold one of the loop's threads for the length of a commit.
    const std::string key = FeedbackAgent::key(i);
    auto remove =
        base::spawn_blocking([&f, &key] { return f.core->db->execute("DELETE FROM metadata WHERE key = ?1", {key}); });
    auto removed = co_await std::move(remove);
    all = all && removed.has_value();
  }
  co_return all;
}

void BM_FeedbackDrain100Floor(benchmark::State& state) {
  FeedbackAgent& f = feedback_agent();
  for (auto _ : state) {
    state.PauseTiming();
    f.refill();
    state.ResumeTiming();
    FeedbackAgent::require(block_on(f.runtime, send_and_delete_each(f)), "the floor's sends and deletes");
    state.PauseTiming();
    f.require_all_sent();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FeedbackDrain100Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
