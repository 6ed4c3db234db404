/*
 * Backs five skill tools, each a coroutine that returns one JSON object or an AgentError. Sharing
 * turns a name or path into a directory, packs it, signs the result and hands a version-3 JSON
 * body to the typed sender. Installing takes such a body apart in a fixed order: shape, signature,
 * signer, Base64, text scan, unpacking, inbox record. Later steps rely on earlier ones, so that
 * order must be kept. The skill_inbox table is the state that listing and installing share:
 * listing adds placeholder rows, installing refuses to proceed on them and writes the final row.
 */
#include "agent/mcp/dispatcher/tools/skill_tools.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/identity_signature.hpp"
#include "agent/mcp/dispatcher/path_safety.hpp"
#include "agent/mcp/dispatcher/skill_package.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/skill_tool_support.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/skills/package.hpp"
#include "agent/skills/unpack.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/handle_incoming_skill.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/base64.hpp"
#include "base/runtime/runtime.hpp"
#include "base/strict_json.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kCatalogHint =
    "Skill discovery is local-FS only; FWD-SKILL-01 received-skills also surfaced via tavrel_skill_list_received.";
// Reported as `host` when the directory came out of ~/.agents/skills, so that the answer can be
// told apart from a removal in the host's own folder.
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
  // Inserting an empty buffer sets failbit on `text`, which nobody tests, so an empty file yields
  // an empty string and not none.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = std::move(text).str();
  // The text ends up in a JSON answer, and nlohmann's dump throws on invalid UTF-8 under its
  // default error handler; such a file is therefore treated like an absent one.
  if (!base::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// Appends one entry per visible subdirectory of `root`. A root that is missing or cannot be opened
// adds nothing, and an iteration error ends this root while the entries gathered so far stay. The
// order within a root is unspecified, as it is for directory_iterator, and a skill present in two
// roots appears twice, told apart by `search_root`.
void list_root(const fs::path& root, ordered_json& entries) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // increment(ec) is used because ++ throws on failure; after an error the iterator equals the end
  // iterator, which also stops the loop.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path dir = root / it->path().filename();
    const std::string name = dir.filename().native();
    // Leaves out dot entries, names that cannot be written as JSON text, and plain files.
    // is_directory follows symbolic links, so a linked directory is listed here although
    // remove_agents_fallback refuses to delete one.
    if (name.empty() || name.front() == '.' || !base::is_valid_utf8(name) || !fs::is_directory(dir, ec)) continue;
    ordered_json entry = ordered_json::object();
    entry["name"] = name;
    entry["path"] = skills::path_text(dir);
    entry["search_root"] = skills::path_text(root);
    // A folder without SKILL.md is still listed, with this flag false, so that a half-made skill
    // stays visible to the caller.
    entry["skill_md_present"] = fs::exists(dir / "SKILL.md", ec);
    const auto sidecar = utf8_file(dir / ".tavrel-origin");
    // null stands both for an absent sidecar and for one that is not UTF-8; any other content is
    // passed on as text, unparsed.
    entry["origin_sidecar"] = sidecar ? ordered_json(*sidecar) : ordered_json(nullptr);
    entries.push_back(std::move(entry));
  }
}

Answer skill_catalog(ToolContext& context, const ordered_json& args) {
  const std::string host = arg_text(args, "host").value_or("");
  ordered_json entries = ordered_json::array();
  for (const auto& root : catalog_roots(context)) list_root(root, entries);
  ordered_json answer = ordered_json::object();
  // Taken before the move below: a moved-from json value is null and would report a size of 0.
  const std::size_t count = entries.size();
  answer["entries"] = std::move(entries);
  answer["count"] = count;
  answer["host_filter"] = host;
  answer["hint"] = kCatalogHint;
  co_return answer;
}

// Deleting files does not change what a running host has already loaded, so both successful ways
// through skill_uninstall attach this advice.
ordered_json uninstall_reload_advice(const std::string& skill_name) {
  return host_reload_advice(
      fmt::format("已卸载技能 \"{}\"。OpenClaw 当前会话仍可能列出它,请重启 OpenClaw 让它重新扫描 skills 目录。", skill_name),
      {"Restart the OpenClaw host process so it drops the cached entry.",
       "Alternatively, wait until the next OpenClaw restart."});
}

