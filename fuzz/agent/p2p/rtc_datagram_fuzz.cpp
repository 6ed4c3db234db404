// A datagram from anyone, fed to a connection in one of three states: ICE checking, DTLS up with
// SCTP not yet connected, and an open data channel. The first byte picks the state, the second
// whether the datagram seems to come from the peer's address (so DTLS is taken) or a stranger's;
// the rest is the datagram. Nothing crashes, and afterwards the connection is still consistent: a
// message sent by the peer on an open channel arrives unless the channel was reported closed or
// the connection failed. The pairs are built once per process and rebuilt when an input ends them.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/p2p/rtc/connection.hpp"

namespace {

using namespace tavrel::agent::p2p::rtc;
using Kind = ConnectionEvent::Kind;

const Endpoint kFuzzOfferer = Endpoint::ipv4({127, 0, 0, 1}, 40001);
const Endpoint kFuzzAnswerer = Endpoint::ipv4({127, 0, 0, 1}, 40002);
const Endpoint kFuzzStranger = Endpoint::ipv4({127, 0, 0, 9}, 40003);

enum class FuzzStage : std::uint8_t { kChecking, kDtlsUp, kChannelOpen };

struct FuzzPair {
  std::unique_ptr<Connection> a;  // offerer, fed the fuzz input
  std::unique_ptr<Connection> b;
  std::vector<ConnectionEvent> a_events;
  std::vector<ConnectionEvent> b_events;
  bool hold_application_data = false;  // keeps SCTP from starting over DTLS
  // ICE runs on this simulated time, which jumps to the next deadline; DTLS and SCTP in memory
  // need no timer to connect.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  explicit FuzzPair(FuzzStage stage) {
    a = Connection::create(now, {{kFuzzOfferer}, nullptr}).value();
    b = Connection::create(now, {{kFuzzAnswerer}, nullptr}).value();
    a->add_data_channel("tavrel-data");
    const auto pending = a->create_offer(now).value();
    const auto answer = b->accept_offer(pending.offer, now).value();
    (void)a->accept_answer(answer, pending, now);
    if (stage == FuzzStage::kChecking) return;
    hold_application_data = stage == FuzzStage::kDtlsUp;
    pump();
    // The fixture must be in the state it stands for, or the inputs test something else.
    const bool open = has(a_events, Kind::kChannelOpened) && has(b_events, Kind::kChannelOpened);
    if (ended() || open != (stage == FuzzStage::kChannelOpen)) std::abort();
  }

  bool has(const std::vector<ConnectionEvent>& events, Kind kind) const {
    for (const auto& e : events) {
      if (e.kind == kind) return true;
    }
    return false;
  }

  void carry(Connection& from, Connection& to) {
    while (auto t = from.poll_transmit()) {
      if (hold_application_data && !t->bytes.empty() && t->bytes[0] == 23) continue;
      if (to.accepts(t->source, t->bytes)) to.handle_datagram(now, t->source, t->destination, t->bytes);
    }
  }

  void pump() {
    for (int round = 0; round < 200; ++round) {
      carry(*a, *b);
      carry(*b, *a);
      std::optional<std::chrono::steady_clock::time_point> next;
      for (const auto& deadline : {a->next_deadline(), b->next_deadline()}) {
        if (deadline && (!next || *deadline < *next)) next = deadline;
      }
      if (next && *next > now) now = *next;
      a->handle_timeout(now);
      b->handle_timeout(now);
      while (auto e = a->poll_event()) a_events.push_back(std::move(*e));
      while (auto e = b->poll_event()) b_events.push_back(std::move(*e));
      if (hold_application_data || (has(a_events, Kind::kChannelOpened) && has(b_events, Kind::kChannelOpened))) {
        // In memory one round usually settles everything; a few more let acknowledgements pass.
        if (round >= 3) return;
      }
    }
  }

  bool ended() const {
    return a->failed() || b->failed() || has(a_events, Kind::kChannelClosed) || has(b_events, Kind::kChannelClosed);
  }
};

std::unique_ptr<FuzzPair>& fuzz_pair(FuzzStage stage) {
  static std::unique_ptr<FuzzPair> pairs[3];
  auto& pair = pairs[static_cast<int>(stage)];
  if (!pair || pair->ended()) pair = std::make_unique<FuzzPair>(stage);
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto stage = static_cast<FuzzStage>(data[0] % 3);
  const auto& source = (data[1] & 1) != 0 ? kFuzzAnswerer : kFuzzStranger;
  const std::span<const std::uint8_t> datagram(data + 2, size - 2);
  auto& pair = *fuzz_pair(stage);

  const bool was_open = stage == FuzzStage::kChannelOpen && pair.has(pair.a_events, Kind::kChannelOpened);
  if (pair.a->accepts(source, datagram)) {
    pair.a->handle_datagram(pair.now, source, kFuzzOfferer, datagram);
  }
  if (stage == FuzzStage::kChecking) {
    // Checks stay unanswered: this pair never leaves checking.
    while (pair.a->poll_transmit()) {
    }
    while (pair.a->poll_event()) {
    }
    return 0;
  }
  pair.pump();
  if (!was_open || pair.ended()) return 0;

  // The channel still carries a message from the peer.
  std::uint16_t id = 0;
  for (const auto& e : pair.b_events) {
    if (e.kind == Kind::kChannelOpened) id = e.channel_id;
  }
  if (!pair.a->channel_open(id)) std::abort();
  const auto before = pair.a_events.size();
  const std::vector<std::uint8_t> probe{0x42};
  const auto sent = pair.b->send(id, probe);
  if (!sent) std::abort();
  pair.pump();
  if (pair.ended()) return 0;
  for (auto i = before; i < pair.a_events.size(); ++i) {
    if (pair.a_events[i].kind == Kind::kChannelMessage && pair.a_events[i].data == probe) return 0;
  }
  // Refused for room is fair while earlier probes wait for their acknowledgement.
  if (*sent == ChannelSendOutcome::kBufferFull) return 0;
  std::abort();
}
