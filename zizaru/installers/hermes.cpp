/*
 * Edits Hermes's YAML configuration and drives the steps around that edit. Text is parsed into a
 * node tree, changed there and written out again by a custom emitter that keeps quoted scalars
 * quoted. An install works on one chosen file: it plans the edit in memory, obtains the auxiliary
 * files, writes the configuration, installs those files and ends with a probe report. An uninstall
 * visits every candidate that exists and carries on after a failure. Both compare old and new text
 * to decide whether to write.
 */
#include "zizaru/installers/hermes.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/skills/package.hpp"
#include "base/utf8.hpp"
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

// Marks a new scalar the way the parser marks quoted ones, so emit_node puts it in double quotes.
// A value such as "123" then stays a string when it is read back.
YAML::Node quoted(const std::string& text) {
  YAML::Node node(text);
  node.SetTag(std::string(kQuotedTag));
  return node;
}

// Walks the tree recursively and writes it to the emitter. An alias is walked like the node it
// stands for, so anchored content comes back as repeated copies without the anchor.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // yaml-cpp tags a plain node "?" and a quoted scalar "!"; these are its own marks and are not
  // written. Other tags come from the text and are written in verbatim form, so an explicit type
  // survives the rewrite.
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
      // The tag does not tell quoting styles apart, so a single-quoted scalar comes back in double
      // quotes.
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
  // The emitter records a failure in its state and does not throw, so the state has to be checked
  // before the text is used.
  if (!out.good()) return base::unexpected("serialize YAML: " + out.GetLastError());
  std::string text = out.c_str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

base::Expected<YAML::Node, std::string> parse_yaml(std::string_view text) {
  // yaml-cpp reports malformed text by throwing; it is turned into an error value here, so callers
  // can add their own wording.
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
  // Without variables the "env" key is left out altogether, so no empty mapping appears in the
  // entry.
  if (input.server_env && !input.server_env->empty()) {
    YAML::Node env(YAML::NodeType::Map);
    for (const auto& [name, value] : *input.server_env) env[quoted(name)] = quoted(value);
    entry["env"] = env;
  }
  return entry;
}

// Keys of a map whose value is not a mapping, among `names`.
std::vector<std::string> flat_remains(const YAML::Node& servers) {
  // Finds parts of a server definition written directly under "mcp_servers" without a server name,
  // such as "command: foo". A server that is really named "env" has a mapping as its value and is
  // kept.
  std::vector<std::string> keys;
  for (const char* name : {"args", "command", "env"}) {
    const YAML::Node value = servers[name];
    // IsDefined comes first because yaml-cpp throws when the type of a key missing from a const
    // node is asked for.
    if (value.IsDefined() && !value.IsMap()) keys.emplace_back(name);
  }
  return keys;
}

void warn_layout(HostIo io, const std::string& failure, std::string_view tail) {
  io.err << "warning: " << failure << " (" << tail << ")\n";
}

constexpr std::string_view kSupplyChainFailed =
    "aux_files supply-chain verify FAILED — install aborted before any config write: ";

// The configuration's current text (empty when the file is not there) and the text with the entry.
struct HermesEdit {
  fs::path path;
  std::string before;
  std::string after;
};

// Does all reading and editing before anything is written. Both texts are kept: they feed the
// diff, the comparison and the backup.
base::Expected<HermesEdit, std::string> plan_hermes_edit(const base::EnvReader& env, const HostStepInput& input) {
  HermesEdit edit{hermes_config_path(env), {}, {}};
  if (status_readable(edit.path)) {
    auto text = ha::read_host_file(edit.path);
    if (!text) return base::unexpected(std::move(text).error());
    if (!base::is_valid_utf8(std::string_view(*text))) {
      return base::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path_text(edit.path)));
    }
    edit.before = std::move(*text);
  }
  auto after = hermes_install_edit(edit.before, input);
  if (!after) return base::unexpected(std::move(after).error());
  edit.after = std::move(*after);
  return edit;
}

void print_aux_plan(const HermesInstallContext& context, HostIo io) {
  const auto entries = read_hermes_aux_files(context.data_dir, context.manifest_key_hex);
  // A manifest problem is printed as part of the preview and not returned, so the dry run still
  // succeeds.
  if (!entries) {
    io.out << "aux_files preflight: " << entries.error() << "\n";
  } else if (entries->empty()) {
    io.out << "(no aux_files[] entries rooted at hermes/ in manifest)\n";
  } else {
    io.out << "aux_files plan (hard-fail on mismatch before YAML write):\n";
    for (const AuxFileEntry& entry : *entries) io.out << aux_plan_line(entry);
  }
}

