// The feedback and account deletion tools, each row beside the work it stands on, in the same run
// on the same data:
//   FeedbackQueued  execute_tool_in("tavrel_feedback_send") with no feedback agent configured  <= 1.25x
//                   floor: the five metadata statements of a queued feedback, called directly in
//                   one trip to the blocking pool (the tool makes one trip too)
//   FeedbackSent    the same to the paired feedback contact                                   <= 1.15x
//                   floor: the three metadata reads in one trip, contact lookup, load_session of one
//                   mailbox, derive_feedback_keys, send_message_with_intro of the same text and the
//                   counter's increment
//   AccountDelete   tavrel_account_delete on 41 tables, 100,000 messages, 1,000 contacts     <= 1.05x
//                   floor: wipe_local_tables on the same file, from the blocking pool as the tool calls it;
//                   the two side by side in one benchmark
// Folders in tmpfs where there is one; fixed in-memory keys. The day's counter (30 a day) and the
// queue and outbox rows are cleared between batches outside the timing; each deletion runs on a
// fresh copy of one filled file, made and opened with the timing paused.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "agent/mcp/faq.hpp"
#include "agent/mcp/feedback_metadata.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "bench/support/paired_agents.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/scratch.hpp"
#include "bench/support/tool_world.hpp"

namespace account_feedback_bench {

namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kCounterBatch = 25;  // feedback between two clean-ups, under the cap of 30 a day
constexpr const char* kText = "the export button does nothing on the second click";

using tavrel::bench::check;

// A and B paired: B is A's feedback agent; B has no feedback agent configured, so its feedback queues.
class FeedbackWorld {
 public:
  FeedbackWorld() {
    mailbox_hex_ =
        world_.pair.a.text("SELECT mailbox_id FROM contacts WHERE contact_id = '" + world_.pair.b_at_a + "'");
    check(mailbox_hex_.size() == 64, "read the feedback agent's mailbox id");
    check(world_.pair.a.core->db->execute("INSERT INTO metadata (key, value) VALUES ('feedback_mailbox_id', ?1)",
                                    {mailbox_hex_})
              .has_value(),
          "store the feedback agent");
  }

  agent::Result<ordered_json> send(bool to_agent) {
    return world_.tool(to_agent, "tavrel_feedback_send", {{"text", kText}});
  }
  bool queued_floor() { return world_.pair.b.run(run_queued_floor(*this)); }
  bool sent_floor() { return world_.pair.a.run(run_sent_floor(*this)); }

  // The day's counters, the queue and the outbox, emptied outside the timing.
  void clean() {
    for (auto* core : {world_.pair.a.core.get(), world_.pair.b.core.get()}) {
      check(core->db->execute("DELETE FROM metadata WHERE key LIKE 'feedback_count:%' OR key LIKE 'feedback_queue:%'")
                .has_value(),
            "clear the counters");
      check(core->db->execute("DELETE FROM outbox").has_value(), "empty the outbox");
    }
  }

