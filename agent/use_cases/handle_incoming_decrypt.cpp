// The second stage of HandleIncoming: opening the envelope through the ratchet, recovery from a
// lost or drifted session, and the in-band answers to the four session control messages.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/use_cases/handle_incoming.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "agent/use_cases/handle_incoming_texts.hpp"
#include "base/log/log.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kTarget = kHandleIncomingTarget;
using protocol::ContentKind;

// Kinds that open() answers itself and does not pass on to routing. Keep this list in step with
// the switch in answer_control: a kind added only here would end in its default branch and be
// dropped as consumed.
bool is_control(protocol::ContentType type) {
  switch (type.kind()) {
    case ContentKind::EpochRatchet:
    case ContentKind::EpochRatchetAck:
    case ContentKind::SessionResync:
    case ContentKind::SessionResyncAck:
      return true;
    default:
      return false;
  }
}

// Reads a ratchet key from a message body, which must be exactly 32 bytes; with 31 or 33 the
// result is empty and the callers drop the message without an error.
std::optional<std::array<std::uint8_t, 32>> key_of(const std::vector<std::uint8_t>& body) {
  if (body.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(body.begin(), body.end(), key.begin());
  return key;
}

// The nonce of a resync request or acknowledgement body; a request must also state its version.
std::optional<ResyncNonce> resync_nonce_of(const std::vector<std::uint8_t>& body, bool need_version) {
  const auto read = base::json::read_tree(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Text that does not parse, or parses to something other than an object, gives no nonce, which
  // the callers treat as a message to ignore.
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json doc = *read;
  const auto nonce = doc.find("resync_nonce");
  if (nonce == doc.end()) return std::nullopt;
  // Only the presence of resync_version is tested, not its value: a body holding just a valid
  // resync_nonce passes as an acknowledgement but not as a request.
  if (need_version && !doc.contains("resync_version")) return std::nullopt;
  return parse_resync_nonce(*nonce);
}

// {"resync_nonce":[...32 numbers],"acker_epoch":0,"resync_version":1}.
std::vector<std::uint8_t> resync_ack_body(const ResyncNonce& nonce) {
  // ordered_json writes the keys in the order they are added; the plain json type would sort them
  // and put acker_epoch first.
  nlohmann::ordered_json body;
  body["resync_nonce"] = nlohmann::ordered_json::array();
  for (std::uint8_t b : nonce) body["resync_nonce"].push_back(b);
  body["acker_epoch"] = 0;
  body["resync_version"] = 1;
  const std::string text = body.dump();
  return {text.begin(), text.end()};
}

protocol::PlaintextPayload control_payload(ContentKind kind, std::vector<std::uint8_t> body) {
  protocol::PlaintextPayload p;
  p.content_type = kind;
  p.body = std::move(body);
  return p;
}

}  // namespace

// Opens the envelope, with at most one retry. There are three ways out: a payload for routing, an
// empty optional when the envelope was consumed here (a desync or a control message), or an error.
// A plain decryption failure is retried only in accept-intro mode and only if the envelope carries
// an introduction, since the re-keying works from it.
boost::asio::awaitable<Result<std::optional<protocol::PlaintextPayload>>> HandleIncoming::open(
    const protocol::Envelope& envelope, const ContactRow& contact, const Texts& texts) {
  using Opened = resync_outcome::Opened;
  using Desync = resync_outcome::Desync;
  using Failed = resync_outcome::Failed;
  using Out = std::optional<protocol::PlaintextPayload>;

  std::optional<protocol::PlaintextPayload> payload;
  ResyncDecryptOutcome first = co_await parts_.crypto->decrypt_resync_envelope(envelope);
  if (auto* opened = std::get_if<Opened>(&first)) {
    payload = std::move(opened->payload);
  } else if (const auto* desync = std::get_if<Desync>(&first)) {
    base::log::warn(kTarget, "handle_incoming: desync detected — initiating resync",
                    {{"message_id", texts.message_id},
                     {"sender", texts.sender},
                     {"contact_id", contact.contact_id},
                     {"our_epoch", desync->our_epoch},
                     {"their_epoch", desync->their_epoch},
                     {"consecutive_failures", desync->failures}});
    // A desync counts as consumed: this payload is not delivered, but the caller gets success and
    // the resync is left to repair the session for later messages.
    const MailboxId peer = desync->sender;
    co_await start_resync(peer, contact.contact_id, true);
    co_return Out{};
  } else {
    // Kept as a copy, because it is also the answer if re-keying fails below. std::get is valid
    // here since the other two outcomes were ruled out.
    const AgentError first_error = std::get<Failed>(first).error;
    if (!parts_.accept_intro || !envelope.sender_intro) {
      base::log::warn(kTarget, "handle_incoming: decryption failed",
                      {{"message_id", texts.message_id},
                       {"sender", texts.sender},
                       {"contact_id", contact.contact_id},
                       {"error", first_error.display()}});
      if (parts_.decrypt_tracker) parts_.decrypt_tracker->record_failure(contact.contact_id, now());
      co_return fail(first_error);
    }
    base::log::info(kTarget, "handle_incoming: decrypt failed with sender_intro present — attempting re-bootstrap",
                    {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}});
    const protocol::SenderIntro intro = *envelope.sender_intro;
    auto rekeyed = co_await re_bootstrap_psk_from_intro(parts_.db, parts_.keystore, *parts_.crypto, envelope, intro,
                                                        contact.contact_id, clock_);
    // The caller gets the original decryption error; the re-keying error appears only in the log.
    if (!rekeyed) {
      base::log::warn(kTarget, "re-bootstrap failed", {{"error", rekeyed.error().display()}});
      co_return fail(first_error);
    }
    base::log::info(kTarget, "re_bootstrap_psk_from_intro: PSK rotated", {{"contact_id", contact.contact_id}});

    // The same envelope is tried again, now against the new pre-shared key. There is no third
    // attempt, so a failing envelope cannot cause a loop.
    ResyncDecryptOutcome second = co_await parts_.crypto->decrypt_resync_envelope(envelope);
    if (auto* opened = std::get_if<Opened>(&second)) {
      payload = std::move(opened->payload);
    } else if (const auto* desync = std::get_if<Desync>(&second)) {
      base::log::warn(kTarget, "handle_incoming: desync after re-bootstrap",
                      {{"message_id", texts.message_id},
                       {"our_epoch", desync->our_epoch},
                       {"their_epoch", desync->their_epoch},
                       {"consecutive_failures", desync->failures}});
      const MailboxId peer = desync->sender;
      co_await start_resync(peer, contact.contact_id, false);
      co_return Out{};
    } else {
      const AgentError second_error = std::get<Failed>(second).error;
      base::log::warn(kTarget, "handle_incoming: decrypt still failed after re-bootstrap",
                      {{"message_id", texts.message_id}, {"error", second_error.display()}});
      if (parts_.decrypt_tracker) parts_.decrypt_tracker->record_failure(contact.contact_id, now());
      co_return fail(second_error);
    }
  }

  // payload is set on each path that reaches this point, so it can be dereferenced. Control
  // messages stop here and do not reach route().
  if (is_control(payload->content_type)) {
    auto answered = co_await answer_control(envelope, contact, *payload);
    if (!answered) co_return fail(std::move(answered).error());
    co_return Out{};
  }
  co_return payload;
}

