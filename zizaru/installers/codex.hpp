#pragma once
// The Codex host step: [mcp_servers.tavrel] in ~/.codex/config.toml, edited as lines so the user's
// comments and layout stay. Blocking file work on one thread.

#include "base/env.hpp"
#include "zizaru/installers/host_step.hpp"

namespace tavrel::zizaru::installers {

// Installs or removes the entry (the project flag is ignored), previews on a dry run, says "no
// changes needed" when the bytes would not change, and otherwise replaces the file with a backup.
HostStepResult write_codex_toml_entry(const base::EnvReader& env, const HostStepInput& input, HostIo io);

}  // namespace tavrel::zizaru::installers
