// The pairing tools, each row beside the use cases it stands on, in the same run on the same data:
//   PairingAcceptInvite  tavrel_pairing_accept on a published short link                  <= 1.19x
//                        floor: respond_to_invite with the tool's bound on the resolve (resolve
//                        over loopback HTTPS raced against the deadline, contact insert,
//                        pairing-key writes) and one OutboundQueue::enqueue
//   PairingCheck64       tavrel_pairing_check completing 64 waiting answers                <= 1.45x
//                        floor: 64 complete_invite_pairing calls
// Two agents in a tmpfs folder where there is one, fixed in-memory keys, a TestRelay serving the
// short-link routes. Between iterations, outside the timing, B forgets A (so every accept inserts
// the contact and writes the key again), B's queue is emptied, and A's link gets its uses back.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tools/pairing_accept_tool.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "bench/support/tool_world.hpp"
#include "protocol/frame.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"
#include "zizaru/relay/short_link.hpp"

namespace {

namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
namespace test = tavrel::test;
using nlohmann::ordered_json;

constexpr std::size_t kWaitingAnswers = 64;

using tavrel::bench::check;

struct Side {
  Side(const char* name, tavrel::base::ManualClock& clock, tavrel::base::Runtime& runtime) : dir(name), session(clock) {
    agent::SpawnContext spawn;
    spawn.clock = &clock;
    auto opened = agent::AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false, spawn);
    check(opened.has_value(), "open a core");
    core = std::move(*opened);
    check(test::block_on(runtime, core->identity->create_identity(std::nullopt)).has_value(), "create an identity");
    auto row = test::block_on(runtime, core->identity->get_identity());
    check(row.has_value(), "read the identity");
    auto bytes = tavrel::base::hex_decode_array<32>(row->mailbox_id);
    check(bytes.has_value(), "own mailbox");
    mailbox = *bytes;
    context = tavrel::bench::tool_context_for(*core, clock, session);
  }
  void sql(const std::string& statement) {
    auto done = core->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    check(done.has_value(), "statement between iterations");
  }

  tavrel::bench::ScratchDir dir;  // first: removed after the core has closed its files
  std::shared_ptr<agent::AgentCore> core;
  mcp::SessionState session;
  mcp::ToolContext context;
  tavrel::protocol::MailboxId mailbox{};
};

class PairingWorld {
 public:
  PairingWorld() {
    relay_.set_http_handler(routes_.handler());
    routes_.add_token("tok");
    install();
    auto invite = test::block_on(runtime_, a_.core->create_invite_link->create_invite_link(500, std::nullopt));
    check(invite.has_value(), "create the link");
    url_ = invite->url;
    link_id_ = invite->row.link_id;
    auto answer = test::block_on(runtime_, b_.core->respond_to_invite->respond_to_invite(url_));
    check(answer.has_value(), "answer the link");
    answer_ = through_wire(answer->reply);
    forget_a();
  }

  const std::string& url() const { return url_; }

  agent::Result<ordered_json> tool(bool on_a, std::string name, ordered_json args) {
    return std::move(*runtime_.block_on(run_tool((on_a ? a_ : b_).context, registry_, std::move(name), std::move(args))));
  }
  bool accept_floor() { return runtime_.block_on(run_accept_floor(*b_.core, url_, clock_)); }
  bool check_floor() { return runtime_.block_on(run_check_floor(*a_.core, link_id_, answer_)); }

  // B no longer knows A, and its queue is empty.
  void forget_a() {
    b_.sql("DELETE FROM pairing_keys; DELETE FROM forward_secrecy_sessions; DELETE FROM contacts;");
    runtime_.block_on(drain(*b_.core));
  }
  // 64 answers wait at A, whose link has its uses back.
  void answers_waiting() {
    restore_uses();
    runtime_.block_on(put_answers(*a_.core, std::vector<tavrel::protocol::PairingFrame>(kWaitingAnswers, answer_)));
  }
  void restore_uses() { a_.sql("UPDATE invite_links SET use_count = 0, state = 'active'"); }

 private:
  void install() {
    auto a_client = std::make_shared<tavrel::zizaru::ShortLinkClient>(base_url(), "tok", a_.mailbox, tls_, clock_);
    auto b_client = std::make_shared<tavrel::zizaru::ShortLinkClient>(base_url(), "tok", b_.mailbox, tls_, clock_);
    runtime_.block_on(a_.core->create_invite_link->set_short_link_publisher(a_client));
    runtime_.block_on(a_.core->complete_invite_pairing->set_short_link_publisher(a_client));
    runtime_.block_on(b_.core->respond_to_invite->set_short_link_resolver(b_client));
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(relay_.port()); }

