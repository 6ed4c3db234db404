#pragma once
// The push bus, the broadcast that the /v1/push/subscribe stream follows: raising events on it,
// counting its followers, and the JSON form of its events, the data of every "push" event.
// Thread-safe: the bus has its own lock; the writer is a pure function.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "agent/services/notification_events.hpp"
#include "base/runtime/broadcast.hpp"

namespace tavrel::agent {

// Sends `event` to every current receiver, a NewInboxMessage with its preview shortened first
// (notifications::truncate_preview); how many receivers there are (0: nobody listens and the event
// is dropped, which is not an error).
std::size_t emit_push_event(const base::BroadcastSender<PushBusEvent>& bus, PushBusEvent event);

// The live receivers of the bus, read under its lock.
std::size_t push_bus_receiver_count(const base::BroadcastSender<PushBusEvent>& bus);

// {"kind":{"<KindName>":{fields in declaration order}},"timestamp_ms":N}: the kind as an object with
// exactly one member named after it, an absent milestone as null. Texts are copied as they are, so
// a writer dumps the value with invalid UTF-8 replaced.
nlohmann::ordered_json push_bus_event_json(const PushBusEvent& event);

}  // namespace tavrel::agent
