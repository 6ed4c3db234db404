#pragma once
// The host probes the status report places under "host_adapters": the Hermes prober, whose cache
// lives as long as this object, and the sources of the Claude Code probe. The process keeps one;
// tests make their own with a search path, a time limit and clocks of their choosing.

#include "agent/host_adapters/claude_code_probe.hpp"
#include "agent/host_adapters/hermes_probe.hpp"

namespace tavrel::agent::host_adapters {

class HostProbes {
 public:
  explicit HostProbes(HermesProbeConfig hermes) : hermes_(std::move(hermes)) {}

  HermesProber& hermes() { return hermes_; }

 private:
  HermesProber hermes_;
};

// The process's probes: Hermes looked up on the process's PATH, 2 s per child, the system clock.
HostProbes& process_host_probes();

}  // namespace tavrel::agent::host_adapters
