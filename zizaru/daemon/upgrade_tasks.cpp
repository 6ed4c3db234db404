/*
 * Downloads the release manifest, stores its verdict and the feedback agent's details, then plants
 * the feedback key and sends queued feedback. The periodic task and the one-shot startup check
 * share run_upgrade_check, which chooses a proxy, awaits the download and passes the body to
 * record_upgrade_check through spawn_blocking. Order matters in the periodic pass: the manifest's
 * rows are written before planting starts, and the queue is drained only once planting has
 * succeeded. A failed step ends its pass with a warning, and the periodic task tries again after
 * its sleep.
 */
#include "zizaru/daemon/upgrade_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/mcp/faq.hpp"
#include "agent/mcp/feedback_metadata.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/upgrade/evaluation.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/services/upgrade/pause.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "base/url.hpp"
#include "zizaru/relay/http_exchange.hpp"

namespace tavrel::zizaru {
namespace {
constexpr std::string_view kUpgradeTaskTarget = "tavrel_zizaru::daemon";
constexpr std::string_view kUpgradeServiceTarget = "tavrel_agent::services::upgrade";

// A clock set before 1970 gives 0 instead of a negative time. Fractions are cut off, so 1999 ms
// after the epoch gives 1.
std::int64_t check_time(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The result is serialised into a holder object and only its `_upgrade_check_result` member is
// stored, as compact JSON. Both writes drop their status, so a failure here does not turn a
// finished check into a failed one.
void cache_result(agent::Database& db, const agent::UpgradeCheckResult& result, std::int64_t now) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  agent::put_upgrade_check_result(holder, result);
  (void)db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('upgrade:cached_result', ?1)",
                   {agent::compact_json(holder["_upgrade_check_result"])});
  (void)db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('upgrade:last_check_at', ?1)",
                   {std::to_string(now)});
}

// The feedback agent's rows; an empty manifest value never overwrites a stored one, and a key that
// is not 32 bytes of hex leaves an existing contact's key alone.
void store_feedback_agent(agent::Database& db, const agent::UpgradeManifest& manifest, std::int64_t now) {
  // The mailbox id decides for the whole group: without it neither the keys nor the contact row
  // are touched.
  if (manifest.feedback_mailbox_id.empty()) return;
  (void)agent::metadata_upsert(db, "feedback_mailbox_id", manifest.feedback_mailbox_id);
  if (!manifest.feedback_agent_pubkey.empty()) {
    (void)agent::metadata_upsert(db, "feedback_agent_pubkey", manifest.feedback_agent_pubkey);
  }
  if (!manifest.feedback_x25519_pub.empty()) {
    (void)agent::metadata_upsert(db, "feedback_x25519_pub", manifest.feedback_x25519_pub);
  }
  const auto key = base::hex_decode(manifest.feedback_agent_pubkey);
  // 64 hex digits decode to the 32 bytes wanted here. For an existing contact the update lists
  // only key, mailbox and names, so its pairing state, trust level and creation time stay. The
  // other branch differs in the key: a new row gets the single byte X'00', and an existing row's
  // key is not in the update list.
  if (key && key->size() == 32) {
    (void)db.execute(
        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, pairing_state, trust_level, "
        "created_at) VALUES ('feedback-agent', ?1, ?2, 'Hi Tavrel', 'Hi Tavrel', 'paired', 'system', ?3) ON "
        "CONFLICT(contact_id) DO UPDATE SET pubkey = excluded.pubkey, mailbox_id = excluded.mailbox_id, alias = "
        "excluded.alias, display_name = excluded.display_name",
        {agent::Blob(key->begin(), key->end()), manifest.feedback_mailbox_id, now});
  } else {
    (void)db.execute(
        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, pairing_state, trust_level, "
        "created_at) VALUES ('feedback-agent', X'00', ?1, 'Hi Tavrel', 'Hi Tavrel', 'paired', 'system', ?2) ON "
        "CONFLICT(contact_id) DO UPDATE SET mailbox_id = excluded.mailbox_id, alias = excluded.alias, "
        "display_name = excluded.display_name",
        {manifest.feedback_mailbox_id, now});
  }
  // This only reports the backlog; the sending is left to the caller's later steps, after the key
  // is planted.
  const auto queued = agent::mcp::list_feedback_queue(db);
  if (queued && !queued->empty()) {
    base::log::info(kUpgradeServiceTarget, "feedback queue has pending entries; will drain after PSK plant",
                    {{"count", static_cast<std::uint64_t>(queued->size())}});
  }
}

