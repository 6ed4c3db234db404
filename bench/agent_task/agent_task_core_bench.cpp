// The agent-task core against floors built from the statements and calls it cannot avoid, each
// pair measured in the same run on agent.db files in a tmpfs folder, the master key held in memory:
//   TransitionSuspendResume  transition_task, alternating suspend and resume, one other participant
//                            vs one transaction with the task SELECT, the participant SELECT, the
//                               UPDATE and the event INSERT, then the participant SELECT, plus
//                               send_message of the same envelope text
//   ApplyEventMessage        apply_event of a new "task.message" on a known task
//                            vs parse_task_envelope of the same text plus one transaction with the
//                               task SELECT, the participant SELECT and the event INSERT
//   RecoveryScan10k          run_receive_side_recovery over 10,000 candidates, half envelopes of
//                            known tasks, half {"hello":1}
//                            vs the same candidate query, get_message for each and apply_event for
//                               the envelopes, called directly, timed beside it in the same
//                               benchmark
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/recovery.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/agent_task/transitions.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "bench/support/paired_agents.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "protocol/task_envelope.hpp"
#include "tests/support/block_on.hpp"

namespace {

using namespace tavrel;
using agent::agent_task::AgentTaskState;
using agent::agent_task::ParticipantRole;
using agent::agent_task::TaskFsmEvent;
using test::block_on;

using Agent = test::MessagingAgent;
using Pair = bench::PairedAgents;
using bench::run_sql;

// A working task led by the local agent with `peer` as its responder.
std::string working_task(agent::AgentCore& core, const base::Clock& clock, const std::string& peer) {
  auto id = core.db->with_connection([&](agent::Connection& c) -> agent::Result<std::string> {
    auto task = agent::agent_task::insert_agent_task(c, clock, "review", "bench", std::nullopt, std::nullopt, "{}");
    if (!task) return task;
    if (!agent::agent_task::insert_participant(c, clock, *task, "self", ParticipantRole::Initiator)) std::abort();
    if (!agent::agent_task::insert_participant(c, clock, *task, peer, ParticipantRole::Responder)) std::abort();
    if (!agent::agent_task::set_agent_task_state(c, clock, *task, AgentTaskState::Working)) std::abort();
    return task;
  });
  if (!id) std::abort();
  return *id;
}

// The outbox holds at most 1000 rows; it is emptied outside the timed region well before that.
void keep_outbox_small(benchmark::State& state, Agent& agent, std::int64_t& sends) {
  if (++sends % 400 != 0) return;
  state.PauseTiming();
  run_sql(agent, "DELETE FROM outbox");
  state.ResumeTiming();
}

void BM_TransitionSuspendResume(benchmark::State& state) {
  Pair pair;
  const std::string task = working_task(*pair.a.core, pair.clock, pair.b_at_a);
  bool suspend = true;
  std::int64_t sends = 0;
  for (auto _ : state) {
    const TaskFsmEvent event = suspend ? TaskFsmEvent::Suspend : TaskFsmEvent::Resume;
    nlohmann::ordered_json extra = suspend ? nlohmann::ordered_json{{"reason", "bench"}} : nlohmann::ordered_json::object();
    auto reply = block_on(pair.runtime, agent::agent_task::transition_task(
                                            *pair.a.core, task, event,
                                            std::string(agent::agent_task::event_wire_name(event)), std::move(extra)));
    if (!reply) state.SkipWithError(reply.error().display().c_str());
    suspend = !suspend;
    keep_outbox_small(state, pair.a, sends);
  }
}

void BM_TransitionSuspendResumeFloor(benchmark::State& state) {
  Pair pair;
  const std::string task = working_task(*pair.a.core, pair.clock, pair.b_at_a);
  bool suspend = true;
  std::int64_t sends = 0;
  for (auto _ : state) {
    const char* next = suspend ? "suspended" : "working";
    const TaskFsmEvent event = suspend ? TaskFsmEvent::Suspend : TaskFsmEvent::Resume;
    const std::string envelope =
        agent::agent_task::encode_task_envelope(event, task, nlohmann::ordered_json{{"reason", "bench"}}).value();
    const std::int64_t now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
    auto done = pair.a.core->db->with_connection([&](agent::Connection& c) -> agent::Result<void> {
      auto tx = agent::Database::transaction_locked(c, [&](agent::Connection& t) -> agent::Result<void> {
        const agent::SqlValue id[] = {task};
        if (!t.query_value_cached<std::string>("SELECT state FROM agent_tasks WHERE task_id = ?1", id)) std::abort();
        if (!t.query_value_cached<std::string>(
                "SELECT role FROM agent_task_participants WHERE task_id = ?1 ORDER BY joined_at ASC", id)) {
          std::abort();
        }
        const agent::SqlValue update[] = {std::string(next), now, agent::SqlValue(), task};
        if (auto u = t.execute_cached("UPDATE agent_tasks SET state = ?1, updated_at = ?2, closed_at = COALESCE(?3, "
                                      "closed_at) WHERE task_id = ?4",
                                      update);
            !u) {
          return agent::fail(u.error());
        }
        const agent::SqlValue event_row[] = {base::uuid_v7().to_string(), task,
                                             std::string(agent::agent_task::event_wire_name(event)),
                                             std::string("self"), envelope, agent::SqlValue(), now};
        if (auto i = t.execute_cached("INSERT OR IGNORE INTO agent_task_events (event_id, task_id, event_kind, "
                                      "actor_contact_id, payload_json, source_message_id, created_at) VALUES (?1, ?2, "
                                      "?3, ?4, ?5, ?6, ?7)",
                                      event_row);
            !i) {
          return agent::fail(i.error());
        }
        return {};
      });
      if (!tx) return tx;
      const agent::SqlValue id[] = {task};
      if (!c.query_value_cached<std::string>(
              "SELECT contact_id FROM agent_task_participants WHERE task_id = ?1 ORDER BY joined_at ASC", id)) {
        std::abort();
      }
      return {};
    });
    if (!done) state.SkipWithError(done.error().display().c_str());
    auto sent = block_on(pair.runtime, agent::send_message(*pair.a.core, pair.b_at_a, envelope,
                                                           protocol::ContentKind::Json));
    if (!sent) state.SkipWithError(sent.error().display().c_str());
    suspend = !suspend;
    keep_outbox_small(state, pair.a, sends);
  }
}

// One agent with a contact that responds in a working task.
struct Single {
  Single() : agent(clock, runtime) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    peer = block_on(runtime, agent.core->contacts->add_contact(pk, std::string("peer"), "bench")).value();
    task = working_task(*agent.core, clock, peer);
  }
  base::ManualClock clock;
  base::Runtime runtime{2};
  bench::BenchAgent agent;
  std::string peer;
  std::string task;
};

