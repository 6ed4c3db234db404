/*
 * Adds and removes the "tavrel" entries of an OpenClaw configuration by editing its text, using
 * the parsed tree just to decide what to edit. Writing the tree back instead would lose the user's
 * formatting. write_openclaw_entry joins the steps for the install: it locates and reads the file,
 * lets put_mcp_entry produce the new text, and writes that through a temporary file.
 * remove_tavrel_entries works on text alone and leaves reading and writing to its caller.
 */
#include "zizaru/setup_helper/openclaw_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/host_adapters/json_edit.hpp"
#include "base/file_bytes.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "zizaru/relay/relay_build_config.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;
namespace host = agent::host_adapters;
using nlohmann::ordered_json;

constexpr std::string_view kEntryName = "tavrel";

host::JsonMemberPath mcp_container_path(McpLayout layout) {
  return layout == McpLayout::kNested ? host::JsonMemberPath{"mcp", "servers"} : host::JsonMemberPath{"mcpServers"};
}

std::string edit_failure(const host::JsonEditError& error) {
  return (error.kind == host::JsonEditError::Kind::kParse ? "failed to parse config: "
                                                          : "failed to serialize config: ") +
         error.message;
}

// `utf8_prefix` lets the two callers word an encoding error differently; a syntax error gets its
// prefix from edit_failure in both cases.
base::Expected<ordered_json, std::string> read_config_tree(std::string_view text, std::string_view utf8_prefix) {
  if (const auto bad = base::utf8_error(text)) {
    return base::unexpected(std::string(utf8_prefix) + base::utf8_error_text(*bad));
  }
  auto tree = host::read_host_json(text);
  if (!tree) return base::unexpected(edit_failure(tree.error()));
  return std::move(*tree);
}

// The object at `path` in `tree`, or nothing when a level is missing or no object.
const ordered_json* object_at(const ordered_json& tree, const host::JsonMemberPath& path) {
  // The result points into `tree`, so it is valid only while the tree lives and is not changed.
  const ordered_json* current = &tree;
  for (const auto& name : path) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(name);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current->is_object() ? current : nullptr;
}

// A text edit that must succeed: the tree was checked before it was asked for.
base::Expected<void, std::string> apply(base::Expected<std::string, host::JsonEditError> edited, std::string& text) {
  if (!edited) return base::unexpected(edit_failure(edited.error()));
  text = std::move(*edited);
  return {};
}

}  // namespace

ordered_json mcp_server_entry(const fs::path& zizaru_path, const fs::path& data_dir) {
  ordered_json entry = ordered_json::object();
  // JSON text has to be UTF-8 while a POSIX path may hold any bytes, hence the lossy conversion
  // here and for the data directory.
  entry["command"] = base::to_utf8_lossy(zizaru_path.native());
  entry["args"] = ordered_json::array({"mcp-server"});
  entry["env"] = ordered_json::object();
  entry["env"]["TAVREL_DATA_DIR"] = base::to_utf8_lossy(data_dir.native());
  entry["env"]["TAVREL_RELAY_URL"] = std::string(kBuiltInRelayUrl);
  return entry;
}

