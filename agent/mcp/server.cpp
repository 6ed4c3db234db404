#include "agent/mcp/server.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "agent/host_adapters/claude_desktop.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/daemon_bridge.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/json_object.hpp"
#include "agent/mcp/jsonrpc.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/notifications/channels/mcp.hpp"
#include "agent/notifications/channels/os.hpp"
#include "agent/notifications/engine.hpp"
#include "agent/services/state.hpp"
#include "base/env.hpp"
#include "base/log/log.hpp"
#include "base/runtime/own_loop.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "tavrel_agent::mcp";
constexpr std::string_view kSessionType = "mcp_stdio";
constexpr std::string_view kPinnedProtocol = "2024-11-05";
constexpr std::string_view kLatestProtocol = "2025-11-25";

// The line of one answer, without its newline: `text`, then `prepared` and `tail` when given. The
// tools/list answer is the id's head in `text`, then the result serialised once for the process,
// written where it lies instead of being copied behind the head.
struct Line {
  Line(std::string whole) : text(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  Line(std::string head, std::string_view shared, std::string_view end)
      : text(std::move(head)), prepared(shared), tail(end) {}
  std::string text;
  std::string_view prepared;  // lives as long as the process
  std::string_view tail;
};

// What one request gets: a line to write, or nothing (a notification the host sends).
using Answer = std::optional<Line>;

std::string parse_error_line() {
  return compact_text(JsonRpcErrorResponse{nullptr, {kParseError, "parse error", std::nullopt}}.to_json());
}

// The answer's line, or the fixed serialize-error line when it cannot be produced. `build` gives
// the answer as a JSON value, or as its line already.
template <class Build>
Line line_of(const ordered_json& id, Build build) {
  try {
    if constexpr (std::is_same_v<decltype(build()), Line>) {
      return build();
    } else {
      return compact_text(build());
    }
  } catch (const std::exception&) {
    return serialize_error_line(id);
  }
}

std::optional<std::string_view> requested_protocol(const std::optional<ordered_json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const auto found = params->find("protocolVersion");
  if (found == params->end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

ordered_json tools_list_result() {
  ordered_json tools = ordered_json::array();
  for (ToolDescriptor& tool : tool_catalogue()) {
    tools.push_back(ToolListEntry{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)}
                        .to_json());
  }
  ordered_json result = ordered_json::object();
  result["tools"] = std::move(tools);
  return result;
}

// The tools/list result as compact text. The catalogue is fixed for the life of the process and no
// setting (the output language among them) changes it, so it is serialised once, on first use.
const std::string& tools_list_result_text() {
  static const std::string text = compact_text(tools_list_result());
  return text;
}

// The tools/list answer with `id` spliced in before the prepared result: the same bytes
// compact_text gives for the whole JsonRpcResponse, whose members are written in a fixed order
// without spaces.
Line tools_list_answer(const ordered_json& id) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  std::string head;
  head.reserve(kHead.size() + 24 + kResult.size());
  head.append(kHead);
  // An integer id, what hosts send, is its decimal digits, as the serialiser writes it; any other
  // id goes through the serialiser itself.
  if (id.is_number_unsigned()) {
    head.append(std::to_string(id.get<std::uint64_t>()));
  } else if (id.is_number_integer()) {
    head.append(std::to_string(id.get<std::int64_t>()));
  } else {
    head.append(compact_text(id));
  }
  head.append(kResult);
  return Line(std::move(head), tools_list_result_text(), "}");
}

ordered_json tool_text_result(const ordered_json& value) {
  ordered_json item = ordered_json::object();
  item["type"] = "text";
  item["text"] = pretty_text(value);
  ordered_json result = ordered_json::object();
  result["content"] = ordered_json::array({std::move(item)});
  return result;
}

// tools/call: the name and arguments out of `params`, the marker removed, the entry awaited.
asio::awaitable<Answer> call_tool(const JsonRpcRequest& request, const ordered_json& id,
                                  const std::shared_ptr<AgentCore>& core, const ToolCallEntry& entry,
                                  base::AfterAnswer& after) {
  std::string name;
  ordered_json arguments = nullptr;
  if (request.params && request.params->is_object()) {
    const ordered_json& params = *request.params;
    if (const auto found = params.find("name"); found != params.end() && found->is_string()) {
      name = found->get<std::string>();
    }
    if (const auto found = params.find("arguments"); found != params.end()) arguments = *found;
  }
  strip_confirmed_via_pending_id(arguments);
  auto called = entry(core, std::move(name), std::move(arguments), std::string(kSessionType), after);
  Result<ordered_json> outcome = co_await std::move(called);
  if (!outcome) {
    co_return line_of(id, [&] {
      return JsonRpcErrorResponse{id, {kInternalError, outcome.error().display(), std::nullopt}}.to_json();
    });
  }
  co_return line_of(id, [&] { return JsonRpcResponse{id, tool_text_result(*outcome)}.to_json(); });
}

// A message without an id is a notification, which JSON-RPC forbids answering, whatever its
// method: an answer with a null id is an invalid message to the host. Nothing is run for it.
// Notifications this server has no use for are worth a debug line.
void take_notification(const std::string& method) {
  if (method == "notifications/initialized" || method == "notifications/cancelled") return;
  base::log::debug(kTarget, "notification ignored", {{"method", method}});
}

// What one line asks for: an answer made at once, or a tool call the loop must await.
struct Step {
  Answer reply;
  std::optional<JsonRpcRequest> call;  // a tools/call request with an id
};

// Every method but tools/call is answered here, without a suspension: a line answered from memory
// (tools/list, ping) costs the loop no coroutine frame of its own.
Step answer_at_once(JsonRpcRequest request) {
  const std::string& method = request.method;
  if (!request.id) {
    take_notification(method);
    return {};
  }
  const ordered_json& id = *request.id;
  if (method == "initialize") {
    return {line_of(id, [&] { return JsonRpcResponse{id, initialize_result(requested_protocol(request.params))}.to_json(); }),
            std::nullopt};
  }
  if (method == "notifications/initialized") return {};
  if (method == "logging/setLevel" || method == "ping") {
    return {line_of(id, [&] { return JsonRpcResponse{id, ordered_json::object()}.to_json(); }), std::nullopt};
  }
  if (method == "tools/list") return {line_of(id, [&] { return tools_list_answer(id); }), std::nullopt};
  if (method == "tools/call") return {std::nullopt, std::move(request)};
  return {line_of(id, [&] {
            return JsonRpcErrorResponse{id, {kMethodNotFound, "unknown method: " + method, std::nullopt}}.to_json();
          }),
          std::nullopt};
}

// The step for one input line; no answer for a blank line or a notification.
Step step_for(const InputLine& line) {
  if (line.kind == InputLine::Kind::kTooLong) return {parse_error_line(), std::nullopt};
  const std::string_view text = trim_unicode_whitespace(line.bytes);
  if (text.empty()) return {};
  std::optional<JsonRpcRequest> request = parse_request(text);
  if (!request) return {parse_error_line(), std::nullopt};
  return answer_at_once(std::move(*request));
}

asio::awaitable<void> run_bridge(std::filesystem::path data_dir, std::shared_ptr<McpOutput> output,
                                 base::CancellationToken cancel) {
  co_await run_daemon_notification_bridge(std::move(data_dir), std::move(output), std::move(cancel),
                                          base::system_clock(), base::process_env_reader());
}

// The engine lives in the task's frame; the core keeps its database and clock alive as long.
asio::awaitable<void> run_process_engine(std::shared_ptr<AgentCore> core,
                                         std::unique_ptr<notifications::NotificationEngine> engine,
                                         base::BroadcastReceiver<NotificationEvent> receiver,
                                         base::CancellationToken cancel) {
  co_await engine->run(std::move(receiver), std::move(cancel));
  (void)core;
}

// The request loop. It runs on a loop of one thread, so that a line is read, answered and written
// by the thread woken for it: on a loop shared by several threads each read and each write that
// waits would wake another thread to take over the reactor, and an answer made from memory
// (tools/list, ping) would cost more in wake-ups than in work. Between lines nothing else runs on
// that loop, so the thread waits for input in poll itself, with the loop's wake descriptor beside
// the input (McpInput::over_descriptor_waiting_in_place). The tool-call entry runs here too, one
// call at a time as before.
asio::awaitable<Result<void>> serve_lines(std::shared_ptr<AgentCore> core, std::unique_ptr<McpInput> input,
                                          std::shared_ptr<McpOutput> output, ToolCallEntry entry,
                                          base::CancellationToken cancel) {
  // One queue for the whole loop: it is left empty after every line, and keeping it spares each line
  // the queue's first allocations.
  base::AfterAnswer after;
  for (;;) {
    Result<InputLine> line = co_await input->read_line();
    if (!line) co_return fail(line.error());
    if (line->kind == InputLine::Kind::kEnd) {
      cancel.cancel();
      co_return Result<void>{};
    }
    // The answer goes out before the call's remaining work (its audit row's commit), which still
    // ends before the next line is read, or the loop returns.
    Step step = step_for(*line);
    if (step.call) step.reply = co_await call_tool(*step.call, *step.call->id, core, entry, after);
    std::error_code written;
    if (step.reply) {
      const std::array<std::string_view, 3> parts{step.reply->text, step.reply->prepared, step.reply->tail};
      written = co_await output->write_line(parts);
    }
    if (!after.empty()) co_await after.run();
    if (written) co_return fail(AgentError::io(written));
  }
}

}  // namespace

