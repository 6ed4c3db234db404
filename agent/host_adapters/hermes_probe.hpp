#pragma once
// What the Hermes agent installed on this machine can do, read only from what its command line
// prints for "--version", "--help" and "kanban --help". One uncached probe starts at most four
// children, each ended (SIGKILL to its group, then reaped) at the time limit, 2 s by default, so it
// takes at most about 8 s; results are kept for 60 s per prober. The probe never fails: every
// problem shows in `probe_status`.
//
// Children are started by name on the search path the prober is given, with standard input from
// /dev/null (in mcp-server the process's own standard input is the JSON-RPC pipe).

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime/async_mutex.hpp"
#include "base/time.hpp"

namespace tavrel::agent::host_adapters {

struct HermesProbe {
  bool host_detected = false;
  std::optional<std::string> host_version;
  std::optional<std::string> host_release_tag;
  std::optional<bool> kanban_supported;
  std::optional<bool> goal_supported;
  bool workflow_available_but_disabled = false;
  std::string_view probe_status = "binary_missing";
  bool operator==(const HermesProbe&) const = default;
};

// Members in the order hosts read them; "workflow_mode" is always "off".
nlohmann::ordered_json to_json(const HermesProbe& probe);

// The first token of `text` that reads as a three-part version ("v0.13.2-rc1" gives "0.13.2").
std::optional<std::string> find_hermes_version(std::string_view text);
// The first token of the form v, four digits, ".", digits, ".", digits.
std::optional<std::string> find_hermes_release_tag(std::string_view text);
// True for a version past the 0.12 line (major not 0, or minor 13 or more).
bool is_newer_than_v012(std::string_view version);

struct HermesProbeConfig {
  std::string search_path;  // the PATH the children are looked up on
  std::chrono::nanoseconds time_limit = std::chrono::seconds(2);
  base::Clock* cache_clock = nullptr;  // the cache's age; nullptr: the system clock
};

class HermesProber {
 public:
  explicit HermesProber(HermesProbeConfig config);

  // The cached record when younger than 60 s (or when the clock went back), else a fresh probe
  // stored in the cache. Concurrent callers wait for the probe in progress and share its record.
  boost::asio::awaitable<HermesProbe> probe();
  boost::asio::awaitable<HermesProbe> probe_uncached();

  // Children started since the prober was made (for tests of the cache).
  unsigned children_started() const { return children_started_.load(); }

 private:
  struct Cached {
    base::SteadyTime at;
    HermesProbe probe;
  };

  HermesProbeConfig config_;
  base::Clock& clock_;
  base::AsyncMutex mutex_;
  std::optional<Cached> cached_;  // guarded by mutex_
  std::atomic<unsigned> children_started_{0};
};

}  // namespace tavrel::agent::host_adapters
