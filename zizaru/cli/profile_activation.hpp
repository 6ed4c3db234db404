#pragma once
// `serve --profile`: binds the process to a registered profile before any daemon work. It fixes the
// data directory and key-store policy once for the process and exports the profile's identity and
// IPC settings into the environment. Runs on the serve task before any task that reads the
// environment has started.

#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/log/log.hpp"
#include "zizaru/cli/cli.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {

// What activation will do, decided without touching the process.
struct ActivationPlan {
  bool clear_current_profile_only = false;  // neither option given
  ProfileRecord record;
  std::string profile_id;
  base::log::Level level = base::log::Level::kInfo;
  std::string message;  // the INFO line, or the WARN line when TAVREL_DATA_DIR disagrees
};

using RegistryLoader = base::Expected<ProfileRegistry, std::string> (*)();

// The decision: refusals carry their final texts ("profile registry load: ...", "--profile-mode
// requires --profile; ...", "profile '{}' not registered; ...", "profile '{}' registered as
// mode=...; --profile-mode ... rejected (...)"). `env_data_dir` is TAVREL_DATA_DIR when it is set and
// valid UTF-8.
base::Expected<ActivationPlan, std::string> plan_activation(const std::optional<std::string>& profile,
                                                            std::optional<ProfileMode> mode, RegistryLoader loader,
                                                            const std::optional<std::string>& env_data_dir);

// Applies plan_activation to the process: the log line, the two once-values ("init_data_dir: ...",
// "init_keystore_policy: ..." when already fixed) and the environment. A refusal changes nothing.
base::Expected<void, std::string> activate_profile(const std::optional<std::string>& profile,
                                                   std::optional<ProfileMode> mode,
                                                   RegistryLoader loader = &load_registry);

// Whether two paths name the same place component by component ("a/b/" and "a/./b" equal "a/b").
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavrel::zizaru