base::Expected<std::vector<VerifiedAuxFile>, std::string> fetch_verified_aux(const HermesInstallContext& context,
                                                                             HostIo io) {
  auto entries = read_hermes_aux_files(context.data_dir, context.manifest_key_hex);
  if (!entries) return base::unexpected(std::string(kSupplyChainFailed) + entries.error());
  // A manifest without Hermes entries is no error; the install goes on with an empty list and
  // downloads nothing.
  if (entries->empty()) return std::vector<VerifiedAuxFile>{};
  auto verified = verify_hermes_aux_files(*entries, io.err, context.fetch);
  if (!verified) return base::unexpected(std::string(kSupplyChainFailed) + verified.error());
  return verified;
}

// Both references must stay valid until the coroutine ends. The caller ensures this by running the
// loop to its end while its locals are alive.
boost::asio::awaitable<void> store_hermes_probe(agent::host_adapters::HermesProber& prober,
                                                std::optional<agent::host_adapters::HermesProbe>& probe) {
  probe = co_await prober.probe();
}

std::string_view capability_state(const std::optional<bool>& supported) {
  if (!supported) return "unknown";
  return *supported ? "available" : "unavailable";
}

}  // namespace

fs::path hermes_config_path(const base::EnvReader& env) {
  // Candidates are tried in array order, so with several layouts present an install edits the
  // earliest one.
  for (const auto candidate : kHermesConfigCandidates) {
    const fs::path path = expand_home(env, candidate);
    if (status_readable(path)) return path;
  }
  return expand_home(env, kHermesConfigCandidates.front());
}

base::Expected<std::string, std::string> hermes_install_edit(std::string_view text, const HostStepInput& input) {
  YAML::Node root(YAML::NodeType::Map);
  // Blank text keeps the empty mapping made above, so a new file starts as a mapping and passes
  // the check below.
  if (!hermes_blank(text)) {
    auto parsed = parse_yaml(text);
    if (!parsed) {
      return base::unexpected(fmt::format(
          "parse existing YAML: {}. Refusing to overwrite potentially hand-edited non-YAML content.", parsed.error()));
    }
    root = *parsed;
  }
  if (!root.IsMap()) return base::unexpected(std::string("top-level YAML must be a mapping"));
  // A missing, null or list value is replaced by an empty mapping, and what it held is dropped.
  if (!root["mcp_servers"].IsMap()) root["mcp_servers"] = YAML::Node(YAML::NodeType::Map);
  // A yaml-cpp node is a handle to shared data, so changes made through `servers` also appear in
  // `root`.
  YAML::Node servers = root["mcp_servers"];
  for (const auto& key : flat_remains(servers)) servers.remove(key);
  // The entry is replaced as a whole; keys a user added inside "tavrel" do not survive an install.
  servers["tavrel"] = server_entry(input);
  return serialize(root);
}

base::Expected<std::string, std::string> hermes_uninstall_edit(std::string_view text) {
  if (hermes_blank(text)) return std::string();
  auto parsed = parse_yaml(text);
  if (!parsed) return base::unexpected("parse existing YAML: " + parsed.error());
  YAML::Node root = *parsed;
  // The unchanged text is returned and not an error, so the caller's comparison reports "already
  // absent".
  if (!root.IsMap()) return std::string(text);
  YAML::Node servers = root["mcp_servers"];
  // Without an entry to take out the file stays byte for byte: rewriting it would drop its comments.
  if (!servers.IsMap() || !servers["tavrel"].IsDefined()) return std::string(text);
  servers.remove("tavrel");
  // The parent goes when "tavrel" was its last server; with another server beside it, the mapping
  // stays.
  if (servers.size() == 0) root.remove("mcp_servers");
  return serialize(root);
}

