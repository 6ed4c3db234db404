/*
 * Adds or removes a prompt hook in the Claude Code settings, and an MCP entry in a second file.
 * Settings text goes from load_hook_settings to apply_hook_entry, which touches no file, and
 * install_claude_code_hook then shows the diff, reports no change or writes. Each change is worked
 * out on a parsed tree, to learn whether anything differs, and then made on the text one edit at a
 * time. In user scope install_claude_code first runs the load and the edit once and drops the
 * result, so that a refusal comes before the first write. Existing hooks are recognised only by
 * their command text.
 */
#include "zizaru/installers/claude_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/host_adapters/json_edit.hpp"
#include "agent/skills/package.hpp"
#include "base/unique_fd.hpp"
#include "zizaru/installers/config_diff.hpp"
#include "zizaru/installers/home_paths.hpp"
#include "zizaru/installers/json_hosts.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using agent::skills::path_text;
using nlohmann::ordered_json;

namespace {

// The `command -v` test and the final `|| true` keep the exit status 0 when the program is missing
// or fails, and its error output is dropped. Standard output still passes through.
constexpr std::string_view kBaseHookCommand =
    "(command -v tavrel-zizaru >/dev/null 2>&1 && tavrel-zizaru claude-code-hook 2>/dev/null) || true";
// Must remain a substring of kBaseHookCommand. If the two drift apart, an install no longer finds
// the hook it wrote before and adds a second one, and an uninstall leaves it behind.
constexpr std::string_view kHookMarker = "tavrel-zizaru claude-code-hook";
const ha::JsonMemberPath kHooksPath = {"hooks"};
const ha::JsonMemberPath kPromptHooksPath = {"hooks", "UserPromptSubmit"};

using TextResult = base::Expected<std::string, std::string>;

std::string errno_text() { return agent::skills::os_error_text({errno, std::generic_category()}); }

// Builds a group: an empty matcher and a "hooks" list with a single command. Comparing
// ordered_json values takes key order into account, so swapping the keys here would make hooks
// already installed look changed and be rewritten.
ordered_json hook_entry(const std::optional<ServerEnv>& server_env) {
  return {{"matcher", ""},
          {"hooks", ordered_json::array({ordered_json{{"type", "command"},
                                                      {"command", claude_code_hook_command(server_env)}}})}};
}

// Kinds other than the two tested are worded as a parse failure, and that text does not name the
// file.
std::string settings_edit_failure(const ha::JsonEditError& error, const fs::path& path) {
  if (error.kind == ha::JsonEditError::Kind::kSelfCheck) {
    return fmt::format("internal edit check failed for {}; refusing to overwrite", path_text(path));
  }
  if (error.kind == ha::JsonEditError::Kind::kKeptValue) {
    return fmt::format("{}: {}; refusing to overwrite", path_text(path), error.message);
  }
  return fmt::format("parse existing Claude Code settings JSON: {}. Refusing to overwrite hand-edited content.",
                     error.message);
}

// Applies one edit, turning its failure into the settings texts.
template <class Edit>
TextResult settings_edit(const fs::path& path, Edit&& edit) {
  auto edited = edit();
  if (!edited) return base::unexpected(settings_edit_failure(edited.error(), path));
  return std::move(*edited);
}

// A hook object of ours: its own "command" runs the hook command.
bool is_tavrel_hook_object(const ordered_json& value) {
  // Looks only at the object's own members. Because the marker is searched for as a substring, a
  // command with other environment assignments in front still matches.
  if (!value.is_object()) return false;
  const auto command = value.find("command");
  return command != value.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(kHookMarker) != std::string::npos;
}

// One removal from "UserPromptSubmit": a whole element, or one hook of an element's "hooks" list.
struct HookRemoval {
  std::size_t element;
  // Index within the element's "hooks" list; empty when the whole element goes.
  std::optional<std::size_t> hook;
};

// Our hook objects in `entries`, last first, so that each removal leaves the indexes of the ones
// still to come valid. A group goes whole only when no hook of the user's is left in it.
std::vector<HookRemoval> tavrel_hook_removals(const ordered_json& entries) {
  // For [our group, group with hooks [user's, ours], user's group] the result is {1, hook 1}, then
  // {0, whole}.
  std::vector<HookRemoval> removals;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const ordered_json& entry = entries[i];
    if (is_tavrel_hook_object(entry)) {
      removals.push_back({i, std::nullopt});
      continue;
    }
    const auto hooks = entry.is_object() ? entry.find("hooks") : entry.end();
    if (!entry.is_object() || hooks == entry.end() || !hooks->is_array()) continue;
    std::vector<HookRemoval> inner;
    for (std::size_t j = hooks->size(); j-- > 0;) {
      if (is_tavrel_hook_object((*hooks)[j])) inner.push_back({i, j});
    }
    // Needed before the size comparison: a group with an empty "hooks" list would otherwise pass
    // it as 0 == 0 and be removed, though nothing in it is ours.
    if (inner.empty()) continue;
    if (inner.size() == hooks->size()) {
      removals.push_back({i, std::nullopt});
    } else {
      removals.insert(removals.end(), inner.begin(), inner.end());
    }
  }
  return removals;
}