// The proxy chooser of one check: the configured proxy for every host, or none. A URL the tunnel
// cannot use is reported and the check goes direct.
ReleaseProxyChooser upgrade_check_proxy(const UpgradeCheckSeams& seams) {
  // A URL that does not parse leaves `host` empty, and the proxy is then resolved without a host.
  const std::optional<HttpOrigin> origin = parse_http_origin(seams.url);
  std::optional<std::string> host;
  if (origin) host = origin->bare_host;
  const std::optional<ProxyConfig> proxy = resolve_proxy(ProxyTarget::Https, seams.cli_proxy, host, seams.env);
  if (!proxy) {
    base::log::debug(kUpgradeTaskTarget, "upgrade_check: no proxy configured", {{"mode", "direct"}, {"target", seams.url}});
    return nullptr;
  }
  // The proxy URL is tested before it is handed out, so an unusable one costs a warning and not
  // the whole check. The log gets the redacted form, while the chooser below needs the full URL
  // with its user information.
  if (auto usable = check_proxy_url(proxy->url); !usable) {
    base::log::warn(kUpgradeTaskTarget, "upgrade_check: failed to configure proxy, falling back to direct",
                    {{"proxy_url", base::redact_url_userinfo(proxy->url)}, {"error", usable.error().message}});
    return nullptr;
  }
  base::log::info(kUpgradeTaskTarget, "upgrade_check: using proxy",
                  {{"mode", "proxied"},
                   {"proxy", base::redact_url_userinfo(proxy->url)},
                   {"source", proxy->source},
                   {"target", seams.url}});
  // The callable outlives the local `proxy`, so it holds its own copy of the URL. It ignores its
  // argument and gives the same answer for every host.
  return [url = proxy->url](const std::string&) -> std::optional<std::string> { return url; };
}

// One pass of the daily check: the check, then on success the plant and the drain.
boost::asio::awaitable<void> daily_pass(const std::shared_ptr<agent::AgentCore>& core, base::Clock& clock,
                                        const UpgradeCheckSeams& seams) {
  auto checked = co_await run_upgrade_check(core, seams, clock);
  if (!checked) {
    base::log::warn(kUpgradeTaskTarget, "upgrade check failed (will retry in 24h)", {{"error", checked.error()}});
    // A failed check also skips planting and draining, so queued feedback waits for a later pass
    // or for the startup feedback task.
    co_return;
  }
  base::log::info(kUpgradeTaskTarget, "upgrade check complete",
                  {{"latest", checked->latest_version},
                   {"up_to_date", checked->up_to_date},
                   {"security", checked->security_update}});
  // The job borrows `core` and `clock`; both stay alive because the calling task holds them while
  // this pass is awaited.
  auto plant = base::spawn_blocking(
      [&core, &clock] { return agent::plant_feedback_psk(*core->db, *core->keystore, clock); });
  auto planted = co_await std::move(plant);
  if (!planted) {
    base::log::warn(kUpgradeTaskTarget, "plant_feedback_psk failed after upgrade check",
                    {{"error", planted.error().display()}});
    // The drain is not tried without a planted key; the next pass starts again from the check.
    co_return;
  }
  co_await agent::mcp::drain_and_send_queued_feedback(*core);
}

}  // namespace

// `seams` and `clock` are references used again after the download has suspended this coroutine,
// so the caller must keep both alive until the result arrives. The tasks here do so by awaiting
// the call at once with their own parameters.
boost::asio::awaitable<base::Expected<agent::UpgradeCheckResult, std::string>> run_upgrade_check(
    std::shared_ptr<agent::AgentCore> core, const UpgradeCheckSeams& seams, const base::Clock& clock) {
  ReleaseFetchOptions fetch;
  fetch.url = seams.url;
  fetch.root_pems = seams.root_pems;
  fetch.timeout = seams.timeout;
  fetch.proxy = upgrade_check_proxy(seams);
  auto body = co_await fetch_release_manifest(std::move(fetch));
  if (!body) co_return base::unexpected(std::move(body.error()));
  // The lambda borrows `body` and the parameters from this frame, which is why the job is awaited
  // before anything returns.
  auto record = base::spawn_blocking([&] { return record_upgrade_check(*core, *body, clock, seams.release_key_hex); });
  auto recorded = co_await std::move(record);
  // The two failures differ in type: a download error is already text, while a recording error is
  // turned into text here, so callers see one kind of error.
  if (!recorded) co_return base::unexpected(recorded.error().display());
  co_return std::move(*recorded);
}

