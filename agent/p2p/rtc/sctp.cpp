#include "agent/p2p/rtc/sctp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "agent/p2p/rtc/sdp.hpp"

namespace tavrel::agent::p2p::rtc {

using base::unexpected;

// What callbacks leave for the owner. Touched only under the driver's mutex.
struct SctpAssociation::Inbox {
  std::deque<std::vector<std::uint8_t>> transmits;
  std::deque<SctpEvent> events;
  // Whether `transmits` or `events` may hold something; written under the driver's mutex, read
  // without it so that the owner, which polls both after every packet and mostly finds nothing,
  // takes the mutex only when there is something to take. A callback that fills the inbox from
  // another thread's timer pass just after the read is found by the next poll, as it would be
  // had that poll taken the mutex first.
  std::atomic<bool> filled{false};
  // A message usrsctp has begun to hand over. Under partial delivery it may hand over later messages
  // of the same stream, whole or in pieces, before the rest of one it has begun, so each message is
  // joined on its own: an ordered one found by its stream sequence number, an unordered one by its
  // first TSN.
  struct Incoming {
    bool unordered = false;
    std::uint32_t id = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
    bool overflowed = false;  // over the size we advertise: its pieces are dropped up to its end
    bool complete = false;
  };
  // By stream, in the order their first pieces came: an ordered message leaves once it and every
  // ordered one begun before it on its stream are complete.
  std::map<std::uint16_t, std::deque<Incoming>> incoming;
  std::size_t held = 0;      // bytes in `incoming`
  bool abandoned = false;    // the peer made us hold too much: nothing more is taken
  std::size_t send_free = kSctpSocketBuffer;
};

namespace {

int on_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

// The process's one usrsctp stack: its mutex, the inboxes by registered id and the timer clock.
struct SctpDriver {
  SctpDriver() : last_timers(std::chrono::steady_clock::now()) {
    usrsctp_init_nothreads(0, on_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
  }
  std::mutex mutex;
  std::map<std::uintptr_t, SctpAssociation::Inbox*> inboxes;  // guarded by mutex
  std::uintptr_t next_id = 1;                                 // guarded by mutex
  std::chrono::steady_clock::time_point last_timers;          // guarded by mutex
};

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp_info);
int on_send_space(struct socket*, std::uint32_t free_bytes, void* ulp_info);

// Never destroyed: associations held by objects with static storage may close after the end of
// main, and each of them still needs the driver then.
SctpDriver& driver() {
  alignas(SctpDriver) static std::byte storage[sizeof(SctpDriver)];
  static SctpDriver* const made = std::construct_at(reinterpret_cast<SctpDriver*>(storage));
  return *made;
}

SctpAssociation::Inbox* find_inbox(SctpDriver& d, void* id) {
  const auto found = d.inboxes.find(reinterpret_cast<std::uintptr_t>(id));
  return found == d.inboxes.end() ? nullptr : found->second;
}

// The callbacks below run inside usrsctp calls, under the driver's mutex.
int on_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto* inbox = find_inbox(driver(), address);
  if (inbox != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    inbox->transmits.emplace_back(bytes, bytes + length);
    inbox->filled.store(true, std::memory_order_release);
  }
  return 0;
}

void on_notification(SctpAssociation::Inbox& inbox, const std::uint8_t* data, std::size_t length) {
  sctp_notification n{};
  std::memcpy(&n, data, std::min(length, sizeof n));
  if (length < sizeof n.sn_header || n.sn_header.sn_length > length) return;
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        inbox.events.push_back({SctpEventKind::kConnected, 0, 0, {}});
      } else if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        inbox.events.push_back({SctpEventKind::kClosed, 0, 0, {}});
      }
      break;
    case SCTP_SHUTDOWN_EVENT: inbox.events.push_back({SctpEventKind::kClosed, 0, 0, {}}); break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto flags = n.sn_strreset_event.strreset_flags;
      if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0 ||
          (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
        break;
      }
      const std::size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      const std::size_t total = std::min<std::size_t>(n.sn_header.sn_length, length);
      for (std::size_t at = header; at + 2 <= total; at += 2) {
        std::uint16_t stream = 0;
        std::memcpy(&stream, data + at, 2);
        inbox.events.push_back({SctpEventKind::kStreamReset, stream, 0, {}});
      }
      break;
    }
    default: break;
  }
}

