// Whatever a relay sends on an authenticated connection: the bytes are decoded as a frame and, when
// they decode, handed to the agent's frame handler exactly as the connection loop does. The handler
// must never crash and no exception may leave it, whatever the frame holds.
//
// The agent is a real one on a temporary data directory (encrypted database, key store, services),
// built once for the whole run on a manual clock fixed in time, so an input replays the same way.
// What an input leaves behind in memory (queued answers, set-aside pairing results, stashed
// frames) is cleared after it, so a long run does not grow without bound; database rows stay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/agent_core.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "protocol/frame.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/relay/relay_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay_frame_handler_fuzz: %s\n", what);
  std::abort();
}

struct FuzzAgent {
  FuzzAgent() : keystore(test::open_keystore(dir.path())) {
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock});
    if (!opened) fail("agent core did not open");
    core = std::move(*opened);
    if (!test::run(core->identity->create_identity(std::nullopt))) fail("identity not created");
    auto row = test::run(core->identity->get_identity());
    if (!row) fail("identity not read");
    auto bytes = base::hex_decode(row->mailbox_id);
    if (!bytes || bytes->size() != mailbox.size()) fail("own mailbox malformed");
    std::copy(bytes->begin(), bytes->end(), mailbox.begin());
  }

  // Empties what the handler queues or sets aside in memory.
  void forget_leftovers() {
    auto clear = [](agent::AgentCore& c) -> asio::awaitable<void> {
      {
        auto queue = co_await c.outbound_queue->lock();
        (void)queue->drain();
      }
      auto results = co_await c.pairing_results->lock();
      results->clear();
    };
    test::run(clear(*core));
    std::uint64_t expired = 0;
    (void)core->pending_pairing_frames->drain(expired);
  }

  base::ManualClock clock;
  test::TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::unique_ptr<agent::AgentCore> core;
  protocol::MailboxId mailbox{};
};

FuzzAgent& fuzz_agent() {
  static FuzzAgent agent;
  return agent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzAgent& agent = fuzz_agent();
  auto frame = protocol::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) return 0;
  asio::io_context io;
  auto handled = asio::co_spawn(io, zizaru::handle_relay_frame(std::move(*frame), *agent.core, agent.mailbox),
                                asio::use_future);
  io.run();
  try {
    handled.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_frame_handler_fuzz: exception left the handler: %s\n", e.what());
    std::abort();
  } catch (...) {
    fail("a non-standard exception left the handler");
  }
  agent.forget_leftovers();
  return 0;
}
