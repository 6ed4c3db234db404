/*
 * Sends content to a paired contact in two ways. The main path does its lookup, seal and store
 * writes in blocking database jobs, while the typed path awaits the services one call at a time
 * and can turn a message down by its encoded size. Both keep one order: check the contact, queue a
 * due epoch step, seal, queue, then try direct delivery. Sealing moves the send chain on, so the
 * seal's step is held until queueing has succeeded and is undone if it fails. The free functions
 * at the end only forward to these two paths.
 */
#include "agent/use_cases/send_message.hpp"

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/identity/mailbox_hex.hpp"
#include "agent/services/identity.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kTarget = "tavrel_agent::use_cases::send_message";
constexpr std::string_view kRollbackText = "queue_outgoing failed; rolled back ratchet to pre-send state (v0.1.5 #53)";

// The payload of one message: the delivery idempotency key travels sealed in its metadata.
protocol::PlaintextPayload message_payload(protocol::ContentType type, std::vector<std::uint8_t> body,
                                           const std::string& key,
                                           std::vector<std::array<std::uint8_t, 32>> mentions = {},
                                           std::optional<std::array<std::uint8_t, 32>> group_id = std::nullopt) {
  protocol::PlaintextPayload p;
  p.content_type = type;
  p.body = std::move(body);
  p.group_id = group_id;
  p.mentions = std::move(mentions);
  p.metadata = nlohmann::json{{"tavrel_delivery_idempotency_key", key}};
  return p;
}

std::optional<std::string> text_if_utf8(std::span<const std::uint8_t> body) {
  if (!base::is_valid_utf8(body)) return std::nullopt;
  return std::string(body.begin(), body.end());
}

}  // namespace

// Does for send_typed, through awaited service calls, what look_up_and_queue does for send up to
// the seal. It also carries out a due epoch step itself, so its caller may seal as soon as it
// returns successfully.
boost::asio::awaitable<Result<SendMessage::Recipient>> SendMessage::prepare(const std::string& contact_id) {
  auto contact = co_await contacts_->get_contact(contact_id);
  if (!contact) co_return fail(std::move(contact).error());
  if (!*contact) co_return fail(AgentError::not_found("contact not found"));
  if ((*contact)->pairing_state != "paired") co_return fail(AgentError(AgentErrorKind::kContact, "contact not paired"));
  auto mailbox = parse_mailbox_hex((*contact)->mailbox_id);
  if (!mailbox) co_return fail(std::move(mailbox).error());
  Recipient r{*mailbox};

  // An error asking about the epoch counts as "no step due": the message still goes out.
  auto due = co_await crypto_->needs_epoch_ratchet(r.mailbox);
  if (due && *due) {
    if (auto stepped = co_await queue_epoch_step(contact_id, r.mailbox); !stepped) {
      co_return fail(std::move(stepped).error());
    }
  }
  co_return r;
}

// Starts the new epoch and queues the message that announces it. The key bytes returned by
// start_dh_ratchet become the whole body of that control message. Callers seal their own message
// only after this has succeeded, so the control message is queued ahead of it.
boost::asio::awaitable<Result<void>> SendMessage::queue_epoch_step(const std::string& contact_id,
                                                                   const protocol::MailboxId& peer) {
  auto own_key = co_await crypto_->start_dh_ratchet(peer);
  if (!own_key) co_return fail(std::move(own_key).error());
  protocol::PlaintextPayload control;
  control.content_type = protocol::ContentKind::EpochRatchet;
  control.body.assign(own_key->begin(), own_key->end());
  auto sealed = co_await crypto_->encrypt(peer, control);
  if (!sealed) co_return fail(std::move(sealed).error());
  // The control message may take the relay whatever the caller's constraint: the peer needs it
  // before it can read anything of the new epoch.
  std::string type = "EpochRatchet";
  auto queued = co_await messaging_->queue_outgoing(contact_id, std::move(*sealed), std::move(type), std::nullopt);
  if (!queued) co_return fail(std::move(queued).error());
  co_return Result<void>{};
}

// What seal_and_queue hands back once the seal has been made. A queueing failure sits in
// queue_error inside a successful Result, because a failed Result could not carry the step that
// send needs for the rollback.
struct SendMessage::Queued {
  protocol::Envelope envelope;
  std::optional<SendStep> step;           // the seal's step, for the rollback
  std::optional<AgentError> queue_error;  // the seal's step is taken back
  std::optional<AgentError> stamp_error;  // logged only
};