ordered_json initialize_result(std::optional<std::string_view> requested) {
  ordered_json tools = ordered_json::object();
  tools["listChanged"] = true;
  ordered_json capabilities = ordered_json::object();
  capabilities["tools"] = std::move(tools);
  capabilities["logging"] = ordered_json::object();
  ordered_json server = ordered_json::object();
  server["name"] = "tavrel-zizaru";
  server["version"] = kAgentVersion;
  ordered_json result = ordered_json::object();
  result["protocolVersion"] = requested == kPinnedProtocol ? kPinnedProtocol : kLatestProtocol;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server);
  return result;
}

asio::awaitable<void> mcp_notification_engine_task(std::shared_ptr<AgentCore> core, std::shared_ptr<McpOutput> output,
                                                   base::CancellationToken cancel) {
  base::Clock& clock = core->clock != nullptr ? *core->clock : base::system_clock();
  notifications::ChannelList channels;
  channels.push_back(std::make_unique<notifications::McpChannel>(std::move(output)));
  channels.push_back(std::make_unique<notifications::OsChannel>(
      host_adapters::claude_desktop_show_sender(), notifications::kBuildDesktopPlatform, base::ChildEnv{}, clock));
  auto engine = std::make_unique<notifications::NotificationEngine>(std::move(channels), core->db, clock);
  auto receiver = core->notification->subscribe();
  return run_process_engine(std::move(core), std::move(engine), std::move(receiver), std::move(cancel));
}

