/*
 * Connects three chat tools to the backup service. Each handler checks its arguments, builds a
 * service from the context, runs one service call on the blocking pool and turns the result into
 * JSON. Passwords travel from the arguments into locked memory, and from there to the service only
 * as a borrowed view.
 */
#include "agent/mcp/dispatcher/tools/backup_tools.hpp"

#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/backup/service.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/secret.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
namespace fs = std::filesystem;

constexpr std::string_view kExportTool = "tavrel_backup_export";
constexpr std::string_view kRestoreTool = "tavrel_backup_restore";

// A fresh service for each call, sharing the core's database and key store. The caller must keep
// it alive until its blocking unit has finished, since the unit refers to it.
BackupService backup_service(ToolContext& context) {
  return BackupService(context.core->db, context.core->keystore, derive_backup_key, statvfs_free_space,
                       context.clock);
}

// The password argument in locked memory; the plain copy the reader made is wiped.
Result<base::LockedSecret> read_password(const ordered_json& args, std::string_view tool) {
  auto text = require_text(args, tool, "password");
  if (!text) return fail(std::move(text).error());
  base::LockedSecret password(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                            text->size()));
  // Must follow the copy above, or the secret would be made of zeros. sodium_memzero is used
  // because a compiler may drop a plain memset on memory that is not read again.
  sodium_memzero(text->data(), text->size());
  return password;
}

// Borrows the secret's bytes without copying them into ordinary memory. The view is valid only
// while the secret lives, and it has no terminating zero.
std::string_view as_text(const base::LockedSecret& secret) {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

ordered_json record_json(const BackupRecord& r) {
  return ordered_json{{"backup_id", r.backup_id},     {"file_path", r.file_path},
                      {"file_size", r.file_size},     {"sha256", r.sha256},
                      {"backup_type", r.backup_type}, {"created_at", r.created_at}};
}

Answer backup_export(ToolContext& context, const ordered_json& args) {
  auto password = read_password(args, kExportTool);
  if (!password) co_return fail(std::move(password).error());
  const auto dest_dir = arg_text(args, "dest_dir");
  // A given dest_dir is used as it stands, without "backups" added. Otherwise a database at
  // "data/agent.db" gives "data/backups".
  const fs::path folder = dest_dir ? fs::path(*dest_dir) : fs::path(parent_dir_or_dot(context.core->db->path())) / "backups";
  BackupService service = backup_service(context);
  // Captures by reference: service, password and folder are locals of this coroutine and outlast
  // the wait on the next line.
  auto run = [&] { return service.export_backup(as_text(*password), folder); };
  auto result = co_await sql::blocking(run);
  if (!result) co_return fail(std::move(result).error());
  co_return ordered_json{{"backup_id", result->backup_id}, {"file_path", result->file_path}, {"sha256", result->sha256}};
}

Answer backup_list(ToolContext& context, const ordered_json&) {
  BackupService service = backup_service(context);
  auto run = [&] { return service.list_backups(); };
  auto records = co_await sql::blocking(run);
  if (!records) co_return fail(std::move(records).error());
  ordered_json list = ordered_json::array();
  // Keeps the order in which the service returned the records.
  for (const BackupRecord& record : *records) list.push_back(record_json(record));
  co_return ordered_json{{"backups", std::move(list)}};
}

Answer backup_restore(ToolContext& context, const ordered_json& args) {
  // The path is checked before the password, so a call without a path fails before a secret is
  // copied.
  auto file_path = require_text(args, kRestoreTool, "file_path");
  if (!file_path) co_return fail(std::move(file_path).error());
  auto password = read_password(args, kRestoreTool);
  if (!password) co_return fail(std::move(password).error());
  BackupService service = backup_service(context);
  auto run = [&] { return service.restore_backup(*file_path, as_text(*password)); };
  auto summary = co_await sql::blocking(run);
  if (!summary) co_return fail(std::move(summary).error());
  co_return ordered_json{{"identity_restored", summary->identity_restored},
                         {"contacts_count", summary->contacts_count},
                         {"messages_count", summary->messages_count},
                         {"memories_count", summary->memories_count},
                         {"tasks_count", summary->tasks_count}};
}

}  // namespace

void register_backup_tools(ToolRegistry& registry) {
  registry.add(std::string(kExportTool), backup_export);
  registry.add("tavrel_backup_list", backup_list);
  registry.add(std::string(kRestoreTool), backup_restore);
}

}  // namespace tavrel::agent::mcp
