#include "agent/notifications/channels/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/notifications/push_params.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"

namespace tavrel::agent::notifications {

namespace {

using base::os_error_text;

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavrel_agent::notifications::channels::mcp";

std::atomic<bool> process_deprecation_logged{false};


ordered_json with_method_source(ordered_json body, std::string_view source) {
  ordered_json meta = ordered_json::object();
  meta["method_source"] = source;
  body["_meta"] = std::move(meta);
  return body;
}

ordered_json notification_line(std::string_view method, ordered_json params) {
  ordered_json line = ordered_json::object();
  line["jsonrpc"] = "2.0";
  line["method"] = method;
  line["params"] = std::move(params);
  return line;
}

// The objects one delivery writes, in order.
std::vector<ordered_json> lines_of(const McpNotification& notification, std::atomic<bool>& deprecation_logged) {
  ordered_json body = push_params_to_json(notification.params);
  std::vector<ordered_json> lines;
  if (notification.method != kCustomNotificationMethod) {
    lines.push_back(notification_line(notification.method, std::move(body)));
    return lines;
  }
  if (!deprecation_logged.exchange(true)) {
    base::log::warn(kTarget, "custom method deprecated, use notifications/message");
  }
  ordered_json standard = ordered_json::object();
  standard["level"] = "info";
  standard["logger"] = "tavrel.push";
  standard["data"] = with_method_source(body, "standard");
  lines.push_back(notification_line(kStandardNotificationMethod, std::move(standard)));
  lines.push_back(notification_line(kCustomNotificationMethod, with_method_source(std::move(body), "custom-deprecated")));
  return lines;
}

}  // namespace

McpChannel::McpChannel(std::shared_ptr<mcp::McpOutput> output)
    : McpChannel(std::move(output), process_deprecation_logged) {}

McpChannel::McpChannel(std::shared_ptr<mcp::McpOutput> output, std::atomic<bool>& deprecation_logged)
    : output_(std::move(output)), deprecation_logged_(deprecation_logged) {}

boost::asio::awaitable<Result<bool>> McpChannel::deliver(const McpNotification& notification) {
  const std::vector<ordered_json> lines = lines_of(notification, deprecation_logged_);
  // The lines with their newlines go out in one write, so that the host's reader wakes once per
  // notification; where a failed write stopped tells which piece failed. Each newline's offset.
  std::string bytes;
  std::vector<std::size_t> newlines;
  std::size_t usable = 0;  // the lines serialised, before the one that could not be
  bool serialised = true;
  for (const ordered_json& line : lines) {
    try {
      // Text that is not UTF-8 is written with U+FFFD in its place, as every line of the output is.
      bytes += line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      serialised = false;
      break;
    }
    newlines.push_back(bytes.size());
    bytes.push_back('\n');
    usable = bytes.size();
  }
  bytes.resize(usable);
  mcp::McpOutput::Hold hold = co_await output_->lock();
  std::size_t written = 0;
  if (const std::error_code ec = co_await hold.write(bytes, written)) {
    const bool at_newline = std::find(newlines.begin(), newlines.end(), written) != newlines.end();
    base::log::warn(kTarget, at_newline ? "MCP notification newline failed" : "MCP notification write failed",
                    {{"error", os_error_text(ec)}});
    co_return false;
  }
  if (!serialised) {
    base::log::warn(kTarget, "MCP notification serialization failed");
    co_return false;
  }
  if (const std::error_code ec = co_await hold.flush()) co_return fail(AgentError::io(ec));
  co_return true;
}

}  // namespace tavrel::agent::notifications
