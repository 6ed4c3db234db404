#pragma once
// A whole agent that talks to a TestRelay: its own temporary data directory and key store, a real
// AgentCore on the shared manual clock, its own token cache and RelayContext trusting the test PKI,
// and, once started, the relay client running on a thread of its own. For the two-agent relay tests
// and the relay benchmark.
//
// pump_until moves the manual clock a second at a time, giving the agents' threads a moment of real
// time after each step; pair_by_code pairs two started agents through the relay the way the
// pairing tools do.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/expected.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test {

// Advances the clock a second at a time until `done` holds; bounded in steps and so in real time.
inline bool pump_until(base::ManualClock& clock, const std::function<bool()>& done, int steps = 400,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(15)) {
  for (int i = 0; i < steps; ++i) {
    if (done()) return true;
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(pause);
  }
  return done();
}

// Waits in real time with the clock held still until `done` holds; false after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RelayAgent {
 public:
  RelayAgent(TestRelay& relay, const TestPki& pki, base::ManualClock& clock_in)
      : clock(clock_in), keystore(open_keystore(dir.path())) {
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock});
    if (!opened) std::abort();
    core = std::move(*opened);
    if (!run(core->identity->create_identity(std::nullopt))) std::abort();
    ctx = std::make_unique<zizaru::RelayContext>(std::vector<std::string>{relay.url("localhost")},
                                                 zizaru::RelayTrust({pki.root().cert_pem}, {pki.leaf().pin}), tokens,
                                                 clock, [](const char*) { return std::optional<std::string>(); });
    notifications.emplace(core->notification->subscribe());
    auto row = run(core->identity->get_identity());
    auto bytes = base::hex_decode(row->mailbox_id);
    std::copy(bytes->begin(), bytes->end(), mailbox.begin());
  }
  ~RelayAgent() { stop(); }
  RelayAgent(const RelayAgent&) = delete;
  RelayAgent& operator=(const RelayAgent&) = delete;

  void start() {
    done = boost::asio::co_spawn(io, zizaru::run_relay_client(*core, shutdown, *ctx), boost::asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  // A connection still authenticating notices the shutdown only at its auth deadline, so the
  // clock keeps moving while the client winds down.
  void stop() {
    if (!thread.joinable()) return;
    shutdown.cancel();
    for (int i = 0; i < 200 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
      clock.advance(std::chrono::seconds(1));
    }
    // A client that has still not ended is a failure its test reports; the teardown must not hang.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.stop();
    thread.join();
  }

  // Queues a frame for the relay, as the pairing tools do.
  void enqueue(protocol::Frame frame) {
    auto put = [](agent::AgentCore& c, protocol::Frame f) -> boost::asio::awaitable<void> {
      auto queue = co_await c.outbound_queue->lock();
      if (!queue->enqueue(std::move(f))) std::abort();
    };
    run(put(*core, std::move(frame)));
  }
  // Sends a text through the send use case; the envelope as queued, or the error's text.
  base::Expected<protocol::Envelope, std::string> send(const std::string& contact_id, const std::string& text) {
    auto sent = run(agent::send_message(*core, contact_id, text, protocol::ContentKind::Text));
    if (!sent) return base::Unexpected<std::string>(sent.error().display());
    return std::move(*sent);
  }
  std::int64_t count(const std::string& sql) { return query_count(*core, sql); }
  std::string text(const std::string& sql) { return query_text(*core, sql); }
  // The one contact's id, or empty while there is not exactly one or its session is not installed
  // yet: pairing stores the contact row before it installs the pre-shared key, and a send in
  // between fails with "no session for peer".
  std::string paired_contact() {
    auto contacts = run(core->contacts->list_contacts());
    if (!contacts || contacts->size() != 1) return {};
    auto peer = base::hex_decode_array<32>(contacts->front().mailbox_id);
    if (!peer || !run(core->crypto->session_epoch(*peer))) return {};
    return contacts->front().contact_id;
  }

  base::ManualClock& clock;
  TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::unique_ptr<agent::AgentCore> core;
  zizaru::AuthTokenCache tokens;
  std::unique_ptr<zizaru::RelayContext> ctx;
  std::optional<base::BroadcastReceiver<agent::NotificationEvent>> notifications;
  protocol::MailboxId mailbox{};
  boost::asio::io_context io;
  base::CancellationToken shutdown;
  std::future<void> done;
  std::thread thread;
};

// Each agent's contact id for the other.
struct PairedIds {
  std::string b_at_a;
  std::string a_at_b;
  std::string code;  // the pairing code used
};

// Starts both agents, waits for both to be online, then pairs them by code through the relay: A
// creates a code and registers it through its queue; B marks the code registered and queues a
// look-up, as the responder's tool does. The error names the step that did not happen.
inline base::Expected<PairedIds, std::string> pair_by_code(TestRelay& relay, base::ManualClock& clock, RelayAgent& a,
                                                           RelayAgent& b) {
  using Failure = base::Unexpected<std::string>;
  a.start();
  b.start();
  if (!pump_until(clock, [&] { return relay.is_online(a.mailbox) && relay.is_online(b.mailbox); })) {
    return Failure("the agents did not come online");
  }
  auto created = run(a.core->pairing_code_initiate->initiate());
  if (!created) return Failure("initiate: " + created.error().display());
  a.enqueue(created->frame);
  const bool registered = pump_until(clock, [&] {
    const auto frames = relay.received(a.mailbox);
    return std::any_of(frames.begin(), frames.end(),
                       [](const protocol::Frame& f) { return f.kind() == protocol::FrameKind::PairingRegister; });
  });
  if (!registered) return Failure("the code was not registered at the relay");
  protocol::PairingFrame lookup;
  lookup.pairing_code = created->code;
  b.core->pairing_code->mark_registered(created->code);
  b.enqueue(protocol::Frame::pairing_lookup(std::move(lookup)));
  PairedIds ids;
  ids.code = created->code;
  const bool paired = pump_until(clock, [&] {
    ids.b_at_a = a.paired_contact();
    ids.a_at_b = b.paired_contact();
    return !ids.b_at_a.empty() && !ids.a_at_b.empty();
  });
  if (!paired) return Failure("the pairing did not complete on both sides");
  return ids;
}

}  // namespace tavrel::test
