#pragma once
// Agents whose pairing tools run through the dispatcher against a TestRelay on loopback HTTPS: each
// has a real agent.db with an identity, and a ShortLinkClient (trusting the test CA) in its
// publisher and resolver slots unless a case disconnects it. Every clock, the clients' waits
// between resolve attempts included, is one WatchedClock, so a case moves time only once the code
// waits for exactly the sleep it is about. Tool calls run on a runtime of two threads; a started
// call is awaited with a bound in real time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/mcp/session_state.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "protocol/frame.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/watched_clock.hpp"
#include "zizaru/relay/short_link.hpp"

namespace tavrel::test {

class PairingToolsFixture : public ::testing::Test {
 protected:
  using ordered_json = nlohmann::ordered_json;
  using ToolResult = agent::Result<ordered_json>;

  struct ToolAgent {
    explicit ToolAgent(PairingToolsFixture& fixture) : session(fixture.clock) {
      agent::SpawnContext spawn;
      spawn.clock = &fixture.clock;
      auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, spawn);
      if (!opened) std::abort();
      core = std::move(*opened);
      if (!block_on(fixture.runtime, core->identity->create_identity(std::nullopt))) std::abort();
      auto row = block_on(fixture.runtime, core->identity->get_identity());
      if (!row) std::abort();
      auto bytes = base::hex_decode_array<32>(row->mailbox_id);
      if (!bytes) std::abort();
      mailbox = *bytes;
      client = std::make_shared<zizaru::ShortLinkClient>(fixture.base_url(), "tok1", mailbox, fixture.tls,
                                                         fixture.clock);
      context.core = core;
      context.clock = &fixture.clock;
      context.session = &session;
      context.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    }

    TempDir dir;
    std::shared_ptr<InMemoryKeyStore> keystore = std::make_shared<InMemoryKeyStore>();
    std::shared_ptr<agent::AgentCore> core;
    agent::mcp::SessionState session;
    agent::mcp::ToolContext context;
    protocol::MailboxId mailbox{};
    std::shared_ptr<zizaru::ShortLinkClient> client;
  };

  PairingToolsFixture() {
    relay.set_http_handler(routes.handler());
    routes.add_token("tok1");
    connect(a);
    connect(b);
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(relay.port()); }

  // The agent's client in its three slots, as a relay connection installs it; null removes it.
  void install(ToolAgent& agent, const std::shared_ptr<zizaru::ShortLinkClient>& client) {
    runtime.block_on(agent.core->create_invite_link->set_short_link_publisher(client));
    runtime.block_on(agent.core->complete_invite_pairing->set_short_link_publisher(client));
    runtime.block_on(agent.core->respond_to_invite->set_short_link_resolver(client));
  }
  void connect(ToolAgent& agent) { install(agent, agent.client); }
  void disconnect(ToolAgent& agent) { install(agent, nullptr); }

