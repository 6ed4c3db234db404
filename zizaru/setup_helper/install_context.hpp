#pragma once
// The record of what a native installation configured: "install-context.json" in the data
// directory it describes. Advisory: a missing or malformed file reads as no context.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/env.hpp"

namespace tavrel::zizaru::setup_helper {

enum class ServicePlatform { kMacosLaunchd, kLinuxSystemdUser, kLinuxSystemdSystem, kWindows, kUnsupported };
enum class ConfigTargetReason { kPluginOwner, kGatewayUser, kCurrentUser };

std::string_view platform_text(ServicePlatform platform);
std::string_view reason_text(ConfigTargetReason reason);

struct ConfigTarget {
  std::filesystem::path home;
  std::string user;
  ConfigTargetReason reason = ConfigTargetReason::kCurrentUser;
  bool operator==(const ConfigTarget&) const = default;
};

struct InstallContext {
  std::string installed_at;  // restamped by every save
  ServicePlatform platform = ServicePlatform::kMacosLaunchd;
  std::optional<std::string> service_user;
  std::optional<std::filesystem::path> service_home;
  std::filesystem::path data_dir;
  std::vector<ConfigTarget> config_targets;
  std::filesystem::path zizaru_path;
  std::optional<std::string> installed_target;
  bool operator==(const InstallContext&) const = default;
};

inline constexpr const char* kInstallContextFile = "install-context.json";

// Stamps `installed_at` with the current time and writes the context, pretty-printed, to
// "install-context.json" in its data_dir through a 0600 private sibling and a rename. Errors:
// "failed to serialize install context: {e}" (a path not UTF-8), ensure_data_dir_writable's text,
// "failed to write install-context.json: {e}".
base::Expected<void, std::string> save_install_context(InstallContext context,
                                                       const base::EnvReader& env = base::process_env_reader());

// The context's file text (installed_at as given).
base::Expected<std::string, std::string> install_context_text(const InstallContext& context);

// The context in `data_dir`, or none when the file is missing, unreadable or malformed.
std::optional<InstallContext> load_install_context(const std::filesystem::path& data_dir);
// The same from the file's text.
std::optional<InstallContext> parse_install_context(std::string_view text);

}  // namespace tavrel::zizaru::setup_helper
