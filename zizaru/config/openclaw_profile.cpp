/*
 * Works out which OpenClaw profile to act on and reports it as a JSON document with its source, a
 * confidence and warnings. A valid explicit hint ends the search; otherwise the user's running
 * processes are searched for a gateway command line, and failing that the state directories under
 * the home directory are scanned. Each route yields a Decision, from which document_of derives the
 * paths. A failed process listing just moves the search on, while a missing home directory or a
 * path that cannot be put in the document gives an error document.
 */
#include "zizaru/config/openclaw_profile.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "base/home_dir.hpp"
#include "base/process/child.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;
using agent::OpenClawConfidence;
using agent::OpenClawSource;
using agent::OrderedJson;

constexpr std::string_view kStatePrefix = ".openclaw-";
constexpr std::string_view kProfileEquals = "--profile=";
constexpr std::string_view kDefaultName = "default";

// The outcome of one route. The fields are filled by position in several places, so their order
// matters to those initializers.
struct Decision {
  std::string status;
  std::string profile_name;
  fs::path state_dir;
  OpenClawSource source = OpenClawSource::DefaultFallback;
  OpenClawConfidence confidence = OpenClawConfidence::Low;
  std::vector<std::string> warnings;
};

struct Candidate {
  std::string name;
  fs::path dir;
};

std::optional<fs::path> home_directory(const OpenclawResolverInput& input, const base::EnvReader& env) {
  if (input.home) return input.home;
  return base::home_directory(env);
}

// An error, such as a missing path or a forbidden parent, counts as no directory instead of
// throwing.
bool existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Splits at spaces only and gives quotes no meaning, so a quoted path that contains a space
// arrives as several tokens; executable_basename copes with the stray quotes this leaves.
std::vector<std::string> split_tokens(std::string_view line) {
  std::vector<std::string> tokens;
  const std::string collapsed = agent::collapse_unicode_whitespace(line);
  std::size_t start = 0;
  while (start < collapsed.size()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    tokens.emplace_back(collapsed.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// True for the dedicated gateway program, or for openclaw together with the bare word gateway
// anywhere on the line. All tokens are looked at because the program may be started through an
// interpreter, as in node /opt/openclaw gateway.
bool is_gateway_invocation(const std::vector<std::string>& tokens) {
  bool openclaw = false;
  bool gateway_word = false;
  for (const auto& token : tokens) {
    const std::string base = executable_basename(token);
    if (base == "openclaw-gateway") return true;
    openclaw = openclaw || base == "openclaw";
    gateway_word = gateway_word || token == "gateway";
  }
  return openclaw && gateway_word;
}

// The first usable option wins, in either spelling. A --profile at the end of the line or a
// --profile= with nothing after it is passed over, and without any usable option the gateway runs
// the default profile.
std::string profile_argument(const std::vector<std::string>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "--profile" && i + 1 < tokens.size()) return tokens[i + 1];
    if (tokens[i].starts_with(kProfileEquals) && tokens[i].size() > kProfileEquals.size()) {
      return tokens[i].substr(kProfileEquals.size());
    }
  }
  return std::string(kDefaultName);
}

// The process list of this user only: other users' command lines are theirs to steer, and a name
// read from them must never choose where an installer writes.
std::optional<std::string> list_own_processes(const OpenclawResolverSeams& seams) {
  base::ChildSpec child;
  child.program = "ps";
  // The equals sign after args gives the column an empty heading, so the output has no header
  // line.
  child.args = {"-U", std::to_string(::getuid()), "-o", "args="};
  if (auto path = seams.env("PATH")) child.env.set.emplace_back("PATH", std::move(*path));
  child.time_limit = std::chrono::duration_cast<base::Nanos>(seams.ps_time_limit);
  auto outcome = base::run_child_blocking(std::move(child));
  // Output of a listing that timed out or failed is dropped whole, since a partial list could miss
  // a gateway.
  if (!outcome || outcome->timed_out || !outcome->succeeded()) return std::nullopt;
  return base::to_utf8_lossy(outcome->out.bytes);
}

// Takes the first gateway in the listing's order. Lines that are no gateway, or whose profile name
// is not valid, are passed over, so one odd line does not end the search.
std::optional<Decision> running_gateway(const fs::path& home, const OpenclawResolverSeams& seams) {
  const auto listing = list_own_processes(seams);
  if (!listing) return std::nullopt;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed; an empty rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto name = gateway_line_profile(line)) {
      Decision d{"resolved", *name, openclaw_state_dir(home, *name), OpenClawSource::RunningGatewayArgv,
                 OpenClawConfidence::High, {}};
      return d;
    }
  }
  return std::nullopt;
}

