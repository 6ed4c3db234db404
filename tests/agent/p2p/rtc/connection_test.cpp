/*
 * Runs pairs of rtc Connections through negotiation, ICE, DTLS and data channels, and checks what
 * each side reports. A Connection does no I/O here: a test hands it datagrams and the time, then
 * drains its transmits and events. RtcUdpSide does that over a real loopback socket, and
 * RtcUdpPair negotiates two sides and steps both until a condition holds. The role and ICE tests
 * need no socket, as they pass descriptions and datagrams from one object to the other directly. A
 * call that queues output, such as send or disconnect, reaches the peer only after a flush or a
 * step.
 */
#include "agent/p2p/rtc/connection.hpp"
#include "base/log/capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <cstring>

namespace connection_test {

using namespace tavrel::agent::p2p::rtc;
using namespace std::chrono_literals;
using Kind = ConnectionEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

// One side: a UDP socket on 127.0.0.1 with an ephemeral port, its host candidate, its connection.
struct RtcUdpSide {
  int fd = -1;
  Endpoint local;
  std::unique_ptr<Connection> connection;
  // Only flush() appends here and nothing clears it, so a condition on recorded events stays true
  // once it has held.
  std::vector<ConnectionEvent> events;
  // High-water mark over each datagram flush() takes from the connection, compared with kDtlsMtu
  // after a large transfer.
  std::size_t largest_datagram = 0;
  std::size_t datagrams_sent = 0;

  // Port 0 in the zeroed address makes the kernel choose a free port, so sides and parallel test
  // runs do not collide. That port must be read back before the connection is created, because it
  // is part of the host candidate. A null certificate is passed on as it is.
  explicit RtcUdpSide(std::shared_ptr<const DtlsCertificate> certificate = nullptr) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // In and out: it must hold the buffer's size before getsockname, which then overwrites it with
    // the size used.
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    local = Endpoint::ipv4({127, 0, 0, 1}, ntohs(address.sin_port));
    connection = Connection::create(std::chrono::steady_clock::now(), {{local}, std::move(certificate)}).value();
  }
  ~RtcUdpSide() {
    if (fd >= 0) ::close(fd);
  }
  RtcUdpSide(const RtcUdpSide&) = delete;
  RtcUdpSide& operator=(const RtcUdpSide&) = delete;