SctpAssociation::Inbox::Incoming& incoming_for(std::deque<SctpAssociation::Inbox::Incoming>& stream,
                                               const sctp_rcvinfo& info) {
  const bool unordered = (info.rcv_flags & SCTP_UNORDERED) != 0;
  const std::uint32_t id = unordered ? info.rcv_tsn : info.rcv_ssn;
  for (auto& message : stream) {
    if (!message.complete && message.unordered == unordered && message.id == id) return message;
  }
  return stream.emplace_back(SctpAssociation::Inbox::Incoming{unordered, id, ntohl(info.rcv_ppid), {}, false, false});
}

// Hands over the stream's complete messages that may leave: unordered ones at once, ordered ones
// in the order they began.
void release_complete(SctpAssociation::Inbox& inbox, std::uint16_t stream_id, std::deque<SctpAssociation::Inbox::Incoming>& stream) {
  bool earlier_ordered_pending = false;
  for (auto at = stream.begin(); at != stream.end();) {
    const bool may_leave = at->complete && (at->unordered || !earlier_ordered_pending);
    if (!may_leave) {
      if (!at->unordered) earlier_ordered_pending = true;
      ++at;
      continue;
    }
    inbox.held -= at->bytes.size();
    if (!at->overflowed) inbox.events.push_back({SctpEventKind::kMessage, stream_id, at->ppid, std::move(at->bytes)});
    at = stream.erase(at);
  }
}

void on_message_piece(SctpAssociation::Inbox& inbox, std::span<const std::uint8_t> piece, const sctp_rcvinfo& info,
                      bool last) {
  if (inbox.abandoned) return;
  auto& stream = inbox.incoming[info.rcv_sid];
  auto& message = incoming_for(stream, info);
  if (message.overflowed || message.bytes.size() + piece.size() > kMaxMessageSize) {
    inbox.held -= message.bytes.size();
    message.overflowed = true;
    message.bytes = {};
  } else if (inbox.held + piece.size() > kSctpMaxHeldBytes) {
    // Later messages held behind one the peer never completes would grow without end.
    inbox.abandoned = true;
    inbox.incoming.clear();
    inbox.held = 0;
    inbox.events.push_back({SctpEventKind::kClosed, 0, 0, {}});
    return;
  } else {
    message.bytes.insert(message.bytes.end(), piece.begin(), piece.end());
    inbox.held += piece.size();
  }
  if (last) {
    message.complete = true;
    release_complete(inbox, info.rcv_sid, stream);
    if (stream.empty()) inbox.incoming.erase(info.rcv_sid);
  }
}

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp_info) {
  auto* inbox = find_inbox(driver(), ulp_info);
  if (inbox != nullptr) {
    if (data == nullptr) {
      inbox->events.push_back({SctpEventKind::kClosed, 0, 0, {}});
    } else if ((flags & MSG_NOTIFICATION) != 0) {
      on_notification(*inbox, static_cast<const std::uint8_t*>(data), length);
    } else {
      on_message_piece(*inbox, {static_cast<const std::uint8_t*>(data), length}, info, (flags & MSG_EOR) != 0);
    }
    if (!inbox->events.empty()) inbox->filled.store(true, std::memory_order_release);
  }
  std::free(data);  // usrsctp hands the buffer over
  return 1;
}

int on_send_space(struct socket*, std::uint32_t free_bytes, void* ulp_info) {
  auto* inbox = find_inbox(driver(), ulp_info);
  if (inbox != nullptr) inbox->send_free = free_bytes;
  return 0;
}

sockaddr_conn conn_address(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = reinterpret_cast<void*>(id);
  return address;
}

template <class T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

SctpAssociation::SctpAssociation(MadeByCreate) : inbox_(std::make_unique<Inbox>()) {}

base::Expected<std::unique_ptr<SctpAssociation>, std::string> SctpAssociation::create() {
  auto made = std::make_unique<SctpAssociation>(MadeByCreate{});
  auto& d = driver();
  std::lock_guard lock(d.mutex);
  made->id_ = d.next_id++;
  d.inboxes.emplace(made->id_, made->inbox_.get());
  usrsctp_register_address(reinterpret_cast<void*>(made->id_));
  // A threshold of 1 reports the free space every time acknowledged data leaves the buffer.
  made->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, on_send_space, 1,
                                 reinterpret_cast<void*>(made->id_));
  if (made->socket_ == nullptr) return unexpected(errno_text("SCTP socket"));
  struct socket* s = made->socket_;
  const int on = 1;
  const sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  bool ready = usrsctp_set_non_blocking(s, 1) == 0 && set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on) &&
               set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
               set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
               set_option(s, SOL_SOCKET, SO_SNDBUF, kSctpSocketBuffer) &&
               set_option(s, SOL_SOCKET, SO_RCVBUF, kSctpSocketBuffer);
  for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ready = ready && set_option(s, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  // Closing sends an ABORT at once rather than lingering in a graceful shutdown.
  const linger abort_on_close{1, 0};
  ready = ready && set_option(s, SOL_SOCKET, SO_LINGER, abort_on_close);
  if (!ready) return unexpected(errno_text("SCTP socket option"));
  return made;
}

