#include "agent/mcp/dispatcher/setup_helper.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "base/process/child.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {

namespace {

// Enough for any reply of the helper; a child that writes more cannot stall on a full pipe, since
// the rest is read and dropped.
constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

SetupHelperOutcome failure(std::string message) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["status"] = "failed";
  value["message"] = std::move(message);
  return SetupHelperOutcome{false, std::move(value)};
}

// Lossy UTF-8, Unicode white space trimmed.
std::string shown_output(const base::CapturedOutput& output) {
  return std::string(trim_unicode_whitespace(base::to_utf8_lossy(output.bytes)));
}

std::string os_error_text(int os_error) {
  return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

long long whole_seconds(base::Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

base::Expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return path;
}

SetupHelperRun process_setup_helper_run() {
  return SetupHelperRun{running_executable(), &base::system_clock(), std::chrono::seconds(300), std::chrono::seconds(5)};
}

boost::asio::awaitable<SetupHelperOutcome> invoke_setup_helper(std::string request) {
  const SetupHelperRun run = process_setup_helper_run();
  co_return co_await invoke_setup_helper(std::move(request), run);
}

boost::asio::awaitable<SetupHelperOutcome> invoke_setup_helper(std::string request, const SetupHelperRun& run) {
  if (!run.program) {
    co_return failure("failed to run setup-helper: cannot determine the running executable: " + run.program.error());
  }
  base::ChildSpec spec;
  spec.program = run.program->string();
  // The request stays one argument: the helper's command line takes it so, and it holds no secret.
  spec.args = {"setup-helper", std::move(request)};
  spec.stdout_spec.cap = kOutputCap;
  spec.stderr_spec.cap = kOutputCap;
  spec.time_limit = run.time_limit;
  spec.kill_grace = run.kill_grace;
  auto outcome = co_await base::run_child(std::move(spec), *run.clock);
  if (!outcome) {
    const base::SpawnError& error = outcome.error();
    co_return failure("failed to run setup-helper: " +
                      (error.os_error != 0 ? os_error_text(error.os_error) : error.message));
  }
  const base::ChildResult& child = *outcome;
  const std::string out = shown_output(child.out);
  if (child.timed_out) {
    co_return failure(fmt::format("setup-helper timed out after {}s: stdout={}, stderr={}",
                                  whole_seconds(run.time_limit), out, shown_output(child.err)));
  }
  // A stdout cut at its cap is no longer one JSON value, so it fails here like any other text.
  base::json::ReadOptions options;
  options.repeated = base::json::RepeatedMembers::kKeepLast;
  if (auto reply = base::json::read_strict(out, options)) co_return SetupHelperOutcome{true, std::move(*reply).take_json()};
  const int code = child.exit_code.value_or(-1);
  co_return failure(fmt::format("setup-helper exit {}: stdout={}, stderr={}", code, out, shown_output(child.err)));
}

}  // namespace tavrel::agent::mcp
