// Peak resident size of an agent whose relay connection takes a burst of 40 deliveries of 16 MiB
// each (just under the frame limit), from a sender it does not know.
//
// The relay runs in a child process, forked before any thread starts, so that the 640 MiB it
// queues for the burst is not counted; the agent (its core, its relay client, the frame handling
// and the inbound pipeline) is the parent. Printed: the parent's peak resident size once connected,
// after the burst, and the growth between them. Exits 0 once all 40 were handled.
//
// Not a timing: one run, no repetitions; compare runs of two builds on one machine.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log/capture.hpp"
#include "tests/support/relay_agent.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;

constexpr int kDeliveries = 40;
constexpr std::size_t kCiphertext = (std::size_t{16} << 20) - 4096;  // the frame stays under 16 MiB

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The child: a plain relay; reads a mailbox id, queues the burst for it, then waits to be told to end.
[[noreturn]] void serve_relay(int commands, int answers) {
  if (sodium_init() < 0) std::_Exit(1);
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay(test::TestRelayOptions{false, &pki, 0, &clock, true});
  const std::uint16_t port = relay.port();
  if (::write(answers, &port, sizeof port) != sizeof port) std::_Exit(1);
  protocol::MailboxId mailbox{};
  if (!read_all(commands, mailbox.data(), mailbox.size())) std::_Exit(1);
  for (int i = 0; i < kDeliveries; ++i) {
    protocol::Envelope envelope;
    envelope.protocol_version = 3;
    randombytes_buf(envelope.message_id.data(), envelope.message_id.size());
    randombytes_buf(envelope.sender_mailbox_id.data(), envelope.sender_mailbox_id.size());
    envelope.recipient_mailbox_id = mailbox;
    envelope.ciphertext.assign(kCiphertext, static_cast<std::uint8_t>(i));
    if (!relay.inject(mailbox, protocol::Frame::deliver(std::move(envelope)))) std::_Exit(1);
  }
  char end = 0;
  (void)read_all(commands, &end, 1);
  std::_Exit(0);
}

}  // namespace

int main() {
  std::array<int, 2> commands{};
  std::array<int, 2> answers{};
  if (::pipe(commands.data()) != 0 || ::pipe(answers.data()) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) serve_relay(commands[0], answers[1]);
  if (sodium_init() < 0) return 1;

  std::uint16_t port = 0;
  if (!read_all(answers[0], &port, sizeof port)) return 1;
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay idle(test::TestRelayOptions{false, &pki, 0, &clock});  // only for the agent's set-up
  test::RelayAgent agent(idle, pki, clock);
  agent.ctx->relay_urls = {"ws://127.0.0.1:" + std::to_string(port) + "/ws"};
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
  const auto handed = [&] { return capture.events_with_message("relay_client: received Frame::Deliver").size(); };
  const auto refused = [&] {
    return capture.events_with_message("relay_client: received Frame::Deliver").size() == kDeliveries &&
           test::run(agent.core->state->connection_state())->kind == agent::ConnectionStateKind::Connected;
  };
  agent.start();
  if (!test::wait_until([&] {
        return test::run(agent.core->state->connection_state())->kind == agent::ConnectionStateKind::Connected;
      })) {
    std::fprintf(stderr, "relay_burst_rss: no connection\n");
    return 1;
  }
  const long connected = peak_kib();
  if (::write(commands[1], agent.mailbox.data(), agent.mailbox.size()) != static_cast<ssize_t>(agent.mailbox.size())) {
    return 1;
  }
  const bool done = test::wait_until(refused, 300s);
  // The last one is still in the pipeline when its line is written: a moment for it to end.
  std::this_thread::sleep_for(500ms);
  const long after = peak_kib();
  std::printf("deliveries handled: %zu of %d (16 MiB each)\n", handed(), kDeliveries);
  std::printf("peak resident size once connected: %.1f MiB\n", static_cast<double>(connected) / 1024.0);
  std::printf("peak resident size after the burst: %.1f MiB\n", static_cast<double>(after) / 1024.0);
  std::printf("growth: %.1f MiB\n", static_cast<double>(after - connected) / 1024.0);
  agent.stop();
  const char end = 1;
  (void)::write(commands[1], &end, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return done ? 0 : 1;
}
