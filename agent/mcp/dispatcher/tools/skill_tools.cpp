#include "agent/mcp/dispatcher/tools/skill_tools.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/skill_tool_support.hpp"
#include "agent/skills/package.hpp"
#include "agent/skills/unpack.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kCatalogHint =
    "Skill discovery is local-FS only; FWD-SKILL-01 received-skills also surfaced via tavrel_skill_list_received.";
constexpr std::string_view kFallbackHost = "agents (fallback after openclaw miss)";

// The three search roots in order; without a home directory the last two stay relative.
std::vector<fs::path> catalog_roots(const ToolContext& context) {
  const fs::path home = skills::skill_home_dir(skill_home_source(context)).value_or(fs::path());
  return {fs::path("./skills"), home / ".openclaw" / "skills", home / ".agents" / "skills"};
}

// The text of a file, or none when it is absent or not UTF-8.
std::optional<std::string> utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = std::move(text).str();
  if (!base::is_valid_utf8(content)) return std::nullopt;
  return content;
}

void list_root(const fs::path& root, ordered_json& entries) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path dir = root / it->path().filename();
    const std::string name = dir.filename().native();
    if (name.empty() || name.front() == '.' || !base::is_valid_utf8(name) || !fs::is_directory(dir, ec)) continue;
    ordered_json entry = ordered_json::object();
    entry["name"] = name;
    entry["path"] = skills::path_text(dir);
    entry["search_root"] = skills::path_text(root);
    entry["skill_md_present"] = fs::exists(dir / "SKILL.md", ec);
    const auto sidecar = utf8_file(dir / ".tavrel-origin");
    entry["origin_sidecar"] = sidecar ? ordered_json(*sidecar) : ordered_json(nullptr);
    entries.push_back(std::move(entry));
  }
}

Answer skill_catalog(ToolContext& context, const ordered_json& args) {
  const std::string host = arg_text(args, "host").value_or("");
  ordered_json entries = ordered_json::array();
  for (const auto& root : catalog_roots(context)) list_root(root, entries);
  ordered_json answer = ordered_json::object();
  const std::size_t count = entries.size();
  answer["entries"] = std::move(entries);
  answer["count"] = count;
  answer["host_filter"] = host;
  answer["hint"] = kCatalogHint;
  co_return answer;
}

ordered_json uninstall_reload_advice(const std::string& skill_name) {
  return host_reload_advice(
      fmt::format("已卸载技能 \"{}\"。OpenClaw 当前会话仍可能列出它,请重启 OpenClaw 让它重新扫描 skills 目录。", skill_name),
      {"Restart the OpenClaw host process so it drops the cached entry.",
       "Alternatively, wait until the next OpenClaw restart."});
}

// The ~/.agents/skills/<name> fallback: the same rules as the host folders (one plain name, a real
// directory strictly below the canonical folder), so that no name removes anything outside it.
std::optional<fs::path> remove_agents_fallback(const ToolContext& context, const std::string& skill_name) {
  const auto home = skills::skill_home_dir(skill_home_source(context));
  if (!home) return std::nullopt;
  if (skill_name.empty() || skill_name == "." || skill_name == ".." ||
      skill_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const fs::path folder = *home / ".agents" / "skills";
  const fs::path target = folder / skill_name;
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec || canonical_target == canonical_folder || !skills::path_within(canonical_folder, canonical_target)) {
    return std::nullopt;
  }
  fs::remove_all(target, ec);
  if (ec) {
    base::log::warn(kDispatcherTarget, "V0110-SKILL-05 fallback uninstall (~/.agents) failed",
                    {{"skill_name", skill_name}, {"path", skills::path_text(target)}, {"error", ec.message()}});
    return std::nullopt;
  }
  return target;
}

Answer skill_uninstall(ToolContext& context, const ordered_json& args) {
  auto skill_name = require_text(args, "tavrel_skill_uninstall", "skill_name");
  if (!skill_name) co_return fail(std::move(skill_name).error());
  const std::string host_text = arg_text(args, "host").value_or("openclaw");
  const auto host = skills::parse_skill_host(host_text);
  if (!host) co_return fail(AgentError::not_found(fmt::format("unknown host '{}'", host_text)));
  const auto category = arg_text(args, "hermes_category");
  auto removed = skills::uninstall_skill(host->kind, category ? std::optional<std::string_view>(*category) : std::nullopt,
                                         *skill_name, skill_home_source(context));
  ordered_json answer = ordered_json::object();
  answer["status"] = "uninstalled";
  answer["skill_name"] = *skill_name;
  if (removed) {
    answer["host"] = host_text;
    answer["removed_path"] = skills::path_text(*removed);
    answer["scanned_dirs"] = {"primary"};
    answer["host_hot_reload"] = uninstall_reload_advice(*skill_name);
    co_return answer;
  }
  const bool openclaw = host_text == "openclaw";
  if (openclaw) {
    if (auto fallback = remove_agents_fallback(context, *skill_name)) {
      answer["host"] = kFallbackHost;
      answer["removed_path"] = skills::path_text(*fallback);
      answer["scanned_dirs"] = {"primary_openclaw_miss", "fallback_agents_hit"};
      answer["host_hot_reload"] = uninstall_reload_advice(*skill_name);
      co_return answer;
    }
  }
  answer["status"] = "error";
  answer["host"] = host_text;
  answer["error"] = removed.error().display();
  answer["scanned_dirs"] = openclaw ? ordered_json{"primary_openclaw", "fallback_agents"} : ordered_json{"primary_only"};
  co_return answer;
}

}  // namespace

void register_skill_tools(ToolRegistry& registry) {
  registry.add("tavrel_skill_catalog", skill_catalog);
  registry.add("tavrel_skill_uninstall", skill_uninstall);
}

}  // namespace tavrel::agent::mcp