struct SendMessage::FirstStage {
  protocol::MailboxId peer{};
  std::optional<Queued> queued;  // none while an epoch step is due before the seal
};

Result<SendMessage::Recipient> SendMessage::find_recipient(const std::string& contact_id) {
  auto contact = db_->with_connection([&](Connection& c) { return contact_by_id(c, contact_id); });
  if (!contact) return fail(std::move(contact).error());
  if (!*contact) return fail(AgentError::not_found("contact not found"));
  if ((*contact)->pairing_state != "paired") return fail(AgentError(AgentErrorKind::kContact, "contact not paired"));
  auto mailbox = parse_mailbox_hex((*contact)->mailbox_id);
  if (!mailbox) return fail(std::move(mailbox).error());
  return Recipient{*mailbox};
}

Result<SendMessage::FirstStage> SendMessage::look_up_and_queue(const SendOptions& options,
                                                               const protocol::PlaintextPayload& payload,
                                                               const std::optional<std::string>& body_text,
                                                               const std::string& key) {
  auto recipient = find_recipient(options.contact_id);
  if (!recipient) return fail(std::move(recipient).error());
  FirstStage stage;
  stage.peer = recipient->mailbox;
  // An error asking about the epoch counts as "no step due": the message still goes out.
  auto due = crypto_->epoch_step_due(stage.peer);
  // Stops before the seal: queue_epoch_step has to be awaited, which this blocking job cannot do,
  // and a message sealed now would come ahead of the epoch step.
  if (due && *due) return stage;
  auto queued = seal_and_queue(options, stage.peer, payload, body_text, key);
  if (!queued) return fail(std::move(queued).error());
  stage.queued.emplace(std::move(*queued));
  return stage;
}

// Seals first, then builds the rows, then writes them in one transaction. A failed Result means
// that getting the key or sealing failed, and send does no rollback for it; a failure to queue
// after the seal is put in queue_error, next to the step.
Result<SendMessage::Queued> SendMessage::seal_and_queue(const SendOptions& options, const protocol::MailboxId& peer,
                                                        const protocol::PlaintextPayload& payload,
                                                        const std::optional<std::string>& body_text,
                                                        const std::string& key) {
  Queued q;
  auto signing_key = signing_keys_.get(*db_, *keystore_);
  if (!signing_key) return fail(std::move(signing_key).error());
  auto sealed = crypto_->seal_for_store(peer, payload, **signing_key);
  if (!sealed) return fail(std::move(sealed).error());
  // Only the envelope and the step are moved out; sealed keeps the session row, which the
  // transaction and the calls after it still read.
  q.envelope = std::move(sealed->envelope);
  q.step = std::move(sealed->step);
  // Set after signing: the introduction is not covered by the signature.
  q.envelope.sender_intro = options.sender_intro;
  if (sealed->session_row_error) crypto_->log_persist_failure(peer, *sealed->session_row_error);

  const bool strict = options.transport_constraint != TransportConstraint::Any;
  auto rows = prepare_outgoing(*keystore_, clock_, options.contact_id, q.envelope,
                               protocol::content_type_text(options.content_type), body_text, strict);
  if (!rows) {
    q.queue_error = std::move(rows).error();
    return q;
  }

  // The ratchet's new state, the message with its outbox row and the key stamp commit together.
  // A failed session write or stamp is only logged, as when each had its own statement, unless it
  // ended the transaction: then nothing of the unit stands and the send fails as a queueing failure.
  std::optional<AgentError> session_error;
  std::optional<AgentError> stamp_error;
  auto unit = [&](Connection& c) -> Result<void> {
    if (sealed->session_row) {
      if (auto written = crypto_->write_session_row(c, *sealed->session_row); !written) {
        // If the failed write has ended the transaction, going on would run the insert outside it,
        // and the message could stay stored on its own. If the transaction is still open, the
        // error is noted and the message is written without the session row.
        if (!c.in_transaction()) return written;
        session_error = std::move(written).error();
      }
    }
    // Unlike the other two writes, a failed insert always fails the unit, since without the
    // message and its outbox row there is nothing to send; the session row written above goes with
    // it.
    if (auto inserted = insert_outgoing(c, *rows); !inserted) return inserted;
    // The stamp must follow the insert: before it, the UPDATE would match no row and succeed
    // without storing the key.
    const SqlValue stamp[] = {key, rows->message_id};
    auto stamped = c.execute_cached("UPDATE messages SET delivery_idempotency_key = ?1 WHERE message_id = ?2", stamp);
    if (!stamped) {
      if (!c.in_transaction()) return fail(std::move(stamped).error());
      stamp_error = std::move(stamped).error();
    }
    return {};
  };
  // The session row counts as written only once the unit committed, and before anything else can
  // reach the database: a write of an older state of the session that comes later is then skipped.
  auto committed = [&] {
    // With a session_error the row never reached the database, so it must not be marked as
    // written.
    if (sealed->session_row && !session_error) crypto_->mark_row_written(*sealed->session_row);
  };
  auto stored = db_->with_transaction(unit, committed);
  // Logged whether or not the transaction succeeded. A session write that ended the transaction
  // leaves session_error empty and is reported through stored instead.
  if (session_error) crypto_->log_persist_failure(peer, *session_error);
  if (!stored) {
    q.queue_error = std::move(stored).error();
    return q;
  }
  if (sealed->session_row && !session_error) crypto_->session_row_committed(*sealed->session_row);
  q.stamp_error = std::move(stamp_error);
  return q;
}

