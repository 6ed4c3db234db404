#include "agent/mcp/faq.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/feedback_metadata.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/secret.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFaqTarget = "tavrel_agent::mcp::faq";

// Held by the one drain running in this process; released when that drain's frame goes, however
// it ends.
std::atomic<bool> g_drain_running{false};

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace faq_detail {

class DrainClaim {
 public:
  DrainClaim() : held_(!g_drain_running.exchange(true, std::memory_order_acq_rel)) {}
  ~DrainClaim() {
    if (held_) g_drain_running.store(false, std::memory_order_release);
  }
  DrainClaim(const DrainClaim&) = delete;
  DrainClaim& operator=(const DrainClaim&) = delete;
  bool held() const { return held_; }

 private:
  const bool held_;
};

}  // namespace faq_detail

namespace {

using faq_detail::DrainClaim;

// The feedback agent's contact id, once every check before sending has passed and its session is
// loaded; none after a failed check has logged its warning.
asio::awaitable<std::optional<std::string>> find_feedback_agent(AgentCore& core) {
  auto read_mailbox = base::spawn_blocking([&core] { return metadata_get(*core.database, "feedback_mailbox_id"); });
  auto stored = co_await std::move(read_mailbox);
  if (!stored || !*stored || (*stored)->empty()) {
    base::log::warn(kFaqTarget, "drain_and_send_queued_feedback: feedback_mailbox_id not configured");
    co_return std::nullopt;
  }
  const std::string mailbox_text = std::move(**stored);

  // The lookup takes the stored text unchanged, before any decoding: the upgrade check wrote the
  // contact's mailbox id from the same manifest value, so a malformed id that has no contact is
  // reported as the missing contact it is.
  auto contact_id = co_await core.contacts->contact_id_by_mailbox(mailbox_text);
  if (!contact_id || !*contact_id) {
    base::log::warn(kFaqTarget, "drain_and_send_queued_feedback: feedback-agent contact not found");
    co_return std::nullopt;
  }

  auto mailbox = base::hex_decode_array<32>(mailbox_text);
  if (!mailbox) {
    base::log::warn(kFaqTarget, "drain_and_send_queued_feedback: invalid feedback_mailbox_id hex");
    co_return std::nullopt;
  }

  std::vector<protocol::MailboxId> peers(1, *mailbox);
  auto loaded = co_await core.crypto->load_session(std::move(peers));
  if (!loaded || *loaded == 0) {
    base::log::warn(kFaqTarget, "drain_and_send_queued_feedback: no PSK session for feedback agent");
    co_return std::nullopt;
  }
  co_return std::move(**contact_id);
}

// Sends one row and deletes it after an accepted send.
asio::awaitable<void> send_row(AgentCore& core, const std::string& contact_id,
                               const std::optional<protocol::SenderIntro>& intro, const std::string& key,
                               const std::string& text) {
  auto sent = co_await send_message_with_intro(core, contact_id, "[Feedback] " + text,
                                               protocol::ContentKind::Text, intro);
  if (!sent) {
    base::log::warn(kFaqTarget, "queued feedback retry failed", {{"key", key}, {"error", sent.error().display()}});
    co_return;
  }
  auto remove =
      base::spawn_blocking([&core, &key] { return core.db->execute("DELETE FROM metadata WHERE key = ?1", {key}); });
  auto removed = co_await std::move(remove);
  if (!removed) {
    // The row stays and goes out again with the next drain: a duplicate beats a lost feedback, and
    // saying "deleted" here would hide the duplicate's cause.
    base::log::warn(kFaqTarget, "queued feedback sent but not deleted",
                    {{"key", key}, {"error", removed.error().display()}});
    co_return;
  }
  base::log::info(kFaqTarget, "queued feedback sent and deleted", {{"key", key}});
}

}  // namespace

asio::awaitable<std::optional<protocol::SenderIntro>> derive_feedback_keys(AgentCore& core) {
  base::SecretArray<32> seed;  // wiped on every path out
  {
    auto signing_key = co_await core.identity->load_signing_key();
    if (!signing_key) co_return std::nullopt;
    // libsodium's secret key begins with the seed it was derived from.
    std::copy_n(signing_key->secret().data(), seed.size(), seed.data());
  }
  constexpr std::size_t intro_key_size = std::tuple_size_v<protocol::PublicKey>;
  auto identity = co_await core.identity->get_identity();
  if (!identity || identity->pubkey.size() != intro_key_size) co_return std::nullopt;

  protocol::SenderIntro intro;
  std::copy(identity->pubkey.begin(), identity->pubkey.end(), intro.ed25519_pubkey.begin());
  {
    FeedbackX25519 pair = derive_feedback_x25519(seed.span());
    base::wipe(pair.secret.span());
    intro.x25519_pub = pair.public_key;
  }
  base::wipe(seed.span());
  co_return intro;
}

asio::awaitable<void> drain_and_send_queued_feedback(AgentCore& core) {
  const DrainClaim claim;
  if (!claim.held()) {
    base::log::debug(kFaqTarget, "queued feedback drain already running");
    co_return;
  }

  auto read_queue = base::spawn_blocking([&core] { return list_feedback_queue(*core.db); });
  auto queue = co_await std::move(read_queue);
  if (!queue) {
    base::log::warn(kFaqTarget, "failed to read feedback queue", {{"error", queue.error().display()}});
    co_return;
  }
  if (queue->empty()) co_return;
  base::log::info(kFaqTarget, "draining queued feedback", {{"count", static_cast<std::uint64_t>(queue->size())}});

  const auto contact_id = co_await find_feedback_agent(core);
  if (!contact_id) co_return;
  const auto intro = co_await derive_feedback_keys(core);
  for (const auto& [key, text] : *queue) {
    co_await send_row(core, *contact_id, intro, key, text);
  }
}

}  // namespace tavrel::agent::mcp
