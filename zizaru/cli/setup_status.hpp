#pragma once
// The `setup-status` command: the local installation described in one JSON document (or a short
// text form), so that a host adapter or install script can decide what to tell the user, also with
// the daemon down. It reads only local facts: files of the data and home directories, whether
// something accepts connections on the daemon's IPC endpoint, the systemd unit's state and the
// running executable's digest. It sends nothing to the daemon, opens no database and changes
// nothing; every failed probe leaves its fact at its default.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/time.hpp"
#include "zizaru/config/data_dir.hpp"

namespace tavrel::zizaru {

// Everything setup-status reads besides its files, and where it writes; tests replace each. The
// unit file of `data_dir_sources` is also the one whose presence lets systemctl decide.
struct SetupStatusSeams {
  base::EnvReader env = base::process_env_reader();  // PATH included: the children's look-up
  DataDirSources data_dir_sources;
  std::function<std::optional<std::filesystem::path>()> executable;    // empty: /proc/self/exe
  std::function<std::optional<std::filesystem::path>()> account_home;  // empty: the user database
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(1);
  // Bound of each child (systemctl, shasum); at the limit the child counts as failed.
  std::chrono::milliseconds child_time_limit = std::chrono::seconds(2);
  base::Clock* clock = nullptr;  // measures the child limit; none: the system clock
  std::ostream* out = nullptr;   // none: standard output
};

struct SetupFacts {
  std::string state;
  bool security_bypassed = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> binary_sha256;
  bool installed = false;
  bool daemon_running = false;
  bool via_systemctl = false;
  bool drift = false;
  std::optional<std::string> drift_reason;
  std::string host;
  std::optional<std::string> suggested_action;
  std::string push_route_status;
};

// Whether something accepts a connection on `ipc.sock` of `data_dir` or, failing that, on the TCP
// `address` (a name is resolved and its addresses tried in turn). Each attempt is bounded by
// `timeout`; nothing is sent; every failure means false.
boost::asio::awaitable<bool> probe_daemon_listening(std::filesystem::path data_dir, std::string address,
                                                    std::chrono::milliseconds timeout);

boost::asio::awaitable<SetupFacts> gather_setup_facts(const SetupStatusSeams& seams);

// The 17 members in their fixed order, "schema_version" last.
nlohmann::ordered_json setup_status_document(const SetupFacts& facts);
// The text form, values in column 17. No command-line option asks for it.
std::string setup_status_text(const SetupFacts& facts);

// Prints the document (`json`) or the text form; the exit status, always 0.
boost::asio::awaitable<int> run_setup_status(bool json, SetupStatusSeams seams = {});

}  // namespace tavrel::zizaru