McpServerParts default_mcp_server_parts() {
  McpServerParts parts;
  parts.call_tool = [](std::shared_ptr<AgentCore> core, std::string name, ordered_json arguments,
                       std::string session_type, base::AfterAnswer& after) {
    return handle_tools_call(std::move(core), std::move(name), std::move(arguments), std::move(session_type), after);
  };
  parts.notification_engine = mcp_notification_engine_task;
  parts.daemon_bridge = run_bridge;
  parts.input_fd = STDIN_FILENO;
  parts.output_fd = STDOUT_FILENO;
  return parts;
}

asio::awaitable<Result<void>> run_mcp_server(std::shared_ptr<AgentCore> core) {
  return run_mcp_server(std::move(core), default_mcp_server_parts());
}

asio::awaitable<Result<void>> run_mcp_server(std::shared_ptr<AgentCore> core, McpServerParts parts) {
  const auto executor = co_await asio::this_coro::executor;
  // The lines are read and answered on a thread of their own (see serve_lines); the output stays on
  // the caller's loop, since the two tasks beside the loop write on it and may outlive the loop.
  base::OwnLoop loop;
  std::shared_ptr<McpOutput> output;
  std::unique_ptr<McpInput> input;
  try {
    output = McpOutput::over_descriptor(parts.output_fd, executor);
    input = McpInput::over_descriptor_waiting_in_place(parts.input_fd, loop.executor(), loop.wake_descriptor());
  } catch (const std::system_error& e) {
    co_return fail(AgentError::io(e.code()));
  }
  const base::CancellationToken cancel;

  // The two writers beside the loop; nothing waits for them.
  (void)base::spawn_task(executor, parts.notification_engine(core, output, cancel), "mcp_notification_engine_task");
  const std::filesystem::path data_dir = parent_dir_or_dot(core->db->path());
  (void)base::spawn_task(executor, parts.daemon_bridge(data_dir, output, cancel), "daemon_notification_bridge");

  co_return co_await loop.run(serve_lines(std::move(core), std::move(input), std::move(output), std::move(parts.call_tool), cancel));
}

}  // namespace tavrel::agent::mcp
