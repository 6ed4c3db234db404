#pragma once
// Data channels on an SCTP association (RFC 8831, RFC 8832): the DATA_CHANNEL_OPEN / ACK exchange,
// the payload protocol ids, empty messages, stream resets as the close, and the send limit. The
// opener takes even stream ids when it is the DTLS client and odd ones when it is the server.
// Not thread-safe: the connection that owns the association drives it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "agent/p2p/rtc/sctp.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::p2p::rtc {

namespace ppid {
inline constexpr std::uint32_t kControl = 50;
inline constexpr std::uint32_t kString = 51;
inline constexpr std::uint32_t kBinary = 53;
inline constexpr std::uint32_t kStringEmpty = 56;
inline constexpr std::uint32_t kBinaryEmpty = 57;
}  // namespace ppid

// A message is refused when the channel's queued bytes plus the message would exceed this.
inline constexpr std::size_t kMaxChannelQueuedBytes = 131072;

struct DcepOpen {
  std::uint8_t channel_type = 0;  // reliable, ordered
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};
struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};
using DcepMessage = std::variant<DcepOpen, DcepAck>;

std::vector<std::uint8_t> encode_dcep(const DcepMessage& message);
// Errors: empty, an unknown message type, an OPEN whose lengths run past the end.
base::Expected<DcepMessage, std::string> parse_dcep(std::span<const std::uint8_t> bytes);

struct DataChannelEvent {
  enum class Kind : std::uint8_t { kOpened, kMessage, kClosed };
  Kind kind = Kind::kOpened;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> data;  // kMessage only
  bool binary = true;              // kMessage only
};

enum class ChannelSendOutcome : std::uint8_t { kWritten, kBufferFull };

class DataChannels {
 public:
  // `even_ids`: we are the DTLS client.
  explicit DataChannels(bool even_ids) : next_id_(even_ids ? 0 : 1) {}

  // Announces a channel on our next free stream id and returns that id.
  base::Expected<std::uint16_t, std::string> open(SctpAssociation& sctp, std::string label);
  // A message, reset or close the association delivered; a message's bytes move on to the
  // channel's event without a copy.
  void handle(SctpAssociation& sctp, SctpEvent event);
  // One binary message. kBufferFull when the queued bytes plus `message` exceed the limit.
  // Errors: no open channel with that id, SCTP refused the message.
  base::Expected<ChannelSendOutcome, std::string> send(SctpAssociation& sctp, std::uint16_t id,
                                                       std::span<const std::uint8_t> message);
  // Resets our side of the stream; the channel is closed once the peer answers with its reset.
  void close(SctpAssociation& sctp, std::uint16_t id);
  // The association or DTLS ended: every channel not yet closed reports closed.
  void close_all();
  // Hands messages waiting in our own queue to SCTP as far as it takes them.
  void flush(SctpAssociation& sctp);

  bool is_open(std::uint16_t id) const;
  std::optional<std::string> label(std::uint16_t id) const;
  // Handed to SCTP and not yet acknowledged, plus our own queue for the channel.
  std::size_t queued_bytes(SctpAssociation& sctp, std::uint16_t id) const;
  std::optional<DataChannelEvent> poll_event();

 private:
  enum class State : std::uint8_t { kOpening, kOpen, kClosing };
  struct Pending {
    std::uint32_t ppid;
    std::vector<std::uint8_t> bytes;
  };
  struct Channel {
    std::string label;
    State state = State::kOpening;
    std::deque<Pending> queue;
    std::size_t queue_bytes = 0;
  };

  void on_control(SctpAssociation& sctp, std::uint16_t id, std::span<const std::uint8_t> bytes);
  void on_data(std::uint16_t id, std::uint32_t ppid, std::vector<std::uint8_t> bytes);
  void on_reset(SctpAssociation& sctp, std::uint16_t id);
  void mark_open(std::uint16_t id, Channel& channel);
  void emit(DataChannelEvent::Kind kind, std::uint16_t id, std::vector<std::uint8_t> data = {}, bool binary = true);

  std::uint16_t next_id_;
  std::map<std::uint16_t, Channel> channels_;
  std::deque<DataChannelEvent> events_;
};

}  // namespace tavrel::agent::p2p::rtc
