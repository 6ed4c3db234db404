#pragma once
// The two probes every operation shares: whether the daemon of a data directory answers its health
// check, and which versions of the program the machine has. Both only read and never fail.
// Synchronous; safe from any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

// "GET /healthz" on `data_dir`/ipc.sock, else on 127.0.0.1:`paths.tcp_probe_port`; true when the
// first read of either answer holds "200". Each blocking step is bounded by 2 s.
bool helper_probe_daemon(const std::filesystem::path& data_dir, const SetupPaths& paths);

// The versions of the running executable and of the `tavrel-zizaru` on PATH (their `--version`
// output, each run bounded by 5 s; a run cut at the limit gives none), and the `latest_version` of
// "manifest.json" in the agent's data directory. `running_daemon` is always none.
DetectedVersions detect_versions(const SetupPaths& paths);

// The first white-space separated piece of `output` that contains a ".".
std::optional<std::string> version_from_output(std::string_view output);

// The regular file `name` in the first PATH entry that holds one (an empty entry stands for
// the current directory); none when PATH is unset or no entry holds it.
std::optional<std::filesystem::path> find_on_search_path(const SetupPaths& paths, std::string_view name);

inline constexpr std::chrono::seconds kVersionRunLimit{5};

}  // namespace tavrel::zizaru::setup_helper
