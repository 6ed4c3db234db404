/*
 * Learns what the installed command line can do by running it in stages and reading its output and
 * exit status. probe_uncached asks for the version first, and that answer decides whether the two
 * capability commands are run at all. run_command turns each child into a CommandOutcome, and the
 * token helpers pick a version and a release tag out of free text. probe puts a cache in front,
 * holding one async mutex through both the lookup and the refresh.
 */
#include "agent/host_adapters/hermes_probe.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/process/child.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::host_adapters {
namespace {

using nlohmann::ordered_json;
namespace asio = boost::asio;

// Applies to failed probes too: a "binary_missing" record is served until it expires, even if the
// program is installed meanwhile.
constexpr auto kCacheLifetime = std::chrono::seconds(60);

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && !is_token_char(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    // Empty parts are kept, so "1..2" gives three parts and an empty text gives one.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "12a", an empty text and a value past 64 bits give
  // nullopt.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> version_of_token(std::string_view token) {
  while (token.starts_with('v')) token.remove_prefix(1);
  // Drops a suffix such as "-rc1"; without a dash find gives npos and the token stays whole.
  token = token.substr(0, token.find('-'));
  const auto parts = split_dots(token);
  if (parts.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all_digits(parts[i])) return std::nullopt;
  }
  // Keeps a release tag from being taken for a version: "v2025.4.1" has three numeric parts, but
  // its major, 2025, is refused.
  if (const auto major = read_u64(parts[0]); major && *major >= 100) return std::nullopt;
  return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
}

bool is_release_tag(std::string_view token) {
  if (!token.starts_with('v')) return false;
  const auto parts = split_dots(token.substr(1));
  // Exactly three parts with a four-digit first one, so "v0.13.2" is no tag and "v2025.4.1" is.
  if (parts.size() != 3 || parts[0].size() != 4) return false;
  return all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2]);
}

}  // namespace

// Named rather than file-local: coroutine frames hold them across a wait.
namespace hermes_probe_detail {

// One finished command: output decoded with replacement characters, success = exit status 0.
struct CommandResult {
  std::string out;
  std::string err;
  bool success = false;
};

// Missing means the start failed with ENOENT, which lets the caller try another program name.
// Other covers the remaining start errors and a child that ran out of time.
enum class RunFailure { Missing, Other };

struct CommandOutcome {
  // Empty when the command gave no usable answer. A command that ran and exited with an error
  // still has a result, with success false; `failure` matters just when this is empty.
  std::optional<CommandResult> result;
  RunFailure failure = RunFailure::Other;
};

}  // namespace hermes_probe_detail

namespace {

using hermes_probe_detail::CommandOutcome;
using hermes_probe_detail::CommandResult;
using hermes_probe_detail::RunFailure;

HermesProbe undetected(std::string_view status) {
  HermesProbe probe;
  probe.probe_status = status;
  return probe;
}

}  // namespace