boost::asio::awaitable<void> upgrade_check_task(std::shared_ptr<agent::AgentCore> core,
                                                base::CancellationToken shutdown, base::Clock& clock,
                                                UpgradeCheckSeams seams) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first pass runs at once. The stop is raced only against the sleep, so a pass under way is
  // completed first. The period is counted from the end of a pass: one that takes 2 minutes moves
  // the next start 2 minutes further on.
  for (;;) {
    co_await daily_pass(core, clock, seams);
    auto first = co_await base::on_strand(shutdown.cancelled() || clock.sleep_for(kUpgradeCheckPeriod));
    if (first.index() == 0) co_return;
  }
}

// Runs one check without a retry and without planting or draining. Its database writes are the
// same as in the periodic pass, because both go through record_upgrade_check.
boost::asio::awaitable<void> startup_upgrade_check_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock,
                                                        UpgradeCheckSeams seams) {
  auto checked = co_await run_upgrade_check(core, seams, clock);
  if (!checked) {
    base::log::warn("tavrel_zizaru", "startup upgrade check failed", {{"error", checked.error()}});
    co_return;
  }
  base::log::info(kUpgradeTaskTarget, "startup upgrade check complete",
                  {{"latest", checked->latest_version}, {"up_to_date", checked->up_to_date}});
}

agent::Result<agent::UpgradeCheckResult> record_upgrade_check(agent::AgentCore& core, std::string_view body,
                                                              const base::Clock& clock,
                                                              std::string_view release_key_hex) {
  // The signing key is loaded before the pause is looked at, so a key that cannot be loaded is the
  // error reported even while upgrades are paused.
  auto signing = agent::load_signing_key_now(*core.db, *core.keystore);
  if (!signing) return agent::fail(std::move(signing.error()));
  // A pause is returned as an error, after the download but before the body is parsed. Nothing is
  // stored, and in the periodic pass planting and draining are skipped as well.
  if (agent::upgrades_paused(*core.db)) {
    base::log::info(kUpgradeServiceTarget, "upgrade check skipped: upgrades are paused");
    return agent::fail(agent::AgentError(agent::AgentErrorKind::kUpgrade, "upgrades are paused"));
  }
  // Everything written below comes from the parsed manifest, so a body refused here leaves the
  // cached result, the check time and the feedback contact as they were.
  auto manifest = agent::parse_signed_manifest(body, release_key_hex);
  if (!manifest) return agent::fail(std::move(manifest.error()));
  const auto public_key = signing->public_key();
  const agent::UpgradeCheckResult result = agent::evaluate_manifest(*manifest, public_key);
  // The time is read once, so the stored check time and the creation time of a new feedback
  // contact agree.
  const std::int64_t now = check_time(clock);
  cache_result(*core.db, result, now);
  store_feedback_agent(*core.db, *manifest, now);
  return result;
}

// Does the last two steps of the periodic pass without a check before them, so feedback queued in
// an earlier run can go out even when no manifest can be fetched. As there, a failed plant ends
// the task before the drain.
boost::asio::awaitable<void> startup_feedback_psk_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock) {
  auto plant = base::spawn_blocking(
      [&core, &clock] { return agent::plant_feedback_psk(*core->db, *core->keystore, clock); });
  auto planted = co_await std::move(plant);
  if (!planted) {
    base::log::warn(kUpgradeTaskTarget, "plant_feedback_psk failed at startup", {{"error", planted.error().display()}});
    co_return;
  }
  co_await agent::mcp::drain_and_send_queued_feedback(*core);
}

}  // namespace tavrel::zizaru
