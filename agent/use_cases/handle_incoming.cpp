/*
 * Takes an envelope through sender look-up and signature check, then hands it to the decrypting
 * and routing stages. A single database job answers whether the sender is blocked and which
 * contact it is; an unknown sender is refused or, when introductions are accepted, made a contact
 * by bootstrap(). The signature is verified against the stored key before open() may touch the
 * ratchet, and route() runs only if open() returned a payload. The applier sits apart from this
 * path, behind a shared mutex, so it can be swapped while envelopes are being handled.
 */
#include "agent/use_cases/handle_incoming.hpp"

#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "agent/use_cases/handle_incoming_texts.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {

namespace {

// The size is tested first because libsodium reads 32 bytes from the pointer whatever the span
// holds. Beyond being on the curve, the point must be canonical, in the main subgroup and not of
// small order.
bool is_valid_ed25519_point(std::span<const std::uint8_t> key) {
  return key.size() == 32 && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace

// What the sender look-up of handle_incoming reads; named rather than local, since the coroutine's
// frame holds it across a wait.
namespace handle_incoming_detail {

// contact is empty for an unknown mailbox but also for a blocked one, whose row is not read, so
// blocked has to be tested first.
struct Sender {
  bool blocked = false;
  std::optional<ContactRow> contact;
};

}  // namespace handle_incoming_detail

// clock_ is bound from parts_, not from the moved-from argument, and so depends on parts_ being
// declared before it in the class.
HandleIncoming::HandleIncoming(HandleIncomingParts parts)
    : parts_(std::move(parts)), clock_(parts_.clock != nullptr ? *parts_.clock : base::system_clock()) {}

std::int64_t HandleIncoming::now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

void HandleIncoming::install_agent_task_applier(std::shared_ptr<AgentTaskApplier> applier) {
  std::unique_lock lock(applier_mutex_);
  applier_ = std::move(applier);
}

// Returns a copy of the pointer, so an applier in use stays alive after the lock is released even
// if another is installed meanwhile.
std::shared_ptr<AgentTaskApplier> HandleIncoming::agent_task_applier() const {
  std::shared_lock lock(applier_mutex_);
  return applier_;
}

boost::asio::awaitable<Result<void>> HandleIncoming::handle_incoming(protocol::Envelope envelope) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_return co_await handle_incoming(std::move(envelope), executor);
}

// The envelope is taken by value and lives in this frame until the call ends; the later stages
// receive it by reference.
boost::asio::awaitable<Result<void>> HandleIncoming::handle_incoming(protocol::Envelope envelope,
                                                                    boost::asio::any_io_executor background) {
  const Texts texts{base::hex_encode(envelope.message_id),
                    base::hex_encode(std::span<const std::uint8_t>(envelope.sender_mailbox_id).first(8))};
  base::log::debug(kHandleIncomingTarget, "handle_incoming: begin",
                   {{"sender", texts.sender}, {"message_id", texts.message_id}});

  const protocol::MailboxId sender = envelope.sender_mailbox_id;
  // The block check and the contact read under one hold of the lock, in one blocking job: every
  // hold is one more chance to wait behind the background work of the envelope before.
  auto look_up = sql::on_db_owned(parts_.db, [&sender](Connection& c) -> Result<handle_incoming_detail::Sender> {
    handle_incoming_detail::Sender out;
    auto blocked = mailbox_blocked(c, sender);
    if (!blocked) return fail(std::move(blocked).error());
    out.blocked = *blocked;
    if (out.blocked) return out;
    auto found = contact_by_mailbox(c, sender);
    if (!found) return fail(std::move(found).error());
    out.contact = std::move(*found);
    return out;
  });
  Result<handle_incoming_detail::Sender> looked_up = co_await std::move(look_up);
  if (!looked_up) co_return fail(std::move(looked_up).error());
  if (looked_up->blocked) co_return fail(AgentError(AgentErrorKind::kBlocked, ""));
  std::optional<ContactRow> contact = std::move(looked_up->contact);
  if (!contact) {
    const std::string full_sender = base::hex_encode(sender);
    if (!parts_.accept_intro) {
      refusal_log_.warn(clock_.steady_now(), kHandleIncomingTarget, "handle_incoming: unknown sender — contact not found",
                        "", full_sender, {{"sender_mailbox", full_sender}, {"message_id", texts.message_id}});
      co_return fail(AgentError::not_found("unknown sender"));
    }
    base::log::info(kHandleIncomingTarget, "handle_incoming: unknown sender with accept_intro — attempting bootstrap",
                    {{"sender_mailbox", full_sender}, {"message_id", texts.message_id}});
    auto added = co_await bootstrap(envelope);
    if (!added) co_return fail(std::move(added).error());
    contact = std::move(*added);
  }

  if (contact->pubkey.size() != 32) co_return fail(AgentError::crypto("corrupt contact pubkey"));
  if (!proven_points_.is_valid_point(contact->pubkey)) {
    co_return fail(AgentError(AgentErrorKind::kIdentity, "invalid public key"));
  }
  // The key comes from the stored contact, not from the envelope, so an introduction sent along by
  // a known sender cannot replace it here. The fixed span relies on the size check above.
  auto verified =
      verify_envelope_signature(envelope, std::span<const std::uint8_t, 32>(contact->pubkey.data(), 32));
  if (!verified) {
    base::log::warn(kHandleIncomingTarget, "handle_incoming: signature verification failed",
                    {{"message_id", texts.message_id},
                     {"sender", texts.sender},
                     {"contact_id", contact->contact_id},
                     {"error", verified.error().display()}});
    co_return fail(std::move(verified).error());
  }

  auto opened = co_await open(envelope, *contact, texts);
  if (!opened) co_return fail(std::move(opened).error());
  if (!*opened) co_return Result<void>{};
  co_return co_await route(envelope, *contact, **opened, texts, background);
}

// Makes a contact of a sender that introduces itself. Key checks come first, then the contact is
// added, since recording the X25519 key and planting the pre-shared key both need its id.
boost::asio::awaitable<Result<ContactRow>> HandleIncoming::bootstrap(const protocol::Envelope& envelope) {
  if (!envelope.sender_intro) co_return fail(AgentError::not_found("sender_intro required for bootstrap"));
  const protocol::SenderIntro intro = *envelope.sender_intro;
  // The mailbox id is derived from the key, so this ties the introduced key to the mailbox the
  // envelope claims to come from.
  if (mailbox_id_from_pubkey(intro.ed25519_pubkey) != envelope.sender_mailbox_id) {
    co_return fail(AgentError::crypto("sender_intro: mailbox_id does not match ed25519_pubkey"));
  }
  // The introduction lies outside the signature: only a sender that holds the introduced key may
  // become a contact, so the signature is checked before anything is written.
  if (!is_valid_ed25519_point(intro.ed25519_pubkey)) {
    co_return fail(AgentError(AgentErrorKind::kIdentity, "invalid public key"));
  }
  if (auto verified = verify_envelope_signature(envelope, intro.ed25519_pubkey); !verified) {
    co_return fail(std::move(verified).error());
  }

  std::optional<std::string> name = std::string("Feedback User");
  std::string source = "self-intro";
  auto added = co_await parts_.contacts->add_contact(intro.ed25519_pubkey, std::move(name), std::move(source));
  if (!added) co_return fail(std::move(added).error());
  const std::string contact_id = std::move(*added);

  // Later re-keyings of this contact must repeat the X25519 key introduced now.
  auto record =
      base::spawn_blocking([&]() { return record_introduced_x25519(*parts_.db, contact_id, intro.x25519_pub); });
  auto recorded = co_await std::move(record);
  if (!recorded) co_return fail(std::move(recorded).error());
  auto planted = co_await re_bootstrap_psk_from_intro(parts_.db, parts_.keystore, *parts_.crypto, envelope, intro,
                                                      contact_id, clock_);
  if (!planted) co_return fail(std::move(planted).error());

  // Read again so that the returned row is the stored one after the steps above. The contact may
  // have been deleted during the waits, hence the test for an empty result.
  auto again = co_await parts_.contacts->get_by_mailbox(envelope.sender_mailbox_id);
  if (!again) co_return fail(std::move(again).error());
  if (!*again) co_return fail(AgentError::not_found("contact vanished after bootstrap"));
  co_return std::move(**again);
}

}  // namespace tavrel::agent
