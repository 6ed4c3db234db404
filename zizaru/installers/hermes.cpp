#include "zizaru/installers/hermes.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/skills/package.hpp"
#include "zizaru/installers/config_diff.hpp"
#include "zizaru/installers/home_paths.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using agent::skills::path_text;

namespace {

// yaml-cpp's tag of a scalar that was quoted in the text.
constexpr std::string_view kQuotedTag = "!";

bool hermes_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool status_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

YAML::Node quoted(const std::string& text) {
  YAML::Node node(text);
  node.SetTag(std::string(kQuotedTag));
  return node;
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (!tag.empty() && tag != "?" && tag != kQuotedTag) out << YAML::VerbatimTag(tag);
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& pair : node) {
        out << YAML::Key;
        emit_node(out, pair.first);
        out << YAML::Value;
        emit_node(out, pair.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& element : node) emit_node(out, element);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (tag == kQuotedTag) out << YAML::DoubleQuoted;
      out << node.Scalar();
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

base::Expected<std::string, std::string> serialize(const YAML::Node& root) {
  YAML::Emitter out;
  emit_node(out, root);
  if (!out.good()) return base::unexpected("serialize YAML: " + out.GetLastError());
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

base::Expected<YAML::Node, std::string> parse_yaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return base::unexpected(std::string(error.what()));
  }
}

YAML::Node server_entry(const HostStepInput& input) {
  YAML::Node entry(YAML::NodeType::Map);
  entry["command"] = quoted(path_text(input.executable));
  YAML::Node args(YAML::NodeType::Sequence);
  args.push_back(quoted("mcp-server"));
  entry["args"] = args;
  if (input.server_env && !input.server_env->empty()) {
    YAML::Node env(YAML::NodeType::Map);
    for (const auto& [name, value] : *input.server_env) env[quoted(name)] = quoted(value);
    entry["env"] = env;
  }
  return entry;
}

// Keys of a map whose value is not a mapping, among `names`.
std::vector<std::string> flat_remains(const YAML::Node& servers) {
  std::vector<std::string> keys;
  for (const char* name : {"args", "command", "env"}) {
    const YAML::Node value = servers[name];
    if (value.IsDefined() && !value.IsMap()) keys.emplace_back(name);
  }
  return keys;
}

void warn_layout(HostIo io, const std::string& failure, std::string_view tail) {
  io.err << "warning: " << failure << " (" << tail << ")\n";
}

}  // namespace

fs::path hermes_config_path(const base::EnvReader& env) {
  for (const auto candidate : kHermesConfigCandidates) {
    const fs::path path = expand_home(env, candidate);
    if (status_readable(path)) return path;
  }
  return expand_home(env, kHermesConfigCandidates.front());
}

base::Expected<std::string, std::string> hermes_install_edit(std::string_view text, const HostStepInput& input) {
  YAML::Node root(YAML::NodeType::Map);
  if (!hermes_blank(text)) {
    auto parsed = parse_yaml(text);
    if (!parsed) {
      return base::unexpected(fmt::format(
          "parse existing YAML: {}. Refusing to overwrite potentially hand-edited non-YAML content.", parsed.error()));
    }
    root = *parsed;
  }
  if (!root.IsMap()) return base::unexpected(std::string("top-level YAML must be a mapping"));
  if (!root["mcp_servers"].IsMap()) root["mcp_servers"] = YAML::Node(YAML::NodeType::Map);
  YAML::Node servers = root["mcp_servers"];
  for (const auto& key : flat_remains(servers)) servers.remove(key);
  servers["tavrel"] = server_entry(input);
  return serialize(root);
}

base::Expected<std::string, std::string> hermes_uninstall_edit(std::string_view text) {
  if (hermes_blank(text)) return std::string();
  auto parsed = parse_yaml(text);
  if (!parsed) return base::unexpected("parse existing YAML: " + parsed.error());
  YAML::Node root = *parsed;
  if (!root.IsMap()) return std::string(text);
  YAML::Node servers = root["mcp_servers"];
  if (servers.IsMap()) {
    servers.remove("tavrel");
    if (servers.size() == 0) root.remove("mcp_servers");
  }
  return serialize(root);
}

void uninstall_hermes(const base::EnvReader& env, bool dry_run, HostIo io) {
  std::vector<fs::path> layouts;
  for (const auto candidate : kHermesConfigCandidates) {
    const fs::path path = expand_home(env, candidate);
    if (status_readable(path)) layouts.push_back(path);
  }
  if (layouts.empty()) {
    io.err << "no Hermes config found at any of [" << fmt::format("\"{}\"", fmt::join(kHermesConfigCandidates, "\", \""))
           << "] — already absent\n";
    return;
  }
  std::optional<std::string> last_failure;
  for (const auto& path : layouts) {
    const std::string shown = path_text(path);
    auto before = ha::read_host_file(path);
    if (!before) {
      last_failure = before.error();
      warn_layout(io, *last_failure, "skipping; other layouts still processed");
      continue;
    }
    auto after = hermes_uninstall_edit(*before);
    if (!after) {
      last_failure = fmt::format("patch_uninstall {}: {}", shown, after.error());
      warn_layout(io, *last_failure, "skipping; other layouts still processed");
      continue;
    }
    if (*after == *before) {
      io.err << "no changes needed for " << shown << " (already absent)\n";
      continue;
    }
    if (dry_run) {
      io.out << render_config_diff(*before, *after, shown);
      continue;
    }
    (void)ha::ensure_parent_dir(path);
    if (auto written = ha::atomic_write(path, *after, {}, *before); !written) {
      last_failure = written.error();
      warn_layout(io, *last_failure, "other layouts still processed");
      continue;
    }
    io.err << "removed tavrel entry from " << shown << "\n";
  }
  if (last_failure && !dry_run) io.err << "note: at least one layout had errors during uninstall: " << *last_failure << "\n";
}

}  // namespace tavrel::zizaru::installers