// Carries out the removals on a copy of the tree, to predict the list that apply_removals will
// leave in the text. Both must treat a removal alike, in the given order.
ordered_json without(const ordered_json& entries, const std::vector<HookRemoval>& removals) {
  ordered_json out = entries;
  for (const HookRemoval& removal : removals) {
    if (removal.hook) {
      out[removal.element]["hooks"].erase(*removal.hook);
    } else {
      out.erase(removal.element);
    }
  }
  return out;
}

// Each edit starts from the text the previous one produced, so the indexes hold only because the
// removals come last first. The first failure ends the loop and the partly edited text is
// discarded.
TextResult apply_removals(std::string text, const std::vector<HookRemoval>& removals, const fs::path& path) {
  for (const HookRemoval& removal : removals) {
    auto removed = settings_edit(path, [&] {
      if (!removal.hook) return ha::json_remove_element(text, kPromptHooksPath, removal.element);
      // For element 1 this is hooks / UserPromptSubmit / 1 / hooks, the list inside that group.
      const ha::JsonPath group = {std::string("hooks"), std::string("UserPromptSubmit"), removal.element,
                                  std::string("hooks")};
      return ha::json_remove_element_at(text, group, *removal.hook);
    });
    if (!removed) return removed;
    text = std::move(*removed);
  }
  return text;
}

// Removes `member` only when it exists and is empty; otherwise the text comes back unchanged. The
// names are joined into a JSON pointer without escaping, so they must not contain "/" or "~".
TextResult pruned_when_empty(std::string text, const ha::JsonMemberPath& member, const fs::path& path) {
  auto tree = ha::read_host_json(text);
  if (!tree) return base::unexpected(settings_edit_failure(tree.error(), path));
  // Formatted in one piece: g++ 12 at -O3 reports a false overlap in "/" + std::string.
  const auto pointer = ordered_json::json_pointer(fmt::format("/{}", fmt::join(member, "/")));
  if (!tree->contains(pointer) || !(*tree)[pointer].empty()) return text;
  return settings_edit(path, [&] { return ha::json_remove_member(text, member); });
}

// Proves by doing that files can be created in `dir`. O_EXCL makes the open fail rather than reuse
// an existing file, and the process id and time keep names apart. A clock set before 1970 gives a
// negative count, written as 0.
base::Expected<void, std::string> make_write_probe(const fs::path& dir) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path probe =
      dir / fmt::format(".tavrel-settings-write-test-{}-{}.tmp", ::getpid(), nanos < 0 ? 0 : nanos);
  {
    base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return base::unexpected(fmt::format("create hook settings probe {}: {}", path_text(probe), errno_text()));
  }
  if (::unlink(probe.c_str()) != 0) {
    return base::unexpected(fmt::format("remove hook settings probe {}: {}", path_text(probe), errno_text()));
  }
  return {};
}