  static boost::asio::awaitable<std::optional<ToolResult>> run_tool(agent::mcp::ToolContext& context,
                                                                    const agent::mcp::ToolRegistry& registry,
                                                                    std::string name, ordered_json args) {
    co_return co_await agent::mcp::execute_tool_in(context, registry, name, args);
  }
  std::future<std::optional<ToolResult>> start(ToolAgent& agent, std::string name,
                                               ordered_json args = ordered_json::object()) {
    return boost::asio::co_spawn(runtime.context(), run_tool(agent.context, registry, std::move(name), std::move(args)),
                                 boost::asio::use_future);
  }
  // The call's result; a call that has not ended within 30 s of real time fails the test run.
  static ToolResult finish(std::future<std::optional<ToolResult>>& future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "tool call did not end";
      std::abort();
    }
    return std::move(*future.get());
  }
  static bool ended(std::future<std::optional<ToolResult>>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  ToolResult call(ToolAgent& agent, std::string name, ordered_json args = ordered_json::object()) {
    auto future = start(agent, std::move(name), std::move(args));
    return finish(future);
  }
  // The answer compact, or "error: " and the error's display.
  std::string value_of(ToolAgent& agent, std::string name, ordered_json args = ordered_json::object()) {
    auto result = call(agent, std::move(name), std::move(args));
    return result ? result->dump() : "error: " + result.error().display();
  }

  // Fills the agent's outbound queue with 256 registrations of other codes.
  void fill_outbound_queue(ToolAgent& agent) {
    auto fill = [](agent::AgentCore& core) -> boost::asio::awaitable<void> {
      auto queue = co_await core.outbound_queue->lock();
      for (std::size_t i = 0; i < agent::OutboundQueue::kControlCap; ++i) {
        protocol::PairingFrame frame;
        frame.pairing_code = "FILL" + std::to_string(i);
        if (!queue->enqueue(protocol::Frame::pairing_register(std::move(frame)))) std::abort();
      }
    };
    runtime.block_on(fill(*agent.core));
  }
  std::vector<protocol::Frame> outbound_frames(ToolAgent& agent) {
    auto copy = [](agent::AgentCore& core) -> boost::asio::awaitable<std::vector<protocol::Frame>> {
      auto queue = co_await core.outbound_queue->lock();
      co_return std::vector<protocol::Frame>(queue->fifo().begin(), queue->fifo().end());
    };
    return block_on(runtime, copy(*agent.core));
  }

  // The reply frames (registrations under a link's token) waiting in the agent's outbound queue.
  std::vector<protocol::Frame> replies_waiting(ToolAgent& agent) {
    std::vector<protocol::Frame> replies;
    for (protocol::Frame& frame : outbound_frames(agent)) {
      if (frame.kind() == protocol::FrameKind::PairingRegister) replies.push_back(std::move(frame));
    }
    return replies;
  }
  // What the relay client does with a result it sets aside: appends it, as received, to the list.
  void set_aside(ToolAgent& agent, const protocol::Frame& reply) {
    auto append = [](agent::AgentCore& core, protocol::PairingFrame result) -> boost::asio::awaitable<void> {
      auto held = co_await core.pairing_results->lock();
      held->push_back(std::move(result));
    };
    runtime.block_on(append(*agent.core, pairing_result_through_wire(reply)));
  }
  std::size_t results_waiting(ToolAgent& agent) {
    auto count = [](agent::AgentCore& core) -> boost::asio::awaitable<std::size_t> {
      auto held = co_await core.pairing_results->lock();
      co_return held->size();
    };
    return runtime.block_on(count(*agent.core));
  }
  // A message sealed by `from` opens at `to`: both hold the same pre-shared key.
  void expect_messages_open(ToolAgent& from, ToolAgent& to) {
    protocol::PlaintextPayload payload;
    payload.body = {104, 105};
    auto envelope = block_on(runtime, from.core->crypto->encrypt(to.mailbox, payload));
    ASSERT_TRUE(envelope) << envelope.error().display();
    auto opened = block_on(runtime, to.core->crypto->decrypt(*envelope));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->body, (std::vector<std::uint8_t>{104, 105}));
  }
  // Waits for a sleep of exactly `d` on the clock, then lets it pass.
  void pass(base::Nanos d) {
    ASSERT_TRUE(clock.sleeping_for(d)) << "no sleep of " << std::chrono::duration<double>(d).count() << " s";
    clock.advance(d);
  }

  void sql(ToolAgent& agent, const std::string& statement) {
    auto done = agent.core->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  WatchedClock clock;
  TestPki pki;
  TestRelay relay{TestRelayOptions{true, &pki, 0, &clock}};
  ShortLinkRoutes routes{&clock};
  std::shared_ptr<boost::asio::ssl::context> tls = zizaru::make_short_link_tls_context({pki.root().cert_pem});
  base::Runtime runtime{2};
  agent::mcp::ToolRegistry registry = agent::mcp::build_tool_registry();
  ToolAgent a{*this};
  ToolAgent b{*this};
};

}  // namespace tavrel::test
