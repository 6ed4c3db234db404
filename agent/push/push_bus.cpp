#include "agent/push/push_bus.hpp"

namespace tavrel::agent {

std::size_t emit_push_event(const base::BroadcastSender<PushBusEvent>& bus, PushBusEvent event) {
  return bus.send(std::move(event));
}

}  // namespace tavrel::agent