// Follows symbolic links, so a link to a regular file passes. The open has neither O_CREAT nor
// O_TRUNC and leaves the contents as they are; checking the type first avoids opening a FIFO or
// device.
bool writable_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return static_cast<bool>(fd);
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  // A shell has no escape inside single quotes, so the quote is closed, an escaped ' added and the
  // quote reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string claude_code_hook_command(const std::optional<ServerEnv>& server_env) {
  if (!server_env || server_env->empty()) return std::string(kBaseHookCommand);
  std::string command;
  for (const auto& [name, value] : *server_env) command += name + "=" + shell_single_quote(value) + " ";
  // Shell assignments can stand before a simple command but not before the "(" of the base
  // command, hence the `sh -c`. The base command has no single quote, so quoting leaves
  // kHookMarker readable in the result. Names are written unquoted.
  return command + "sh -c " + shell_single_quote(kBaseHookCommand);
}

// Depth-first search that stops at the first match. Unlike is_tavrel_hook_object it descends into
// every array and object, so a whole settings tree can be passed.
bool is_tavrel_hook(const ordered_json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (is_tavrel_hook(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "command" && it->is_string() &&
        it->get_ref<const std::string&>().find(kHookMarker) != std::string::npos) {
      return true;
    }
    if (is_tavrel_hook(*it)) return true;
  }
  return false;
}

base::Expected<std::string, std::string> apply_hook_entry(std::string_view text, bool uninstall,
                                                          const std::optional<ServerEnv>& server_env,
                                                          const fs::path& path) {
  auto tree = ha::read_host_json(text);
  if (!tree) return base::unexpected(settings_edit_failure(tree.error(), path));
  if (!tree->is_object()) return base::unexpected(std::string("top-level Claude Code settings JSON must be an object"));
  const auto hooks = tree->find("hooks");
  if (hooks == tree->end() && uninstall) return std::string(text);
  // A "hooks" value of another type is refused on uninstall too, not only on install.
  if (hooks != tree->end() && !hooks->is_object()) {
    return base::unexpected(std::string("hooks: expected an object; refusing to overwrite"));
  }
  const ordered_json* prompt_hooks = nullptr;
  if (hooks != tree->end()) {
    const auto found = hooks->find("UserPromptSubmit");
    if (found != hooks->end() && !found->is_array()) {
      return base::unexpected(std::string("hooks.UserPromptSubmit: expected an array; refusing to overwrite"));
    }
    if (found != hooks->end()) prompt_hooks = &*found;
  }
  const ordered_json fresh = hook_entry(server_env);
  // Covers both a missing "hooks" object and a "hooks" object without this list.
  if (prompt_hooks == nullptr) {
    // Nothing of ours to take out: an uninstall leaves the file as it is.
    if (uninstall) return std::string(text);
    return settings_edit(path, [&] { return ha::json_set_member(text, kPromptHooksPath, ordered_json::array({fresh})); });
  }
  const std::vector<HookRemoval> removals = tavrel_hook_removals(*prompt_hooks);
  ordered_json desired = without(*prompt_hooks, removals);
  if (!uninstall) desired.push_back(fresh);
  // Makes a repeated install a no-op: [user's, ours] loses ours, gets an equal one back and
  // compares equal, so the text is returned byte for byte. [ours, user's] becomes [user's, ours]
  // and is edited. An uninstall that finds nothing of ours also ends here, so a list that was
  // already empty is not pruned.
  if (desired == *prompt_hooks) return std::string(text);
  auto edited = apply_removals(std::string(text), removals, path);
  if (!edited) return edited;
  // No pruning on install, even if the removals emptied the list, because the append needs it in
  // place.
  if (!uninstall) return settings_edit(path, [&] { return ha::json_append_element(*edited, kPromptHooksPath, fresh); });
  // Inner list first: "hooks" can only become empty once its "UserPromptSubmit" member is gone.
  auto without_list = pruned_when_empty(std::move(*edited), kPromptHooksPath, path);
  if (!without_list) return without_list;
  return pruned_when_empty(std::move(*without_list), kHooksPath, path);
}