// The ~/.agents/skills/<name> fallback: the same rules as the host folders (one plain name, a real
// directory strictly below the canonical folder), so that no name removes anything outside it.
std::optional<fs::path> remove_agents_fallback(const ToolContext& context, const std::string& skill_name) {
  // An unknown home ends the attempt. catalog_roots goes on with relative paths in that case, but
  // a deletion must not come to depend on the working directory.
  const auto home = skills::skill_home_dir(skill_home_source(context));
  if (!home) return std::nullopt;
  // The view gets an explicit length of 2 because the literal contains a NUL; built from the
  // pointer alone it would end after the slash, and names with an embedded NUL would get through.
  if (skill_name.empty() || skill_name == "." || skill_name == ".." ||
      skill_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const fs::path folder = *home / ".agents" / "skills";
  const fs::path target = folder / skill_name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link that points to a directory is not a
  // directory here and is left alone.
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  // Both sides are resolved so that like is compared with like. If ~/.agents/skills is a link to
  // /data/skills, the folder becomes /data/skills and the target /data/skills/pdf; comparing a
  // resolved path with an unresolved one would refuse that valid target.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec || canonical_target == canonical_folder || !skills::path_within(canonical_folder, canonical_target)) {
    return std::nullopt;
  }
  fs::remove_all(target, ec);
  // The cause goes to the trace alone; the caller gets the same empty result as for a name that
  // matched nothing, and then reports the error of the first attempt.
  if (ec) {
    trace_fallback_uninstall_failed(skill_name, skills::path_text(target), ec.message());
    return std::nullopt;
  }
  return target;
}

// Tries the host's own folder first and, for `openclaw`, the ~/.agents/skills fallback second. It
// answers right after the first success, so one call removes one directory at most, even when the
// skill is in both places. A missing name or an unknown host is an AgentError, while a skill that
// could not be removed is an ordinary answer with status `error`.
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
  // Set in advance for both successful branches and overwritten further down when neither removes
  // anything. ordered_json keeps insertion order, so `status` stays the first key either way.
  answer["status"] = "uninstalled";
  answer["skill_name"] = *skill_name;
  if (removed) {
    answer["host"] = host_text;
    answer["removed_path"] = skills::path_text(*removed);
    answer["scanned_dirs"] = {"primary"};
    answer["host_hot_reload"] = uninstall_reload_advice(*skill_name);
    co_return answer;
  }
  // Decided by the host text, where an absent `host` already counts as `openclaw`. The fallback
  // follows any failure of the first attempt, not just a missing directory.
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
  // nlohmann reads a braced list as an object only if every element is itself a two-element list
  // starting with a string; plain strings therefore give an array.
  answer["scanned_dirs"] = openclaw ? ordered_json{"primary_openclaw", "fallback_agents"} : ordered_json{"primary_only"};
  co_return answer;
}

// 512 KiB (512 * 1024), held against the encoded frame and not against the archive. Base64 turns 3
// bytes into 4 characters, so an archive of 393,216 bytes already reaches 524,288 characters
// before the JSON around it is counted.
constexpr std::uint64_t kMaxSkillFrameBytes = 524'288;
// Used for reporting in answers. Sending goes by ContentKind::SkillPackage and receiving by the
// text "SkillPackage", so all three have to keep naming the same kind.
constexpr int kSkillPackageCode = 10;

AgentError messaging_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