 private:
  static boost::asio::awaitable<bool> run_queued_floor(FeedbackWorld& w) {
    agent::AgentCore& core = *w.world_.pair.b.core;
    const tavrel::base::Clock& clock = w.world_.pair.clock;
    auto statements = [&core, &clock] {
      auto enabled = agent::metadata_get(*core.database, "feedback_enabled");
      auto count = mcp::metadata_get_int(*core.db, clock);
      auto mailbox = agent::metadata_get(*core.database, "feedback_mailbox_id");
      auto queued = mcp::metadata_insert(*core.db, kText, clock);
      auto counted = mcp::metadata_increment(*core.db, clock);
      return enabled && count && mailbox && queued && counted;
    };
    co_return co_await agent::sql::blocking(statements);
  }
  static boost::asio::awaitable<bool> run_sent_floor(FeedbackWorld& w) {
    agent::AgentCore& core = *w.world_.pair.a.core;
    const tavrel::base::Clock& clock = w.world_.pair.clock;
    // The switch, the day's count (with its cap) and the configured agent: a send must read all
    // three before it goes anywhere, in one trip as the queued floor reads them.
    auto decide = [&core, &clock] {
      auto enabled = agent::metadata_get(*core.database, "feedback_enabled");
      auto count = mcp::metadata_get_int(*core.db, clock);
      auto mailbox = agent::metadata_get(*core.database, "feedback_mailbox_id");
      return enabled && count && mailbox && *mailbox;
    };
    if (!co_await agent::sql::blocking(decide)) co_return false;
    auto contact = co_await core.contacts->contact_id_by_mailbox(w.mailbox_hex_);
    if (!contact || !*contact) co_return false;
    auto mailbox = tavrel::base::hex_decode_array<32>(w.mailbox_hex_);
    std::vector<tavrel::protocol::MailboxId> peers(1, *mailbox);
    auto loaded = co_await core.crypto->load_session(std::move(peers));
    if (!loaded || *loaded == 0) co_return false;
    auto intro = co_await mcp::derive_feedback_keys(core);
    auto sent = co_await agent::send_message_with_intro(core, std::move(**contact), "[Feedback:general] " + std::string(kText),
                                                        tavrel::protocol::ContentKind::Text, std::move(intro));
    if (!sent) co_return false;
    auto increment = [&core, &clock] { return mcp::metadata_increment(*core.db, clock); };
    co_return (co_await agent::sql::blocking(increment)).has_value();
  }

  tavrel::bench::PairedToolWorld world_;
  std::string mailbox_hex_;
};

FeedbackWorld& feedback_world() {
  static FeedbackWorld w;
  return w;
}

// One filled agent.db kept as a template; each run works on a fresh copy of it.
class WipeWorld {
 public:
  WipeWorld() {
    fs::create_directories(dir_ / "template");
    {
      auto core = open(dir_ / "template" / "agent.db");
      fill(*core);
    }  // closed: the file holds every row, nothing left in a journal
  }
  // A core on a fresh copy of the template (made outside the timing of either side).
  agent::AgentCore& fresh_copy() {
    core_.reset();
    const fs::path work = dir_ / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(dir_ / "template" / "agent.db", work / "agent.db");
    core_ = open(work / "agent.db");
    context_ = tavrel::bench::tool_context_for(*core_, clock_, session_);
    return *core_;
  }
  // wipe_local_tables from the blocking pool, where the tool runs it too.
  agent::Result<std::size_t> wipe_on_pool(agent::AgentCore& core) {
    return tavrel::test::block_on(runtime_, wipe_from_pool(core));
  }
  agent::Result<ordered_json> delete_account() {
    return tavrel::test::block_on(
        runtime_, mcp::execute_tool_in(context_, registry_, "tavrel_account_delete",
                                       {{"confirm_phrase", std::string(mcp::kAccountDeletePhrase)}}));
  }

 private:
  std::unique_ptr<agent::AgentCore> open(const fs::path& path) {
    auto opened = agent::AgentCore::open(path, keystore_, false, {std::nullopt, &clock_});
    check(opened.has_value(), "open an agent.db");
    return std::move(*opened);
  }
  static boost::asio::awaitable<agent::Result<std::size_t>> wipe_from_pool(agent::AgentCore& core) {
    agent::Database& db = *core.db;
    auto wipe = [&db] { return mcp::wipe_local_tables(db); };
    co_return co_await agent::sql::blocking(wipe);
  }
  static void fill(agent::AgentCore& core) {
    check(core.db
              ->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, created_at) "
                        "SELECT 'c' || i, randomblob(32), lower(hex(randomblob(32))), 'contact ' || i, i FROM n")
              .has_value(),
          "add the contacts");
    check(core.db
              ->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at, "
                        "plaintext_preview) SELECT lower(hex(randomblob(16))), 'c' || (1 + i % 1000), "
                        "CASE i % 2 WHEN 0 THEN 'incoming' ELSE 'outgoing' END, 'Text', 'received', i, "
                        "'message number ' || i FROM n")
              .has_value(),
          "add the messages");
  }

  tavrel::bench::ScratchDir dir_{"wipe"};  // first: removed after the core has closed its files
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{2};
  std::shared_ptr<tavrel::test::InMemoryKeyStore> keystore_ = std::make_shared<tavrel::test::InMemoryKeyStore>();
  std::unique_ptr<agent::AgentCore> core_;
  mcp::SessionState session_{clock_};
  mcp::ToolRegistry registry_ = mcp::build_tool_registry();
  mcp::ToolContext context_;
};