HostStepResult install_hermes(const base::EnvReader& env, const HostStepInput& input, HostIo io,
                              const HermesInstallContext& context) {
  auto edit = plan_hermes_edit(env, input);
  if (!edit) return base::unexpected(std::move(edit).error());
  const std::string shown = path_text(edit->path);
  if (input.dry_run) {
    io.out << render_config_diff(edit->before, edit->after, shown);
    print_aux_plan(context, io);
    io.out.flush();
    return {};
  }
  auto files = fetch_verified_aux(context, io);
  if (!files) return base::unexpected(std::move(files).error());
  // The new text is the emitter's own output, so a file with comments or a different layout counts
  // as changed even when its entry is already the same.
  if (edit->after == edit->before) {
    io.err << "no changes needed for " << shown << " (already registered)\n";
    // The configuration was not written in this run, so a failure here is returned as the step's
    // failure.
    if (auto installed = install_hermes_aux_files(*files, env, io.err); !installed) return installed;
  } else {
    if (auto made = ha::ensure_parent_dir(edit->path); !made) return made;
    // The file existed when its bytes were read; the writer keeps them as the backup.
    const bool existed = status_readable(edit->path);
    if (auto written = ha::atomic_write(edit->path, edit->after, {},
                                        existed ? std::optional<std::string_view>(edit->before) : std::nullopt);
        !written) {
      return written;
    }
    io.err << "registered Tavrel MCP server entry at " << shown << "\n";
    // The configuration is already on disk at this point, so the failure becomes a warning and the
    // step still succeeds.
    if (auto installed = install_hermes_aux_files(*files, env, io.err); !installed) {
      io.err << "WARNING: aux_files post-YAML install step had issues: " << installed.error()
             << ". YAML config already committed. Re-run `tavrel-zizaru upgrade` or `install.sh` to retry. Push "
                "disabled until resolved.\n";
    }
  }
  io.err.flush();
  print_hermes_workflow_report(env, io.err);
  return {};
}

std::string hermes_workflow_report(const agent::host_adapters::HermesProbe& probe) {
  // The tests go from the most basic gap to the finer ones: no binary, no recognized version, too
  // old a version. The capability lines are reached only when the first three are ruled out.
  if (!probe.host_detected) {
    return "Hermes binary not detected; durable workflow probe skipped.\n"
           "Tavrel push remains available through notify-only mode once Hermes is installed.\n";
  }
  if (!probe.host_version) {
    return "Hermes installed, but version output was not recognized.\n"
           "Tavrel push remains available through notify-only mode.\n";
  }
  if (!agent::host_adapters::is_newer_than_v012(*probe.host_version)) {
    return "Hermes installed; durable workflow requires v0.13.0+.\n"
           "Tavrel push remains available through notify-only mode.\n";
  }
  // The two conditions below test whether a capability has an answer, not what it is. With kanban
  // true and goal unset the probe counts as incomplete; with kanban false and goal true this first
  // header stays, unless the disabled flag is set.
  std::string_view header = "Hermes durable workflow not fully available:";
  if (probe.workflow_available_but_disabled) {
    header = "Hermes durable workflow detected:";
  } else if (!probe.kanban_supported || !probe.goal_supported) {
    header = "Hermes durable workflow capability probe incomplete:";
  }
  return fmt::format("{}\n  - kanban: {}\n  - goal: {}\n  - workflow mode: off (enable in v0.1.18+)\n", header,
                     capability_state(probe.kanban_supported), capability_state(probe.goal_supported));
}

void print_hermes_workflow_report(const base::EnvReader& env, std::ostream& err) {
  agent::host_adapters::HermesProber prober({.search_path = env("PATH").value_or("")});
  boost::asio::io_context loop(1);
  std::optional<agent::host_adapters::HermesProbe> probe;
  // Without the rethrow an exception from the probe would be lost; with it, the exception leaves
  // loop.run() and reaches the caller.
  boost::asio::co_spawn(loop, store_hermes_probe(prober, probe), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  // Blocks until the loop has no work left, so the probe's result is stored before it is read
  // below.
  loop.run();
  if (probe) err << hermes_workflow_report(*probe);
  err.flush();
}

// The existing layouts are collected first and then handled one by one. A failure moves on to the
// next file, and the last one is kept for the closing note.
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
    // This also covers a root that is no mapping and a file without the entry, since the edit
    // returns their text unchanged.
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
  // The note quotes just the last failure; earlier ones were already printed as warnings. A dry
  // run leaves the note out.
  if (last_failure && !dry_run) io.err << "note: at least one layout had errors during uninstall: " << *last_failure << "\n";
}

}  // namespace tavrel::zizaru::installers
