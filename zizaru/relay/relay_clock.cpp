#include "zizaru/relay/relay_clock.hpp"

namespace tavrel::zizaru {

std::int64_t RelayClock::now() const {
  return static_cast<std::int64_t>(clock_.unix_seconds_now()) + drift();
}

std::int64_t RelayClock::drift_from(std::uint64_t server_timestamp) const {
  return static_cast<std::int64_t>(server_timestamp) - static_cast<std::int64_t>(clock_.unix_seconds_now());
}

}  // namespace tavrel::zizaru
