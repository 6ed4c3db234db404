/*
 * Runs the loop that takes events off the broadcast one at a time and carries each through to the
 * channels. handle_event converts an event, process applies repeats and policy, merge_or_deliver
 * decides between showing it now and folding it into an open window, and deliver picks the
 * channels. flush_merged, driven by the ticker, calls deliver directly, so a merged notification
 * skips repeats and policy, which its messages have already passed. A second coroutine, alarm,
 * only wakes the loop; the two share LoopWake and run on one strand, which is why its flag needs
 * no lock.
 */
#include "agent/notifications/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <variant>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::agent::notifications {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBuiltMethod = "notifications/tavrel/message";
constexpr std::string_view kNewMessageTier = "warm";
// The policy is looked up under this target when a notification names no sender.
constexpr std::string_view kTargetWithoutSender = "*";
// New messages without a sender all share the one merge window kept under this key.
constexpr std::string_view kMergeKeyWithoutSender = "unknown";

std::int64_t stamp(base::SystemTime now) { return static_cast<std::int64_t>(base::unix_seconds(now)); }

// Keywords match as case-sensitive substrings; an absent preview is the empty text, which only
// the empty keyword matches.
bool any_occurs_in(const std::vector<std::string>& keywords, const std::optional<std::string>& preview) {
  // An empty keyword list matches nothing, so a mention-only policy without keywords lets nothing
  // through.
  const std::string_view text = preview ? std::string_view(*preview) : std::string_view();
  return std::any_of(keywords.begin(), keywords.end(),
                     [text](const std::string& keyword) { return text.find(keyword) != std::string_view::npos; });
}

McpNotification built(PushParams params) { return McpNotification{std::move(params), std::string(kBuiltMethod)}; }

}  // namespace

LocalTime system_local_time(base::SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // A time that cannot be converted counts as hour 0 on a Sunday. localtime_r fills the caller's
  // own buffer, so threads do not share a result.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return LocalTime{local.tm_hour, local.tm_wday};
}

std::string merged_preview(std::string_view contact_name, std::uint32_t count) {
  std::string text = "收到来自 ";
  text += contact_name;
  text += " 的 ";
  text += std::to_string(count);
  text += " 条新消息";
  return text;
}

// The preview is rebuilt from the name and the count and holds no message text, so a policy that
// hides previews stays respected. No message_id is set, since the notification stands for several
// messages.
McpNotification build_mcp_notification(const MergeEntry& entry, base::SystemTime now) {
  PushParams p;
  p.type = NotificationKind::NewMessage;
  p.priority = NotificationPriority::Normal;
  p.contact_name = entry.contact_name;
  p.preview = merged_preview(entry.contact_name, entry.count);
  p.contact_tier = entry.contact_tier;
  p.sender_id = entry.sender_id;
  p.merged_count = entry.count;
  p.timestamp = stamp(now);
  return built(std::move(p));
}

std::optional<McpNotification> notification_from_event(const NotificationEvent& event, base::SystemTime now) {
  PushParams p;
  p.timestamp = stamp(now);
  if (const auto* message = std::get_if<NotificationNewMessage>(&event)) {
    p.type = NotificationKind::NewMessage;
    p.priority = NotificationPriority::Normal;
    p.sender_id = message->sender_id;
    p.contact_name = message->contact_name;
    p.preview = message->preview;
    p.message_id = message->message_id;
    p.contact_tier = std::string(kNewMessageTier);
  } else if (const auto* text = std::get_if<NotificationText>(&event)) {
    // Carries neither sender nor message id, so process skips the repeat check for it and uses the
    // "*" policy.
    p.type = NotificationKind::FriendRequest;
    p.priority = NotificationPriority::Normal;
    p.contact_name = text->text;
  } else if (const auto* system = std::get_if<NotificationSystem>(&event)) {
    p.type = NotificationKind::System;
    p.priority = NotificationPriority::High;
    p.preview = system->message;
    // The code serves as the sender, so a second system event with the same code within 30 s is a
    // repeat, even if its message differs.
    p.sender_id = "system:" + system->code;
  } else {
    return std::nullopt;  // a Notification event: the SSE channel's own, for the streams
  }
  return built(std::move(p));
}

NotificationEngine::NotificationEngine(ChannelList channels, std::shared_ptr<Database> db, base::Clock& clock,
                                       LocalTimeConverter local_time)
    : channels_(std::move(channels)),
      policies_(std::move(db), clock),
      clock_(clock),
      local_time_(std::move(local_time)) {}