// Asks the peer for a resync unless one is already in flight or the crypto service does not allow
// another now. It returns nothing, so a skipped or failed request does not turn into an error for
// the envelope that triggered it.
boost::asio::awaitable<void> HandleIncoming::start_resync(const MailboxId& peer, const std::string& contact_id,
                                                          bool log_failure) {
  if (co_await parts_.crypto->resync_in_flight(peer)) co_return;
  if (!co_await parts_.crypto->resync_allowed(peer)) co_return;
  auto sent = co_await send_session_resync(*parts_.crypto, *parts_.messaging, *parts_.notification, peer, contact_id);
  if (!sent && log_failure) base::log::warn(kTarget, "failed to initiate resync", {{"error", sent.error().display()}});
}

// Answers the four control kinds. A body of the wrong shape is dropped with success. After that
// the kinds differ: a failed ratchet step, or a failure to queue its answer, is returned as an
// error, while a failed session reset is only logged.
boost::asio::awaitable<Result<void>> HandleIncoming::answer_control(const protocol::Envelope& envelope,
                                                                    const ContactRow& contact,
                                                                    const protocol::PlaintextPayload& payload) {
  const MailboxId peer = envelope.sender_mailbox_id;
  CryptoService& crypto = *parts_.crypto;
  switch (payload.content_type.kind()) {
    case ContentKind::EpochRatchet: {
      const auto their_key = key_of(payload.body);
      if (!their_key) co_return Result<void>{};
      // A repeat of the step already completed must not start another one: the two sides would
      // end on different chains.
      if (co_await crypto.epoch_ratchet_key_seen(peer, *their_key)) co_return Result<void>{};
      auto own_key = co_await crypto.start_dh_ratchet(peer);
      if (!own_key) co_return fail(std::move(own_key).error());
      const protocol::PlaintextPayload answer =
          control_payload(ContentKind::EpochRatchetAck, std::vector<std::uint8_t>(own_key->begin(), own_key->end()));
      // Sealed before the step completes: the peer opens it with the chain it still has.
      auto sealed = co_await crypto.encrypt(peer, answer);
      if (!sealed) co_return fail(std::move(sealed).error());
      auto finished = co_await crypto.finish_dh_ratchet(peer, *their_key);
      if (!finished) co_return fail(std::move(finished).error());
      std::string type = "EpochRatchetAck";
      // Queued only after the step has completed, so a failure in finish_dh_ratchet sends the peer
      // no acknowledgement for a step this side did not finish.
      auto queued = co_await parts_.messaging->queue_outgoing(contact.contact_id, std::move(*sealed), std::move(type),
                                                              std::nullopt);
      if (!queued) co_return fail(std::move(queued).error());
      base::log::info(kTarget, "DH ratchet completed + ack sent (received EpochRatchet)",
                      {{"contact_id", contact.contact_id}});
      co_return Result<void>{};
    }
    case ContentKind::EpochRatchetAck: {
      const auto their_key = key_of(payload.body);
      if (!their_key) co_return Result<void>{};
      // An acknowledgement answers a step already begun, so only the peer's key is needed to
      // finish it. Nothing is sent back, which ends the exchange.
      auto finished = co_await crypto.finish_dh_ratchet(peer, *their_key);
      if (!finished) co_return fail(std::move(finished).error());
      base::log::info(kTarget, "DH ratchet completed (received EpochRatchetAck)", {{"contact_id", contact.contact_id}});
      co_return Result<void>{};
    }
    case ContentKind::SessionResync: {
      const auto nonce = resync_nonce_of(payload.body, true);
      if (!nonce) co_return Result<void>{};
      // A replayed request would reset the session to chain keys already used.
      if (co_await crypto.resync_nonce_applied(peer, *nonce)) co_return Result<void>{};
      // The session is reset before the acknowledgement is sealed, the reverse of the ratchet
      // case, which seals first.
      auto reset = co_await crypto.reset_session(peer, *nonce);
      if (!reset) {
        // No acknowledgement goes out after a failed reset, so the peer is not told of a recovery
        // that did not happen.
        base::log::warn(kTarget, "SessionResync: failed to reset session", {{"error", reset.error().display()}});
        co_return Result<void>{};
      }
      const protocol::PlaintextPayload ack = control_payload(ContentKind::SessionResyncAck, resync_ack_body(*nonce));
      auto sealed = co_await crypto.encrypt_resync_envelope(peer, ack);
      // The reset has already happened, so a failure to seal or queue the acknowledgement does not
      // change the result, and the user is notified either way.
      if (sealed) {
        std::string type = "SessionResyncAck";
        (void)co_await parts_.messaging->queue_outgoing(contact.contact_id, std::move(*sealed), std::move(type),
                                                        std::nullopt);
      }
      std::string code = "session_resync_completed";
      std::string text = "Connection recovered. Some earlier messages may be lost.";
      (void)co_await parts_.notification->notify_system(std::move(code), std::move(text));
      base::log::info(kTarget, "session resync completed (received SessionResync, sent ack)",
                      {{"contact_id", contact.contact_id}});
      co_return Result<void>{};
    }
    case ContentKind::SessionResyncAck: {
      const auto nonce = resync_nonce_of(payload.body, false);
      if (!nonce) co_return Result<void>{};
      // Only the answer to our latest request may reset: a replayed acknowledgement is refused.
      auto accepted = co_await crypto.accept_resync_ack(peer, *nonce);
      // A refusal is logged and the envelope still counts as consumed, so it is not offered again.
      if (!accepted) {
        base::log::warn(kTarget, "SessionResyncAck: failed to reset session", {{"error", accepted.error().display()}});
      } else {
        base::log::info(kTarget, "session resync completed (received SessionResyncAck)",
                        {{"contact_id", contact.contact_id}});
      }
      co_return Result<void>{};
    }
    // Not reached from open(), which calls this only for the four kinds is_control accepts.
    default:
      co_return Result<void>{};
  }
}

}  // namespace tavrel::agent
