/*
 * Offers each event to two independent receivers, the installed pipeline and the captures, so
 * captures can receive events even when no pipeline is installed.
 */
#include "base/log/log.hpp"

#include "base/log/dispatch.hpp"
#include "base/log/pipeline.hpp"

#include <chrono>

namespace tavrel::base::log {

bool enabled(Level level, std::string_view target) {
  const Pipeline* p = installed_pipeline();
  if (p != nullptr && p->filter().may_admit(level) && p->filter().admits(level, target)) return true;
  return detail::g_capture_count.load(std::memory_order_relaxed) != 0 && detail::captures_admit(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Pipeline* p = installed_pipeline();
  const bool to_pipeline = p != nullptr && p->filter().may_admit(level) && p->filter().admits(level, target);
  // A zero count skips the capture lookup altogether.
  const bool to_captures =
      detail::g_capture_count.load(std::memory_order_relaxed) != 0 && detail::captures_admit(level, target);
  if (!to_pipeline && !to_captures) return;
  // Built only once a receiver has admitted the event, so both get the same time. It borrows the
  // caller's text and fields, which last only for this call.
  const EventView event{std::chrono::system_clock::now(), level, target, message,
                        std::span<const Field>(fields.begin(), fields.size())};
  if (to_pipeline) p->write(event);
  if (to_captures) detail::record_captures(event);
}

}  // namespace tavrel::base::log
