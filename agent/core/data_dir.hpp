#pragma once
// Which data directory a process uses. Sources, first match wins: the process-wide directory fixed
// by profile activation; TAVREL_DATA_DIR (non-empty UTF-8); the first usable "TAVREL_DATA_DIR="
// line of the system environment file; the first usable "Environment=TAVREL_DATA_DIR=" line of the
// systemd unit; the home folder joined with ".tavrel". Nothing is cached and nothing is created.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace tavrel::agent {

struct DataDirSources {
  std::filesystem::path env_file = "/etc/tavrel/zizaru.env";
  std::filesystem::path unit_file = "/etc/systemd/system/tavrel-zizaru.service";
};

std::filesystem::path resolve_data_dir();
std::filesystem::path resolve_data_dir(const DataDirSources& sources);
// The same rule with the environment read through `env` (HOME included), so that callers with an
// environment of their own, and tests, never touch the process's.
std::filesystem::path resolve_data_dir(const DataDirSources& sources, const base::EnvReader& env);

// resolve_data_dir() joined with "agent.db".
std::filesystem::path agent_db_path();

// The value of the first line of `content` that begins with `prefix` and carries a non-empty value
// after trimming and quote removal; none when no line does.
std::optional<std::string> find_assignment(std::string_view content, std::string_view prefix);

}  // namespace tavrel::agent
