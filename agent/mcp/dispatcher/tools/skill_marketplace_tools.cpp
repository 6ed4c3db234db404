/*
 * Searches a skill catalogue handed in as text, and installs one skill from its catalogue entry
 * and a Base64 archive. Neither handler fetches anything: an entry from a search answer comes back
 * as the install's entry_json, together with the archive bytes. An install passes a fixed row of
 * gates, from arguments, target, entry and decoding to verification and content scan, and unpacks
 * only after the last one. The first gate that refuses ends the call with a status word, so the
 * order of the gates decides which problem the caller hears about first.
 */
#include "agent/mcp/dispatcher/tools/skill_marketplace_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/skill_tool_support.hpp"
#include "agent/skills/catalog.hpp"
#include "agent/skills/package.hpp"
#include "agent/skills/unpack.hpp"
#include "base/base64.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
using skills::CatalogError;
using skills::MarketplaceCatalogEntry;

constexpr std::string_view kSearchTool = "tavrel_skill_marketplace_search";
constexpr std::string_view kInstallTool = "tavrel_skill_marketplace_install";
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 200;

constexpr std::string_view kParseFailedHint =
    "catalog_json must be a JSON document with shape {spec_version, source, skills:[\u2026]}. Re-fetch from the "
    "marketplace endpoint and pass the response body verbatim.";
// marketplace_search runs this through fmt::format, which puts the catalogue's source into the one
// {} after catalog_source. A literal brace added here must be doubled; fmt::runtime turns off the
// compile-time check, so a mistake shows up only as an exception during a search.
constexpr std::string_view kNextStep =
    "1) Pick one entry from `entries`. 2) Fetch its `tgz_url`, base64-encode the bytes. 3) Ask the user which install "
    "target to use \u2014 \"user\" (~/.openclaw/skills/<name>, always works) or \"workspace\" (requires absolute "
    "workspace_root). 4) Call tavrel_skill_marketplace_install with entry_json + tgz_b64 + install_path + "
    "(workspace_root if install_path=workspace) + catalog_source=\"{}\". You will receive a pending_confirmation_id; "
    "render the user-facing preview, get the user's yes/no, then call tavrel_confirm(pending_confirmation_id, "
    "user_response_text) AND re-supply tgz_b64 on that second turn (the daemon strips tgz_b64 from the pending row at "
    "first-turn time so the unverified archive never lands on disk during the confirm window).";
// The texts are matched by position: no install path given, workspace root missing, root not
// absolute, example message id. With nullopt in last place the workspace_root_required answer
// carries no example.
const InstallPathTexts kInstallTexts = {
    "Ask the user which install path to use. 'user' = ~/.openclaw/skills/<name> (always works). 'workspace' = "
    "<workspace_root>/skills/<name> (requires you to pass workspace_root = absolute path of the user's chat project "
    "directory).",
    "install_path=\"workspace\" requires a `workspace_root` argument (absolute path to the user's current chat "
    "project directory). If you (the LLM) don't have access to the project path, call "
    "tavrel_skill_marketplace_install again with install_path=\"user\" instead \u2014 that writes to "
    "~/.openclaw/skills and always works.",
    "workspace_root must be an ABSOLUTE path.",
    std::nullopt};
constexpr std::string_view kEntryParseHint =
    "entry_json must be a single catalog entry object, verbatim from tavrel_skill_marketplace_search.";
constexpr std::string_view kShaHint =
    "The tgz bytes do not match the sha256 the catalog claimed. Either the LLM fetched a different artifact than the "
    "catalog points at, the catalog is stale, or the tgz was tampered with in transit. Re-fetch from a trusted "
    "catalog source.";
constexpr std::string_view kDidHint = "publisher_did must be did:key:z6Mk... with Ed25519 multicodec 0xed 0x01 prefix.";
constexpr std::string_view kSignatureHint =
    "The catalog row supplied an Ed25519 publisher signature but verification failed. Do NOT install. Either the "
    "publisher's did:key drifted from the signature row, or the catalog was tampered with.";
constexpr std::string_view kPartialHint =
    "Catalog row has only one of (publisher_did, signature_hex). Partial publisher metadata is treated as integrity "
    "failure. Either both must be present (verified install) or neither (integrity-only install).";
constexpr std::string_view kPiHint =
    "Marketplace skill contained Blocked-tier prompt-injection content. Do NOT install. Report to the marketplace "
    "operator.";

// The caller passes one of these objects back as the install's entry_json text, so the keys must
// stay the ones parse_marketplace_entry reads. The sha256 and publisher fields belong here because
// the install verifies the archive against them.
ordered_json entry_json(const MarketplaceCatalogEntry& e) {
  ordered_json out = ordered_json::object();
  out["slug"] = e.slug;
  out["name"] = e.name;
  out["description"] = e.description;
  out["version"] = e.version;
  out["license"] = e.license;
  out["sha256"] = e.sha256;
  out["tgz_url"] = e.tgz_url;
  out["publisher_did"] = e.publisher_did;
  out["signature_hex"] = e.signature_hex;
  out["tags"] = e.tags;
  return out;
}

