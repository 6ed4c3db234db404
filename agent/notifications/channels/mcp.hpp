#pragma once
// McpChannel: the channel "mcp", which writes each notification as JSON-RPC notification lines on
// the mcp-server process's standard output, the stream that also carries the answers to the host.
// The lines of one notification are written under one hold of the output's lock, so nothing comes
// between them. The first custom-method delivery of the process logs a deprecation warning.
// Thread-safe: any number of tasks may deliver at once; the output's lock orders them.

#include <atomic>
#include <memory>
#include <string_view>

#include "agent/mcp/output.hpp"
#include "agent/notifications/channel.hpp"

namespace tavrel::agent::notifications {

inline constexpr std::string_view kCustomNotificationMethod = "notifications/tavrel/message";
inline constexpr std::string_view kStandardNotificationMethod = "notifications/message";

class McpChannel final : public NotificationChannel {
 public:
  // Over the shared output, which the channel neither creates nor closes. The deprecation
  // warning is logged once per process.
  explicit McpChannel(std::shared_ptr<mcp::McpOutput> output);
  // The same with the caller's record of the warning, which must outlive the channel: tests start
  // from one that is unset.
  McpChannel(std::shared_ptr<mcp::McpOutput> output, std::atomic<bool>& deprecation_logged);

  // The custom method writes two lines, the standard "notifications/message" one first, each with
  // `_meta.method_source` last in the body; any other method writes one line with the bare body.
  // A line that cannot be serialised or written, or its newline, stops there: not delivered,
  // nothing flushed. A failed flush is an Io error. The lock is released on every path.
  boost::asio::awaitable<Result<bool>> deliver(const McpNotification& notification) override;
  bool is_available() const override { return true; }
  std::string_view name() const override { return "mcp"; }

 private:
  const std::shared_ptr<mcp::McpOutput> output_;
  std::atomic<bool>& deprecation_logged_;
};

}  // namespace tavrel::agent::notifications
