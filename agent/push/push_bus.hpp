#pragma once
// Raising events on the push bus, the broadcast the /v1/push/subscribe stream follows.
// Thread-safe: the bus has its own lock.

#include <cstddef>

#include "agent/services/notification_events.hpp"
#include "base/runtime/broadcast.hpp"

namespace tavrel::agent {

// Sends `event` to every current receiver; how many there are (0: nobody listens and the event is
// dropped, which is not an error).
std::size_t emit_push_event(const base::BroadcastSender<PushBusEvent>& bus, PushBusEvent event);

}  // namespace tavrel::agent
