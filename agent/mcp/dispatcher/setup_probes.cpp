/*
 * Turns environment variables, two JSON files under the home directory and the link to the running
 * executable into small answers for the tool dispatcher. The file probes work in two steps: a
 * reader finds and loads the file, answering Unknown if it cannot, then hands the text to a
 * verdict function that needs no file. There, text that does not parse is Unknown, while JSON of
 * the wrong shape is No. Nothing is kept between calls, so they may come in any order.
 */
#include "agent/mcp/dispatcher/setup_probes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <utility>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/probe_files.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace fs = std::filesystem;
namespace {

// The order is the precedence, since detected_proxy stops at the first value that is not empty:
// with WSS_PROXY empty and ALL_PROXY set, ALL_PROXY is reported.
constexpr std::array<const char*, 6> kProxyVariables = {"WSS_PROXY",   "wss_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "ALL_PROXY", "all_proxy"};
constexpr std::string_view kPassphraseRunbook = "See docs/runbooks/hermes-passphrase-cleanup.md";

// Set (valid UTF-8) and holding at least one character that is not white space.
std::optional<std::string> provided(const base::EnvReader& env, const char* name) {
  auto value = base::utf8_env(env, name);
  // Trimming decides only whether the value counts; the caller gets it untrimmed. A mode of "
  // shared" therefore passes here and ends as "unknown" in profile_env_info.
  if (!value || trim_unicode_whitespace(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> detected_proxy(const base::EnvReader& env) {
  for (const char* name : kProxyVariables) {
    auto value = base::utf8_env(env, name);
    // Only emptiness is tested, so a value of one space counts here, though provided() would drop
    // it.
    if (value && !value->empty()) return std::string(name) + "=" + base::redact_url_userinfo(*value);
  }
  return std::nullopt;
}

ProbeAnswer answer_of(bool yes) { return yes ? ProbeAnswer::Yes : ProbeAnswer::No; }

bool contains(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

SetupDiagnostics collect_setup_diagnostics(const ProbeSources& sources) {
  SetupDiagnostics result;
  result.detected_proxy_env = detected_proxy(sources.env);
  result.proxy_used_by_daemon = result.detected_proxy_env.has_value();

  const auto passphrase = base::utf8_env(sources.env, "TAVREL_MASTER_PASSPHRASE");
  if (passphrase && !passphrase->empty()) {
    // The daemon's own rule, so the warning names the file that daemon would read.
    const fs::path auto_passphrase = resolve_data_dir(sources.data_dir_files, sources.env) / "auto-passphrase";
    struct stat st {};
    // Any failure of stat, not just a missing file, means no warning.
    if (::stat(auto_passphrase.c_str(), &st) == 0) {
      result.warnings.push_back("TAVREL_MASTER_PASSPHRASE env var is set while " +
                                base::to_utf8_lossy(auto_passphrase.native()) +
                                " is also available; remove the env var from your agent host config for "
                                "0600-only storage. " +
                                std::string(kPassphraseRunbook));
      if (!result.suggestion) {
        result.suggestion =
            "Remove TAVREL_MASTER_PASSPHRASE from your agent host config; the daemon will read the 0600 "
            "auto-passphrase file. " +
            std::string(kPassphraseRunbook) + ".";
      }
    }
  }
  return result;
}

ProbeAnswer host_detection_answer(std::string_view document) {
  // Text cut off in the middle is Unknown, but a complete `[]` is No: it was readable and records
  // no host.
  const auto json = parse_foreign_json(document);
  if (!json) return ProbeAnswer::Unknown;
  if (!json->is_object()) return ProbeAnswer::No;
  const auto hermes = json->find("hermes");
  // is_string() must come before get_ref, which throws on another type. `{"hermes":true}` is thus
  // No, and `{"hermes":"none","openclaw":"present"}` is Yes through the second test.
  const bool has_hermes = hermes != json->end() && hermes->is_string() &&
                          !hermes->get_ref<const std::string&>().empty() &&
                          hermes->get_ref<const std::string&>() != "none";
  const auto openclaw = json->find("openclaw");
  const bool has_openclaw =
      openclaw != json->end() && openclaw->is_string() && openclaw->get_ref<const std::string&>() == "present";
  return answer_of(has_hermes || has_openclaw);
}

ProbeAnswer read_host_detection(const base::EnvReader& env) {
  // Another program writes this file under the home directory, whatever the data directory is.
  const auto home = env("HOME");
  // HOME is taken raw, so a path that is not UTF-8 still works, and without it there is no
  // fallback to the account's home, unlike in openclaw_mcp_registered.
  if (!home) return ProbeAnswer::Unknown;
  const auto content = read_regular_file(fs::path(*home) / ".tavrel" / "host-detection.json");
  if (!content) return ProbeAnswer::Unknown;
  return host_detection_answer(*content);
}

ProbeAnswer openclaw_registration_answer(std::string_view document) {
  const auto json = parse_foreign_json(document);
  if (!json) return ProbeAnswer::Unknown;
  if (!json->is_object()) return ProbeAnswer::No;
  const auto mcp = json->find("mcp");
  if (mcp == json->end() || !mcp->is_object()) return ProbeAnswer::No;
  const auto servers = mcp->find("servers");
  if (servers == mcp->end() || !servers->is_object()) return ProbeAnswer::No;
  // Only the key counts: `{"mcp":{"servers":{"tavrel":null}}}` is Yes.
  return answer_of(servers->contains("tavrel"));
}

ProbeAnswer openclaw_mcp_registered(const ProbeSources& sources) {
  const auto home = base::home_directory(sources.env, sources.account_home);
  if (!home) return ProbeAnswer::Unknown;
  const auto content = read_regular_file(*home / ".openclaw" / "openclaw.json");
  if (!content) return ProbeAnswer::Unknown;
  return openclaw_registration_answer(*content);
}

ProfileEnvInfo profile_env_info(const base::EnvReader& env) {
  const auto profile_id = provided(env, "TAVREL_PROFILE_ID");
  const auto host_kind = provided(env, "TAVREL_HOST_KIND");
  const auto mode = provided(env, "TAVREL_PROFILE_MODE");
  ProfileEnvInfo info;
  info.profile_id = profile_id.value_or("shared");
  info.host_kind = host_kind.value_or("unknown");
  if (mode) {
    // An explicit mode outranks the profile id, and an unlisted one such as "Shared" becomes
    // "unknown" instead of falling back to the rule below.
    info.profile_mode = (*mode == "shared" || *mode == "independent") ? *mode : "unknown";
  } else {
    // Tests whether the variable was provided, not the filled-in id: TAVREL_PROFILE_ID=shared
    // without a mode gives "independent", no id gives "shared".
    info.profile_mode = profile_id ? "independent" : "shared";
  }
  return info;
}

std::optional<std::string> current_profile_env(const base::EnvReader& env) {
  return provided(env, "TAVREL_CURRENT_PROFILE");
}

std::optional<fs::path> running_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink writes no terminating zero, so the count sets the length. A count equal to the
    // buffer size may be a truncated path, hence the strict comparison and another round with
    // twice the room.
    if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(buffer.substr(0, static_cast<std::size_t>(n)));
    buffer.resize(buffer.size() * 2);  // possibly cut short: readlink does not say
  }
}

std::string_view detect_install_kind(const std::optional<fs::path>& executable) {
  if (!executable) return "unknown";
  const std::string text = base::to_utf8_lossy(executable->native());
  // A build tree inside an install location is still a development build.
  if (contains(text, {"/target/debug/", "/target/release/", "\\target\\debug\\", "\\target\\release\\"})) {
    return "dev_build";
  }
  // Plain substring tests, with separators at both ends so that only whole directory names match:
  // "/home/u/.local/bin/x" is managed, "/home/u/my.local/bin/x" is not.
  if (contains(text, {"/.tavrel/", "/.local/bin/", "/usr/local/bin/", "\\AppData\\Local\\Tavrel\\",
                      "\\Program Files\\Tavrel\\"})) {
    return "managed_install";
  }
  return "unknown";
}

std::string_view detect_install_kind() { return detect_install_kind(running_executable_path()); }

std::string tools_summary_text(std::string_view text, bool append) {
  // Looking for the line first makes repeated calls harmless: feeding a result back in returns it
  // unchanged.
  if (!append || text.find(kToolsSummaryLine) != std::string_view::npos) return std::string(text);
  std::string result(text);
  result += ". ";
  result += kToolsSummaryLine;
  return result;
}

}  // namespace tavrel::agent::mcp