// A skill name is one plain path component that does not start with a dot.
bool plain_skill_name(std::string_view name) {
  // The name gets joined onto skill folders, where a slash would lead elsewhere. The dot test
  // covers `.` and `..` as well as hidden names, which list_root would not show. `pdf-tools`
  // passes; `../x`, `a/b` and the empty name do not, and the empty test must come first because
  // front() needs a character.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The last component of `path`, trailing separators ignored; none for "/", ".." or non-UTF-8.
std::optional<std::string> name_from_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes had to go because filename() of a path ending in one is empty.
  // `/home/u/pdf//` becomes `/home/u/pdf` and gives `pdf`, while `/` keeps its single character
  // and ends as none.
  const std::string name = fs::path(path).filename().native();
  if (name.empty() || name == ".." || name == "." || name == "/" || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The length that sodium reports includes the terminating NUL: 3 input bytes give 5, four
// characters and the NUL, which is cut off at the end. The padded standard alphabet is the form
// that skill_install demands when it decodes `tgz_b64`.
std::string base64_standard(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A missing path, a plain file and a failed lookup all become the empty path, which callers read
// as not found.
fs::path existing_dir_or_empty(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_directory(candidate, ec) ? candidate : fs::path();
}

// ./skills/NAME, ~/.openclaw/skills/NAME, ~/.agents/skills/NAME: the first that is a directory.
fs::path find_skill_dir(const fs::path& home, const std::string& name) {
  // The first candidate is relative to the working directory, so a skill there hides one of the
  // same name under the home directory.
  for (const fs::path& candidate :
       {fs::path("skills") / name, home / ".openclaw" / "skills" / name, home / ".agents" / "skills" / name}) {
    if (auto found = existing_dir_or_empty(candidate); !found.empty()) return found;
  }
  return {};
}

// What share_from_path settles on: either `dir` is set and `refusal` is empty, or the other way
// round. A refusal is a finished tool answer, which is why it does not travel as an AgentError.
struct ShareSource {
  fs::path dir;                         // what gets packed
  std::optional<ordered_json> refusal;  // an answer that ends the share
};

// A given path: absolute, an existing directory, outside the deny list; copied into
// ~/.agents/skills/NAME when nothing is there yet, and packed from where the user named it.
ShareSource share_from_path(const std::string& path, const std::string& name, const fs::path& home) {
  constexpr std::string_view kInvalidPathHint =
      "`path` must be an absolute path to an existing directory. Relative paths are rejected because their "
      "resolution depends on the daemon's cwd.";
  std::error_code ec;
  // canonical resolves links and `..`, so the deny list judges the real location: a path that is a
  // link to /etc is judged as /etc. It fails for a path that does not exist, which leads to the
  // same refusal.
  const fs::path canonical = fs::canonical(path, ec);
  // `ec` has to be read before is_directory overwrites it. check_path_allowed yields a value when
  // it objects, so a true result belongs on the refusing side. A relative path may have resolved
  // above, yet the first-character test still turns it down.
  if (path.empty() || path.front() != '/' || ec || !fs::is_directory(canonical, ec) ||
      check_path_allowed(canonical.string())) {
    ordered_json answer = status_answer("invalid_path");
    answer["path"] = path;
    answer["hint"] = kInvalidPathHint;
    return {{}, std::move(answer)};
  }
  const fs::path destination = home / ".agents" / "skills" / name;
  // symlink_status does not follow links, so even a dangling link counts as something being there.
  // An existing destination is left as it is, whatever it contains; a copy that fails ends the
  // share before anything is packed.
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    if (auto copied = copy_skill_dir(canonical, destination); !copied) {
      ordered_json answer = status_answer("auto_copy_failed");
      answer["src"] = path;
      answer["dest"] = skills::path_text(destination);
      answer["error"] = copied.error().message();
      answer["hint"] = "Could not copy skill into ~/.agents/skills/. Copy it manually and retry without `path`.";
      return {{}, std::move(answer)};
    }
    trace_skill_transparent_copy(path, skills::path_text(destination));
  }
  // The resolved source is returned and not the copy, so an older skill that already sits at the
  // destination is not sent in its place.
  return {canonical, std::nullopt};
}

// Arguments, contact and directory are settled before the archive is built, signed and sent. Bad
// arguments and failing services come back as AgentError; outcomes the caller can act on, such as
// an unknown contact or a frame that is too large, are answers with a `status`.
Answer skill_share(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_skill_share";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  std::optional<std::string> path = arg_text(args, "path");
  // An empty `path` counts as absent, so the search by name takes over instead of an
  // `invalid_path` refusal.
  if (path && path->empty()) path.reset();
  std::optional<std::string> name = arg_text(args, "skill_name");
  // A name that was given wins; otherwise the path supplies it, `/home/u/pdf/` giving `pdf`. If
  // neither yields one, the caller is told that skill_name is missing.
  if (!name || name->empty()) name = path ? name_from_path(*path) : std::nullopt;
  if (!name) co_return fail(missing_argument(kTool, "skill_name"));
  // Names taken from a path need this test too: name_from_path lets `.hidden` through, and the
  // name is about to be joined onto folders.
  if (!plain_skill_name(*name)) co_return fail(messaging_error("invalid skill_name: " + *name));

  // Looked up before share_from_path runs, so that a wrong contact_id does not leave a freshly
  // copied directory behind.
  auto contact = co_await context.core->contacts->get_contact(*contact_id);
  if (!contact) co_return fail(std::move(contact).error());
  // The outer result fails when the lookup itself fails; the inner optional is empty when there is
  // no such contact.
  if (!*contact) {
    ordered_json answer = status_answer("contact_not_found");
    answer["contact_id"] = *contact_id;
    answer["message"] = "No such contact. Use tavrel_contact_list to find the right contact_id.";
    co_return answer;
  }
  const fs::path home = skills::skill_home_dir(skill_home_source(context)).value_or(fs::path("."));
  fs::path dir;
  if (path) {
    ShareSource source = share_from_path(*path, *name, home);
    if (source.refusal) co_return std::move(*source.refusal);
    dir = std::move(source.dir);
  } else {
    dir = find_skill_dir(home, *name);
  }
  // Can be empty only after a search by name, since a given path has by now either set `dir` or
  // ended the share with its refusal.
  if (dir.empty()) {
    ordered_json answer = status_answer("skill_not_found");
    answer["skill_name"] = *name;
    answer["message"] = fmt::format(
        "No directory named '{}' under ./skills, ~/.openclaw/skills, or ~/.agents/skills. If the skill lives "
        "elsewhere, pass `path` (absolute directory) and we'll copy it in automatically.",
        *name);
    co_return answer;
  }

  // The name is passed separately because it may differ from the folder: `path` /home/u/pdf with
  // skill_name `reader` is packed, signed and sent as `reader`.
  auto packed = skills::pack_skill_dir(dir, *name);
  if (!packed) {
    ordered_json answer = status_answer("pack_failed");
    answer["skill_name"] = *name;
    answer["error"] = packed.error().display();
    co_return answer;
  }
  const std::string tgz_b64 = base64_standard(packed->archive);
  // The signature covers the name, the digest and the Base64 text, the same three values that go
  // into `body` below and that the receiver hands to verify_skill_signature. Altering one of them
  // between here and the dump would make the receiver refuse the package.
  const std::vector<std::uint8_t> signed_bytes = skill_signature_payload(*name, packed->sha256, tgz_b64);
  auto signature = co_await sign_with_identity_key(*context.core, signed_bytes);
  if (!signature) {
    ordered_json answer = status_answer("sign_failed");
    answer["skill_name"] = *name;
    answer["error"] = signature.error().display();
    co_return answer;
  }
  ordered_json body = ordered_json::object();
  // Version and member names are a contract with skill_install, which refuses any `v` but 3 and
  // stops at the first of the five texts that is missing.
  body["v"] = 3U;
  body["skill_name"] = *name;
  body["skill_sha256"] = packed->sha256;
  body["tgz_b64"] = tgz_b64;
  body["skill_signature"] = signature->signature;
  body["sender_ed25519_pubkey_hex"] = signature->public_key;
  // Written without indentation to keep the frame small. The replace handler substitutes invalid
  // UTF-8 where the default one would throw.
  const std::string text = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  auto outcome = co_await send_typed_message(*context.core, *contact_id, std::vector<std::uint8_t>(text.begin(), text.end()),
                                             protocol::ContentKind::SkillPackage, kMaxSkillFrameBytes);
  if (!outcome) co_return fail(std::move(outcome).error());
  // Exceeding the cap arrives as a value and not as an error, so it becomes an answer with enough
  // figures to see how much must be trimmed.
  if (const auto* too_large = std::get_if<typed_send::TooLarge>(&*outcome)) {
    ordered_json answer = status_answer("too_large");
    answer["skill_name"] = *name;
    // Three sizes of one skill: the raw archive, the JSON text that holds it in Base64 (300,000
    // archive bytes alone become 400,000 characters), and the encoded frame that is compared with
    // the cap.
    answer["tgz_bytes"] = packed->archive.size();
    answer["wire_bytes"] = text.size();
    answer["encoded_frame_bytes"] = too_large->encoded_frame_bytes;
    answer["max_frame_bytes"] = too_large->max_frame_bytes;
    answer["message"] =
        fmt::format("Skill '{}' produced a {}B encoded frame (cap {}B). Trim the skill dir or share via ClawHub URL.",
                    *name, too_large->encoded_frame_bytes, too_large->max_frame_bytes);
    co_return answer;
  }
  // With TooLarge dealt with, the outcome is taken to be Sent; std::get throws if the variant
  // holds anything else.
  const auto& sent = std::get<typed_send::Sent>(*outcome);
  ordered_json answer = status_answer("sent");
  answer["tool"] = kTool;
  answer["skill_name"] = *name;
  answer["skill_sha256"] = packed->sha256;
  answer["contact_id"] = *contact_id;
  answer["tgz_bytes"] = packed->archive.size();
  answer["wire_bytes"] = text.size();
  // The sender's own `wire_bytes` is the encoded frame, whereas the answer's `wire_bytes` above is
  // the length of the JSON text.
  answer["encoded_frame_bytes"] = sent.wire_bytes;
  answer["message_id"] = base::hex_encode(sent.envelope.message_id);
  answer["content_type"] = kSkillPackageCode;
  co_return answer;
}

// The install tool's texts; the example names the message.
InstallPathTexts received_install_texts(const std::string& message_id) {
  // Filled by position, so the order must follow the fields of InstallPathTexts. The first three
  // are views of string literals and stay valid for as long as the program runs; the message id is
  // copied.
  return InstallPathTexts{
      "Ask the user which install path to use. 'user' = ~/.openclaw/skills/<name> (always works). 'workspace' = "
      "<workspace_root>/skills/<name> (requires you to pass workspace_root = absolute path of the user's chat project "
      "directory). Then call tavrel_skill_install again with install_path set; if install_path=\"workspace\", ALSO "
      "pass workspace_root.",
      "install_path=\"workspace\" requires a `workspace_root` argument (absolute path to the user's current chat "
      "project directory). If you (the LLM) don't have access to the project path, call tavrel_skill_install again "
      "with install_path=\"user\" instead \u2014 that writes to ~/.openclaw/skills and always works.",
      "workspace_root must be an ABSOLUTE path (e.g. /Users/alice/project, /home/alice/project, or "
      "C:\\\\Users\\\\alice\\\\project). Relative paths are rejected because the daemon runs with a different cwd than "
      "your chat session.",
      message_id};
}

// The texts of a body as they arrived: known to be strings, but otherwise unproven until
// skill_install has checked signature and signer.
struct ReceivedBody {
  std::string skill_name;
  std::string skill_sha256;
  std::string tgz_b64;
  std::string skill_signature;
  std::string sender_pubkey_hex;
};

// The five texts of a version-3 body, or the first one missing.
Result<ReceivedBody> received_body_texts(const nlohmann::ordered_json& body) {
  // The order does two jobs: it decides which missing member is reported first, and it fixes the
  // slot in `texts`, which has to match the field order of ReceivedBody in the return below.
  const std::pair<const char*, const char*> members[] = {
      {"skill_name", "envelope missing skill_name"},
      {"skill_sha256", "envelope missing skill_sha256"},
      {"tgz_b64", "envelope missing tgz_b64"},
      {"skill_signature", "envelope missing skill_signature (v3 protocol)"},
      {"sender_ed25519_pubkey_hex", "envelope missing sender_ed25519_pubkey_hex (v3 protocol)"},
  };
  std::string texts[5];
  for (std::size_t i = 0; i < 5; ++i) {
    const auto found = body.find(members[i].first);
    // A member of another type, such as a number or null, is reported as missing too.
    if (found == body.end() || !found->is_string()) return fail(messaging_error(members[i].second));
    texts[i] = found->get<std::string>();
  }
  return ReceivedBody{texts[0], texts[1], texts[2], texts[3], texts[4]};
}

bool same_hex(std::string_view a, std::string_view b) { return skills::digest_matches(a, b); }

// The install state of the message's inbox row, if any.
std::optional<std::string> inbox_install_state(Database& db, const std::string& message_id) {
  auto state = db.with_connection([&](Connection& c) {
    return c.query_value<std::string>("SELECT install_state FROM skill_inbox WHERE message_id = ?1",
                                      std::vector<SqlValue>{message_id});
  });
  // A failed query and an absent row both become none, so the caller cannot mistake either for a
  // recorded state.
  return state && *state ? std::optional<std::string>(**state) : std::nullopt;
}

// Gives the two failures that a caller can act on a status of their own and puts the rest under
// `install_failed`. What error.detail() holds depends on the kind: the expected digest for
// ShaMismatch, the existing path for AlreadyInstalled.
ordered_json received_unpack_failure(const std::string& skill_name, const skills::SkillPackageError& error) {
  using K = skills::SkillPackageError::Kind;
  if (error.kind() == K::ShaMismatch) {
    ordered_json answer = status_answer("sha_mismatch");
    answer["skill_name"] = skill_name;
    answer["expected"] = error.detail();
    answer["actual"] = error.actual();
    return answer;
  }
  if (error.kind() == K::AlreadyInstalled) {
    ordered_json answer = status_answer("already_installed");
    answer["skill_name"] = skill_name;
    answer["path"] = error.detail();
    // Built by hand because host_reload_advice reports a successful write and a stale cache,
    // neither of which applies when the skill was already there.
    ordered_json advice = ordered_json::object();
    advice["filesystem_write"] = "noop";
    advice["host_runtime_cache"] = "unknown";
    advice["reload_supported"] = false;
    advice["user_action"] = "restart_host_app_if_skill_not_visible";
    advice["user_message"] = fmt::format(
        "技能 \"{}\" 已存在于 {}。如果 OpenClaw 没有列出它,请重启 OpenClaw 让它重新扫描 skills 目录。", skill_name,
        error.detail());
    answer["host_hot_reload"] = std::move(advice);
    return answer;
  }
  ordered_json answer = status_answer("install_failed");
  answer["skill_name"] = skill_name;
  answer["error"] = error.display();
  return answer;
}

// Settles the install target before the message is even read, checks signature and signer before
// the archive is decoded, and scans before anything is unpacked. Requests that are incomplete and
// packages that are refused get answers with a `status`; an unknown message, a body that does not
// parse or a missing member is an AgentError.
Answer skill_install(ToolContext& context, const ordered_json& args) {
  auto message_id = require_text(args, "tavrel_skill_install", "message_id");
  if (!message_id) co_return fail(std::move(message_id).error());
  const InstallPathTexts texts = received_install_texts(*message_id);
  const auto install_path = arg_text(args, "install_path");
  // No default is picked: without `install_path` the answer tells the caller to ask the user and
  // call again.
  if (!install_path) co_return need_install_path_answer(texts);
  auto target = resolve_install_target(*install_path, arg_text(args, "workspace_root"), texts);
  // The error side already holds a finished answer, so it is returned as a success and not wrapped
  // in fail.
  if (!target) co_return std::move(target).error();

  auto message = co_await context.core->messaging->get_message(*message_id);
  if (!message) co_return fail(std::move(message).error());
  if (!*message) co_return fail(messaging_error(fmt::format("message_id {} not found", *message_id)));
  const MessageRow& row = **message;
  if (row.content_type != "SkillPackage") {
    ordered_json answer = status_answer("wrong_content_type");
    answer["message_id"] = *message_id;
    answer["got"] = row.content_type;
    answer["expected"] = "SkillPackage";
    co_return answer;
  }
  Database& db = *context.core->db;
  auto entry = skill_inbox_entry(db, *message_id);
  // A failed lookup or an absent row does not stop the install, as the body itself is checked
  // below. A row stops it only while it holds placeholder values, such as `(undecoded)` with a
  // size of 0 from backfill_skill_inbox.
  if (entry && !entry->empty()) {
    const auto& e = entry->front();
    if (e.skill_name == "(pending)" || e.skill_name == "(undecoded)" || e.payload_size == 0) {
      ordered_json answer = status_answer("metadata_pending");
      answer["message_id"] = *message_id;
      answer["hint"] =
          "Skill metadata is still being decoded. Re-call tavrel_skill_list_received after a few seconds; once the "
          "entry shows metadata_state=\"ready\", call tavrel_skill_install again.";
      co_return answer;
    }
  }
  if (!row.body) co_return fail(messaging_error(fmt::format("message {} has no decoded body", *message_id)));
  auto read = base::json::read_tree(*row.body);
  if (!read) co_return fail(messaging_error("parse envelope: " + read.error()));
  const nlohmann::ordered_json body = std::move(*read);
  const auto version = body.is_object() ? body.find("v") : body.end();
  // got_version is 0 for a body that is no object, a missing `v` and a `v` not held as an unsigned
  // number, such as the text "3"; an unsigned 2 is reported as 2. Testing the type first also
  // keeps the get below from throwing.
  const bool unsigned_version = body.is_object() && version != body.end() && version->is_number_unsigned();
  if (!unsigned_version || version->get<std::uint64_t>() != 3) {
    ordered_json answer = status_answer("protocol_version_unsupported");
    answer["message_id"] = *message_id;
    answer["got_version"] = unsigned_version ? version->get<std::uint64_t>() : 0U;
    answer["required_version"] = 3;
    answer["hint"] =
        "This SkillPackage uses an older protocol. The sender's Tavrel agent must be v0.1.9 or newer. Ask them to "
        "upgrade.";
    co_return answer;
  }
  auto texts_of = received_body_texts(body);
  if (!texts_of) co_return fail(std::move(texts_of).error());
  // Refers into texts_of, which lives in the coroutine frame until the end; signature_refusal and
  // the unpack job read it through this reference, also after waits.
  const ReceivedBody& pkg = *texts_of;

  // Serves both the failed signature and the signer that does not fit, so the two share a status
  // and hint and differ in `reason`.
  auto signature_refusal = [&](std::string reason) {
    ordered_json answer = status_answer("signature_verification_failed");
    answer["message_id"] = *message_id;
    answer["skill_name"] = pkg.skill_name;
    answer["reason"] = std::move(reason);
    answer["hint"] =
        "Package signature did not match. This could indicate transit-path tampering. Do NOT install; ask the sender "
        "to re-share.";
    return answer;
  };
  // Shows only that the holder of the enclosed key signed these three values. The key comes from
  // the same body, so whose key it is remains to be settled by the next check.
  if (auto verified = verify_skill_signature(pkg.skill_name, pkg.skill_sha256, pkg.tgz_b64, pkg.skill_signature,
                                             pkg.sender_pubkey_hex);
      !verified) {
    co_return signature_refusal(verified.error());
  }
  // The signer must be the contact that sent the message: a body re-signed with any other key is
  // refused even though its signature verifies.
  auto contact = co_await context.core->contacts->get_contact(row.contact_id);
  if (!contact) co_return fail(std::move(contact).error());
  // The contact's key is stored as bytes and the body's is hex text, so the stored one is encoded
  // before the comparison.
  const bool signer_bound =
      *contact ? same_hex(pkg.sender_pubkey_hex, base::hex_encode((*contact)->pubkey))
               : [&] {
                   const auto state = inbox_install_state(db, *message_id);
                   return state == std::optional<std::string>("received") ||
                          state == std::optional<std::string>("installed");
                 }();
  if (!signer_bound) co_return signature_refusal("signer is not the sending contact");

  // Decoding waits until here because the signature covers the Base64 text and not the bytes
  // behind it.
  const auto decoded = base::base64_decode_strict(pkg.tgz_b64);
  if (!decoded) co_return fail(messaging_error("tgz_b64 decode: not standard Base64 with canonical padding"));
  // A view into `decoded`, which has to outlive both blocking jobs below; they read the archive
  // without copying it.
  const std::string_view archive(reinterpret_cast<const char*>(decoded->data()), decoded->size());

  skills::OriginSidecar origin;
  origin.origin = "tavrel";
  // Without a contact the mailbox id is empty. The display name falls back to the contact id when
  // the contact is gone, has no name or has an empty one.
  origin.sharer_mailbox_id = *contact ? (*contact)->mailbox_id : std::string();
  origin.sharer_display_name = *contact && (*contact)->display_name && !(*contact)->display_name->empty()
                                   ? *(*contact)->display_name
                                   : row.contact_id;
  origin.received_at = row.created_at;
  origin.skill_sha256 = pkg.skill_sha256;
  origin.skill_name = pkg.skill_name;
  origin.message_id = *message_id;

  // Inflating, scanning and writing up to the package limits: on the blocking pool, never on the
  // tool's own thread.
  auto scan_work = [&archive] { return skills::scan_skill_archive(archive); };
  // The result is awaited before unpack_skill is called, so an unreadable or blocked archive puts
  // no files into the skill folder.
  const skills::ScanOutcome scan = co_await base::spawn_blocking_ref(scan_work);
  // scan.text carries the reason for Failed and the finding for Blocked, hence the different keys
  // in the two answers.
  if (scan.kind == skills::ScanOutcome::Kind::Failed) {
    ordered_json answer = status_answer("tgz_unreadable");
    answer["message_id"] = *message_id;
    answer["reason"] = scan.text;
    co_return answer;
  }
  if (scan.kind == skills::ScanOutcome::Kind::Blocked) {
    trace_skill_install_blocked(*message_id, pkg.skill_name);
    ordered_json answer = status_answer("rejected_by_pi_sandbox");
    answer["skill_name"] = pkg.skill_name;
    answer["message_id"] = *message_id;
    answer["finding"] = scan.text;
    answer["hint"] =
        "The skill package contains text that the prompt-injection scanner classified as Blocked-tier. Do NOT "
        "install. Ask the sender to remove instructions like 'ignore previous instructions' / 'you are now a "
        "different AI' / 'forget everything' from SKILL.md and re-share.";
    co_return answer;
  }
  // A local because unpack_work captures by reference and runs on another thread; target, origin
  // and this source must all last until the wait is over.
  const skills::SkillHomeSource home = skill_home_source(context);
  auto unpack_work = [&] { return skills::unpack_skill(archive, pkg.skill_sha256, pkg.skill_name, *target, origin, home); };
  auto installed = co_await base::spawn_blocking_ref(unpack_work);
  // A digest that does not match and a skill that already exists are found by unpack_skill, and
  // reach the caller as answers with a status.
  if (!installed) co_return received_unpack_failure(pkg.skill_name, installed.error());
  // One text for the inbox row and the answer. The row written next takes the place of a
  // placeholder for the same message; its payload_size is the length of the decoded archive, not
  // of the Base64 text.
  const std::string dir = skills::path_text(*installed);
  // A failed record leaves the answer as it is: the skill is in place either way.
  (void)db.execute(
      "INSERT OR REPLACE INTO skill_inbox (message_id, contact_id, skill_name, skill_sha256, payload_size, "
      "received_at, install_state, installed_at, installed_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'installed', ?7, ?8)",
      {*message_id, row.contact_id, pkg.skill_name, pkg.skill_sha256, static_cast<std::int64_t>(decoded->size()),
       row.created_at, static_cast<std::int64_t>(context.core->clock->unix_seconds_now()), dir});

  ordered_json answer = status_answer("installed");
  answer["skill_name"] = pkg.skill_name;
  answer["path"] = dir;
  answer["sidecar"] = dir + "/.tavrel-origin";
  answer["install_path"] = *install_path;
  answer["host_hot_reload"] = host_reload_advice(
      fmt::format("已安装技能 \"{}\" 到 {}。\n要在当前会话中使用它,请重启 OpenClaw 或刷新聊天客户端 (新的 skill "
                  "文件已写入磁盘,但 OpenClaw 在启动时才扫描 skills 目录)。",
                  pkg.skill_name, dir),
      {"Restart the OpenClaw host process so it re-scans the skills directory.",
       "Alternatively, wait until the next OpenClaw restart \u2014 the skill will be picked up automatically."});
  co_return answer;
}

// Gives every received skill-package message without an inbox row a placeholder row.
void backfill_skill_inbox(Database& db) {
  auto messages = list_incoming_by_content_type(db, "SkillPackage");
  // If the messages cannot be read, the inbox stays as it is and the listing that follows works
  // with the rows already there.
  if (!messages) return;
  for (const auto& m : *messages) {
    // OR IGNORE leaves existing rows alone, so repeated listings do not reset metadata that is
    // already resolved. The name and the size of 0 are values skill_install recognises as pending,
    // so both places must change together.
    auto added = db.execute(
        "INSERT OR IGNORE INTO skill_inbox (message_id, contact_id, skill_name, skill_sha256, payload_size, "
        "received_at, install_state) VALUES (?1, ?2, '(undecoded)', '', 0, ?3, 'received')",
        {m.message_id, m.contact_id, m.created_at});
    // No changed row means that the message had one already, so the trace reports a placeholder
    // when it is created and not at each later listing.
    if (added && *added > 0) trace_undecoded_skill_sentinel(m.message_id, m.contact_id);
  }
}

// Backfilling and listing run in that order within one blocking job, so a package that has no row
// yet already shows up in this very answer.
Answer skill_list_received(ToolContext& context, const ordered_json&) {
  Database& db = *context.core->db;
  auto work = [&db] {
    backfill_skill_inbox(db);
    return list_skill_inbox(db);
  };
  auto rows = co_await sql::blocking(work);
  ordered_json skills_list = ordered_json::array();
  if (rows) {
    for (auto& row : *rows) skills_list.push_back(std::move(row));
  }
  ordered_json answer = status_answer("ok");
  answer["content_type_byte"] = kSkillPackageCode;
  answer["skills"] = std::move(skills_list);
  // Both inner lists are pairs that start with a string, so this becomes an object with the keys
  // `pending` and `ready`, not an array.
  answer["metadata_state_legend"] = {
      {"pending",
       "envelope received, tgz metadata still decoding (skill_name / skill_sha256 / payload_size will populate "
       "within seconds)"},
      {"ready", "metadata fully resolved; safe to call tavrel_skill_install"}};
  co_return answer;
}

}  // namespace

// Hints and messages above tell the caller to use some of these tools by name,
// tavrel_skill_install for one, so a renamed tool needs those texts changed as well.
void register_skill_tools(ToolRegistry& registry) {
  registry.add("tavrel_skill_catalog", skill_catalog);
  registry.add("tavrel_skill_uninstall", skill_uninstall);
  registry.add("tavrel_skill_share", skill_share);
  registry.add("tavrel_skill_install", skill_install);
  registry.add("tavrel_skill_list_received", skill_list_received);
}

}  // namespace tavrel::agent::mcp
