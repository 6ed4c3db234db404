#pragma once
// The Hermes host: the "tavrel" server under "mcp_servers" in Hermes's YAML configuration, which
// may sit in any of four layouts. The YAML is parsed and written back whole (its comments do not
// survive, so every write keeps a backup); scalars the file had quoted stay quoted, so a quoted
// "123" or "yes" never comes back as a number or a boolean. Blocking file work on one thread.

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host_adapters/hermes_probe.hpp"
#include "base/env.hpp"
#include "zizaru/installers/hermes_aux.hpp"
#include "zizaru/installers/host_step.hpp"

namespace tavrel::zizaru::installers {

inline constexpr std::array<std::string_view, 4> kHermesConfigCandidates = {
    "~/.hermes/config.yaml", "~/.hermes/config.yml", "~/.hermes/hermes-agent/config.yaml",
    "~/.hermes/hermes-agent/config.yml"};

// The first candidate whose status can be read, else the first candidate; expanded.
std::filesystem::path hermes_config_path(const base::EnvReader& env);

// The configuration text with "mcp_servers"."tavrel" set (a non-mapping "mcp_servers" replaced,
// flat "command"/"args"/"env" remains removed). Errors: "parse existing YAML: {e}. Refusing to
// overwrite potentially hand-edited non-YAML content.", "top-level YAML must be a mapping",
// "serialize YAML: {e}".
base::Expected<std::string, std::string> hermes_install_edit(std::string_view text, const HostStepInput& input);

// The configuration text without "mcp_servers"."tavrel" (and without an emptied "mcp_servers");
// a root that is no mapping leaves the text as it was. Errors: "parse existing YAML: {e}",
// "serialize YAML: {e}".
base::Expected<std::string, std::string> hermes_uninstall_edit(std::string_view text);

// What a Hermes install reads besides the host files: the folder of the verified manifest that lists
// the push IPC files, the release key it must be signed with (none: the built-in key) and how the
// files are fetched.
struct HermesInstallContext {
  std::filesystem::path data_dir;
  std::optional<std::string> manifest_key_hex;
  AuxFetchSettings fetch;
};

// Writes the entry into the file hermes_config_path chooses, after fetching and verifying every
// push IPC file the manifest lists (any failure there leaves the configuration untouched), then
// installs those files and prints the durable-workflow report. A dry run prints the diff and the
// download plan and fetches and writes nothing. Errors: the edit's, "read {path}: {e}",
// "aux_files supply-chain verify FAILED — install aborted before any config write: {reason}",
// "mkdir {parent}: {e}", "atomic write {path}: {e}", and install_hermes_aux_files' when the entry
// was already registered.
HostStepResult install_hermes(const base::EnvReader& env, const HostStepInput& input, HostIo io,
                              const HermesInstallContext& context);

// The report's lines for one probe record, each ending with a line feed.
std::string hermes_workflow_report(const agent::host_adapters::HermesProbe& probe);

// Probes the Hermes found on env's PATH and prints hermes_workflow_report to `err`.
void print_hermes_workflow_report(const base::EnvReader& env, std::ostream& err);

// Removes the entry from every existing layout; each layout's failure is a warning and the next
// layout is still processed. Never fails.
void uninstall_hermes(const base::EnvReader& env, bool dry_run, HostIo io);

}  // namespace tavrel::zizaru::installers
