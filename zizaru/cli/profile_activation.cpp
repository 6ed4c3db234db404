/*
 * Turns the --profile and --profile-mode options into a decision, then applies it to the process.
 * plan_activation works only from its arguments and the registry it loads, and returns an
 * ActivationPlan or a refusal text. activate_profile hands it the current TAVREL_DATA_DIR, logs
 * the planned line, fixes the data directory and key-store policy, and writes the environment
 * last. TAVREL_DATA_DIR must be read before it is overwritten, because the plan compares the
 * operator's value with the record's directory.
 */
#include "zizaru/cli/profile_activation.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"
#include "zizaru/config/process_once.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::profile";

// Iterating a path yields an empty last part for a trailing slash and "." for a dot segment. Both
// are dropped, so "a/./b/" becomes {"a", "b"}. The disk is not consulted: ".." stays a part and
// symbolic links are not followed.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// An unset variable and one that is not valid UTF-8 both give nullopt, while one set to empty text
// gives an empty string. The copy is needed because a later setenv may invalidate the pointer from
// getenv.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.is_absolute() != b.is_absolute()) return false;
  return components(a) == components(b);
}

base::Expected<ActivationPlan, std::string> plan_activation(const std::optional<std::string>& profile,
                                                            std::optional<ProfileMode> mode, RegistryLoader loader,
                                                            const std::optional<std::string>& env_data_dir) {
  ActivationPlan plan;
  // The loader is not called on this path, so a start without either option does not depend on a
  // readable registry.
  if (!profile && !mode) {
    plan.clear_current_profile_only = true;
    return plan;
  }
  auto registry = loader();
  if (!registry) return base::unexpected(fmt::format("profile registry load: {}", registry.error()));
  if (!profile) {
    return base::unexpected(std::string(
        "--profile-mode requires --profile; the registry is the source of truth for mode when only an id is supplied"));
  }
  // Points into the local registry and is valid only inside this function, which is why
  // plan.record takes a copy. If two records share an id, the first one is used.
  const ProfileRecord* found = nullptr;
  for (const auto& r : registry->profiles) {
    if (r.profile_id == *profile) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    return base::unexpected(fmt::format(
        "profile '{0}' not registered; run `tavrel-zizaru profiles register --profile {0} --host-kind <kind>` first",
        *profile));
  }
  // An omitted mode accepts whatever the record holds. A given one must match: Shared for a record
  // registered as Independent is refused.
  if (mode && *mode != found->mode) {
    return base::unexpected(fmt::format(
        "profile '{}' registered as mode={}; --profile-mode {} rejected (a single CLI invocation cannot cross the "
        "Independent↔Shared keystore boundary)",
        *profile, profile_mode_display(found->mode), profile_mode_display(*mode)));
  }
  plan.record = *found;
  plan.profile_id = *profile;
  const std::string_view shown_mode = profile_mode_display(found->mode);
  // With a record at /srv/t/p1, the value "/srv/t/./p1/" keeps the default INFO line, while
  // "/srv/t/p2" switches to the warning. The record's directory is used either way.
  if (env_data_dir && !same_path_components(*env_data_dir, found->data_dir)) {
    plan.level = base::log::Level::kWarn;
    plan.message = fmt::format(
        "serve --profile {} resolved via registry → data_dir={} mode={}; TAVREL_DATA_DIR={} ignored (ADR-051 §2.3 — "
        "--profile wins)",
        *profile, found->data_dir, shown_mode, *env_data_dir);
  } else {
    plan.message = fmt::format("serve --profile {} resolved via registry → data_dir={} mode={}", *profile,
                               found->data_dir, shown_mode);
  }
  return plan;
}

base::Expected<void, std::string> activate_profile(const std::optional<std::string>& profile,
                                                   std::optional<ProfileMode> mode, RegistryLoader loader) {
  auto plan = plan_activation(profile, mode, loader, env_text("TAVREL_DATA_DIR"));
  if (!plan) return base::unexpected(std::move(plan).error());
  // Only TAVREL_CURRENT_PROFILE is removed, so a value inherited from the parent process does not
  // name a profile that this run did not select. The other variables stay as inherited.
  if (plan->clear_current_profile_only) {
    ::unsetenv("TAVREL_CURRENT_PROFILE");
    return {};
  }
  // Logged before the two once-values are set, so the line appears even when one of them is
  // refused.
  base::log::emit(plan->level, kTarget, plan->message);
  const ProfileRecord& record = plan->record;
  if (auto set = set_process_data_dir(record.data_dir); !set) {
    return base::unexpected(fmt::format("init_data_dir: {}", set.error()));
  }
  if (auto set = set_keystore_policy(record.mode == ProfileMode::Independent); !set) {
    return base::unexpected(fmt::format("init_keystore_policy: {}", set.error()));
  }
  // Nothing else runs yet that reads the environment, so these writes race with no reader.
  ::setenv("TAVREL_DATA_DIR", record.data_dir.c_str(), 1);
  ::setenv("TAVREL_PROFILE_ID", plan->profile_id.c_str(), 1);
  ::setenv("TAVREL_CURRENT_PROFILE", plan->profile_id.c_str(), 1);
  ::setenv("TAVREL_HOST_KIND", std::string(host_kind_text(record.host_kind)).c_str(), 1);
  ::setenv("TAVREL_PROFILE_MODE", std::string(profile_mode_text(record.mode)).c_str(), 1);
  ::setenv("TAVREL_IPC_TRANSPORT", std::string(ipc_transport_text(record.ipc_transport)).c_str(), 1);
  // The endpoint is an address only for TCP; for a kUds record it is a socket path.
  if (record.ipc_transport == IpcTransport::kTcp) ::setenv("TAVREL_IPC_ADDR", record.ipc_endpoint.c_str(), 1);
  return {};
}

}  // namespace tavrel::zizaru
