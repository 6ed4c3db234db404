/*
 * Gathers start-up steps that turn the environment and the metadata table into log lines, a stored
 * setting or a returned choice. They take the outside world as parameters (an environment reader,
 * the boot-id path, the sysctl runner), so a caller can supply its own. The steps do not build on
 * one another, except that the sysctl runner is the default second source for the boot identity.
 * Failures become a log line, an empty optional or a fallback value. The only state this code
 * keeps between calls is the random fallback identity.
 */
#include "zizaru/daemon/startup.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/services/accept_intro_key.hpp"
#include "base/hex.hpp"
#include "base/home_dir.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/random.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kStartupLogTarget = "tavrel_zizaru::daemon";
// The boot identity is read once per start, before the daemon serves: a stuck sysctl must not
// hold the start.
constexpr std::chrono::seconds kSysctlTimeLimit{2};

// Strips six ASCII blanks by direct comparison, so the locale plays no part. Text made only of
// blanks comes back empty, which boot_identity relies on to reject a source.
std::string trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}


std::string redacted_or_none(const std::optional<std::string>& url) {
  return url ? base::redact_url_userinfo(*url) : std::string("none");
}

std::string config_or_none(const std::optional<ProxyConfig>& config) {
  return config ? debug_string(*config) : std::string("none");
}

}  // namespace

void log_proxy_snapshot(const EnvReader& env) {
  const std::optional<std::string> cli = cli_relay_proxy();
  const char* const names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "WSS_PROXY", "wss_proxy"};
  // The slots follow the order of `names`, and the log fields below pick them by index (0 is
  // HTTPS_PROXY, 5 is wss_proxy), so the two lists must change together.
  std::array<std::optional<std::string>, 6> values;
  bool any_env_set = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = utf8_env(env, names[i]);
    any_env_set = any_env_set || values[i].has_value();
  }
  // The upper-case name wins; the lower-case one is read only when the first gives no value.
  std::optional<std::string> no_proxy = utf8_env(env, "NO_PROXY");
  if (!no_proxy) no_proxy = utf8_env(env, "no_proxy");
  // No host is passed here, whereas the upgrade check passes the host of its own URL, so this
  // snapshot is not tied to one destination.
  const auto relay = resolve_proxy(ProxyTarget::Relay, cli, std::nullopt, env);
  const auto upgrade = resolve_proxy(ProxyTarget::Https, cli, std::nullopt, env);

  base::log::info("tavrel::proxy::startup",
                  "V0110-DAEMON-03: proxy startup snapshot (re-read on every daemon restart; no cached "
                  "process-globals besides --relay-proxy CLI flag)",
                  {{"cli_relay_proxy", redacted_or_none(cli)},
                   {"cli_disable_direct_relay", cli_disable_direct_relay()},
                   {"env_HTTPS_PROXY", redacted_or_none(values[0])},
                   {"env_https_proxy", redacted_or_none(values[1])},
                   {"env_ALL_PROXY", redacted_or_none(values[2])},
                   {"env_all_proxy", redacted_or_none(values[3])},
                   {"env_WSS_PROXY", redacted_or_none(values[4])},
                   {"env_wss_proxy", redacted_or_none(values[5])},
                   {"env_NO_PROXY", no_proxy ? *no_proxy : std::string("none")},
                   {"any_env_set", any_env_set},
                   {"relay_effective", config_or_none(relay)},
                   {"upgrade_effective", config_or_none(upgrade)}});

  const auto shown = [](const ProxyConfig& c) { return base::redact_url_userinfo(c.url); };
  std::string message;
  // The order of the tests carries the dereferences: once this one fails at least one proxy is
  // set, so `!relay` alone later implies `upgrade`, and the last two branches have both.
  if (!relay && !upgrade) {
    message = "V0110-DAEMON-03: no proxy resolved — daemon will connect direct";
  } else if (relay && !upgrade) {
    message = fmt::format("V0110-DAEMON-03: proxy active for relay only via {} ({}); upgrade-check direct",
                          shown(*relay), relay->source);
  } else if (!relay) {
    message = fmt::format("V0110-DAEMON-03: proxy active for upgrade-check only via {} ({}); relay direct",
                          shown(*upgrade), upgrade->source);
  } else if (relay->url == upgrade->url) {  // the raw texts decide, not their redacted forms
    message = fmt::format("V0110-DAEMON-03: proxy active for relay+upgrade-check via {} ({})", shown(*relay),
                          relay->source);
  } else {
    message = fmt::format("V0110-DAEMON-03: proxy active — relay={} ({}), upgrade-check={} ({})", shown(*relay),
                          relay->source, shown(*upgrade), upgrade->source);
  }
  base::log::info("tavrel_zizaru::proxy", message);
}

void apply_interface_language(agent::Database& db, const EnvReader& env) {
  const auto raw = utf8_env(env, "TAVREL_UI_LANG");
  if (!raw) return;
  std::string locale;
  // The match is exact and case-sensitive: "zh-Hans" becomes "zh-CN", while "ZH" or "zh-TW" leaves
  // through the silent return and the stored locale is not even read.
  if (*raw == "zh" || *raw == "zh-CN" || *raw == "zh-Hans") {
    locale = "zh-CN";
  } else if (*raw == "en" || *raw == "en-US" || *raw == "en-GB") {
    locale = "en";
  } else {
    return;
  }
  auto current = agent::metadata_get(db, "preferred_locale");
  // A failed read counts as nothing stored, so the write is still tried. With TAVREL_UI_LANG=zh, a
  // stored "en" becomes "zh-CN" and a stored "fr" stays.
  const std::optional<std::string> stored = current ? *current : std::nullopt;
  // A locale the user chose stays; only the default ("en", empty or none) yields to the variable.
  if (stored && !stored->empty() && *stored != "en") return;
  if (auto written = agent::metadata_upsert(db, "preferred_locale", locale); !written) {
    base::log::warn(kStartupLogTarget, "C1: failed to set preferred_locale from TAVREL_UI_LANG",
                    {{"error", written.error().display()}});
    return;
  }
  base::log::info(kStartupLogTarget,
                  fmt::format("C1: TAVREL_UI_LANG={} applied to metadata.preferred_locale={}", *raw, locale));
}