// Lists the default directory and each .openclaw-name directory whose name is valid. The default
// one needs its own test because the prefix ends in a dash and does not match it.
std::vector<Candidate> state_dir_candidates(const fs::path& home) {
  std::vector<Candidate> found;
  if (const fs::path dir = home / ".openclaw"; existing_directory(dir)) found.push_back({std::string(kDefaultName), dir});
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  // A home directory that cannot be read skips the loop, and an error midway ends it; what was
  // found until then is kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file_name = it->path().filename().native();
    if (!base::is_valid_utf8(file_name) || !file_name.starts_with(kStatePrefix)) continue;
    // For .openclaw-work this leaves work.
    std::string name = file_name.substr(kStatePrefix.size());
    if (!is_valid_openclaw_profile_name(name) || !existing_directory(it->path())) continue;
    found.push_back({std::move(name), it->path()});
  }
  // Directory order is unspecified; sorting keeps the names in the warning the same from run to
  // run.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return found;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Explains why several directories could not be narrowed to one. A single registered profile does
// not settle it either, because its entry may be left over from earlier use, so the text says what
// was found and asks for an explicit choice.
std::string ambiguity_warning(const std::vector<Candidate>& candidates) {
  std::vector<std::string> names;
  std::vector<std::string> registered;
  for (const auto& c : candidates) {
    names.push_back(c.name);
    if (state_dir_has_mcp_entry(c.dir)) registered.push_back(c.name);
  }
  std::string middle;
  if (registered.empty()) {
    middle = "no profile carries an active tavrel MCP registration";
  } else if (registered.size() == 1) {
    middle = fmt::format(
        "profile '{}' carries an `mcp.servers.tavrel` entry but it may be stale (no running gateway signal); cannot "
        "confirm it is the active profile",
        registered.front());
  } else {
    middle = fmt::format("{} profiles carry `mcp.servers.tavrel` entries ({})", registered.size(), joined(registered));
  }
  return fmt::format(
      "found {} candidate profile(s) ({}); {}; pass --openclaw-profile <name> or set TAVREL_OPENCLAW_PROFILE to "
      "disambiguate",
      candidates.size(), joined(names), middle);
}

// The weakest route, with no running process to go by. A lone directory is accepted, with medium
// confidence if its configuration registers tavrel and low if not.
Decision scan_state_dirs(const fs::path& home) {
  const auto candidates = state_dir_candidates(home);
  const fs::path default_dir = home / ".openclaw";
  if (candidates.empty()) {
    return {"not_found", std::string(kDefaultName), default_dir, OpenClawSource::DefaultFallback,
            OpenClawConfidence::Low, {"no OpenClaw state directory found under $HOME"}};
  }
  if (candidates.size() == 1) {
    const auto& only = candidates.front();
    const bool registered = state_dir_has_mcp_entry(only.dir);
    return {"resolved_best_effort", only.name, only.dir,
            registered ? OpenClawSource::StateDirActiveMcp : OpenClawSource::SingleCandidateFallback,
            registered ? OpenClawConfidence::Medium : OpenClawConfidence::Low, {}};
  }
  // The default profile is filled in so that the document has all its paths, but the status marks
  // it as no real choice.
  return {"ambiguous", std::string(kDefaultName), default_dir, OpenClawSource::Ambiguous, OpenClawConfidence::Low,
          {ambiguity_warning(candidates)}};
}