std::string message_envelope(const std::string& task) {
  return R"({"tr_agent_task":"v1","event":"task.message","task_id":")" + task + R"(","text":"a short note"})";
}

void BM_ApplyEventMessage(benchmark::State& state) {
  Single s;
  const std::string body = message_envelope(s.task);
  for (auto _ : state) {
    auto outcome = block_on(s.runtime, agent::agent_task::apply_event(*s.agent.core->db, s.clock, s.peer,
                                                                      base::uuid_v7().to_hex(), body));
    if (!outcome || !std::holds_alternative<agent::ApplyApplied>(*outcome)) state.SkipWithError("not applied");
  }
}

void BM_ApplyEventMessageFloor(benchmark::State& state) {
  Single s;
  const std::string body = message_envelope(s.task);
  for (auto _ : state) {
    auto envelope = protocol::parse_task_envelope(body);
    if (!envelope) std::abort();
    const std::string message_id = base::uuid_v7().to_hex();
    const std::int64_t now = static_cast<std::int64_t>(s.clock.unix_seconds_now());
    auto job = [&]() {
      return s.agent.core->db->with_transaction([&](agent::Connection& t) -> agent::Result<void> {
        const agent::SqlValue id[] = {envelope->task_id};
        if (!t.query_value_cached<std::string>("SELECT state FROM agent_tasks WHERE task_id = ?1", id)) std::abort();
        if (!t.query_value_cached<std::string>(
                "SELECT role FROM agent_task_participants WHERE task_id = ?1 ORDER BY joined_at ASC", id)) {
          std::abort();
        }
        const agent::SqlValue row[] = {base::uuid_v7().to_string(), envelope->task_id, envelope->event, s.peer, body,
                                       message_id, now};
        if (auto i = t.execute_cached("INSERT OR IGNORE INTO agent_task_events (event_id, task_id, event_kind, "
                                      "actor_contact_id, payload_json, source_message_id, created_at) VALUES (?1, ?2, "
                                      "?3, ?4, ?5, ?6, ?7)",
                                      row);
            !i) {
          return agent::fail(i.error());
        }
        return {};
      });
    };
    // The subject runs its transaction on the blocking pool; so does the floor.
    auto done = block_on(s.runtime, base::spawn_blocking(job));
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
}

constexpr int kRecoveryCandidates = 10'000;

// 10,000 incoming Json messages of the last seven days, half envelopes of the known task.
struct RecoveryData {
  RecoveryData() {
    const std::string envelope = message_envelope(s.task);
    for (int i = 0; i < kRecoveryCandidates; ++i) {
      const base::Uuid id = base::uuid_v7();
      protocol::MessageId message_id{};
      std::copy(id.bytes.begin(), id.bytes.end(), message_id.begin());
      const std::string body = i % 2 == 0 ? envelope : std::string(R"({"hello":1})");
      if (!block_on(s.runtime, s.agent.core->messaging->store_incoming(s.peer, message_id, "Json", std::nullopt, body,
                                                                       {}))) {
        std::abort();
      }
    }
    s.clock.advance(std::chrono::seconds(1));
  }
  // Puts back the candidates the previous run took out.
  void forget_applied() { run_sql(s.agent, "DELETE FROM agent_task_events"); }
  Single s;
};

boost::asio::awaitable<int> scan_directly(agent::AgentCore& core, const base::Clock& clock, std::int64_t cutoff) {
  struct Row {
    std::string message_id;
    std::string contact_id;
  };
  auto query = [&]() {
    return core.db->with_connection([&](agent::Connection& c) {
      std::vector<Row> rows;
      auto stmt = c.prepare_cached(
          "SELECT m.message_id, m.plaintext_body_encrypted, m.contact_id FROM messages m LEFT JOIN agent_task_events "
          "e ON e.source_message_id = m.message_id WHERE m.content_type = 'Json' AND m.direction = 'incoming' AND "
          "m.plaintext_body_encrypted IS NOT NULL AND e.event_id IS NULL AND m.created_at > ?1 ORDER BY m.created_at");
      const agent::SqlValue values[] = {cutoff};
      if (!stmt || !stmt->bind_all(values)) std::abort();
      while (stmt->step().value_or(false)) rows.push_back({stmt->get<std::string>(0).value(), stmt->get<std::string>(2).value()});
      return rows;
    });
  };
  const std::vector<Row> rows = co_await base::spawn_blocking(query);
  int applied = 0;
  for (const Row& row : rows) {
    auto message = co_await core.messaging->get_message(row.message_id);
    if (!message || !*message || !(*message)->body) std::abort();
    const std::string& body = *(*message)->body;
    if (body.find("tr_agent_task") == std::string::npos) continue;
    auto outcome = co_await agent::agent_task::apply_event(*core.db, clock, row.contact_id, row.message_id, body);
    if (outcome) ++applied;
  }
  co_return applied;
}

// The scan and its floor side by side on the same data (see run_sides_in_pairs), each side's
// candidates put back outside its clock. A scan is seconds of work on the blocking pool; measured as
// two benchmarks beside a build (load 10), five repetitions of each ran at 1.7-3.5 s a scan, in
// spells that fell on more of the row's than the floor's: 1.403.
void BM_RecoveryScan10k(benchmark::State& state) {
  RecoveryData data;
  const std::int64_t cutoff =
      static_cast<std::int64_t>(data.s.clock.unix_seconds_now()) - agent::agent_task::kRecoveryWindowSeconds;
  tavrel::bench::run_sides_in_pairs(
      state, "the scan or its floor did not dispatch every envelope",
      [&](tavrel::bench::SideClock& clock) {
        data.forget_applied();
        return clock.time([&] {
          auto report = block_on(data.s.runtime, agent::agent_task::run_receive_side_recovery(*data.s.agent.core));
          return report && report->dispatched == kRecoveryCandidates / 2;
        });
      },
      [&](tavrel::bench::SideClock& clock) {
        data.forget_applied();
        return clock.time([&] {
          return block_on(data.s.runtime, scan_directly(*data.s.agent.core, data.s.clock, cutoff)) ==
                 kRecoveryCandidates / 2;
        });
      });
}

BENCHMARK(BM_TransitionSuspendResume)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransitionSuspendResumeFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyEventMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyEventMessageFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecoveryScan10k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

const tavrel::bench::RatioRegistration kTransition({"BM_TransitionSuspendResume", "BM_TransitionSuspendResumeFloor", 1.2});
const tavrel::bench::RatioRegistration kApply({"BM_ApplyEventMessage", "BM_ApplyEventMessageFloor", 1.3});
const tavrel::bench::RatioRegistration kRecovery(tavrel::bench::paired_check("BM_RecoveryScan10k", 1.2));

}  // namespace