base::Expected<std::string, std::string> put_mcp_entry(std::string_view text, McpLayout layout,
                                                       const ordered_json& entry) {
  if (const auto bad = base::utf8_error(text)) {
    return base::unexpected("failed to parse config: " + base::utf8_error_text(*bad));
  }
  host::JsonMemberPath path = mcp_container_path(layout);
  path.emplace_back(kEntryName);
  auto edited = host::json_set_member(text, path, entry);
  if (edited) return std::move(*edited);
  // A shape error alone is worth a second look, because a null container can still be repaired
  // below. Other errors are final.
  if (edited.error().kind != host::JsonEditError::Kind::kShape) return base::unexpected(edit_failure(edited.error()));

  // A container on the way is null (it becomes an object) or of another type (refused): only then
  // is the tree read to tell which.
  auto tree = read_config_tree(text, "failed to parse config: ");
  if (!tree) return base::unexpected(std::move(tree).error());
  if (!tree->is_object()) return base::unexpected(std::string("`(top level)` is not an object"));
  const ordered_json* level = &*tree;
  // Stops before the last name, "tavrel", because only the containers that lead to it are
  // examined.
  for (std::size_t depth = 0; depth + 1 < path.size(); ++depth) {
    const auto it = level->find(path[depth]);
    if (it == level->end()) break;
    if (it->is_null()) {
      // Wraps the entry in the levels below the null one, from the inside out, and replaces the
      // null with the result. For {"mcp": null} in the nested layout depth is 0, so inner runs 2,
      // 1 and gives {"servers": {"tavrel": entry}}, which is set at "mcp". With "servers" null,
      // depth is 1 and one wrap is enough.
      ordered_json value = entry;
      for (std::size_t inner = path.size() - 1; inner > depth; --inner) value = ordered_json{{path[inner], value}};
      auto replaced = host::json_set_member(text, host::JsonMemberPath(path.begin(), path.begin() + depth + 1), value);
      if (!replaced) return base::unexpected(edit_failure(replaced.error()));
      return std::move(*replaced);
    }
    if (!it->is_object()) return base::unexpected("`" + path[depth] + "` is not an object");
    level = &*it;
  }
  // Reached when the walk finds no null or wrongly typed container to explain the failure, so the
  // first edit's own error is returned.
  return base::unexpected(edit_failure(edited.error()));
}

base::Expected<fs::path, std::string> write_openclaw_entry(const fs::path& home, const ordered_json& entry) {
  const auto config = locate_openclaw_config(home, std::nullopt);
  if (!config) return base::unexpected(std::string("no configuration file"));
  // Only a file that is really missing starts as an empty document; any other read failure keeps
  // the file as it is.
  std::string text;
  if (auto read = base::read_file_bytes(config->path)) {
    text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return base::unexpected("failed to read config: " + base::os_error_text(read.error()));
  }
  // The complete new text exists before anything is written, so a refused edit leaves the file
  // untouched.
  auto edited = put_mcp_entry(text, config->layout, entry);
  if (!edited) return base::unexpected(std::move(edited).error());
  if (auto written = write_via_temp_file(config->path, *edited); !written) {
    return base::unexpected(std::move(written).error());
  }
  return config->path;
}

base::Expected<std::optional<std::string>, std::string> remove_tavrel_entries(std::string_view text, McpLayout layout) {
  auto tree = read_config_tree(text, "failed to read config: ");
  if (!tree) return base::unexpected(std::move(tree).error());
  if (!tree->is_object()) return std::optional<std::string>();
  std::string edited(text);
  bool removed = false;
  // Takes the path by value because it appends the entry name to it. Presence is checked in the
  // tree, which keeps its original state, while the removals pile up in `edited`. That works
  // because the removed members lie in separate containers, so taking one out does not change the
  // path of another.
  const auto remove_member = [&](host::JsonMemberPath container) -> base::Expected<void, std::string> {
    const ordered_json* object = object_at(*tree, container);
    if (object == nullptr || !object->contains(kEntryName)) return {};
    container.emplace_back(kEntryName);
    removed = true;
    return apply(host::json_remove_member(edited, container), edited);
  };
  for (const auto& container : {mcp_container_path(layout), host::JsonMemberPath{"plugins", "entries"}}) {
    if (auto done = remove_member(container); !done) return base::unexpected(std::move(done).error());
  }
  if (const ordered_json* plugins = object_at(*tree, {"plugins"}); plugins != nullptr) {
    const auto allow = plugins->find("allow");
    if (allow != plugins->end() && allow->is_array()) {
      // From the back, so that the indexes still to remove keep their places.
      for (std::size_t index = allow->size(); index-- > 0;) {
        // Indexes come from the original array. For ["tavrel", "x", "tavrel"] the removals are 2,
        // then 0; starting at the front would move the last one to index 1 and make index 2 wrong.
        // Elements that are not the string "tavrel" stay.
        if ((*allow)[index] != kEntryName) continue;
        removed = true;
        if (auto done = apply(host::json_remove_element(edited, {"plugins", "allow"}, index), edited); !done) {
          return base::unexpected(std::move(done).error());
        }
      }
    }
  }
  if (auto done = remove_member({"plugins", "installs"}); !done) return base::unexpected(std::move(done).error());
  // Returning no text, rather than an unchanged copy, tells the caller that the file need not be
  // written.
  if (!removed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(edited));
}

}  // namespace tavrel::zizaru::setup_helper