std::optional<std::string> hint_text(const OpenclawResolverInput& input, const base::EnvReader& env) {
  // A given profile wins even when it is empty: the variable is then not consulted, and the caller
  // treats the empty text as no hint.
  if (input.profile) return input.profile;
  if (input.read_env) return base::utf8_env(env, "TAVREL_OPENCLAW_PROFILE");
  return std::nullopt;
}

// The hint must already have passed the name check, since it becomes part of a path. A missing
// directory is only a warning: the user named the profile, and an installer may be about to create
// it.
Decision explicit_hint(const fs::path& home, const std::string& hint) {
  Decision d{"resolved", hint, openclaw_state_dir(home, hint), OpenClawSource::ExplicitHint,
             OpenClawConfidence::High, {}};
  if (!existing_directory(d.state_dir)) {
    d.warnings.push_back(fmt::format(
        "explicit hint resolved to {} but state dir does not exist yet — will be created on install",
        d.state_dir.string()));
  }
  return d;
}

Decision decide(const fs::path& home, const OpenclawResolverInput& input, const OpenclawResolverSeams& seams) {
  std::vector<std::string> notes;
  if (auto hint = hint_text(input, seams.env); hint && !hint->empty()) {
    if (is_valid_openclaw_profile_name(*hint)) return explicit_hint(home, *hint);
    // An invalid hint does not stop the search; it is reported next to whatever the other routes
    // find.
    notes.push_back(fmt::format("ignored profile hint {}: not a valid OpenClaw profile name", *hint));
  }
  Decision d;
  if (auto gateway = running_gateway(home, seams)) {
    d = std::move(*gateway);
  } else {
    d = scan_state_dirs(home);
  }
  // The note about the hint goes before the warnings of the route that decided.
  notes.insert(notes.end(), std::make_move_iterator(d.warnings.begin()), std::make_move_iterator(d.warnings.end()));
  d.warnings = std::move(notes);
  return d;
}

// All paths derive from the state directory, so they agree with one another. The first path that
// cannot be stored ends the work with its error, and no partial document is returned.
base::Expected<OrderedJson, std::string> document_of(const Decision& d) {
  OrderedJson doc = OrderedJson::object();
  agent::put_text(doc, "status", d.status);
  agent::put_text(doc, "profile_name", d.profile_name);
  if (auto r = agent::put_path(doc, "state_dir", d.state_dir); !r) return base::unexpected(r.error());
  if (auto r = agent::put_path(doc, "config_path", d.state_dir / "openclaw.json"); !r) {
    return base::unexpected(r.error());
  }
  agent::put_text(doc, "schema_kind", agent::json_text(agent::OpenClawSchemaKind::V1));
  if (auto r = agent::put_path(doc, "extensions_dir", d.state_dir / "extensions" / "tavrel"); !r) {
    return base::unexpected(r.error());
  }
  if (auto r = agent::put_path(doc, "skills_dir", d.state_dir / "skills"); !r) return base::unexpected(r.error());
  agent::put_text(doc, "source", agent::json_text(d.source));
  agent::put_text(doc, "confidence", agent::json_text(d.confidence));
  std::vector<std::string> warnings;
  // Warnings can contain paths, which need not be valid UTF-8, while JSON text must be.
  for (const auto& w : d.warnings) warnings.push_back(base::to_utf8_lossy(w));
  agent::put_text_list(doc, "warnings", warnings);
  return doc;
}

}  // namespace

// An empty name and default both mean the plain directory. The name is not checked here, so
// callers must pass one that is_valid_openclaw_profile_name accepts.
fs::path openclaw_state_dir(const fs::path& home, std::string_view name) {
  if (name.empty() || name == kDefaultName) return home / ".openclaw";
  return home / (std::string(kStatePrefix) + std::string(name));
}

