#pragma once
// NotificationEngine: follows its process's notification service and turns each event into a
// notification for the host. In order: repeats (same sender and message id within 30 s) are
// dropped, the sender's policy applies (kind, keywords, quiet hours, exceptions, preview hiding),
// every new message goes to the Claude Code inbox channel as a sidecar, and further new messages
// of one sender within 5 s of the first fold into one merged notification, delivered by the tick
// that closes the window. Each notification is offered to every available channel except the
// fallback "os" and the sidecar "claude_code_jsonl"; the first available "os" channel is tried only
// when none delivered it.
//
// Not thread-safe: once run() has started, only the task running it may use the engine. Its maps
// belong to that one task, so they need no lock; no lock is held across a channel delivery.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/notifications/channel.hpp"
#include "agent/notifications/policy.hpp"
#include "agent/services/notification_events.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::agent::notifications {

inline constexpr std::string_view kEngineLogTarget = "tavrel_agent::notifications";
inline constexpr std::string_view kFallbackChannelName = "os";
inline constexpr std::string_view kSidecarChannelName = "claude_code_jsonl";
inline constexpr std::chrono::seconds kMergeFlushPeriod{5};
inline constexpr std::chrono::seconds kMergeWindow{5};
inline constexpr std::chrono::seconds kDedupMemory{30};
// Notifications held back by quiet hours are kept in memory up to this many; later ones are dropped.
inline constexpr std::size_t kHeldBackLimit = 500;

// The local wall-clock hour (0 to 23) and weekday (0 = Sunday to 6 = Saturday) of a time.
struct LocalTime {
  int hour = 0;
  int weekday = 0;
};
using LocalTimeConverter = std::function<LocalTime(base::SystemTime)>;
// The process's time zone, through localtime_r.
LocalTime system_local_time(base::SystemTime time);

// One sender's open merge window.
// What the merged notification takes from the one that opened the window: kept apart rather than
// the whole notification, since a busy engine holds a window for every sender of the last 5 s.
struct MergeEntry {
  std::optional<std::string> contact_tier;  // the opening notification's
  std::optional<std::string> sender_id;     // the opening notification's
  std::string contact_name;                 // its contact_name, or empty
  base::SteadyTime deadline;                // the opening plus 5 s
  std::uint32_t count = 1;                  // new messages since the window opened, the first included
};

// "收到来自 <name> 的 <count> 条新消息".
std::string merged_preview(std::string_view contact_name, std::uint32_t count);
// The merged notification of a window, stamped with `now` (whole Unix seconds).
McpNotification build_mcp_notification(const MergeEntry& entry, base::SystemTime now);
// The notification an event stands for, stamped with `now`; none for a Notification event, which
// only the event streams forward.
std::optional<McpNotification> notification_from_event(const NotificationEvent& event, base::SystemTime now);

using ChannelList = std::vector<std::unique_ptr<NotificationChannel>>;

class NotificationEngine {
 public:
  // Over the channels in their order and a policy store on `db`. `clock` (monotonic instants for
  // repeats, windows and the tick; wall time for stamps) must outlive the engine; `local_time`
  // gives the quiet hours their hour and weekday.
  NotificationEngine(ChannelList channels, std::shared_ptr<Database> db, base::Clock& clock,
                     LocalTimeConverter local_time = system_local_time);

  // The loop: one event at a time, fully processed (every delivery included) before the next, and a
  // tick at once and then every 5 s that flushes the windows due (missed ticks come back to back).
  // Ends when `cancel` is cancelled (open windows are dropped undelivered) or the queue closes.
  // Runs on a strand of the blocking pool, whatever the caller's executor.
  boost::asio::awaitable<void> run(base::BroadcastReceiver<NotificationEvent> receiver,
                                   base::CancellationToken cancel);

  // One notification through repeats, policy, sidecar and merging. A failed policy lookup is the
  // error; the notification is then dropped.
  boost::asio::awaitable<Result<void>> process(McpNotification notification);
  // Closes every window whose deadline has come; a window that saw two or more messages delivers
  // its merged notification, one that saw a single message ends silently.
  boost::asio::awaitable<void> flush_merged();
  // Offers the notification to the channels as described above. Never fails: channel failures are
  // logged, and a notification nobody took stays unread in the message store.
  boost::asio::awaitable<void> deliver(const McpNotification& notification);

  // Notifications held back by quiet hours so far (at most 500). Nothing delivers them.
  std::size_t held_back_count() const { return held_back_.size(); }
  // Senders with an open merge window.
  std::size_t open_windows() const { return merge_.size(); }

 private:
  using DedupKey = std::pair<std::string, std::string>;  // (sender, message id)
  struct DedupKeyHash {
    std::size_t operator()(const DedupKey& key) const noexcept {
      const std::size_t first = std::hash<std::string>{}(key.first);
      return first ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
  };

  // How the alarm wakes the loop when it waits for an event: by interrupting that receive.
  struct LoopWake {
    boost::asio::cancellation_signal interrupt;
    bool waiting = false;  // the loop is suspended in its receive
  };

  boost::asio::awaitable<void> run_here(base::BroadcastReceiver<NotificationEvent> receiver,
                                        base::CancellationToken cancel);
  // Events and due ticks, one at a time, until the stop or the queue's end.
  boost::asio::awaitable<void> loop(base::BroadcastReceiver<NotificationEvent>& receiver,
                                    const base::CancellationToken& cancel, base::Ticker& ticker, LoopWake& wake);
  // One long-lived wait for the next tick and for the stop, on the loop's strand, that wakes the
  // loop when it waits: an event then costs one receive, not a race of fresh waits (a timer set
  // and torn down, an exception for each loser).
  boost::asio::awaitable<void> alarm(const base::Ticker& ticker, const base::CancellationToken& cancel,
                                     LoopWake& wake);

  // True when the key was seen less than 30 s ago; else remembers it from now.
  bool seen_recently(DedupKey key);
  // Whether the policy lets the notification through now; quiet hours keep it in held_back_.
  bool admitted(const NotificationPolicy& policy, const McpNotification& notification,
                const std::string& target);
  bool in_quiet_hours(const QuietHours& quiet) const;
  boost::asio::awaitable<void> deliver_sidecar(const McpNotification& notification);
  boost::asio::awaitable<void> merge_or_deliver(McpNotification notification);
  boost::asio::awaitable<void> handle_event(const NotificationEvent& event);

  ChannelList channels_;
  DatabasePolicyStore policies_;
  base::Clock& clock_;
  LocalTimeConverter local_time_;
  // First sight of each key, and the keys in that order so the old ones are forgotten from the
  // front: each key in the map has exactly one entry here.
  // Hashed: a busy engine holds every key of the last 30 s and every window of the last 5 s, and
  // each event looks up both.
  // The order holds a pointer to the key in the set (nodes never move), not a second copy: a busy
  // engine remembers every key of the last 30 s, and a lean order is half the memory to walk.
  std::unordered_set<DedupKey, DedupKeyHash> dedup_;
  std::deque<std::pair<const DedupKey*, base::SteadyTime>> dedup_order_;
  std::unordered_map<std::string, MergeEntry> merge_;
  std::vector<McpNotification> held_back_;
};

}  // namespace tavrel::agent::notifications
