#pragma once
// Internal: the link between emit() and the live test captures.

#include "base/log/format.hpp"

#include <atomic>

namespace tavrel::base::log::detail {

// Number of live captures; emit() looks at the captures only when it is not zero.
extern std::atomic<int> g_capture_count;
bool captures_admit(Level level, std::string_view target);
void record_captures(const EventView& event);

}  // namespace tavrel::base::log::detail