asio::awaitable<void> NotificationEngine::run(base::BroadcastReceiver<NotificationEvent> receiver,
                                              base::CancellationToken cancel) {
  // Nearly all of an event's work blocks (the policy lookup, the inbox append, a desktop command):
  // on a strand of the blocking pool it runs in place, where a loop elsewhere would cross to the
  // pool and back for every step.
  co_await base::run_on_pool(run_here(std::move(receiver), std::move(cancel)));
}

asio::awaitable<void> NotificationEngine::run_here(base::BroadcastReceiver<NotificationEvent> receiver,
                                                   base::CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  // The first tick is due at once. The ticker and wake live in this frame because both coroutines
  // hold references to them, and the race returns only after both have ended.
  base::Ticker ticker(clock_, clock_.steady_now(), kMergeFlushPeriod);
  LoopWake wake;
  // The alarm never ends by itself: once the loop returns, the race stops it and waits for it.
  (void)co_await base::on_strand(loop(receiver, cancel, ticker, wake) || alarm(ticker, cancel, wake));
}

asio::awaitable<void> NotificationEngine::loop(base::BroadcastReceiver<NotificationEvent>& receiver,
                                               const base::CancellationToken& cancel, base::Ticker& ticker,
                                               LoopWake& wake) {
  for (;;) {
    // Checked between events only, so a stop lets the event in hand finish its deliveries first.
    if (cancel.is_cancelled()) co_return;
    // A due tick goes before the next event, waited for or not.
    if (clock_.steady_now() >= ticker.next_due()) {
      (void)co_await ticker.tick();
      co_await flush_merged();
      continue;
    }
    // Takes a queued event without suspending; the interruptible wait below is for an empty queue.
    auto item = receiver.try_receive();
    if (!item) {
      // Nothing is taken by a receive that the alarm interrupts: the item stays for the next one.
      wake.waiting = true;
      auto received = co_await receiver.async_receive(
          asio::bind_cancellation_slot(wake.interrupt.slot(), asio::as_tuple(asio::use_awaitable)));
      wake.waiting = false;
      // Detaches the finished receive, so that the signal is free for the next wait.
      wake.interrupt.slot().clear();
      if (std::get<0>(received)) continue;  // the tick or the shutdown: both checked above
      item = std::move(std::get<1>(received));
    }
    if (!*item) {
      // A closed broadcast ends the loop. Falling behind does not: the skipped events are lost,
      // their number is logged and the loop goes on.
      if (item->error().kind == base::BroadcastError::kClosed) co_return;
      base::log::warn(kEngineLogTarget, "notification engine receiver lagged", {{"skipped", item->error().skipped}});
      continue;
    }
    co_await handle_event(item->value());
  }
}

// Sleeps until each tick is due or the stop comes, and interrupts the loop's receive if it is
// waiting at that moment. It never flushes or delivers anything itself; the loop rechecks the
// token and the ticker after being woken.
asio::awaitable<void> NotificationEngine::alarm(const base::Ticker& ticker, const base::CancellationToken& cancel,
                                                LoopWake& wake) {
  using namespace asio::experimental::awaitable_operators;
  base::SteadyTime due = ticker.next_due();
  for (;;) {
    auto woke = co_await (cancel.cancelled() || clock_.sleep_until(due));
    // A loop busy with an event sees the time or the stop itself when it is done.
    if (wake.waiting) wake.interrupt.emit(asio::cancellation_type::terminal);
    // Index 0 is the cancelled side of the race. The token stays cancelled, so another round would
    // complete at once and spin.
    if (woke.index() == 0) break;
    // Moves on by at least one period even if the loop has not yet taken its tick. With due at 10
    // s and a busy loop's ticker still at 5 s, the next wake is at 15 s; sleeping until 5 s would
    // return at once, over and over.
    due = std::max(due + kMergeFlushPeriod, ticker.next_due());
  }
  // Stopped: wait to be stopped in turn by the loop's end, which a shutdown never interrupts.
  const base::CancellationToken never;
  // Returning here would win the race in run_here and cancel the loop, possibly in the middle of a
  // delivery.
  co_await never.cancelled();
}

asio::awaitable<void> NotificationEngine::handle_event(const NotificationEvent& event) {
  auto notification = notification_from_event(event, clock_.system_now());
  if (!notification) co_return;
  auto processed = co_await process(std::move(*notification));
  // An error costs this one notification; the loop carries on with the next event.
  if (!processed) {
    base::log::warn(kEngineLogTarget, "notification processing failed", {{"error", processed.error().display()}});
  }
}

