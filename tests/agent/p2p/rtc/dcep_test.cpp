/*
 * Tests the DCEP messages that open a data channel, and the DataChannels table that handles them
 * on top of an SCTP association. DcepPair joins two associations in memory: packets pass from one
 * to the other, association events go into each side's table, and the table's own events are
 * collected for the test. Nothing moves by itself, so a test makes its calls and then uses
 * run_until to pump both sides. Table calls take the association as an argument, and a table must
 * be given the same one each time.
 */
#include "agent/p2p/rtc/dcep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace dcep_test {

using namespace tavrel::agent::p2p::rtc;
using namespace std::chrono_literals;
using Kind = DataChannelEvent::Kind;

TEST(RtcDcep, OpenAndAckEncodeAsOnTheWireAndParseBack) {
  const DcepOpen open{0, 0, 0, "tavrel-data", ""};
  // A 12-byte header and then the label. The 11 near its end is the length of "tavrel-data", and
  // the two zeros after it are the length of the empty protocol.
  const std::vector<std::uint8_t> wire{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0,
                                       't', 'a', 'v', 'r', 'e', 'l', '-', 'd', 'a', 't', 'a'};
  EXPECT_EQ(encode_dcep(open), wire);
  EXPECT_EQ(parse_dcep(wire).value(), DcepMessage{open});
  EXPECT_EQ(encode_dcep(DcepAck{}), std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(parse_dcep(std::vector<std::uint8_t>{0x02}).value(), DcepMessage{DcepAck{}});
  // Covers what the first message leaves at zero or empty: 256 needs more than one byte, and the
  // protocol has to be split from the label by the two lengths.
  const DcepOpen other{0x80, 256, 7, "x", "proto"};
  EXPECT_EQ(parse_dcep(encode_dcep(other)).value(), DcepMessage{other});

  struct Refused {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Refused refused[] = {
      {"empty", {}, "empty DCEP message"},
      {"unknown type", {0x04}, "unknown DCEP message type 4"},
      {"short header", {0x03, 0, 0, 0}, "DATA_CHANNEL_OPEN too short"},
      {"label past the end",
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'},
       "DATA_CHANNEL_OPEN lengths run past the message"},
  };
  // The error text is compared in full, so rewording a message in the parser means changing this
  // table. The last case declares a label of 5 bytes but carries only 1.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const auto parsed = parse_dcep(r.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), r.error);
  }
}

// Two associations over an in-memory pipe, each with its channel table.
struct DcepPair {
  std::unique_ptr<SctpAssociation> a_sctp = SctpAssociation::create().value();
  std::unique_ptr<SctpAssociation> b_sctp = SctpAssociation::create().value();
  // The flag is true for the DTLS client, which numbers its channels from 0 in even steps; false
  // gives odd ids. The two sides must differ, or both could pick the same id.
  DataChannels a{true};
  DataChannels b{false};
  std::vector<DataChannelEvent> a_events;
  std::vector<DataChannelEvent> b_events;

  // Both ends call connect and the pump runs until both are up, so each test starts with an
  // association that can carry channels.
  DcepPair() {
    (void)a_sctp->connect(kSctpLocalPort);
    (void)b_sctp->connect(kSctpLocalPort);
    EXPECT_TRUE(run_until([&] { return a_sctp->connected() && b_sctp->connected(); }));
  }

  // One round passes all waiting packets across, feeds the resulting events to the tables, lets
  // the tables flush, and then collects their events. The order matters: handling an event can
  // make a table queue a reply, which flush hands to the association for the next round. A round
  // without packets ends the exchange.
  void exchange() {
    // Bounds a ping-pong that never settles, which is reported as a failure and not left to hang.
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      for (auto* from : {a_sctp.get(), b_sctp.get()}) {
        auto* to = from == a_sctp.get() ? b_sctp.get() : a_sctp.get();
        while (auto packet = from->poll_transmit()) {
          moved = true;
          to->handle_packet(*packet);
        }
      }
      while (auto e = a_sctp->poll_event()) a.handle(*a_sctp, *e);
      while (auto e = b_sctp->poll_event()) b.handle(*b_sctp, *e);
      a.flush(*a_sctp);
      b.flush(*b_sctp);
      while (auto e = a.poll_event()) a_events.push_back(std::move(*e));
      while (auto e = b.poll_event()) b_events.push_back(std::move(*e));
      if (!moved) return;
    }
    ADD_FAILURE() << "the channels never went quiet";
  }

  // Pumps before testing the condition, so a test can queue something and wait at once. Between
  // tries it sleeps and runs the SCTP timers; nothing else here does, and work that waits on a
  // timer would otherwise stall.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {  // a hang guard
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      exchange();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
      SctpAssociation::handle_timers();
    }
  }

  static bool has(const std::vector<DataChannelEvent>& events, Kind kind) {
    return std::any_of(events.begin(), events.end(), [kind](const DataChannelEvent& e) { return e.kind == kind; });
  }
};