  // Reads what the socket holds, serves due timers, sends what the connection wants sent.
  void step() {
    // Taken once, so that the datagrams and the timer of one step see the same time.
    const auto now = std::chrono::steady_clock::now();
    std::array<std::uint8_t, 2048> buffer{};
    // The socket is non-blocking, so an empty queue gives -1 and ends the loop. A zero-length
    // datagram ends it too, and whatever is queued behind it waits for the next step.
    for (;;) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) break;
      std::array<std::uint8_t, 4> octets{};
      // The address is already in network order and is copied byte for byte; only the port needs
      // converting.
      std::memcpy(octets.data(), &from.sin_addr.s_addr, 4);
      const auto source = Endpoint::ipv4(octets, ntohs(from.sin_port));
      const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
      // Asked first because a connection takes only datagrams that belong to it; others are
      // dropped here without a trace, as on a socket shared by several connections.
      if (connection->accepts(source, datagram)) connection->handle_datagram(now, source, local, datagram);
    }
    // Served after the reads, so a datagram that has already arrived is counted before its timeout
    // is.
    if (const auto deadline = connection->next_deadline(); deadline && *deadline <= now) {
      connection->handle_timeout(now);
    }
    // Comes last, since both handling a datagram and serving a timer can leave something to send
    // or report.
    flush();
  }

  // Transmits are drained before events, and both loops run until the connection has nothing more.
  // Tests also call it right after using the connection directly, so the output leaves at once and
  // not at the next step.
  void flush() {
    while (auto transmit = connection->poll_transmit()) {
      largest_datagram = std::max(largest_datagram, transmit->bytes.size());
      ++datagrams_sent;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr.s_addr, transmit->destination.address.data(), 4);
      to.sin_port = htons(transmit->destination.port);
      (void)::sendto(fd, transmit->bytes.data(), transmit->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    }
    while (auto event = connection->poll_event()) events.push_back(std::move(*event));
  }

  // Returns copies in the order the events were recorded, so at(0) is the first of its kind and
  // back() the latest.
  std::vector<ConnectionEvent> of(Kind kind) const {
    std::vector<ConnectionEvent> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

// The offerer (a) and the answerer (b), with the descriptions exchanged as their text would be.
struct RtcUdpPair {
  RtcUdpSide a;
  RtcUdpSide b;

  RtcUdpPair() = default;
  RtcUdpPair(std::shared_ptr<const DtlsCertificate> a_cert, std::shared_ptr<const DtlsCertificate> b_cert)
      : a(std::move(a_cert)), b(std::move(b_cert)) {}

  // `edit_offer` / `edit_answer` change a description in transit (a tampered fingerprint).
  void negotiate(const std::function<void(SessionDescription&)>& edit_offer = {},
                 const std::function<void(SessionDescription&)>& edit_answer = {}) {
    // Given to the offerer alone; the answerer learns the label from the channel itself, which is
    // how its opened event comes to carry it.
    a.connection->add_data_channel("tavrel-data");
    const auto now = std::chrono::steady_clock::now();
    const auto pending = a.connection->create_offer(now).value();
    // Written out and parsed again, so a field that the text form loses or changes is missing for
    // the peer too, as it would be over real signalling.
    auto offer = parse_sdp(SdpType::kOffer, write_sdp(pending.offer)).value();
    // Edits the parsed copy only: `pending` keeps the offer as the offerer made it, so just the
    // answerer is misled.
    if (edit_offer) edit_offer(offer);
    auto answer = b.connection->accept_offer(offer, now).value();
    answer = parse_sdp(SdpType::kAnswer, write_sdp(answer)).value();
    if (edit_answer) edit_answer(answer);
    // A failed ASSERT returns from negotiate() but not from the test that called it; the two
    // flushes are then skipped and the test's next wait runs out.
    ASSERT_TRUE(a.connection->accept_answer(answer, pending, now).has_value());
    a.flush();
    b.flush();
  }

  // Runs both sides until `done` holds or the bound runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {  // a hang guard
    // The condition is tested before the clock, so one that already holds returns true without a
    // step, even with a limit of zero.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // The wait ends at the first datagram or after 5 ms. The short bound matters when no traffic
      // comes, because timers are served only inside step().
      pollfd fds[] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      (void)::poll(fds, 2, 5);
      // Both sides step whichever socket woke the poll, since the quiet one may have a timer due.
      a.step();
      b.step();
    }
    return true;
  }

  bool both_opened() { return !a.of(Kind::kChannelOpened).empty() && !b.of(Kind::kChannelOpened).empty(); }
};

// Payloads only, in order of arrival; an empty message still adds an element, so sizes count
// messages and not bytes.
std::vector<Bytes> rtc_messages(const RtcUdpSide& side) {
  std::vector<Bytes> out;
  for (const auto& e : side.of(Kind::kChannelMessage)) out.push_back(e.data);
  return out;
}