  static tavrel::protocol::PairingFrame through_wire(const tavrel::protocol::Frame& reply) {
    auto bytes = tavrel::protocol::encode_frame(
        tavrel::protocol::Frame::pairing_result(*reply.get_if<tavrel::protocol::PairingFrame>()));
    check(bytes.has_value(), "encode the answer");
    auto decoded = tavrel::protocol::decode_frame(*bytes);
    check(decoded.has_value(), "decode the answer");
    return *decoded->get_if<tavrel::protocol::PairingFrame>();
  }
  static boost::asio::awaitable<std::optional<agent::Result<ordered_json>>> run_tool(
      mcp::ToolContext& context, const mcp::ToolRegistry& registry, std::string name, ordered_json args) {
    co_return co_await mcp::execute_tool_in(context, registry, name, args);
  }
  // The resolve bounded as the tool bounds it: a bounded resolve races the relay's answer against
  // the deadline, which an unbounded one does not, and that race is the use case's cost, not the
  // tool's.
  static boost::asio::awaitable<bool> run_accept_floor(agent::AgentCore& core, std::string url,
                                                       tavrel::base::ManualClock& clock) {
    auto answer = co_await core.respond_to_invite->respond_to_invite(
        std::move(url), agent::ResolveBound{clock, clock.steady_now() + mcp::kPairingAcceptBudget});
    if (!answer) co_return false;
    auto queue = co_await core.outbound_queue->lock();
    co_return queue->enqueue(std::move(answer->reply)).has_value();
  }
  static boost::asio::awaitable<bool> run_check_floor(agent::AgentCore& core, std::string link_id,
                                                      tavrel::protocol::PairingFrame answer) {
    for (std::size_t i = 0; i < kWaitingAnswers; ++i) {
      auto contact = co_await core.complete_invite_pairing->complete_invite_pairing(link_id, answer);
      if (!contact) co_return false;
    }
    co_return true;
  }
  static boost::asio::awaitable<void> drain(agent::AgentCore& core) {
    auto queue = co_await core.outbound_queue->lock();
    queue->drain();
  }
  static boost::asio::awaitable<void> put_answers(agent::AgentCore& core,
                                                  std::vector<tavrel::protocol::PairingFrame> answers) {
    auto held = co_await core.pairing_results->lock();
    *held = std::move(answers);
  }

  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{2};
  test::TestPki pki_;
  test::TestRelay relay_{test::TestRelayOptions{true, &pki_, 0, &clock_, true}};
  test::ShortLinkRoutes routes_{&clock_};
  std::shared_ptr<boost::asio::ssl::context> tls_ =
      tavrel::zizaru::make_short_link_tls_context({pki_.root().cert_pem});
  mcp::ToolRegistry registry_ = mcp::build_tool_registry();
  Side a_{"people-bench-a", clock_, runtime_};
  Side b_{"people-bench-b", clock_, runtime_};
  std::string url_;
  std::string link_id_;
  tavrel::protocol::PairingFrame answer_;
};

PairingWorld& world() {
  static PairingWorld w;
  return w;
}

void BM_PairingAcceptInvite(benchmark::State& state) {
  auto& w = world();
  const ordered_json args = {{"input", "accept Tavrel invitation: " + w.url()}};
  for (auto _ : state) {
    auto answer = w.tool(false, "tavrel_pairing_accept", args);
    if (!answer || (*answer)["status"] != "paired") {
      state.SkipWithError(answer ? answer->dump().c_str() : answer.error().display().c_str());
      return;
    }
    state.PauseTiming();
    w.forget_a();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairingAcceptInvite)->UseRealTime()->Repetitions(11);

void BM_PairingAcceptInviteFloor(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    if (!w.accept_floor()) {
      state.SkipWithError("respond_to_invite failed");
      return;
    }
    state.PauseTiming();
    w.forget_a();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PairingAcceptInviteFloor)->UseRealTime()->Repetitions(11);


void BM_PairingCheck64(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.answers_waiting();
    state.ResumeTiming();
    auto answer = w.tool(true, "tavrel_pairing_check", ordered_json::object());
    if (!answer || (*answer)["completed_pairings"].size() != kWaitingAnswers) {
      state.SkipWithError(answer ? answer->dump().c_str() : answer.error().display().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PairingCheck64)->UseRealTime();

void BM_PairingCheck64Floor(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    w.restore_uses();
    state.ResumeTiming();
    if (!w.check_floor()) {
      state.SkipWithError("complete_invite_pairing failed");
      return;
    }
  }
}
BENCHMARK(BM_PairingCheck64Floor)->UseRealTime();

// The tool's own work beside respond_to_invite and the enqueue is its argument check and a JSON
// answer; the loopback resolve and the durable writes dominate both. The floor against itself
// (ten repetitions, medians of two halves of five, alternate and consecutive) differed by 1.02 at load
// average 14 and by 1.18-1.19 at 15, hence 1.19; this row's ratio was 1.14 at load 13-14. The floor
// once resolved without the tool's bound: the bounded resolve alone read 1.15 times the unbounded
// one (load 8-10), and the row, 1.47-1.55 against that floor beside eight busy processes, read 1.10
// against it in the same run as the bounded one's 1.15.
const tavrel::bench::RatioRegistration kAccept{{"BM_PairingAcceptInvite", "BM_PairingAcceptInviteFloor", 1.19}};
// The tool's own work beside the 64 completions is a JSON answer; the completions' durable writes
// dominate both. The floor against itself (medians of five repetitions, two interleaved halves of
// ten) differed by up to 1.17 at load average 14-16 and up to 1.40 at 18-22, hence 1.45; this row's
// ratio was 0.98-1.06 at load 16.
const tavrel::bench::RatioRegistration kCheck{{"BM_PairingCheck64", "BM_PairingCheck64Floor", 1.45}};

}  // namespace