// A limit out of range is moved to the nearest end rather than refused: -5 gives 0, 500 gives 200,
// and no limit gives 20. The clamp comes before the cast because a negative number cast to size_t
// would become a huge limit.
std::size_t search_limit(const ordered_json& args) {
  const auto given = arg_i64(args, "limit");
  if (!given) return static_cast<std::size_t>(kDefaultLimit);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*given, 0, kMaxLimit));
}

Answer marketplace_search(ToolContext&, const ordered_json& args) {
  auto catalog_text = require_text(args, kSearchTool, "catalog_json");
  if (!catalog_text) co_return fail(std::move(catalog_text).error());
  const std::string query = arg_text(args, "query").value_or("");
  const std::size_t limit = search_limit(args);
  auto catalog = skills::parse_marketplace_catalog(*catalog_text);
  ordered_json answer = ordered_json::object();
  if (!catalog) {
    answer["status"] = "catalog_parse_failed";
    answer["error"] = catalog.error();
    answer["hint"] = kParseFailedHint;
    co_return answer;
  }
  ordered_json entries = ordered_json::array();
  // search_catalog hands back pointers, so each entry is copied into JSON while the catalogue is
  // still alive in this frame.
  for (const auto* entry : skills::search_catalog(catalog->skills, query, limit)) entries.push_back(entry_json(*entry));
  answer["status"] = "ok";
  answer["spec_version"] = catalog->spec_version;
  answer["source"] = catalog->source;
  answer["query"] = query;
  answer["total_in_catalog"] = catalog->skills.size();
  // Counted before entries is moved away on the next line. It can be lower than total_in_catalog,
  // which ignores the query and the limit.
  answer["returned"] = entries.size();
  answer["entries"] = std::move(entries);
  answer["next_step"] = fmt::format(fmt::runtime(kNextStep), catalog->source);
  co_return answer;
}

// The answer for a refused verification.
ordered_json verification_refusal(const MarketplaceCatalogEntry& entry, const CatalogError& error,
                                  std::string_view actual) {
  using K = CatalogError::Kind;
  ordered_json answer;
  // There is no default case, so a compiler with switch warnings on can point out a kind that is
  // not handled. The kinds that only break get the general answer below.
  switch (error.kind()) {
    case K::Sha256Mismatch:
      answer = status_answer("sha256_mismatch");
      answer["slug"] = entry.slug;
      answer["expected"] = entry.sha256;
      answer["actual"] = actual;
      answer["hint"] = kShaHint;
      return answer;
    case K::InvalidDidKey:
      answer = status_answer("invalid_publisher_did");
      answer["slug"] = entry.slug;
      answer["reason"] = error.display();
      answer["hint"] = kDidHint;
      return answer;
    case K::SignatureInvalid:
      answer = status_answer("signature_verification_failed");
      answer["slug"] = entry.slug;
      answer["reason"] = error.display();
      answer["hint"] = kSignatureHint;
      return answer;
    case K::PartialPublisherMetadata:
      answer = status_answer("partial_publisher_metadata");
      answer["slug"] = entry.slug;
      answer["hint"] = kPartialHint;
      return answer;
    case K::MissingField:
    case K::SignatureHexLength:
      break;
  }
  answer = status_answer("marketplace_verify_failed");
  answer["slug"] = entry.slug;
  answer["error"] = error.display();
  return answer;
}

// The meaning of detail() depends on the kind: the expected hash for ShaMismatch, the existing
// path for AlreadyInstalled. The status here is sha_mismatch, while a hash refused earlier by
// verify_catalog_entry gives sha256_mismatch, so the two stages can be told apart.
ordered_json unpack_failure_answer(const std::string& slug, const skills::SkillPackageError& error) {
  using K = skills::SkillPackageError::Kind;
  ordered_json answer;
  if (error.kind() == K::ShaMismatch) {
    answer = status_answer("sha_mismatch");
    answer["slug"] = slug;
    answer["expected"] = error.detail();
    answer["actual"] = error.actual();
  } else if (error.kind() == K::AlreadyInstalled) {
    answer = status_answer("already_installed");
    answer["slug"] = slug;
    answer["path"] = error.detail();
  } else {
    answer = status_answer("install_failed");
    answer["slug"] = slug;
    answer["error"] = error.display();
  }
  return answer;
}

ordered_json installed_answer(const MarketplaceCatalogEntry& entry, const std::string& dir,
                              skills::CatalogVerification trust, const std::string& install_path) {
  // An entry without a name is shown under its slug: slug "notes" with an empty name gives "notes"
  // in the name field and in the user message.
  const std::string name = entry.name.empty() ? entry.slug : entry.name;
  const std::string_view trust_text = skills::catalog_verification_text(trust);
  ordered_json answer = status_answer("installed");
  answer["slug"] = entry.slug;
  answer["name"] = name;
  answer["version"] = entry.version;
  answer["trust_level"] = trust_text;
  answer["path"] = dir;
  answer["sidecar"] = dir + "/.tavrel-origin";
  answer["install_path"] = install_path;
  answer["host_hot_reload"] = host_reload_advice(
      fmt::format("已从 marketplace 安装技能 \"{}\" 到 {} (trust: {})。\n要在当前会话中使用它,请重启 OpenClaw 或刷新聊天客户端。",
                  name, dir, trust_text),
      {"Restart the OpenClaw host process so it re-scans the skills directory.",
       "Alternatively, wait until the next OpenClaw restart."});
  return answer;
}