// Takes back one seal. Without a step it does nothing. Moving the step out leaves the optional
// engaged with a moved-from value, so call this once per seal.
boost::asio::awaitable<void> SendMessage::roll_back(const protocol::MailboxId& peer, std::optional<SendStep>& step,
                                                    const std::string& contact_id, const AgentError& error) {
  if (!step) co_return;
  co_await crypto_->undo_send_step(peer, std::move(*step));
  base::log::warn(kTarget, kRollbackText, {{"contact_id", contact_id}, {"error", error.display()}});
}

boost::asio::awaitable<Result<protocol::Envelope>> SendMessage::send(SendOptions options) {
  const std::string key = base::uuid_v4().to_string();
  std::vector<std::uint8_t> body_bytes(options.body.begin(), options.body.end());
  const std::optional<std::string> body_text = text_if_utf8(body_bytes);
  const protocol::PlaintextPayload payload = message_payload(options.content_type, std::move(body_bytes), key,
                                                             options.mentions, options.group_id);

  // The lookup, the seal and the store writes run as one blocking job with one transaction; only
  // a due epoch step (its control message queued and committed on its own first) splits it in two.
  auto first = [&]() { return look_up_and_queue(options, payload, body_text, key); };
  // The job uses this coroutine's locals by reference; they live in its frame, and awaiting the
  // job here keeps them there until it has ended.
  Result<FirstStage> stage = co_await sql::blocking(first);
  if (!stage) co_return fail(std::move(stage).error());
  const protocol::MailboxId peer = stage->peer;
  if (!stage->queued) {
    Result<void> stepped = co_await queue_epoch_step(options.contact_id, peer);
    // The message is not sealed when its epoch step fails, unlike an error in merely asking
    // whether one is due, which lets the send go on.
    if (!stepped) co_return fail(std::move(stepped).error());
    auto second = [&]() { return seal_and_queue(options, peer, payload, body_text, key); };
    Result<Queued> queued = co_await sql::blocking(second);
    if (!queued) co_return fail(std::move(queued).error());
    stage->queued.emplace(std::move(*queued));
  }
  Queued& q = *stage->queued;
  if (q.queue_error) {
    // The rollback reads the error for its log line, so it has to come before the error is moved
    // into the return value.
    co_await roll_back(peer, q.step, options.contact_id, *q.queue_error);
    co_return fail(std::move(*q.queue_error));
  }
  // The message and its outbox row stand without the stamp, so delivery goes on; the key still
  // travels in the sealed metadata.
  if (q.stamp_error) {
    const std::string message_id = base::hex_encode(q.envelope.message_id);
    base::log::warn(kTarget, "C7 step1: failed to persist delivery_idempotency_key on messages row",
                    {{"message_id", message_id}, {"error", q.stamp_error->display()}});
  }
  // No rollback from here on: the message is stored and its seal counts. Success does not mean
  // delivered, as an envelope that no direct route took waits in the outbox.
  auto direct = co_await try_direct_delivery(*transport_, *messaging_, q.envelope, options.transport_constraint);
  if (!direct) co_return fail(std::move(direct).error());
  co_return std::move(q.envelope);
}

