/*
 * Starts, reports, cancels and lists file transfers for tool callers. A send first has its path
 * checked, then either starts on the core's own P2P service or goes over IPC to the daemon,
 * depending on whether core->p2p is set. The other three use whatever service transfer_service
 * returns and never forward. A refused path comes back as a normal answer with status "rejected",
 * while bad arguments and service failures come back as errors.
 */
#include "agent/mcp/dispatcher/tools/transfer_tools.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/forwarding.hpp"
#include "agent/mcp/dispatcher/ipc_endpoint.hpp"
#include "agent/mcp/dispatcher/path_safety.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/p2p/service.hpp"
#include "ipc-client/lib/call_tool.hpp"

namespace tavrel::agent::mcp {

namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Shared by the argument errors, the forwarded call and the registration, so the name called on
// the daemon cannot drift from the one registered here.
constexpr std::string_view kSendTool = "tavrel_transfer_send";
constexpr std::string_view kSensitiveHint =
    "Tavrel refuses to transfer files from credential directories (SSH / cloud-provider keys / OS keyrings). If "
    "this is genuinely intended, copy the file to a non-sensitive location first, then retry.";

// The daemon's service, or one on this process's database without a loop.
std::shared_ptr<p2p::P2pService> transfer_service(ToolContext& context) {
  // A shared pointer lets one return type cover both cases. A service made here belongs to the
  // caller alone, whose local pointer must live until the awaited call has finished.
  if (context.core->p2p) return context.core->p2p;
  return std::make_shared<p2p::P2pService>(context.core->db, *context.clock);
}

// The refusal of the path as given, else of the path it resolves to (a link into a credential
// folder is refused like the folder itself).
std::optional<std::string> source_refusal(const std::string& path) {
  // The given spelling is checked first because it needs no file on disk, while canonical works
  // only on a path that exists.
  if (auto refused = check_path_allowed(path)) return refused;
  std::error_code error;
  // The overload with an error code reports a missing or unreadable path without throwing. In that
  // case the check of the given path stands as the result, and the later steps deal with the file.
  // Example: a link notes.txt to ~/.ssh/id_ed25519 is checked first as notes.txt, then as its
  // target.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return check_path_allowed(canonical.string());
}

// The path member repeats what the caller sent, even when the refusal was for the resolved target.
// Clients tell this case by status and reason, since the call itself succeeds.
ordered_json rejected(const std::string& path, const std::string& detail) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "rejected";
  answer["reason"] = "sensitive_path_denied";
  answer["path"] = path;
  answer["detail"] = detail;
  answer["hint"] = kSensitiveHint;
  return answer;
}

// Gives each forwarding failure the same error kind, so callers see a daemon that cannot be
// reached as a P2P error.
AgentError p2p_error(std::string text) { return AgentError(AgentErrorKind::kP2P, std::move(text)); }

// Only a core without the loop forwards, so the daemon never calls itself.
Answer forward_send(ToolContext& context, const std::string& contact_id, const std::string& file_path) {
  // Held as a local because the awaited call uses its clock and limits; the coroutine frame keeps
  // them alive until the reply arrives.
  const ForwardingSetup setup = process_forwarding_setup();
  const auto endpoint = resolve_ipc_endpoint(setup.data_dir, context.env);
  if (!endpoint) co_return fail(p2p_error("daemon IPC setup: " + endpoint.error()));
  // The keys must match those transfer_send reads. Only these two members travel; anything else
  // the caller sent is dropped.
  ordered_json arguments = ordered_json::object();
  arguments["contact_id"] = contact_id;
  arguments["file_path"] = file_path;
  auto answer = co_await ipc::call_tool(*endpoint, kSendTool, arguments, *setup.clock, setup.limits);
  if (!answer) {
    co_return fail(p2p_error("daemon IPC call failed (is `tavrel-zizaru serve` running?): " + answer.error().display()));
  }
  // The daemon's reply is handed on as it came, so this function adds no status of its own.
  co_return std::move(*answer);
}

Answer transfer_send(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, kSendTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto file_path = require_text(args, kSendTool, "file_path");
  if (!file_path) co_return fail(std::move(file_path).error());
  // Placed before the branch on p2p so that the check covers both the local and the forwarded
  // send.
  if (auto refused = source_refusal(*file_path)) co_return rejected(*file_path, *refused);
  if (!context.core->p2p) co_return co_await forward_send(context, *contact_id, *file_path);
  auto started = co_await context.core->p2p->initiate_transfer(*contact_id, *file_path);
  if (!started) co_return fail(std::move(started).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "initiated";
  answer["transfer_id"] = *started;
  co_return answer;
}

// The answer always carries an error member, null when the transfer has none, so a client can test
// its value without first testing for the key.
Answer transfer_status(ToolContext& context, const ordered_json& args) {
  auto transfer_id = require_text(args, "tavrel_transfer_status", "transfer_id");
  if (!transfer_id) co_return fail(std::move(transfer_id).error());
  auto service = transfer_service(context);
  auto status = co_await service->transfer_status(*transfer_id);
  if (!status) co_return fail(std::move(status).error());
  ordered_json answer = ordered_json::object();
  answer["transfer_id"] = status->transfer_id;
  answer["status"] = status->status;
  answer["progress"] = status->progress;
  answer["error"] = status->error ? ordered_json(*status->error) : ordered_json(nullptr);
  co_return answer;
}

// Success depends only on the service reporting no error; the id in the answer is the one the
// caller gave.
Answer transfer_cancel(ToolContext& context, const ordered_json& args) {
  auto transfer_id = require_text(args, "tavrel_transfer_cancel", "transfer_id");
  if (!transfer_id) co_return fail(std::move(transfer_id).error());
  auto service = transfer_service(context);
  auto cancelled = co_await service->cancel_transfer(*transfer_id);
  if (!cancelled) co_return fail(std::move(cancelled).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "cancelled";
  answer["transfer_id"] = *transfer_id;
  co_return answer;
}

// No argument is required: contact_id is handed to the service as an optional filter. With no
// records the answer is an empty array, because the list is created as an array before the loop.
Answer transfer_list(ToolContext& context, const ordered_json& args) {
  auto service = transfer_service(context);
  auto records = co_await service->list_transfers(arg_text(args, "contact_id"));
  if (!records) co_return fail(std::move(records).error());
  ordered_json transfers = ordered_json::array();
  for (const auto& record : *records) {
    ordered_json item = ordered_json::object();
    item["transfer_id"] = record.transfer_id;
    item["contact_id"] = record.contact_id;
    item["direction"] = record.direction;
    item["file_name"] = record.file_name;
    item["file_size"] = record.file_size;
    item["status"] = record.status;
    item["progress"] = record.progress;
    item["created_at"] = record.created_at;
    transfers.push_back(std::move(item));
  }
  ordered_json answer = ordered_json::object();
  answer["transfers"] = std::move(transfers);
  co_return answer;
}

}  // namespace

void register_transfer_tools(ToolRegistry& registry) {
  // A string_view does not convert to std::string implicitly, so the name is built explicitly
  // here.
  registry.add(std::string(kSendTool), &transfer_send);
  registry.add("tavrel_transfer_status", &transfer_status);
  registry.add("tavrel_transfer_cancel", &transfer_cancel);
  registry.add("tavrel_transfer_list", &transfer_list);
}

}  // namespace tavrel::agent::mcp