TEST(RtcDcep, OpenerAndReceiverBothOpenAndTheIdsFollowTheDtlsRole) {
  DcepPair pair;
  const auto id = pair.a.open(*pair.a_sctp, "tavrel-data").value();
  EXPECT_EQ(id, 0);  // DTLS client: even
  // The id is known at once, but the channel is not open until the peer has answered.
  EXPECT_FALSE(pair.a.is_open(id));
  ASSERT_TRUE(pair.run_until([&] { return DcepPair::has(pair.a_events, Kind::kOpened); }));
  ASSERT_TRUE(DcepPair::has(pair.b_events, Kind::kOpened));
  EXPECT_EQ(pair.b_events.at(0).id, id);
  EXPECT_EQ(pair.b.label(id), "tavrel-data");
  EXPECT_TRUE(pair.a.is_open(id));
  EXPECT_TRUE(pair.b.is_open(id));
  // The peer's own channels take the other parity and step by two, so 1 and 3 do not clash with
  // the 0 already in use.
  EXPECT_EQ(pair.b.open(*pair.b_sctp, "second").value(), 1);  // DTLS server: odd
  EXPECT_EQ(pair.b.open(*pair.b_sctp, "third").value(), 3);
}

TEST(RtcDcep, TheSendLimitCountsUnacknowledgedAndQueuedBytes) {
  DcepPair pair;
  const auto id = pair.a.open(*pair.a_sctp, "tavrel-data").value();
  // Waits for an empty buffer as well, because unacknowledged bytes of the opening exchange would
  // count against the limit.
  ASSERT_TRUE(pair.run_until([&] { return pair.a.is_open(id) && pair.a_sctp->buffered_amount() == 0; }));
  const std::vector<std::uint8_t> limit(kMaxChannelQueuedBytes, 1);
  const std::vector<std::uint8_t> over(kMaxChannelQueuedBytes + 1, 1);
  // A full buffer is a normal outcome and not an error. With nothing pending, a message of exactly
  // the limit passes and one byte more does not.
  EXPECT_EQ(pair.a.send(*pair.a_sctp, id, over).value(), ChannelSendOutcome::kBufferFull);
  EXPECT_EQ(pair.a.send(*pair.a_sctp, id, limit).value(), ChannelSendOutcome::kWritten);
  ASSERT_TRUE(pair.run_until([&] { return pair.a_sctp->buffered_amount() == 0; }));
  // One byte not yet acknowledged leaves no room for a message at the limit.
  EXPECT_EQ(pair.a.send(*pair.a_sctp, id, std::vector<std::uint8_t>{1}).value(), ChannelSendOutcome::kWritten);
  // Nothing has been pumped since the send, so the byte is still pending and 1 +
  // kMaxChannelQueuedBytes exceeds the limit.
  EXPECT_EQ(pair.a.queued_bytes(*pair.a_sctp, id), 1u);
  EXPECT_EQ(pair.a.send(*pair.a_sctp, id, limit).value(), ChannelSendOutcome::kBufferFull);
  // An unknown channel gives an error and not kBufferFull, even while another channel is near its
  // limit.
  EXPECT_FALSE(pair.a.send(*pair.a_sctp, 7, limit).has_value());  // no such channel
}

