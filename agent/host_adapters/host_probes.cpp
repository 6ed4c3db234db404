/*
 * Builds the process's probes on the first call; PATH is read only then, an unset one as empty.
 */
#include "agent/host_adapters/host_probes.hpp"

#include "base/env.hpp"

namespace tavrel::agent::host_adapters {

HostProbes& process_host_probes() {
  static HostProbes probes([] {
    HermesProbeConfig config;
    config.search_path = base::process_env_reader()("PATH").value_or("");
    return config;
  }());
  return probes;
}

}  // namespace tavrel::agent::host_adapters