// The order of the steps matters. The key is remembered before the policy is looked up, so a
// notification that was silenced or whose lookup failed still makes its repeats within 30 s
// disappear.
asio::awaitable<Result<void>> NotificationEngine::process(McpNotification notification) {
  PushParams& params = notification.params;
  DedupKey key{params.sender_id.value_or(""), params.message_id.value_or("")};
  // A key with just one part filled still counts: two messages from one sender without message ids
  // are repeats of each other. With both parts empty there is nothing to compare, so the check is
  // skipped.
  if ((!key.first.empty() || !key.second.empty()) && seen_recently(std::move(key))) {
    base::log::debug(kEngineLogTarget, "notification deduplicated");
    co_return Result<void>{};
  }
  // High-priority system notifications bypass policy, quiet hours and merging.
  if (params.type == NotificationKind::System && params.priority == NotificationPriority::High) {
    co_await deliver(notification);
    co_return Result<void>{};
  }
  const std::string target = params.sender_id.value_or(std::string(kTargetWithoutSender));
  auto policy = co_await policies_.resolve_policy(target);
  if (!policy) co_return fail(std::move(policy).error());
  if (!admitted(*policy, notification, target)) co_return Result<void>{};
  // Hidden only after admitted has run, because the keywords are matched against the preview.
  if (!policy->show_preview) params.preview.reset();
  if (params.type != NotificationKind::NewMessage) {
    co_await deliver(notification);
    co_return Result<void>{};
  }
  // Comes before merging so that the sidecar gets each admitted message by itself, including those
  // that merge_or_deliver folds away.
  co_await deliver_sidecar(notification);
  co_await merge_or_deliver(std::move(notification));
  co_return Result<void>{};
}

// Forgets expired keys before looking up the new one; otherwise an old key would still block its
// repeat. A key first seen at 0 s blocks repeats at 10 s and 29 s, and at 30 s counts as new.
bool NotificationEngine::seen_recently(DedupKey key) {
  const base::SteadyTime now = clock_.steady_now();
  while (!dedup_order_.empty() && now - dedup_order_.front().second >= kDedupMemory) {
    // The set entry goes first, while the queue's pointer into it is still needed to find it; the
    // pointer dangles until the pop on the next line.
    dedup_.erase(dedup_.find(*dedup_order_.front().first));
    dedup_order_.pop_front();
  }
  // Its first sight stands: a repeat never renews it.
  auto [remembered, first_sight] = dedup_.insert(std::move(key));
  if (!first_sight) return true;
  // Appending in order of a monotonic clock keeps the oldest key in front, so the purge can stop
  // at the first one that is still fresh.
  dedup_order_.emplace_back(&*remembered, now);
  return false;
}

// Policy kind and keywords come first, then quiet hours. Emergency keywords and exception contacts
// override quiet hours only: they do not rescue a notification that is silenced or lacks a
// required keyword.
bool NotificationEngine::admitted(const NotificationPolicy& policy, const McpNotification& notification,
                                  const std::string& target) {
  const auto& preview = notification.params.preview;
  switch (policy.policy) {
    case PolicyKind::Silent:
      base::log::debug(kEngineLogTarget, "notification silenced by policy", {{"sender", target}});
      return false;
    case PolicyKind::MentionOnly:
    case PolicyKind::Custom:
      if (!any_occurs_in(policy.keywords, preview)) return false;
      break;
    case PolicyKind::Active:
      break;
  }
  if (!policy.quiet_hours || !in_quiet_hours(*policy.quiet_hours)) return true;
  const auto& exempt = policy.exception_contacts;
  if (any_occurs_in(policy.emergency_keywords, preview) ||
      std::find(exempt.begin(), exempt.end(), target) != exempt.end()) {
    return true;
  }
  // The copy is taken before process hides the preview, so it still holds the text.
  if (held_back_.size() < kHeldBackLimit) held_back_.push_back(notification);
  return false;
}

bool NotificationEngine::in_quiet_hours(const QuietHours& quiet) const {
  const LocalTime now = local_time_(clock_.system_now());
  if (quiet.weekdays) {
    const auto& days = *quiet.weekdays;
    // The weekday is that of the current moment, so after midnight the new day counts. A list that
    // is present but empty means no quiet hours at all.
    if (std::find(days.begin(), days.end(), now.weekday) == days.end()) return false;
  }
  const int start = quiet.start_hour;
  const int end = quiet.end_hour;
  // The end hour is excluded. From 9 to 17, hour 16 is quiet and 17 is not; equal hours give an
  // empty range. A start above the end wraps past midnight: from 22 to 7, hours 23 and 6 are quiet
  // and 7 is not.
  if (start <= end) return start <= now.hour && now.hour < end;
  return now.hour >= start || now.hour < end;
}