// An empty optional means stop with success, while an empty string means carry on from a file that
// does not exist yet; callers must keep the two apart.
base::Expected<std::optional<std::string>, std::string> load_hook_settings(const fs::path& path, bool uninstall,
                                                                            bool dry_run, HostIo io) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (uninstall) {
      io.err << "[claude-code] UserPromptSubmit hook uninstall skipped: " << path_text(path) << " not found\n";
      return std::optional<std::string>();
    }
    // Returns before the directory and the probe are made, so a dry run creates nothing.
    if (dry_run) return std::optional<std::string>(std::string());
    if (auto made = ha::ensure_parent_dir(path); !made) return base::unexpected(std::move(made).error());
    if (!path.parent_path().empty()) {
      if (auto probed = make_write_probe(path.parent_path()); !probed) return base::unexpected(std::move(probed).error());
    }
    return std::optional<std::string>(std::string());
  }
  // Applies to dry runs as well: a dry-run install on a read-only settings file fails instead of
  // showing a diff.
  if (writable_regular_file(path)) {
    auto text = ha::read_host_file(path);
    if (!text) return base::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
  }
  const std::string reason = path_text(path) + " is not writable";
  if (uninstall) {
    io.err << "[claude-code] UserPromptSubmit hook uninstall skipped: " << reason << "\n";
    return std::optional<std::string>();
  }
  return base::unexpected(fmt::format(
      "Claude Code UserPromptSubmit hook install failed: {}. Create or fix ~/.claude/settings.json, then retry.", reason));
}

std::optional<fs::path> claude_code_project_config_path() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd / ".claude" / "mcp.json";
}

HostStepResult install_claude_code_hook(const base::EnvReader& env, const HostStepInput& input, HostIo io) {
  const fs::path path = expand_home(env, "~/.claude/settings.json");
  auto loaded = load_hook_settings(path, input.uninstall, input.dry_run, io);
  if (!loaded) return base::unexpected(std::move(loaded).error());
  if (!*loaded) return {};
  // Refers into `loaded`, which must stay unchanged until the write below has used it.
  const std::string& before = **loaded;
  auto after = apply_hook_entry(before, input.uninstall, input.server_env, path);
  if (!after) return base::unexpected(std::move(after).error());
  const std::string shown = path_text(path);
  if (input.dry_run) {
    io.out << render_config_diff(before, *after, shown);
    return {};
  }
  // Skips the write altogether when the text is identical.
  if (*after == before) {
    io.err << "[claude-code] no changes needed for UserPromptSubmit hook at " << shown << "\n";
    return {};
  }
  if (auto made = ha::ensure_parent_dir(path); !made) return made;
  if (auto written = ha::atomic_write(path, *after, {}, before); !written) return written;
  io.err << "[claude-code] " << (input.uninstall ? "removed" : "registered") << " Tavrel UserPromptSubmit hook at "
         << shown << "\n";
  return {};
}

HostStepResult install_claude_code(const base::EnvReader& env, const HostStepInput& input, HostIo io) {
  std::optional<fs::path> path;
  if (input.project) {
    path = claude_code_project_config_path();
    if (!path) return base::unexpected(std::string("cannot resolve current working directory for --project config"));
  } else {
    // An ostream without a buffer discards what is written to it. With the real streams, an
    // uninstall that has nothing to do would print its skip notice twice, here and in the hook
    // step.
    path = expand_home(env, "~/.claude.json");
    // Every settings refusal must come before ~/.claude.json is touched; the check says nothing.
    std::ostream silent(nullptr);
    const HostIo quiet{silent, silent};
    const fs::path settings = expand_home(env, "~/.claude/settings.json");
    auto loaded = load_hook_settings(settings, input.uninstall, input.dry_run, quiet);
    if (!loaded) return base::unexpected(std::move(loaded).error());
    // Only the success of the edit matters here. install_claude_code_hook loads the file again and
    // computes its own text.
    if (*loaded) {
      auto checked = apply_hook_entry(**loaded, input.uninstall, input.server_env, settings);
      if (!checked) return base::unexpected(std::move(checked).error());
    }
  }
  if (auto written = write_mcp_json_entry(*path, "claude-code", input, io); !written) return written;
  // Project scope ends here: the user's settings file is neither checked nor changed.
  if (input.project) return {};
  return install_claude_code_hook(env, input, io);
}

}  // namespace tavrel::zizaru::installers