TEST(RtcDataChannel, TwoConnectionsOverUdpOpenExchangeRefuseAndClose) {
  RtcUdpPair pair;
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_opened(); }));
  EXPECT_EQ(pair.a.connection->dtls_role(), DtlsRole::kServer);  // we answer actpass with active
  EXPECT_EQ(pair.b.connection->dtls_role(), DtlsRole::kClient);
  const auto id = pair.a.of(Kind::kChannelOpened).at(0).channel_id;
  EXPECT_EQ(id, 1);  // the offerer is the DTLS server: odd ids
  EXPECT_EQ(pair.b.of(Kind::kChannelOpened).at(0).channel_id, id);
  EXPECT_EQ(pair.b.of(Kind::kChannelOpened).at(0).label, "tavrel-data");
  EXPECT_EQ(pair.a.of(Kind::kIceStateChanged).back().ice_state, IceConnectionState::kConnected);

  // 102,400 bytes fit the 131,072-byte limit but need many datagrams. The pattern repeats every
  // 251 bytes, a prime, so pieces swapped or repeated at a power-of-two size would not match.
  Bytes large(100 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  const Bytes small{1, 2, 3};
  EXPECT_EQ(pair.a.connection->send(id, small).value(), ChannelSendOutcome::kWritten);
  // Empty messages follow full ones in both directions, to show that they arrive as messages of
  // their own and in order.
  EXPECT_EQ(pair.a.connection->send(id, Bytes{}).value(), ChannelSendOutcome::kWritten);
  EXPECT_EQ(pair.b.connection->send(id, large).value(), ChannelSendOutcome::kWritten);
  EXPECT_EQ(pair.b.connection->send(id, Bytes{}).value(), ChannelSendOutcome::kWritten);
  // 200 KB never fits the 131,072-byte limit.
  EXPECT_EQ(pair.a.connection->send(id, Bytes(200 * 1024, 7)).value(), ChannelSendOutcome::kBufferFull);
  pair.a.flush();
  pair.b.flush();
  // Exactly two each: the refused 200 KB message must not turn up as a third on b's side.
  ASSERT_TRUE(pair.run_until([&] { return rtc_messages(pair.b).size() == 2 && rtc_messages(pair.a).size() == 2; }));
  EXPECT_EQ(rtc_messages(pair.b), (std::vector<Bytes>{small, Bytes{}}));
  EXPECT_EQ(rtc_messages(pair.a), (std::vector<Bytes>{large, Bytes{}}));
  EXPECT_TRUE(pair.a.of(Kind::kChannelMessage).at(0).binary);
  // Checks the 100 KB message as well: b had to split it, and no piece may exceed the DTLS MTU.
  EXPECT_LE(pair.a.largest_datagram, kDtlsMtu);
  EXPECT_LE(pair.b.largest_datagram, kDtlsMtu);

  // Closed by the answerer, which did not open the channel, so the close has to work from the
  // receiving side.
  pair.b.connection->close_channel(id);
  pair.b.flush();
  ASSERT_TRUE(pair.run_until(
      [&] { return !pair.a.of(Kind::kChannelClosed).empty() && !pair.b.of(Kind::kChannelClosed).empty(); }));
  EXPECT_FALSE(pair.a.connection->channel_open(id));
  EXPECT_FALSE(pair.a.connection->send(id, small).has_value());
  // An orderly close must not be reported as a failure.
  EXPECT_TRUE(pair.a.of(Kind::kFailed).empty());
}

// The signalled fingerprint is what ties the DTLS peer to the description. Each pass spoils it for
// one side, so the check is exercised both as DTLS server and as DTLS client.
TEST(RtcDataChannel, ATamperedFingerprintOpensNoChannelInEitherRole) {
  for (const bool tamper_answer : {true, false}) {
    // A tampered answer misleads the offerer (DTLS server); a tampered offer the answerer (client).
    SCOPED_TRACE(tamper_answer ? "answer tampered" : "offer tampered");
    RtcUdpPair pair(DtlsCertificate::generate().value(), DtlsCertificate::generate().value());
    // Taken from a third certificate that neither side holds: well formed, so it parses and
    // negotiates, but it can match nobody.
    const auto stranger = DtlsCertificate::generate().value()->fingerprint();
    const auto tamper = [&stranger](SessionDescription& d) { d.fingerprint = stranger; };
    if (tamper_answer) {
      pair.negotiate({}, tamper);
    } else {
      pair.negotiate(tamper, {});
    }
    // The side that received the false fingerprint is the one that must fail; the other holds a
    // true description.
    auto& misled = tamper_answer ? pair.a : pair.b;
    ASSERT_TRUE(pair.run_until([&] { return !misled.of(Kind::kFailed).empty(); }));
    EXPECT_EQ(misled.of(Kind::kFailed).at(0).reason, "DTLS peer certificate does not match the signalled fingerprint");
    EXPECT_TRUE(misled.connection->failed());
    // Long enough for a channel to have opened had the check let it.
    EXPECT_FALSE(pair.run_until([&] { return !pair.a.of(Kind::kChannelOpened).empty() ||
                                             !pair.b.of(Kind::kChannelOpened).empty(); },
                                500ms));
  }
}