// The outcome is only logged: a sidecar that fails or takes the message has no effect on the
// delivery that follows.
asio::awaitable<void> NotificationEngine::deliver_sidecar(const McpNotification& notification) {
  for (const auto& channel : channels_) {
    if (channel->name() != kSidecarChannelName || !channel->is_available()) continue;
    auto delivered = co_await channel->deliver(notification);
    if (!delivered) {
      base::log::warn(kEngineLogTarget, "sidecar delivery error",
                      {{"channel", channel->name()}, {"error", delivered.error().display()}});
    } else if (*delivered) {
      base::log::debug(kEngineLogTarget, "sidecar notification delivered", {{"channel", channel->name()}});
    }
  }
}

// The first message of a sender is shown at once and opens a window; later ones only raise its
// count. Opened at 3 s, a window has its deadline at 8 s: a message at 4 s makes the count 2 and
// is folded, and one at 9 s, if no tick came between, makes it 3 and delivers the merged
// notification itself.
asio::awaitable<void> NotificationEngine::merge_or_deliver(McpNotification notification) {
  const PushParams& params = notification.params;
  const base::SteadyTime now = clock_.steady_now();
  auto [open, opened] = merge_.try_emplace(params.sender_id.value_or(std::string(kMergeKeyWithoutSender)));
  if (opened) {
    // The window is recorded before the delivery, and its deadline runs from the time read above,
    // so a slow channel does not lengthen it.
    open->second = MergeEntry{params.contact_tier, params.sender_id, params.contact_name.value_or(""),
                              now + kMergeWindow, 1};
    co_await deliver(notification);
    co_return;
  }
  ++open->second.count;
  if (now < open->second.deadline) co_return;  // folded into the window's merged notification
  // Built before the erase, which destroys the entry it reads. The sender's next message then
  // opens a new window.
  const McpNotification merged = build_mcp_notification(open->second, clock_.system_now());
  merge_.erase(open);
  co_await deliver(merged);
}

asio::awaitable<void> NotificationEngine::flush_merged() {
  const base::SteadyTime now = clock_.steady_now();
  std::vector<std::pair<std::string, McpNotification>> merged;
  for (auto entry = merge_.begin(); entry != merge_.end();) {
    // A deadline equal to now is due, matching merge_or_deliver, which folds only while now is
    // before the deadline.
    if (entry->second.deadline > now) {
      ++entry;
      continue;
    }
    // A count of 1 means only the opening message came, and that was delivered when the window
    // opened.
    if (entry->second.count >= 2) {
      merged.emplace_back(entry->first, build_mcp_notification(entry->second, clock_.system_now()));
    }
    entry = merge_.erase(entry);
  }
  // In the senders' order, whatever order the windows are kept in.
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Deliveries start only after the walk over merge_ has ended, so nothing suspends while an
  // iterator into the map is in use.
  for (const auto& [sender, notification] : merged) co_await deliver(notification);
}

// The first pass does not stop at a success: each available ordinary channel gets the
// notification. An error and a plain false both count as not delivered, but only the error is
// logged here. The reference must stay valid until the last channel is done; the callers in this
// class keep the notification in their own coroutine frames.
asio::awaitable<void> NotificationEngine::deliver(const McpNotification& notification) {
  bool delivered_somewhere = false;
  for (const auto& channel : channels_) {
    const std::string_view name = channel->name();
    if (name == kFallbackChannelName || name == kSidecarChannelName || !channel->is_available()) continue;
    auto delivered = co_await channel->deliver(notification);
    if (!delivered) {
      base::log::warn(kEngineLogTarget, "delivery error", {{"channel", name}, {"error", delivered.error().display()}});
    } else if (*delivered) {
      base::log::debug(kEngineLogTarget, "notification delivered", {{"channel", name}});
      delivered_somewhere = true;
    }
  }
  if (delivered_somewhere) co_return;
  // The fallback pass stops at the first success, so at most one desktop channel shows the
  // notification.
  for (const auto& channel : channels_) {
    if (channel->name() != kFallbackChannelName || !channel->is_available()) continue;
    auto delivered = co_await channel->deliver(notification);
    if (!delivered) {
      base::log::warn(kEngineLogTarget, "OS notification delivery error", {{"error", delivered.error().display()}});
    } else if (*delivered) {
      base::log::debug(kEngineLogTarget, "notification delivered via OS fallback");
      co_return;
    }
  }
  base::log::info(kEngineLogTarget, "no notification channel available — message stored for later");
}

}  // namespace tavrel::agent::notifications