void ensure_accept_intro_step(agent::AgentCore& core) {
  // The database, keystore and clock are dereferenced without a check, so the core must be fully
  // built before this step runs.
  auto made = agent::ensure_accept_intro_keypair(*core.db, *core.keystore, *core.clock);
  if (!made) {
    base::log::warn(kStartupLogTarget, "failed to ensure X25519 keypair for accept-intro mode",
                    {{"error", made.error()}});
    return;
  }
  base::log::info(kStartupLogTarget, "accept-intro mode: X25519 keypair ready");
}

std::optional<std::vector<std::filesystem::path>> skill_watcher_gate(agent::Database& db, const EnvReader& env) {
  auto enabled = agent::metadata_get(db, "skill_autoshare_enabled");
  // A failed read, a missing row and any value other than the exact text "true" all count as off,
  // so "1" or "TRUE" does not start the watcher.
  if (!enabled || !*enabled || **enabled != "true") {
    base::log::info(kStartupLogTarget,
                    "FWD-SKILL-01: skill_autoshare_enabled != 'true' in metadata; watcher NOT spawned (feature opt-in)");
    return std::nullopt;
  }
  const std::optional<std::filesystem::path> home = base::home_directory(env);
  // The home directory is required even when TAVREL_HOME supplies the base, because the gate stops
  // here before that variable is read.
  if (!home) {
    base::log::warn(kStartupLogTarget, "FWD-SKILL-01: no $HOME; watcher cannot start");
    return std::nullopt;
  }
  std::vector<std::filesystem::path> dirs;
  const auto tavrel_home = utf8_env(env, "TAVREL_HOME");
  const std::filesystem::path base = tavrel_home ? std::filesystem::path(*tavrel_home)
                                                 : std::filesystem::path(*home) / ".tavrel";
  // With an error code the directory tests do not throw: a directory that cannot be examined
  // counts as missing and is left out of the list.
  std::error_code ec;
  if (std::filesystem::is_directory(base / "canonical-skills", ec)) dirs.push_back(base / "canonical-skills");
  if (utf8_env(env, "TAVREL_TEAM_ACCOUNT") == std::optional<std::string>("1")) {
    const auto openclaw = std::filesystem::path(*home) / ".openclaw" / "skills";
    if (std::filesystem::is_directory(openclaw, ec)) dirs.push_back(openclaw);
  }
  if (dirs.empty()) {
    base::log::info(kStartupLogTarget,
                    "FWD-SKILL-01: no watched dirs available (canonical-skills dir missing); watcher NOT spawned");
    return std::nullopt;
  }
  return dirs;
}

std::optional<std::string> run_sysctl_boottime() {
  base::ChildSpec spec;
  spec.program = "sysctl";
  spec.args = {"-n", "kern.boottime"};
  spec.stdout_spec.cap = 4096;
  spec.stderr_spec.capture = false;
  spec.time_limit = kSysctlTimeLimit;
  const auto outcome = base::run_child_blocking(std::move(spec));
  // `outcome` is tested first because the other two tests read through it. A failed launch, a run
  // cut off at the limit and an unsuccessful exit all give the same empty answer, which sends
  // boot_identity on to its fallback.
  if (!outcome || outcome->timed_out || !outcome->succeeded()) return std::nullopt;
  return trim(base::to_utf8_lossy(outcome->out.bytes));
}

std::string boot_identity(const std::filesystem::path& boot_id_path, const BootTimeRunner& sysctl) {
  {
    std::ifstream in(boot_id_path, std::ios::binary);
    if (in) {
      // Reads the stream to its end instead of asking for the file's size, since files under /proc
      // commonly report a size of 0.
      std::ostringstream content;
      content << in.rdbuf();
      if (std::string id = trim(content.str()); !id.empty()) return id;
    }
  }
  // The prefix keeps identities from different sources apart: an output of `{ sec = 5, usec = 0 }`
  // becomes `macos-boottime:{ sec = 5, usec = 0 }`, while a boot-id file's text is returned bare.
  if (auto boottime = sysctl(); boottime && !trim(*boottime).empty()) return "macos-boottime:" + trim(*boottime);
  // A function-local static is initialised once, even with concurrent callers, so repeated calls
  // agree within one process. A restarted daemon draws new bytes and so reports a different
  // identity even without a reboot.
  static const std::string fallback = [] {
    std::array<std::uint8_t, 16> bytes{};
    base::random_bytes(bytes);
    return "fallback:" + base::hex_encode(bytes);
  }();
  return fallback;
}

IpcListenerChoice choose_ipc_listener(const EnvReader& env, const std::filesystem::path& data_dir) {
  // TAVREL_IPC_ADDR is read only inside this branch and is passed on unparsed; with the Unix
  // socket it has no effect.
  if (utf8_env(env, "TAVREL_IPC_TRANSPORT") == std::optional<std::string>("tcp")) {
    return TcpTransport{utf8_env(env, "TAVREL_IPC_ADDR").value_or("127.0.0.1:7179")};
  }
  // This name has to stay the same as the stale socket that acquire_instance_lock removes.
  return UdsTransport{data_dir / "ipc.sock"};
}

}  // namespace tavrel::zizaru
