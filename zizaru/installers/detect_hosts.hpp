#pragma once
// Finding the MCP hosts installed on this machine for `install --host auto`: their configuration
// files under the home directory first, and only when none is there, the running processes.
// Blocking file and /proc reads; safe from any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "zizaru/installers/install_host.hpp"

namespace tavrel::zizaru::installers {

enum class DetectionSource { kFileCheck, kProcessScan };

struct DetectedHost {
  std::filesystem::path path;  // the configuration file found, or the executable of the process found
  DetectionSource source = DetectionSource::kFileCheck;
  InstallHost host = InstallHost::kAuto;
};

// One running process as the platform lists it.
struct ListedProcess {
  std::string name;             // its command name
  std::filesystem::path executable;  // empty when it cannot be read
};

// Lists the running processes in the platform's order.
using ProcessLister = std::function<std::vector<ListedProcess>()>;

// Every process of /proc with its comm and the target of its exe link; a process that ends or
// cannot be read while listing is skipped or listed without executable.
std::vector<ListedProcess> list_proc_processes();

// The hosts found, in the order Hermes, Claude Desktop, Claude Code, Cursor, Codex for files
// (at most one of each), or in process order for the scan; possibly empty; never fails.
std::vector<DetectedHost> detect_hosts(const base::EnvReader& env, const ProcessLister& lister);
// The same with this process's environment and /proc.
std::vector<DetectedHost> detect_hosts();

}  // namespace tavrel::zizaru::installers