// Tells whether the configuration has an object path mcp, servers with a tavrel key. The key's
// value does not matter. A missing, unreadable or malformed file, or a level of another type,
// gives false rather than an error.
bool state_dir_has_mcp_entry(const fs::path& state_dir) {
  std::ifstream file(state_dir / "openclaw.json", std::ios::binary);
  if (!file) return false;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const auto read = base::json::read_tree(bytes.str());
  if (!read || !read->is_object()) return false;
  const nlohmann::ordered_json& root = *read;
  const auto mcp = root.find("mcp");
  if (mcp == root.end() || !mcp->is_object()) return false;
  const auto servers = mcp->find("servers");
  return servers != mcp->end() && servers->is_object() && servers->contains("tavrel");
}

// Reduces a command-line token to a bare program name. CommandLine="C:\bin\openclaw.exe" loses the
// prefix, then the quotes, then the folders and last the suffix, leaving openclaw.
std::string executable_basename(std::string_view token) {
  constexpr std::string_view kCommandLine = "CommandLine=";
  if (token.starts_with(kCommandLine)) token.remove_prefix(kCommandLine.size());
  if (token.size() >= 2 && (token.front() == '\'' || token.front() == '"') && token.back() == token.front()) {
    token = token.substr(1, token.size() - 2);
  }
  // Only tokens with a path separator get unpaired quotes removed. These come from paths split at
  // a space: Files\app\openclaw.exe" must lose its last quote, or the .exe suffix would not be
  // found.
  if (token.find_first_of("/\\") != std::string_view::npos) {
    const auto first = token.find_first_not_of("'\"");
    token = first == std::string_view::npos ? std::string_view{} : token.substr(first);
    const auto last = token.find_last_not_of("'\"");
    token = last == std::string_view::npos ? std::string_view{} : token.substr(0, last + 1);
    const auto slash = token.find_last_of("/\\");
    if (slash != std::string_view::npos) token.remove_prefix(slash + 1);
  }
  if (token.ends_with(".exe")) token.remove_suffix(4);
  return std::string(token);
}

// The allowed characters contain no separator, so a valid name stays a single path component when
// it is joined to the home directory.
bool is_valid_openclaw_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> gateway_line_profile(std::string_view line) {
  const auto tokens = split_tokens(line);
  if (!is_gateway_invocation(tokens)) return std::nullopt;
  std::string name = profile_argument(tokens);
  // The name comes from a process's arguments and will form a path, so it gets the same check as a
  // hint.
  if (!is_valid_openclaw_profile_name(name)) return std::nullopt;
  return name;
}

int print_openclaw_resolution(const OrderedJson& document, bool json_strict_fail, std::ostream& out) {
  out << document.dump(2) << "\n";
  out.flush();
  const auto status = document.find("status");
  const bool ambiguous = status != document.end() && status->is_string() && *status == "ambiguous";
  // Only an ambiguous result in strict mode gives 2. Error documents and not_found give 0, so a
  // caller has to read the document to notice them.
  return json_strict_fail && ambiguous ? 2 : 0;
}

OrderedJson resolve_openclaw_profile(const OpenclawResolverInput& input, const OpenclawResolverSeams& seams) {
  const auto home = home_directory(input, seams.env);
  if (!home) {
    OrderedJson doc = OrderedJson::object();
    agent::put_text(doc, "error", "could not determine $HOME directory");
    agent::put_text(doc, "status", "error");
    return doc;
  }
  auto doc = document_of(decide(*home, input, seams));
  if (!doc) {
    OrderedJson error = OrderedJson::object();
    // This document has no status field, which print_openclaw_resolution treats as not ambiguous.
    agent::put_text(error, "error", doc.error());
    return error;
  }
  return std::move(doc).value();
}

}  // namespace tavrel::zizaru
