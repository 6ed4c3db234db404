/*
 * Opens, uses and closes data channels on an SCTP association, with a small codec for the OPEN and
 * ACK control messages. Association events enter through handle, which sends control payloads
 * through the parser and other payloads down the data path; both look the stream id up in one
 * shared channel map. What the owner should learn lands in an event queue that it drains by
 * polling. Outgoing messages go straight to SCTP, or wait in their channel's own queue until flush
 * is called and SCTP has room. A channel keeps its map entry from its OPEN until its closed event
 * is queued.
 */
#include "agent/p2p/rtc/dcep.hpp"

#include <fmt/format.h>

namespace tavrel::agent::p2p::rtc {
namespace {

using base::unexpected;

constexpr std::uint8_t kOpenType = 0x03;
constexpr std::uint8_t kAckType = 0x02;
// Type, channel type, priority, reliability and two lengths: 1 + 1 + 2 + 4 + 2 + 2 = 12 bytes
// before the label starts.
constexpr std::size_t kOpenHeader = 12;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  // High byte first, matching put16: the bytes 0x01 0x2C give 300. There is no bounds check, so
  // the caller must have checked the size.
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encode_dcep(const DcepMessage& message) {
  if (std::holds_alternative<DcepAck>(message)) return {kAckType};
  const auto& open = std::get<DcepOpen>(message);
  std::vector<std::uint8_t> out{kOpenType, open.channel_type};
  put16(out, open.priority);
  // Writes the four bytes from the highest down. The counter must be signed, because the loop ends
  // when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(open.reliability >> shift));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

base::Expected<DcepMessage, std::string> parse_dcep(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return unexpected(std::string("empty DCEP message"));
  if (bytes[0] == kAckType) return DcepMessage{DcepAck{}};
  if (bytes[0] != kOpenType) return unexpected(fmt::format("unknown DCEP message type {}", bytes[0]));
  if (bytes.size() < kOpenHeader) return unexpected(std::string("DATA_CHANNEL_OPEN too short"));
  DcepOpen open;
  open.channel_type = bytes[1];
  open.priority = get16(bytes, 2);
  // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a high
  // bit shifted by 24 would land in the sign bit.
  open.reliability = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                     (std::uint32_t{bytes[6]} << 8) | bytes[7];
  const std::size_t label_size = get16(bytes, 8);
  const std::size_t protocol_size = get16(bytes, 10);
  // The sum is taken in size_t and peaks at 12 + 65535 + 65535, so it cannot wrap. A label of 4
  // and no protocol need 16 bytes; surplus bytes after that are ignored.
  if (bytes.size() < kOpenHeader + label_size + protocol_size) {
    return unexpected(std::string("DATA_CHANNEL_OPEN lengths run past the message"));
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data() + kOpenHeader);
  open.label.assign(text, label_size);
  open.protocol.assign(text + label_size, protocol_size);
  return DcepMessage{std::move(open)};
}

base::Expected<std::uint16_t, std::string> DataChannels::open(SctpAssociation& sctp, std::string label) {
  while (channels_.contains(next_id_)) next_id_ += 2;
  // Steps of two keep the parity the constructor chose. Starting at 0 with 0 and 2 taken, the
  // channel gets 4. The id is used up even when the send below fails.
  const auto id = next_id_;
  next_id_ += 2;
  const auto message = encode_dcep(DcepOpen{0, 0, 0, label, ""});
  auto sent = sctp.send(id, ppid::kControl, message);
  if (!sent) return unexpected(sent.error());
  if (*sent == SctpSendOutcome::kWouldBlock) return unexpected(std::string("SCTP cannot take DATA_CHANNEL_OPEN"));
  // Stored only once SCTP has taken the OPEN, so a failed attempt leaves no entry behind and no
  // event.
  channels_[id] = Channel{std::move(label), State::kOpening, {}, 0};
  return id;
}

void DataChannels::handle(SctpAssociation& sctp, SctpEvent event) {
  switch (event.kind) {
    case SctpEventKind::kMessage:
      if (event.ppid == ppid::kControl) {
        on_control(sctp, event.stream, event.data);
      } else {
        on_data(event.stream, event.ppid, std::move(event.data));
      }
      break;
    case SctpEventKind::kStreamReset: on_reset(sctp, event.stream); break;
    case SctpEventKind::kClosed: close_all(); break;
    case SctpEventKind::kConnected: break;
  }
}

void DataChannels::on_control(SctpAssociation& sctp, std::uint16_t id, std::span<const std::uint8_t> bytes) {
  const auto message = parse_dcep(bytes);
  if (!message) return;
  if (const auto* open = std::get_if<DcepOpen>(&*message)) {
    if (channels_.contains(id)) return;  // a repeated or colliding OPEN changes nothing
    // The ACK goes out before the channel is recorded: if SCTP does not take it, the peer's
    // channel does not exist here and no opened event is queued.
    auto ack = sctp.send(id, ppid::kControl, encode_dcep(DcepAck{}));
    if (!ack || *ack != SctpSendOutcome::kSent) return;
    auto& channel = channels_[id];
    channel.label = open->label;
    mark_open(id, channel);
    return;
  }
  const auto found = channels_.find(id);
  // An ACK counts only while we wait for one. This keeps a repeated ACK from queuing a second
  // opened event and a late one from reviving a closing channel.
  if (found != channels_.end() && found->second.state == State::kOpening) mark_open(id, found->second);
}

void DataChannels::on_data(std::uint16_t id, std::uint32_t ppid, std::vector<std::uint8_t> bytes) {
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second.state == State::kClosing) return;
  // The ACK may be overtaken: a message on the stream opens the channel just as well.
  if (found->second.state == State::kOpening) mark_open(id, found->second);
  switch (ppid) {
    case ppid::kString: emit(DataChannelEvent::Kind::kMessage, id, std::move(bytes), false); break;
    case ppid::kBinary: emit(DataChannelEvent::Kind::kMessage, id, std::move(bytes), true); break;
    // The payload is dropped and an empty message reported, since the protocol id alone says that
    // the message is empty.
    case ppid::kStringEmpty: emit(DataChannelEvent::Kind::kMessage, id, {}, false); break;
    case ppid::kBinaryEmpty: emit(DataChannelEvent::Kind::kMessage, id, {}, true); break;
    default: break;
  }
}

void DataChannels::on_reset(SctpAssociation& sctp, std::uint16_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return;
  // The peer closed: answer with our own reset, unless ours started it.
  if (found->second.state != State::kClosing) (void)sctp.reset_stream(id);
  channels_.erase(found);
  emit(DataChannelEvent::Kind::kClosed, id);
}

void DataChannels::mark_open(std::uint16_t id, Channel& channel) {
  channel.state = State::kOpen;
  emit(DataChannelEvent::Kind::kOpened, id);
}

base::Expected<ChannelSendOutcome, std::string> DataChannels::send(SctpAssociation& sctp, std::uint16_t id,
                                                                   std::span<const std::uint8_t> message) {
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second.state != State::kOpen) {
    return unexpected(fmt::format("data channel {} is not open", id));
  }
  // With 131000 bytes queued, a message of 72 still fits and one of 73 is refused.
  if (queued_bytes(sctp, id) + message.size() > kMaxChannelQueuedBytes) return ChannelSendOutcome::kBufferFull;
  auto& channel = found->second;
  // An empty message travels as one zero byte under its own protocol id.
  static constexpr std::uint8_t kEmptyPayload[] = {0};
  const std::uint32_t payload_ppid = message.empty() ? ppid::kBinaryEmpty : ppid::kBinary;
  const std::span<const std::uint8_t> payload = message.empty() ? std::span<const std::uint8_t>(kEmptyPayload) : message;
  // usrsctp copies what it takes, so the message is copied here only when it has to wait.
  if (channel.queue.empty()) {
    auto sent = sctp.send(id, payload_ppid, payload);
    if (!sent) return unexpected(sent.error());
    if (*sent == SctpSendOutcome::kSent) return ChannelSendOutcome::kWritten;
  }
  // Reached when SCTP would block or older messages already wait; sending past those would break
  // the order. The caller gets kWritten here too, so that result means accepted, not yet handed to
  // SCTP.
  channel.queue_bytes += payload.size();
  channel.queue.push_back(Pending{payload_ppid, {payload.begin(), payload.end()}});
  return ChannelSendOutcome::kWritten;
}

void DataChannels::flush(SctpAssociation& sctp) {
  for (auto& [id, channel] : channels_) {
    while (!channel.queue.empty()) {
      auto& front = channel.queue.front();
      auto sent = sctp.send(id, front.ppid, front.bytes);
      // Leaves the front message in place for the next flush and ends only this channel's turn;
      // the loop goes on to the other channels.
      if (!sent || *sent != SctpSendOutcome::kSent) break;
      channel.queue_bytes -= front.bytes.size();
      channel.queue.pop_front();
    }
  }
}

void DataChannels::close(SctpAssociation& sctp, std::uint16_t id) {
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second.state == State::kClosing) return;
  // on_reset reads this state to tell the peer's answer from a close the peer began, and so does
  // not reset the stream twice. Messages still waiting in the queue are discarded.
  found->second.state = State::kClosing;
  found->second.queue.clear();
  found->second.queue_bytes = 0;
  // Without a reset sent there is no answer to wait for, so the channel is reported closed at
  // once.
  if (!sctp.reset_stream(id)) {
    channels_.erase(found);
    emit(DataChannelEvent::Kind::kClosed, id);
  }
}