// Lets the size of the encoded frame decide before the message is stored. Queueing and the key
// stamp are separate awaited calls here, not one transaction as in send.
boost::asio::awaitable<Result<TypedSendOutcome>> SendMessage::send_typed(std::string contact_id,
                                                                        std::vector<std::uint8_t> body,
                                                                        protocol::ContentType content_type,
                                                                        std::uint64_t max_frame_bytes) {
  auto recipient = co_await prepare(contact_id);
  if (!recipient) co_return fail(std::move(recipient).error());
  const protocol::MailboxId peer = recipient->mailbox;
  const std::string key = base::uuid_v4().to_string();
  const std::optional<std::string> body_text = text_if_utf8(body);
  const protocol::PlaintextPayload payload = message_payload(content_type, std::move(body), key);

  auto sealed = co_await crypto_->encrypt_to_wire(peer, payload, static_cast<std::size_t>(max_frame_bytes));
  if (!sealed) co_return fail(std::move(sealed).error());
  // Too large is a successful Result, so callers must look at the variant. With a limit of 1000
  // and an encoded size of 1200 they get TooLarge{1000, 1200}. The message itself is not queued,
  // but an epoch step that prepare found due already has been.
  if (const auto* too_large = std::get_if<seal_outcome::TooLarge>(&*sealed)) {
    co_return TypedSendOutcome(typed_send::TooLarge{max_frame_bytes, too_large->size});
  }
  auto& wire = std::get<seal_outcome::Sealed>(*sealed);
  // Kept so that a failed queueing takes back this seal's step, as on the main path.
  std::optional<SendStep> step(std::move(wire.step));

  std::string type = protocol::content_type_text(content_type);
  auto queued = co_await messaging_->queue_outgoing_with_constraint(contact_id, wire.envelope, std::move(type),
                                                                    body_text, false);
  if (!queued) {
    co_await roll_back(peer, step, contact_id, queued.error());
    co_return fail(std::move(queued).error());
  }
  const std::string message_id = base::hex_encode(wire.envelope.message_id);
  // Runs after the message has been queued, so a failure leaves it queued without the key on its
  // row; that is logged and the send goes on.
  auto stamped = co_await messaging_->set_delivery_idempotency_key(message_id, key);
  if (!stamped) {
    base::log::warn(kTarget, "C7 step1: failed to persist delivery_idempotency_key on messages row; diagnostics column unset",
                    {{"message_id", message_id}, {"error", stamped.error().display()}});
  }
  auto direct = co_await try_direct_delivery(*transport_, *messaging_, wire.envelope, TransportConstraint::Any);
  if (!direct) co_return fail(std::move(direct).error());
  co_return TypedSendOutcome(typed_send::Sent{std::move(wire.envelope), wire.size});
}

// Every option not set here keeps its default: no mentions, group or introduction, and the
// constraint Any.
boost::asio::awaitable<Result<protocol::Envelope>> send_message(AgentCore& core, std::string contact_id, std::string body,
                                                                protocol::ContentType content_type) {
  SendOptions options;
  options.body = std::move(body);
  options.content_type = content_type;
  options.contact_id = std::move(contact_id);
  co_return co_await core.send_message->send(std::move(options));
}

// A constraint other than Any reaches both the queued rows, as the strict flag, and the direct
// attempt.
boost::asio::awaitable<Result<protocol::Envelope>> send_message_with_constraint(AgentCore& core, std::string contact_id,
                                                                                std::string body,
                                                                                protocol::ContentType content_type,
                                                                                TransportConstraint constraint) {
  SendOptions options;
  options.body = std::move(body);
  options.content_type = content_type;
  options.contact_id = std::move(contact_id);
  options.transport_constraint = constraint;
  co_return co_await core.send_message->send(std::move(options));
}

boost::asio::awaitable<Result<protocol::Envelope>> send_message_with_intro(AgentCore& core, std::string contact_id,
                                                                           std::string body,
                                                                           protocol::ContentType content_type,
                                                                           std::optional<protocol::SenderIntro> intro) {
  SendOptions options;
  options.body = std::move(body);
  options.content_type = content_type;
  options.contact_id = std::move(contact_id);
  options.sender_intro = intro;
  co_return co_await core.send_message->send(std::move(options));
}

// Takes bytes rather than a string, and reports an oversized message as an outcome, not as an
// error.
boost::asio::awaitable<Result<TypedSendOutcome>> send_typed_message(AgentCore& core, std::string contact_id,
                                                                    std::vector<std::uint8_t> body,
                                                                    protocol::ContentType content_type,
                                                                    std::uint64_t max_frame_bytes) {
  co_return co_await core.send_message->send_typed(std::move(contact_id), std::move(body), content_type,
                                                   max_frame_bytes);
}

}  // namespace tavrel::agent