TEST(RtcDcep, EmptyTextAndBinaryMessagesArriveAsSent) {
  DcepPair pair;
  const auto id = pair.a.open(*pair.a_sctp, "tavrel-data").value();
  ASSERT_TRUE(pair.run_until([&] { return pair.a.is_open(id); }));
  ASSERT_TRUE(pair.a.send(*pair.a_sctp, id, std::vector<std::uint8_t>{}).has_value());
  ASSERT_TRUE(pair.b.send(*pair.b_sctp, id, std::vector<std::uint8_t>{4, 5}).has_value());
  // A peer's text and empty text messages, as a browser sends them.
  ASSERT_TRUE(pair.a_sctp->send(id, ppid::kString, std::vector<std::uint8_t>{'h', 'i'}).has_value());
  // SCTP cannot carry an empty message, so the sender puts in one filler byte and the ppid marks
  // it as empty; the receiver must drop that byte. Sent on the association directly, past the
  // table.
  ASSERT_TRUE(pair.a_sctp->send(id, ppid::kStringEmpty, std::vector<std::uint8_t>{0}).has_value());
  const auto messages = [](const std::vector<DataChannelEvent>& events) {
    std::vector<std::pair<bool, std::vector<std::uint8_t>>> out;
    for (const auto& e : events) {
      if (e.kind == Kind::kMessage) out.emplace_back(e.binary, e.data);
    }
    return out;
  };
  ASSERT_TRUE(
      pair.run_until([&] { return messages(pair.b_events).size() == 3 && messages(pair.a_events).size() == 1; }));
  using M = std::vector<std::pair<bool, std::vector<std::uint8_t>>>;
  // Order and the binary flag must both survive: the empty binary message and the empty text
  // differ only in that flag.
  EXPECT_EQ(messages(pair.b_events), (M{{true, {}}, {false, {'h', 'i'}}, {false, {}}}));
  EXPECT_EQ(messages(pair.a_events), (M{{true, {4, 5}}}));
}

TEST(RtcDcep, CloseByEitherSideClosesBoth) {
  for (const bool opener_closes : {true, false}) {
    SCOPED_TRACE(opener_closes ? "opener closes" : "receiver closes");
    DcepPair pair;
    const auto id = pair.a.open(*pair.a_sctp, "tavrel-data").value();
    ASSERT_TRUE(pair.run_until([&] { return pair.a.is_open(id) && pair.b.is_open(id); }));
    if (opener_closes) {
      pair.a.close(*pair.a_sctp, id);
    } else {
      pair.b.close(*pair.b_sctp, id);
    }
    // Checked before any pumping: the closing side stops using the channel at once, without
    // waiting for the peer.
    EXPECT_FALSE((opener_closes ? pair.a : pair.b).is_open(id));
    ASSERT_TRUE(pair.run_until(
        [&] { return DcepPair::has(pair.a_events, Kind::kClosed) && DcepPair::has(pair.b_events, Kind::kClosed); }));
    // The receiver refuses to send afterwards, whichever side closed.
    EXPECT_FALSE(pair.b.send(*pair.b_sctp, id, std::vector<std::uint8_t>{1}).has_value());
  }
}

TEST(RtcDcep, TheEndOfTheAssociationClosesEveryChannel) {
  DcepPair pair;
  const auto first = pair.a.open(*pair.a_sctp, "tavrel-data").value();
  const auto second = pair.a.open(*pair.a_sctp, "other").value();
  ASSERT_TRUE(pair.run_until([&] { return pair.a.is_open(first) && pair.a.is_open(second); }));
  // Removes the opened events, so what is collected below comes from the end of the association
  // alone.
  pair.a_events.clear();
  // The event is made by hand and given to the table, while the association itself stays up. The
  // closing seen below is therefore the table's own work.
  pair.a.handle(*pair.a_sctp, SctpEvent{SctpEventKind::kClosed, 0, 0, {}});
  while (auto e = pair.a.poll_event()) pair.a_events.push_back(std::move(*e));
  std::vector<std::uint16_t> closed;
  for (const auto& e : pair.a_events) {
    if (e.kind == Kind::kClosed) closed.push_back(e.id);
  }
  // One closed event for each channel, in the order they were opened.
  EXPECT_EQ(closed, (std::vector<std::uint16_t>{first, second}));
  EXPECT_FALSE(pair.a.is_open(first));
  EXPECT_FALSE(pair.a.send(*pair.a_sctp, first, std::vector<std::uint8_t>{1}).has_value());
}

}  // namespace dcep_test