void DataChannels::close_all() {
  // Closing channels are reported too, as their entries remain until the peer's reset. Clearing
  // the map afterwards makes a second call queue nothing.
  for (const auto& [id, channel] : channels_) emit(DataChannelEvent::Kind::kClosed, id);
  channels_.clear();
}

bool DataChannels::is_open(std::uint16_t id) const {
  const auto found = channels_.find(id);
  return found != channels_.end() && found->second.state == State::kOpen;
}

std::optional<std::string> DataChannels::label(std::uint16_t id) const {
  // Answers in any state, so a label can be read while the channel is still opening or closing;
  // once the entry is erased there is none.
  const auto found = channels_.find(id);
  if (found == channels_.end()) return std::nullopt;
  return found->second.label;
}

std::size_t DataChannels::queued_bytes(SctpAssociation& sctp, std::uint16_t id) const {
  const auto found = channels_.find(id);
  // usrsctp's send buffer is the association's; this stack opens one channel per association.
  return sctp.buffered_amount() + (found == channels_.end() ? 0 : found->second.queue_bytes);
}

std::optional<DataChannelEvent> DataChannels::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto out = std::move(events_.front());
  events_.pop_front();
  return out;
}

void DataChannels::emit(DataChannelEvent::Kind kind, std::uint16_t id, std::vector<std::uint8_t> data, bool binary) {
  events_.push_back({kind, id, std::move(data), binary});
}

}  // namespace tavrel::agent::p2p::rtc