SctpAssociation::~SctpAssociation() {
  auto& d = driver();
  std::lock_guard lock(d.mutex);
  if (socket_ != nullptr) usrsctp_close(socket_);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  d.inboxes.erase(id_);
}

base::Expected<void, std::string> SctpAssociation::connect(std::uint16_t remote_port) {
  {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    auto local = conn_address(id_, kSctpLocalPort);
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return unexpected(errno_text("SCTP bind"));
    }
    auto remote = conn_address(id_, remote_port);
    const int result = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (result != 0 && errno != EINPROGRESS) return unexpected(errno_text("SCTP connect"));
    // One packet per DTLS record: no path MTU discovery, a fixed MTU that leaves room for the record.
    sctp_paddrparams params{};
    std::memcpy(&params.spp_address, &remote, sizeof remote);
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpPathMtu;
    if (!set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) {
      return unexpected(errno_text("SCTP path MTU"));
    }
  }
  return {};
}

void SctpAssociation::handle_packet(std::span<const std::uint8_t> packet) {
  {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  }
}

void SctpAssociation::handle_timers() {
  auto& d = driver();
  std::lock_guard lock(d.mutex);
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.last_timers);
  if (elapsed.count() <= 0) return;
  // Whole milliseconds only; the remainder counts towards the next call.
  d.last_timers += elapsed;
  usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
}

base::Expected<SctpSendOutcome, std::string> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                                                   std::span<const std::uint8_t> message) {
  ssize_t sent = 0;
  int error = 0;
  {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    sctp_sndinfo info{};
    info.snd_sid = stream;
    info.snd_ppid = htonl(ppid);
    info.snd_flags = SCTP_EOR;
    sent = usrsctp_sendv(socket_, message.data(), message.size(), nullptr, 0, &info, sizeof info,
                         SCTP_SENDV_SNDINFO, 0);
    error = errno;
    if (sent >= 0) inbox_->send_free -= std::min(inbox_->send_free, static_cast<std::size_t>(sent));
  }
  if (sent >= 0) return SctpSendOutcome::kSent;
  if (error == EWOULDBLOCK || error == EAGAIN) return SctpSendOutcome::kWouldBlock;
  return unexpected(fmt::format("SCTP send: {}", std::strerror(error)));
}

base::Expected<void, std::string> SctpAssociation::reset_stream(std::uint16_t stream) {
  int result = 0;
  int error = 0;
  {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    std::vector<std::uint8_t> storage(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(storage.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = stream;
    result = usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage.data(),
                                static_cast<socklen_t>(storage.size()));
    error = errno;
  }
  if (result != 0) return unexpected(fmt::format("SCTP stream reset: {}", std::strerror(error)));
  return {};
}

std::size_t SctpAssociation::buffered_amount() {
  auto& d = driver();
  std::lock_guard lock(d.mutex);
  return kSctpSocketBuffer - std::min<std::size_t>(inbox_->send_free, kSctpSocketBuffer);
}

std::optional<std::vector<std::uint8_t>> SctpAssociation::poll_transmit() {
  // What the callbacks left is taken in one go, so that the mutex is taken once per batch.
  if (transmits_.empty() && inbox_->filled.load(std::memory_order_acquire)) {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    transmits_.swap(inbox_->transmits);
    inbox_->filled.store(!inbox_->events.empty(), std::memory_order_relaxed);
  }
  if (transmits_.empty()) return std::nullopt;
  auto out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (events_.empty() && inbox_->filled.load(std::memory_order_acquire)) {
    auto& d = driver();
    std::lock_guard lock(d.mutex);
    events_.swap(inbox_->events);
    inbox_->filled.store(!inbox_->transmits.empty(), std::memory_order_relaxed);
  }
  if (events_.empty()) return std::nullopt;
  std::optional<SctpEvent> out = std::move(events_.front());
  events_.pop_front();
  if (out->kind == SctpEventKind::kConnected) connected_ = true;
  if (out->kind == SctpEventKind::kClosed) closed_ = true;
  return out;
}

}  // namespace tavrel::agent::p2p::rtc