ordered_json to_json(const HermesProbe& probe) {
  const auto text_or_null = [](const std::optional<std::string>& text) -> ordered_json {
    // null tells the reader that the answer is unknown, which differs from a capability found to
    // be false.
    return text ? ordered_json(*text) : ordered_json(nullptr);
  };
  const auto bool_or_null = [](std::optional<bool> flag) -> ordered_json {
    return flag ? ordered_json(*flag) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  // Room for the eight members first: a member list that grows copies every member already in it.
  out.get_ref<ordered_json::object_t&>().reserve(8);
  out["host_detected"] = probe.host_detected;
  out["host_version"] = text_or_null(probe.host_version);
  out["host_release_tag"] = text_or_null(probe.host_release_tag);
  out["kanban_supported"] = bool_or_null(probe.kanban_supported);
  out["goal_supported"] = bool_or_null(probe.goal_supported);
  out["workflow_mode"] = "off";
  out["workflow_available_but_disabled"] = probe.workflow_available_but_disabled;
  out["probe_status"] = probe.probe_status;
  return out;
}

std::optional<std::string> find_hermes_version(std::string_view text) {
  for (const auto token : tokens(text)) {
    if (auto version = version_of_token(token)) return version;
  }
  return std::nullopt;
}

std::optional<std::string> find_hermes_release_tag(std::string_view text) {
  for (const auto token : tokens(text)) {
    if (is_release_tag(token)) return std::string(token);
  }
  return std::nullopt;
}

bool is_newer_than_v012(std::string_view version) {
  const auto parts = split_dots(version);
  if (parts.size() < 3) return false;
  const auto major = read_u64(parts[0]);
  const auto minor = read_u64(parts[1]);
  // The third part must be a number but does not affect the answer.
  if (!major || !minor || !read_u64(parts[2])) return false;
  // 0.12.9 gives false; 0.13.0 and 1.0.0 give true.
  return *major != 0 || *minor >= 13;
}

// clock_ is bound from config_, not from the moved parameter, which relies on config_ being
// declared first. It is a reference, so a clock passed in must outlive the prober.
HermesProber::HermesProber(HermesProbeConfig config)
    : config_(std::move(config)), clock_(config_.cache_clock != nullptr ? *config_.cache_clock : base::system_clock()) {}

namespace {

// `config` and `started` are held by reference across the wait, so the prober that owns them must
// outlive the coroutine. `program` is taken by value because the caller needs its own copy for
// later commands.
asio::awaitable<CommandOutcome> run_command(const HermesProbeConfig& config, std::atomic<unsigned>& started,
                                            std::string program, std::string_view first,
                                            std::string_view second = {}) {
  base::ChildSpec spec;
  spec.program = std::move(program);
  spec.args.emplace_back(first);
  if (!second.empty()) spec.args.emplace_back(second);
  spec.env.set.emplace_back("PATH", config.search_path);
  spec.time_limit = config.time_limit;
  spec.kill_grace = base::Nanos{0};
  auto outcome = co_await base::run_child(std::move(spec), base::system_clock());
  if (!outcome) {
    const bool missing = outcome.error().os_error == ENOENT;
    co_return CommandOutcome{std::nullopt, missing ? RunFailure::Missing : RunFailure::Other};
  }
  // Counted before the time limit is looked at, so a child that timed out is included.
  ++started;
  // A timeout, or an end with neither exit code nor signal, becomes an outcome without a result
  // and with failure Other.
  if (outcome->timed_out || (!outcome->exit_code && !outcome->signal)) co_return CommandOutcome{};
  co_return CommandOutcome{
      CommandResult{base::to_utf8_lossy(outcome->out.bytes), base::to_utf8_lossy(outcome->err.bytes),
                    outcome->succeeded()},
      RunFailure::Other};
}

}  // namespace

asio::awaitable<HermesProbe> HermesProber::probe_uncached() {
  std::string program = "hermes";
  auto version = co_await run_command(config_, children_started_, program, "--version");
  // The second name is tried just when the first was not found. A "hermes" that exists but times
  // out or fails ends the probe instead of being passed over.
  if (!version.result && version.failure == RunFailure::Missing) {
    program = "hermes-agent";
    version = co_await run_command(config_, children_started_, program, "--version");
    if (!version.result && version.failure == RunFailure::Missing) co_return undetected("binary_missing");
  }
  if (!version.result) co_return undetected("version_probe_error");
  if (!version.result->success) co_return undetected("version_command_failed");

  // The newline keeps the last word of one stream from joining the first of the other: "v0.13.2"
  // followed by "warning" would otherwise form one token with no version in it. Standard output
  // comes first, so a version there wins.
  const std::string text = version.result->out + "\n" + version.result->err;
  HermesProbe probe;
  probe.host_detected = true;
  probe.host_release_tag = find_hermes_release_tag(text);
  probe.host_version = find_hermes_version(text);
  // The program answered, so the host stays detected and a tag found above is kept, while both
  // capabilities remain unknown.
  if (!probe.host_version) {
    probe.probe_status = "version_parse_failed";
    co_return probe;
  }
  // The baseline needs no further children: both capabilities are set to false, not left unknown.
  if (!is_newer_than_v012(*probe.host_version)) {
    probe.kanban_supported = false;
    probe.goal_supported = false;
    probe.probe_status = "detected_v012_baseline";
    co_return probe;
  }
  const auto kanban = co_await run_command(config_, children_started_, program, "kanban", "--help");
  // The exit status alone decides here; with no result the field stays empty.
  if (kanban.result) probe.kanban_supported = kanban.result->success;
  const auto help = co_await run_command(config_, children_started_, program, "--help");
  if (help.result) {
    const auto& r = *help.result;
    const bool mentions = r.out.find("/goal") != std::string::npos || r.err.find("/goal") != std::string::npos ||
                          r.out.find("goal") != std::string::npos || r.err.find("goal") != std::string::npos;
    // A successful exit is not enough: the help text must also mention the word, on either stream.
    probe.goal_supported = r.success && mentions;
  }
  // Asks whether both commands gave a result, not whether they succeeded: a failing "kanban
  // --help" gives kanban_supported false and still "detected".
  const bool both_ran = probe.kanban_supported.has_value() && probe.goal_supported.has_value();
  probe.probe_status = both_ran ? "detected" : "capability_probe_failed_treat_as_v012_baseline";
  // An empty optional does not equal true, so an unknown capability leaves this false.
  probe.workflow_available_but_disabled = probe.kanban_supported == true && probe.goal_supported == true;
  co_return probe;
}

asio::awaitable<HermesProbe> HermesProber::probe() {
  // Held until the function returns, across the children's run, so that a second caller finds the
  // new record instead of starting its own children.
  auto guard = co_await mutex_.lock();
  if (cached_) {
    const auto now = clock_.steady_now();
    // A clock that went back keeps the record, as an age it cannot measure.
    if (now < cached_->at || now - cached_->at < kCacheLifetime) co_return cached_->probe;
  }
  HermesProbe fresh = co_await probe_uncached();
  // Stamped after the probe has ended, so the time the children took does not shorten the record's
  // life.
  cached_ = Cached{clock_.steady_now(), fresh};
  co_return fresh;
}

}  // namespace tavrel::agent::host_adapters