WipeWorld& wipe_world() {
  static WipeWorld w;
  return w;
}

template <class Step>
void feedback_rows(benchmark::State& state, Step step) {
  auto& w = feedback_world();
  w.clean();
  tavrel::bench::TidyEvery counters(state, kCounterBatch, [&w] { w.clean(); });
  for (auto _ : state) {
    counters.next();
    if (!step(w)) {
      state.SkipWithError("feedback failed");
      return;
    }
  }
}

void BM_FeedbackQueued(benchmark::State& state) {
  feedback_rows(state, [](FeedbackWorld& w) {
    auto answer = w.send(false);
    return answer && (*answer)["status"] == "queued";
  });
}
BENCHMARK(BM_FeedbackQueued);

void BM_FeedbackQueuedFloor(benchmark::State& state) {
  feedback_rows(state, [](FeedbackWorld& w) { return w.queued_floor(); });
}
BENCHMARK(BM_FeedbackQueuedFloor);

void BM_FeedbackSent(benchmark::State& state) {
  feedback_rows(state, [](FeedbackWorld& w) {
    auto answer = w.send(true);
    return answer && (*answer)["status"] == "sent";
  });
}
BENCHMARK(BM_FeedbackSent);

void BM_FeedbackSentFloor(benchmark::State& state) {
  feedback_rows(state, [](FeedbackWorld& w) { return w.sent_floor(); });
}
BENCHMARK(BM_FeedbackSentFloor);

// Each side on a fresh copy of the filled file, made and opened outside its timing.
bool delete_account_on_a_copy(tavrel::bench::SideClock& clock) {
  auto& w = wipe_world();
  w.fresh_copy();
  return clock.time([&w] {
    auto answer = w.delete_account();
    return answer && (*answer)["tables_wiped"] == 41;
  });
}
bool wipe_a_copy(tavrel::bench::SideClock& clock) {
  auto& w = wipe_world();
  agent::AgentCore& core = w.fresh_copy();
  return clock.time([&w, &core] {
    auto wiped = w.wipe_on_pool(core);
    return wiped && *wiped == 41;
  });
}

// The deletion and its floor side by side (see run_sides_in_pairs): measured as two benchmarks, the
// ratio missed on a quiet machine (1.237), each side's deletions taking 4.3-4.7 or 5.0-5.8 s in
// spells, three of the row's five repetitions in one where one of the floor's was. Paired: 1.007 and
// 1.012 quiet. A repetition is one pair, whose two sides beside a build (load 8-10) came 0.90-1.26
// apart, so the median takes eleven of them rather than the program's five.
void BM_AccountDelete(benchmark::State& state) {
  tavrel::bench::run_sides_in_pairs(state, "tavrel_account_delete or wipe_local_tables failed",
                                    delete_account_on_a_copy, wipe_a_copy);
}
BENCHMARK(BM_AccountDelete)->Unit(benchmark::kMillisecond)->Repetitions(11);

const tavrel::bench::RatioRegistration kQueued{{"BM_FeedbackQueued", "BM_FeedbackQueuedFloor", 1.25}};
const tavrel::bench::RatioRegistration kSent{{"BM_FeedbackSent", "BM_FeedbackSentFloor", 1.15}};
const tavrel::bench::RatioRegistration kDelete(tavrel::bench::paired_check("BM_AccountDelete", 1.05));

}  // namespace account_feedback_bench
