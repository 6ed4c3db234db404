/*
 * Keeps a process-wide list of live captures and copies each event it is handed into those whose
 * filter admits it. A capture's constructor adds its shared state to the list and its destructor
 * removes it. Recording and filter checks work on a snapshot of that list, so the registry mutex
 * is released before a state's own mutex is taken and the two are never held together.
 */
#include "base/log/capture.hpp"

#include "base/log/dispatch.hpp"
#include "base/log/filter.hpp"
#include "base/log/format.hpp"
#include "base/log/no_destructor.hpp"

#include <algorithm>
#include <mutex>

namespace tavrel::base::log {

struct ScopedCapture::State {
  explicit State(Filter f) : filter(std::move(f)) {}
  const Filter filter;
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;  // guarded by mutex
};

namespace detail {

std::atomic<int> g_capture_count{0};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScopedCapture::State>> live;  // guarded by mutex
};

Registry& registry() {
  static NoDestructor<Registry> r;
  return r.get();
}

// Copied under the lock, used after it, so a capture ending meanwhile stays valid.
std::vector<std::shared_ptr<ScopedCapture::State>> live_captures() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.live;
}

}  // namespace

bool captures_admit(Level level, std::string_view target) {
  const auto live = live_captures();
  return std::any_of(live.begin(), live.end(), [&](const auto& s) { return s->filter.admits(level, target); });
}

void record_captures(const EventView& e) {
  const auto live = live_captures();
  for (const auto& s : live) {
    // captures_admit answers for all captures at once, so each filter is asked again here: one
    // capture may admit the event while another does not.
    if (!s->filter.admits(e.level, e.target)) continue;
    CapturedEvent ce{e.time, e.level, std::string(e.target), std::string(e.message), {}, {}};
    for (const auto& f : e.fields) {
      std::string rendered;
      append_value(rendered, f.value);
      ce.fields.emplace_back(std::string(f.name), std::move(rendered));
    }
    // Rendered before the state's mutex is taken, so that lock covers only the append.
    format_line(ce.file_line, e, false);
    ce.file_line.pop_back();
    const std::lock_guard lock(s->mutex);
    s->events.push_back(std::move(ce));
  }
}

}  // namespace detail

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  // A field rendered as empty text looks the same as a missing one; has_field tells them apart.
  return {};
}

bool CapturedEvent::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

ScopedCapture::ScopedCapture(std::string_view filter)
    : state_(std::make_shared<State>(Filter::parse(filter).value_or(Filter::default_filter()))) {
  auto& r = detail::registry();
  const std::lock_guard lock(r.mutex);
  r.live.push_back(state_);
  // Relaxed, since the count guards no data: the mutex orders access to the list itself.
  detail::g_capture_count.fetch_add(1, std::memory_order_relaxed);
}

ScopedCapture::~ScopedCapture() {
  auto& r = detail::registry();
  const std::lock_guard lock(r.mutex);
  // Compares pointers, so another capture with an equal filter stays; a recording under way may
  // still append to this state through its snapshot.
  std::erase(r.live, state_);
  detail::g_capture_count.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  const std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<CapturedEvent> ScopedCapture::events_with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  const std::lock_guard lock(state_->mutex);
  std::copy_if(state_->events.begin(), state_->events.end(), std::back_inserter(out),
               [&](const CapturedEvent& e) { return e.message == message; });
  return out;
}

void ScopedCapture::clear() {
  const std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace tavrel::base::log
