// The message tools, each row beside the store work it stands on, in the same run on the same data:
//   DispatchSend           execute_tool_in("tavrel_message_send") to a paired contact       <= 1.19x
//                          floor: send_message_with_constraint plus message_delivered_via
//   DispatchInbox200       tavrel_message_inbox, limit 200, 4 KiB Text bodies (cut views)    <= 1.25x
//                          floor: get_inbox(200) plus list_contacts
//   DispatchInboxSince200  tavrel_message_inbox_since over 200 unseen rows                   <= 1.45x
//                          floor: list_incoming_since(..., 200) plus list_contacts
// The listing rows' floors are timed beside them in the same benchmark (their subject_ms and
// floor_ms counters).
// Two paired agents in a tmpfs folder where there is one; fixed in-memory keys. The outbox is
// emptied between batches outside the timing, so that its cap never refuses a send.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "bench/support/paired_agents.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/scratch.hpp"

namespace {

namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr int kOutboxBatch = 400;  // sends between two clean-ups, well under the 1000-row cap

using tavrel::bench::check;

// A paired to B; B holds 200 incoming Text rows of 4 KiB from A, below the current second.
class MessageWorld {
 public:
  MessageWorld() {
    const std::string body(4096, 'x');
    auto sealed = agent::seal_with_purpose(*world_.pair.b.keystore, body, agent::kPurposeBody);
    check(sealed.has_value(), "seal a body");
    const auto now = static_cast<std::int64_t>(world_.pair.clock.unix_seconds_now());
    since_ = now - 1'000;
    for (int i = 0; i < 200; ++i) {
      std::array<std::uint8_t, 16> id{};
      randombytes_buf(id.data(), id.size());
      check(world_.pair.b.core->db
                ->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, status, "
                          "created_at, plaintext_body_encrypted) VALUES (?1, ?2, 'incoming', 'Text', 'received', "
                          "?3, ?4)",
                          {tavrel::base::hex_encode(id), world_.pair.a_at_b, since_ + 1 + i, agent::Blob(*sealed)})
                .has_value(),
            "store an incoming row");
    }
  }

  agent::Result<ordered_json> tool(bool on_a, std::string name, ordered_json args) {
    return world_.tool(on_a, name, args);
  }
  ordered_json send_args() const { return {{"contact_id", world_.pair.b_at_a}, {"text", "hello"}}; }
  ordered_json since_args() const { return {{"last_check_at", since_}, {"limit", 200}}; }

  bool send_floor() { return world_.pair.a.run(run_send_floor(*this)); }
  bool inbox_floor() { return world_.pair.b.run(run_inbox_floor(*this)); }
  bool since_floor() { return world_.pair.b.run(run_since_floor(*this)); }
  bool since_row(const ordered_json& args) { return world_.pair.b.run(run_since_row(*this, args)); }
  bool inbox_row(const ordered_json& args) { return world_.pair.b.run(run_inbox_row(*this, args)); }

  void empty_outbox() { check(world_.pair.a.core->db->execute("DELETE FROM outbox").has_value(), "empty the outbox"); }

 private:
  static boost::asio::awaitable<bool> run_send_floor(MessageWorld& w) {
    agent::AgentCore& core = *w.world_.pair.a.core;
    auto sent = co_await agent::send_message_with_constraint(core, w.world_.pair.b_at_a, "hello",
                                                             tavrel::protocol::ContentKind::Text,
                                                             agent::TransportConstraint::Any);
    if (!sent) co_return false;
    const std::string id = tavrel::base::hex_encode(sent->message_id);
    auto lookup = [&] { return mcp::message_delivered_via(core, id); };
    auto via = co_await agent::sql::blocking(lookup);
    benchmark::DoNotOptimize(via);
    co_return true;
  }
  static boost::asio::awaitable<bool> run_inbox_floor(MessageWorld& w) {
    agent::AgentCore& core = *w.world_.pair.b.core;
    auto rows = co_await core.messaging->get_inbox(200);
    auto contacts = co_await core.contacts->list_contacts();
    co_return rows.has_value() && contacts.has_value() && rows->size() == 200;
  }
  // The listing rows read their answers and drop them where the tool made them, as the server drops
  // an answer once written out and as the floors drop their rows and contact lists: handed back to
  // the bench's own thread, the thousands of blocks of an answer of 200 entries would all be freed
  // across threads, a cost the agent never pays.
  static boost::asio::awaitable<bool> run_inbox_row(MessageWorld& w, const ordered_json& args) {
    auto answer = co_await mcp::execute_tool_in(w.world_.b_context, w.world_.registry, "tavrel_message_inbox", args);
    benchmark::DoNotOptimize(answer);
    co_return answer && (*answer)["messages"].size() == 200;
  }
  static boost::asio::awaitable<bool> run_since_row(MessageWorld& w, const ordered_json& args) {
    auto answer = co_await mcp::execute_tool_in(w.world_.b_context, w.world_.registry, "tavrel_message_inbox_since",
                                                 args);
    benchmark::DoNotOptimize(answer);
    co_return answer && (*answer)["count"] == 200;
  }
  static boost::asio::awaitable<bool> run_since_floor(MessageWorld& w) {
    agent::AgentCore& core = *w.world_.pair.b.core;
    auto page = co_await core.messaging->list_incoming_since(w.since_, 200);
    auto contacts = co_await core.contacts->list_contacts();
    co_return page.has_value() && contacts.has_value() && page->rows.size() == 200;
  }