// Unlike close_channel, disconnect ends the whole connection, yet the peer must still see its
// channel close. The flush sends what disconnect queued; without it that would wait for the next
// step.
TEST(RtcDataChannel, DisconnectClosesThePeersChannel) {
  RtcUdpPair pair;
  pair.negotiate();
  ASSERT_TRUE(pair.run_until([&] { return pair.both_opened(); }));
  pair.a.connection->disconnect();
  pair.a.flush();
  ASSERT_TRUE(pair.run_until([&] { return !pair.b.of(Kind::kChannelClosed).empty(); }));
  // The side that disconnects reports its own channel closed as well, so its user sees the same
  // event as the peer's.
  EXPECT_FALSE(pair.a.of(Kind::kChannelClosed).empty());
  const auto id = pair.b.of(Kind::kChannelClosed).at(0).channel_id;
  EXPECT_FALSE(pair.b.connection->channel_open(id));
}

TEST(RtcDataChannel, TwoPairsInOneProcessKeepTheirMessagesApart) {
  RtcUdpPair first;
  RtcUdpPair second;
  first.negotiate();
  second.negotiate();
  // run_until steps only the pair it is called on, so the condition has to step the second pair,
  // or that pair would never connect. Its sockets are not in the poll, but the 5 ms bound keeps it
  // moving.
  ASSERT_TRUE(first.run_until([&] {
    second.a.step();
    second.b.step();
    return first.both_opened() && second.both_opened();
  }));
  const auto id1 = first.a.of(Kind::kChannelOpened).at(0).channel_id;
  const auto id2 = second.a.of(Kind::kChannelOpened).at(0).channel_id;
  ASSERT_TRUE(first.a.connection->send(id1, Bytes{1}).has_value());
  ASSERT_TRUE(second.a.connection->send(id2, Bytes{2}).has_value());
  first.a.flush();
  second.a.flush();
  ASSERT_TRUE(first.run_until([&] {
    second.a.step();
    second.b.step();
    return !rtc_messages(first.b).empty() && !rtc_messages(second.b).empty();
  }));
  // The two payloads differ, so a message delivered to the wrong pair shows up as a wrong value
  // and not just a wrong count.
  EXPECT_EQ(rtc_messages(first.b), std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(rtc_messages(second.b), std::vector<Bytes>{Bytes{2}});
  // Neither pair's datagrams are taken by the other's connections.
  const Bytes dtls_like{23, 0xfe, 0xfd, 0, 1};
  // The same bytes are refused from a stranger's address and taken from the peer's, so the source
  // decides here, not the content.
  EXPECT_FALSE(first.a.connection->accepts(second.b.local, dtls_like));
  EXPECT_TRUE(first.a.connection->accepts(first.b.local, dtls_like));
}

// Goes through the setup values a remote description can carry. An answerer takes the side the
// offer leaves open and prefers active; an offerer takes the opposite of the answer.
TEST(RtcDtls, ConnectionsTakeTheirRoleFromTheRemoteSetup) {
  const auto now = std::chrono::steady_clock::now();
  struct OfferCase {
    DtlsSetup offered;
    DtlsSetup answered;
    DtlsRole answerer_role;
  };
  const OfferCase offers[] = {
      {DtlsSetup::kActpass, DtlsSetup::kActive, DtlsRole::kClient},
      {DtlsSetup::kPassive, DtlsSetup::kActive, DtlsRole::kClient},
      {DtlsSetup::kActive, DtlsSetup::kPassive, DtlsRole::kServer},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(dtls_setup_name(c.offered));
    auto offerer = Connection::create(now).value();
    auto answerer = Connection::create(now).value();
    auto offer = offerer->create_offer(now).value().offer;
    // A real offer leaves the choice open, so the passive and active cases have to be written over
    // it.
    EXPECT_EQ(offer.setup, DtlsSetup::kActpass);
    offer.setup = c.offered;
    const auto answer = answerer->accept_offer(offer, now).value();
    EXPECT_EQ(answer.setup, c.answered);
    EXPECT_EQ(answerer->dtls_role(), c.answerer_role);
    EXPECT_EQ(answer.mid, offer.mid);
  }

  struct AnswerCase {
    std::optional<DtlsSetup> answered;
    // Also the value expected from dtls_role() afterwards, so a refused answer must leave the role
    // unset.
    std::optional<DtlsRole> offerer_role;  // nothing: the answer is refused
  };
  const AnswerCase answers[] = {
      {DtlsSetup::kActive, DtlsRole::kServer},
      {DtlsSetup::kPassive, DtlsRole::kClient},
      {DtlsSetup::kActpass, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.answered ? dtls_setup_name(*c.answered) : "no setup");
    auto offerer = Connection::create(now).value();
    auto answerer = Connection::create(now).value();
    const auto pending = offerer->create_offer(now).value();
    auto answer = answerer->accept_offer(pending.offer, now).value();
    // An answer has to settle the role: actpass or no setup at all leaves it open and is refused.
    answer.setup = c.answered;
    const auto accepted = offerer->accept_answer(answer, pending, now);
    EXPECT_EQ(accepted.has_value(), c.offerer_role.has_value());
    EXPECT_EQ(offerer->dtls_role(), c.offerer_role);
  }
  // A second description is refused; an answer needs this connection's own offer.
  auto offerer = Connection::create(now).value();
  auto other = Connection::create(now).value();
  const auto pending = offerer->create_offer(now).value();
  EXPECT_FALSE(offerer->create_offer(now).has_value());
  EXPECT_FALSE(offerer->accept_offer(pending.offer, now).has_value());
  const auto foreign = other->create_offer(now).value();
  auto answerer = Connection::create(now).value();
  const auto answer = answerer->accept_offer(pending.offer, now).value();
  // Tried before the right one on purpose: the refusal must leave the offerer able to accept its
  // own answer on the next line.
  EXPECT_FALSE(offerer->accept_answer(answer, foreign, now).has_value());
  EXPECT_TRUE(offerer->accept_answer(answer, pending, now).has_value());
}

TEST(RtcIce, AConnectionTakesOnlyItsOwnDatagrams) {
  const auto now = std::chrono::steady_clock::now();
  // No socket is bound to these ports; they only label where a datagram is said to come from.
  const auto here = Endpoint::ipv4({127, 0, 0, 1}, 40001);
  const auto there = Endpoint::ipv4({127, 0, 0, 1}, 40002);
  auto a = Connection::create(now, {{here}, nullptr}).value();
  auto b = Connection::create(now, {{there}, nullptr}).value();
  const Bytes dtls_like{22, 0xfe, 0xfd, 0, 0};
  EXPECT_FALSE(a->accepts(there, dtls_like));  // no description yet
  const auto pending = a->create_offer(now).value();
  const auto answer = b->accept_offer(pending.offer, now).value();
  ASSERT_TRUE(a->accept_answer(answer, pending, now).has_value());
  // B's first check, to A's ufrag, is A's; DTLS only once a check with its source succeeded.
  std::optional<Transmit> check;
  // Drains the queue but keeps only the first datagram, which is b's opening check.
  while (auto t = b->poll_transmit()) {
    if (!check) check = std::move(t);
  }
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(a->accepts(there, check->bytes));
  EXPECT_FALSE(b->accepts(here, check->bytes));  // a request to someone else's ufrag
  EXPECT_FALSE(a->accepts(there, dtls_like));
  EXPECT_FALSE(a->accepts(there, Bytes{}));
  EXPECT_FALSE(a->accepts(there, Bytes{64, 1, 2}));  // neither STUN nor DTLS
  a->handle_datagram(now, there, here, check->bytes);  // answered: a check with B succeeded
  EXPECT_TRUE(a->accepts(there, dtls_like));
  // Same address but another port: the source must match as a whole endpoint.
  EXPECT_FALSE(a->accepts(Endpoint::ipv4({127, 0, 0, 1}, 40003), dtls_like));
}

// Candidates trickled before the description are held within a count and a size of text; the
// rest are dropped with one warning, and only those held are checked once the offer arrives.
TEST(RtcIce, CandidatesBeforeTheDescriptionAreHeldWithinABound) {
  struct Case {
    const char* name;
    std::size_t trickled;
    // Length of the padding in each candidate's foundation, the means of reaching the size bound
    // with few candidates.
    std::size_t foundation_bytes;
    // How many of the first candidates must survive; fewer than `trickled` means that a bound was
    // hit.
    std::size_t held;
  };
  const std::size_t large = 4000;
  const Case cases[] = {
      {"within both bounds", 60, 1, 60},
      {"past the count", 10'000, 1, kMaxRemoteCandidates},
      {"past the size", 50, large, kMaxEarlyCandidateBytes / (large + 3 + 11 + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::base::log::ScopedCapture logs("tavrel_agent::p2p=warn");
    // A made-up clock that the test moves itself, so hundreds of pacing intervals pass without
    // sleeping.
    auto now = tavrel::base::SteadyTime{} + 1h;
    auto offerer = Connection::create(now, {{Endpoint::ipv4({127, 0, 0, 1}, 40001)}, nullptr}).value();
    auto answerer = Connection::create(now, {{Endpoint::ipv4({127, 0, 0, 1}, 40002)}, nullptr}).value();
    const auto trickled = [&](std::size_t i) {
      return Candidate{std::string(c.foundation_bytes, 'f') + std::to_string(i % 10), 1, "udp", 2122260223,
                       "192.0.2." + std::to_string(i % 250 + 1), static_cast<std::uint16_t>(10000 + i / 250), "host"};
    };
    for (std::size_t i = 0; i < c.trickled; ++i) answerer->add_remote_candidate(trickled(i), now);
    // The offer carries no candidate of its own: every check goes to one trickled before it.
    const auto pending = offerer->create_offer(now).value();
    auto offer = pending.offer;
    offer.candidates.clear();
    ASSERT_TRUE(answerer->accept_offer(offer, now).has_value());
    std::set<Endpoint> checked;
    // Each slot moves the clock by one pacing interval and collects the destinations; repeated
    // checks merge in the set. There must be enough slots for each held candidate to get a check,
    // so a larger kMaxRemoteCandidates may need more.
    for (int slot = 0; slot < 400; ++slot) {
      now += kIcePacing;
      answerer->handle_timeout(now);
      while (auto transmit = answerer->poll_transmit()) checked.insert(transmit->destination);
    }
    std::set<Endpoint> held;
    // The earliest candidates are the ones kept: those past a bound are dropped and do not push
    // out older ones.
    for (std::size_t i = 0; i < c.held; ++i) held.insert(trickled(i).usable_endpoint().value());
    EXPECT_EQ(checked, held);
    const auto warnings = logs.events_with_message("remote ICE candidates before the session description beyond the limit are dropped");
    // One warning however many are dropped: 10,000 candidates past the count give 1, while 60 out
    // of 60 give none.
    EXPECT_EQ(warnings.size(), c.held < c.trickled ? 1u : 0u);
  }
}

}  // namespace connection_test
