#include "zizaru/ipc/event_stream.hpp"

#include <atomic>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/notifications/push_params.hpp"
#include "agent/services/notification.hpp"

namespace tavrel::zizaru {
namespace {

// One follower of the notification broadcast: its receiver and its place in event_stream_count,
// both let go by release(), which the stream calls as it ends, or by the destructor when the
// stream never ran.
class EventFollower {
 public:
  explicit EventFollower(const agent::AgentCore& core)
      : receiver_(core.notification->subscribe()), count_(core.event_stream_count) {
    count_->fetch_add(1);
  }
  ~EventFollower() { release(); }
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  base::BroadcastReceiver<agent::NotificationEvent>& receiver() { return *receiver_; }
  void release() {
    receiver_.reset();
    if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1);
  }

 private:
  std::optional<base::BroadcastReceiver<agent::NotificationEvent>> receiver_;
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

std::string notification_bytes(const agent::McpNotification& notification) {
  const auto data = agent::notifications::push_params_to_json(notification.params)
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return sse_event(agent::notifications::notification_kind_str(notification.params.type), data);
}

}  // namespace

// The bytes of one follower's items; a named type rather than a lambda, since follow_broadcast's
// frames hold it across their waits.
namespace event_stream_detail {

struct FrameNotification {
  NotificationFrames* frames;
  std::optional<std::string> operator()(const agent::NotificationEvent& event) const { return frames->frame(event); }
};

}  // namespace event_stream_detail

namespace {

boost::asio::awaitable<void> event_stream(std::shared_ptr<EventFollower> follower, SseWriter& writer,
                                          base::Clock& clock, std::shared_ptr<NotificationFrames> frames) {
  co_await follow_broadcast(follower->receiver(), writer, clock, event_stream_detail::FrameNotification{frames.get()});
  follower->release();
}

}  // namespace

boost::asio::awaitable<void> sse_keep_alive_alarm(SseWriter& writer, base::Clock& clock, SseWake& wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::SteadyTime due = wake.quiet_until.load();
  for (;;) {
    auto woke = co_await (writer.ended().cancelled() || clock.sleep_until(due));
    if (woke.index() == 0) {
      if (wake.waiting) wake.interrupt.emit(boost::asio::cancellation_type::terminal);
      break;
    }
    const base::SteadyTime now = clock.steady_now();
    if (const base::SteadyTime quiet_until = wake.quiet_until.load(); now < quiet_until) {
      due = quiet_until;  // a write came meanwhile
      continue;
    }
    // A loop busy writing sees the time itself when it is done. The keep-alive it writes moves
    // the deadline at least this far.
    if (wake.waiting) wake.interrupt.emit(boost::asio::cancellation_type::terminal);
    due = now + kSseKeepAliveEvery;
  }
  // Stopped: wait to be stopped in turn by the loop's end, which may still be writing.
  const base::CancellationToken never;
  co_await never.cancelled();
}

std::string sse_event(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

std::string sse_lagged_event(std::uint64_t skipped) {
  return sse_event("system", fmt::format(R"({{"type":"lagged","skipped":{}}})", skipped));
}

std::optional<std::string> NotificationFrames::frame(const agent::NotificationEvent& event) {
  const auto* notification = std::get_if<agent::McpNotification>(&event);
  if (notification == nullptr) return std::nullopt;  // the service's announcements to the engine
  const std::lock_guard lock(mutex_);
  if (last_ != *notification) {
    last_bytes_ = notification_bytes(*notification);
    last_ = *notification;
  }
  return last_bytes_;
}

RouterResult events_sse(std::shared_ptr<agent::AgentCore> core, base::Clock& clock,
                        std::shared_ptr<NotificationFrames> frames) {
  auto follower = std::make_shared<EventFollower>(*core);
  return SseStream{[follower, &clock, frames = std::move(frames)](SseWriter& writer) {
    return event_stream(follower, writer, clock, frames);
  }};
}

}  // namespace tavrel::zizaru