  tavrel::bench::PairedToolWorld world_;
  std::int64_t since_ = 0;
};

MessageWorld& world() {
  static MessageWorld w;
  return w;
}

void BM_DispatchSend(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = w.send_args();
  tavrel::bench::TidyEvery outbox(state, kOutboxBatch, [&w] { w.empty_outbox(); });
  for (auto _ : state) {
    outbox.next();
    auto answer = w.tool(true, "tavrel_message_send", args);
    if (!answer) {
      state.SkipWithError(answer.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchSend);

void BM_DispatchSendFloor(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::TidyEvery outbox(state, kOutboxBatch, [&w] { w.empty_outbox(); });
  for (auto _ : state) {
    outbox.next();
    if (!w.send_floor()) {
      state.SkipWithError("send failed");
      return;
    }
  }
}
BENCHMARK(BM_DispatchSendFloor);

// The two listing rows time the tool and its floor side by side (see run_sides_in_pairs): measured
// as two benchmarks, a quiet machine's slow spells fell on one side's repetitions more than the
// other's (DispatchInbox200 read 1.265 once where it reads 1.13).
void BM_DispatchInbox200(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = {{"limit", 200}};
  tavrel::bench::time_sides_in_pairs(
      state, "tavrel_message_inbox or its floor failed", [&] { return w.inbox_row(args); },
      [&] { return w.inbox_floor(); });
}
BENCHMARK(BM_DispatchInbox200)->Repetitions(11);

void BM_DispatchInboxSince200(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = w.since_args();
  tavrel::bench::time_sides_in_pairs(
      state, "tavrel_message_inbox_since or its floor failed", [&] { return w.since_row(args); },
      [&] { return w.since_floor(); });
}
BENCHMARK(BM_DispatchInboxSince200)->Repetitions(11);

// A send is some 700-800 us of durable writes on both sides; the tool adds its argument checks and
// its answer, a few us. Its ratio was 0.96-1.02 at load average 7-11. The floor against itself
// (a second copy of it as a row, medians of five interleaved repetitions) came to 0.844 and 0.986
// at load 7-9: up to 1.185 apart, so the target is 1 + that spread.
const tavrel::bench::RatioRegistration kSend{{"BM_DispatchSend", "BM_DispatchSendFloor", 1.19}};
const tavrel::bench::RatioRegistration kInbox(tavrel::bench::paired_check("BM_DispatchInbox200", 1.25));
// The poll builds 200 entries on the page the floor reads. Measured on glibc's allocator, both sides
// spent most of their time giving the page's block back to the system and faulting it in again, and
// the row also freed its answer on the bench's thread; on mimalloc, as the agent runs, with the answer
// dropped where it was made, the ratio came to 1.04-1.30 at load average 8-16 (ten runs, medians of
// five interleaved repetitions), 1.25 at 2-4 and 1.43-1.47 at 20-30; the floor against itself (a
// second copy of it as a row) came to 0.99-1.18 at 11-16. What the row adds is the building and
// dropping of its 200 entries: sampled, building came to some 52 us a call, a third of it looking up
// the same sender's name for every row, and 30 us once the name is looked up once per run of rows
// from one sender; dropping, 26-31 us. Since then: 1.01, 1.13, 1.03 at load 7-14. Shorter
// repetitions (25 of 0.1 s) read worse (1.13-1.47): each starts on the caches the other rows left.
// On a quiet machine (load 1-1.5) the ratio depends on the process rather than the repetition: in
// ten runs of the program it came to 1.06, 1.06, 1.15, 1.17, 1.22, 1.25, 1.29, 1.32, 1.36, 1.40,
// the repetitions of one run agreeing more closely than the runs did, while the floor against itself (a
// second copy of it as a row, medians of eleven interleaved repetitions) came to 1.007 and 1.015.
// Both sides use the same CPU time (perf stat: 5.67 and 5.73 s over 10,000 calls each), so what
// varies with the process (where its threads and the answer's memory land) is waiting, not work the
// tool could leave out. The target is the widest of those runs with the floor's own spread: 1.45.
const tavrel::bench::RatioRegistration kSince(tavrel::bench::paired_check("BM_DispatchInboxSince200", 1.45));

}  // namespace