// The install path is settled before the entry is parsed or the Base64 decoded, so a caller who
// left it out gets the question back without that work. The two pool jobs capture locals by
// reference; the coroutine frame keeps those alive across each co_await.
Answer marketplace_install(ToolContext& context, const ordered_json& args) {
  auto entry_text = require_text(args, kInstallTool, "entry_json");
  if (!entry_text) co_return fail(std::move(entry_text).error());
  auto tgz_b64 = require_text(args, kInstallTool, "tgz_b64");
  if (!tgz_b64) co_return fail(std::move(tgz_b64).error());
  const auto install_path = arg_text(args, "install_path");
  if (!install_path) co_return need_install_path_answer(kInstallTexts);
  auto target = resolve_install_target(*install_path, arg_text(args, "workspace_root"), kInstallTexts);
  // The error side already holds a finished JSON answer, so returning it makes the call succeed
  // with that answer rather than fail.
  if (!target) co_return std::move(target).error();

  auto entry = parse_marketplace_entry(*entry_text);
  if (!entry) {
    ordered_json answer = status_answer("entry_parse_failed");
    answer["error"] = entry.error();
    answer["hint"] = kEntryParseHint;
    co_return answer;
  }
  const auto decoded = base::base64_decode_strict(*tgz_b64);
  if (!decoded) {
    ordered_json answer = status_answer("tgz_b64_decode_failed");
    answer["error"] = "tgz_b64 is not standard Base64 with canonical padding";
    co_return answer;
  }
  // This is a view into the decoded bytes, not a copy, so decoded has to stay unchanged until the
  // unpack is over.
  const std::string_view archive(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto trust = skills::verify_catalog_entry(*entry, archive);
  // sha256_hex makes a temporary string that the refusal only views. It lives until this whole
  // expression ends, and by then its text has been copied into the JSON.
  if (!trust) co_return verification_refusal(*entry, trust.error(), skills::sha256_hex(archive));

  // Inflating, scanning and writing up to the package limits: on the blocking pool, never on the
  // tool's own thread.
  auto scan_work = [&archive] { return skills::scan_skill_archive(archive); };
  const skills::ScanOutcome scan = co_await base::spawn_blocking_ref(scan_work);
  if (scan.kind == skills::ScanOutcome::Kind::Failed) {
    ordered_json answer = status_answer("tgz_unreadable");
    answer["slug"] = entry->slug;
    answer["reason"] = scan.text;
    co_return answer;
  }
  // Only Failed and Blocked stop the install; any other scan outcome goes on to the unpack.
  if (scan.kind == skills::ScanOutcome::Kind::Blocked) {
    ordered_json answer = status_answer("rejected_by_pi_sandbox");
    answer["slug"] = entry->slug;
    answer["finding"] = scan.text;
    answer["hint"] = kPiHint;
    co_return answer;
  }

  // A catalog_source that is not a string, such as 7, is not refused: the origin then records
  // "marketplace". An empty string is kept as given.
  const auto source_member = arg_member(args, "catalog_source");
  const std::string source = source_member.is_string() ? source_member.get<std::string>() : "marketplace";
  const auto now = static_cast<std::int64_t>(context.core->clock->unix_seconds_now());
  // The last argument is true only when verification ended as IntegrityOnly, the case kPartialHint
  // describes as having neither publisher_did nor signature_hex.
  const auto origin =
      skills::marketplace_origin(*entry, source, now, *trust == skills::CatalogVerification::IntegrityOnly);
  // The slug is the name the user confirmed; the skill is installed under it or not at all.
  const skills::SkillHomeSource home = skill_home_source(context);
  // The claimed hash goes along with the bytes, and a mismatch found at this stage comes back as
  // ShaMismatch through unpack_failure_answer.
  auto unpack_work = [&] { return skills::unpack_skill(archive, entry->sha256, entry->slug, *target, origin, home); };
  auto installed = co_await base::spawn_blocking_ref(unpack_work);
  if (!installed) co_return unpack_failure_answer(entry->slug, installed.error());
  co_return installed_answer(*entry, skills::path_text(*installed), *trust, *install_path);
}

}  // namespace

// kNextStep and several hints spell these tool names out as plain text, so renaming a constant
// means editing those texts too.
void register_skill_marketplace_tools(ToolRegistry& registry) {
  registry.add(std::string(kSearchTool), marketplace_search);
  registry.add(std::string(kInstallTool), marketplace_install);
}

}  // namespace tavrel::agent::mcp
