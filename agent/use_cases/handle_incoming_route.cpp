// The third stage of HandleIncoming: routing a decrypted payload by content type, the content
// screen, storage exactly once, the delivery-key check and the announcement, and the background
// extraction of memories and tasks.
#include <boost/asio/this_coro.hpp>

#include "agent/storage/sql_rows.hpp"
#include "agent/mcp/session_envelope.hpp"
#include "agent/memory/extraction.hpp"
#include "agent/observability/metrics.hpp"
#include "agent/push/push_bus.hpp"
#include "agent/security/content_scan.hpp"
#include "agent/security/unicode.hpp"
#include "agent/skills/subscriptions.hpp"
#include "agent/use_cases/handle_incoming.hpp"
#include "agent/use_cases/handle_incoming_payload.hpp"
#include "agent/use_cases/handle_incoming_skill.hpp"
#include "agent/use_cases/handle_incoming_texts.hpp"
#include "base/log/log.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace {

using protocol::ContentKind;
namespace obs = observability;

}  // namespace

// What a peer's subscription update did; named rather than local, since route_subscription's frame
// holds it across a wait.
namespace handle_incoming_route_detail {

// Result of the blocking database step, handed back so that the coroutine can log after the wait.
// NotOwner is the value that makes the caller stop early.
enum class SubscriptionUpdate { Done, NotOwner, Missing };

}  // namespace handle_incoming_route_detail

// Special kinds leave at the switch. The others are converted to text, screened or previewed,
// stored, handed to kind-specific intake, put on the push bus, checked against the delivery key,
// announced and finally given to extraction. The order matters: storing yields the duplicate flag
// that decides the push event, the notification and the extraction, and the delivery check can
// override that flag for the last two.
boost::asio::awaitable<Result<void>> HandleIncoming::route(const protocol::Envelope& envelope, const ContactRow& contact,
                                                           const protocol::PlaintextPayload& payload,
                                                           const Texts& texts,
                                                           const boost::asio::any_io_executor& background) {
  const ContentKind kind = payload.content_type.kind();
  switch (kind) {
    // Signals and subscription messages return before store_incoming, so they get no inbox row and
    // no new-message notification. Their handlers return nothing, so trouble inside them is not
    // reported as a failure of the route.
    case ContentKind::P2PSignal:
      co_await route_p2p_signal(contact, payload);
      co_return Result<void>{};
    case ContentKind::SkillSubscribeRequest:
    case ContentKind::SkillSubscribeResponse:
    case ContentKind::SkillUnsubscribeNotify:
      co_await route_subscription(contact, payload, texts);
      co_return Result<void>{};
    // The body of an unknown type is neither screened nor previewed; what is stored is the
    // ciphertext and a type text. A code of 9000 outside the known set is stored as
    // "unknown:9000".
    case ContentKind::Unknown: {
      base::log::warn(kHandleIncomingTarget, "received unsupported content type, storing as unsupported",
                      {{"message_id", texts.message_id},
                       {"sender", texts.sender},
                       {"content_type_value", payload.content_type.unknown_code()}});
      std::string contact_id = contact.contact_id;
      std::string type = stored_content_type(payload.content_type);
      std::vector<std::uint8_t> ciphertext = envelope.ciphertext;
      co_return co_await parts_.messaging->store_unsupported(std::move(contact_id), envelope.message_id,
                                                             std::move(type), std::move(ciphertext));
    }
    default:
      break;
  }

  const std::string type = stored_content_type(payload.content_type);
  // Logs the length of the body and not its content, which has not been screened at this point.
  base::log::debug(kHandleIncomingTarget, "handle_incoming: decrypted, entering security pipeline",
                   {{"message_id", texts.message_id},
                    {"sender", texts.sender},
                    {"content_type", type},
                    {"body_len", payload.body.size()}});
  // The payload may hold any bytes. Everything below works on this converted text, including
  // first_chars and char_count, which count correctly only on valid UTF-8.
  const std::string body_text =
      security::lossy_utf8(std::string_view(reinterpret_cast<const char*>(payload.body.data()), payload.body.size()));

  std::string stored_body;
  std::string preview;
  // File and skill bodies are JSON documents that their previews parse, so they are stored as
  // converted, and only the name shown in the preview is cleaned. Every other kind that gets this
  // far, Json included, goes through the sanitizer, and its output replaces the original text from
  // then on.
  if (kind == ContentKind::FileInline) {
    stored_body = body_text;
    preview = file_preview(body_text);
  } else if (kind == ContentKind::SkillPackage) {
    stored_body = body_text;
    preview = skill_preview(body_text);
  } else {
    security::SanitizedInbound screened = security::sanitize_inbound_text(body_text);
    // A blocked message leaves before store_incoming, so it causes no inbox row, push event,
    // notification or extraction; the alert and the log line are its trace. The result of
    // recording the alert is ignored, so the caller gets the security error either way.
    if (screened.blocked) {
      const std::string reason = screened.block_reason.value_or(std::string());
      SecurityAlertInput alert;
      alert.alert_id = base::uuid_v7().to_string();
      alert.alert_type = "message_blocked";
      alert.source_message_id = texts.message_id;
      alert.source_contact_id = contact.contact_id;
      alert.severity = "high";
      alert.detail = reason;
      alert.created_at = now();
      (void)co_await parts_.messaging->record_security_alert(std::move(alert));
      base::log::warn(kHandleIncomingTarget, "incoming message blocked by security pipeline",
                      {{"contact_id", contact.contact_id}, {"reason", reason}});
      co_return fail(AgentError(AgentErrorKind::kSecurityBlocked, reason));
    }
    stored_body = std::move(screened.text);
    // Cut from the sanitized text, so the preview cannot show something the screen removed. The
    // limit counts characters: 300 two-byte letters make a preview of 600 bytes, and preview_len
    // in the log below is in bytes.
    preview = first_chars(stored_body, kInboundPreviewChars);
  }

  // The store call consumes its arguments, while the preview, body and type are needed again for
  // the push event, the collision record and the extraction. Copies are moved in so that the
  // originals stay intact.
  std::optional<std::string> store_preview = preview;
  std::optional<std::string> store_body = stored_body;
  std::string store_contact = contact.contact_id;
  std::string store_type = type;
  std::vector<std::uint8_t> store_ciphertext = envelope.ciphertext;
  auto stored = co_await parts_.messaging->store_incoming(std::move(store_contact), envelope.message_id,
                                                          std::move(store_type), std::move(store_preview),
                                                          std::move(store_body), std::move(store_ciphertext));
  if (!stored) co_return fail(std::move(stored).error());
  // True means that the inbox already held this message id and no new row was added.
  const bool duplicate = *stored;
  base::log::debug(kHandleIncomingTarget, "handle_incoming: stored in inbox",
                   {{"message_id", texts.message_id},
                    {"sender", texts.sender},
                    {"contact_id", contact.contact_id},
                    {"preview_len", preview.size()}});

  if (kind == ContentKind::Json) {
    // The rendered card is used only for this log line; it is neither stored nor passed on.
    if (auto card = mcp::render_session_envelope(stored_body)) {
      const auto k = card->find("kind");
      const std::string card_kind = (k != card->end() && k->is_string()) ? k->get<std::string>() : "(unknown)";
      base::log::debug(
          kHandleIncomingTarget,
          "B0.14: inbound tr_session envelope recognised; card available via tavrel_message_read",
          {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"card_kind", card_kind}});
    }
    // A cheap substring test that avoids parsing each Json body. It also matches the quoted name
    // anywhere in the text, not just as a top-level key, so a match is no proof of a task; the
    // applier can still refuse the body, and that is only logged.
    if (stored_body.find("\"tr_agent_task\"") != std::string::npos) {
      co_await apply_agent_task(contact, texts.message_id, stored_body);
    }
  }

  if (kind == ContentKind::SkillPackage) {
    const std::int64_t received_at = now();
    // The lambda refers to locals and parameters of this coroutine, which stay valid because the
    // coroutine waits for it before going on. The returned true only gives the task a value and
    // says nothing about the package.
    auto intake = base::spawn_blocking([&]() {
      store_skill_package(*parts_.db, texts.message_id, contact.contact_id, stored_body, received_at, contact.pubkey);
      return true;
    });
    (void)co_await std::move(intake);
  }

  const std::string label = contact_label(contact);
  if (parts_.push_bus) {
    // A redelivered envelope has had its event already, so subscribers are not told twice. This
    // looks at the store's flag alone, since the delivery-key check has not run yet.
    if (duplicate) {
      base::log::debug(kHandleIncomingTarget,
                       "handle_incoming: skipped NewInboxMessage push bus emit — envelope dedup'd in store_incoming",
                       {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}});
    } else {
      // The event's time is now() multiplied by 1000, so 1700000000 is sent as 1700000000000. The
      // alerts and collision records in this function use now() unscaled.
      PushBusEvent event{NewInboxMessage{texts.message_id, contact.contact_id, label, type, preview, std::nullopt},
                         now() * 1000};
      const std::size_t receivers = emit_push_event(*parts_.push_bus, std::move(event));
      base::log::debug(
          kHandleIncomingTarget, "handle_incoming: emitted NewInboxMessage to push bus",
          {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"subscriber_count", receivers}});
    }
  }

  // Stays empty in three cases: no delivery store is configured, the sender gave no key, or the
  // check failed. The decision below then rests on the duplicate flag alone.
  std::optional<DeliveryCheckOutcome> check;
  const std::optional<std::string> key = delivery_idempotency_key(payload.metadata);
  if (parts_.delivery_state && key) {
    // The lookup joins the sender's public key, the message id and the delivery key. The sender is
    // taken from the stored contact and not from the payload, so one peer's ids cannot clash with
    // another's.
    std::vector<std::uint8_t> sender_key = contact.pubkey;
    std::vector<std::uint8_t> message_id(envelope.message_id.begin(), envelope.message_id.end());
    std::string delivery_key = *key;
    auto checked = co_await parts_.delivery_state->check_or_insert(std::move(sender_key), std::move(message_id),
                                                                   std::move(delivery_key), now());
    // The message is already stored, so a failure here is logged and not returned; ending the
    // route would lose the notification.
    if (!checked) {
      base::log::warn(
          kHandleIncomingTarget,
          "C7 step2: delivery_state check_or_insert failed; falling back to v0.1.18 baseline dedup",
          {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"error", checked.error().display()}});
    } else {
      check = std::move(*checked);
      if (check->kind == DeliveryCheckKind::KeyCollision) {
        obs::record_r4b_key_collision();
        base::log::error(kHandleIncomingTarget,
                         "C7 step2: r4b_key_collision — same (sender, msg_id) seen with a DIFFERENT "
                         "delivery_idempotency_key; sender bug or malicious reuse. Firing notify normally.",
                         {{"message_id", texts.message_id},
                          {"contact_id", contact.contact_id},
                          {"previous_key", check->previous_key},
                          {"new_key", *key}});
      }
    }
  }

  // Set only in the key-collision branch. It lets extraction run further down for a message whose
  // id was already in the inbox.
  bool collision = false;
  // The branches are ordered by how much they know: the delivery check goes first and the store's
  // flag decides only when it has no verdict. Say id 7 arrives with key k1: it is new and is
  // announced. The same id with k1 again is a TripleMatch and stays silent. Id 7 with k2 is a
  // KeyCollision and is announced although the store calls it a duplicate.
  if (check && check->kind == DeliveryCheckKind::TripleMatch) {
    obs::record_dedup_suppression();
    obs::record_delivery_dedup_hit();
    base::log::debug(
        kHandleIncomingTarget, "handle_incoming: notification suppressed — R4-B (sender, msg_id, K) triple matched",
        {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"reason", "r4b_triple_match"}});
  } else if (check && check->kind == DeliveryCheckKind::KeyCollision) {
    collision = true;
    base::log::warn(
        kHandleIncomingTarget,
        "handle_incoming: R4-B KeyCollision overrides A4 store_outcome; firing notify so user sees the "
        "distinct message",
        {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"store_outcome", duplicate}});
    // The original id already belongs to the first message, so the second one gets an id of its
    // own. The same value goes into the collision record, the alert's detail and the notification,
    // which ties the three together.
    const std::string synthetic_id = "collision:" + base::uuid_v7().to_string();
    CollisionInput copy;
    copy.synthetic_id = synthetic_id;
    copy.original_message_id = envelope.message_id;
    copy.contact_id = contact.contact_id;
    copy.content_type = type;
    copy.ciphertext = envelope.ciphertext;
    copy.preview = preview;
    copy.body = stored_body;
    copy.previous_idempotency_key = check->previous_key;
    // Reading the key is valid here because check is filled only inside the block that required a
    // key.
    copy.new_idempotency_key = *key;
    copy.first_seen_at = now();
    // Recording the copy and recording the alert are independent steps: either may fail and be
    // logged while the rest goes on. Only a failed notification ends the route with an error.
    auto recorded = co_await parts_.messaging->record_collision(std::move(copy));
    if (!recorded) {
      base::log::warn(kHandleIncomingTarget,
                      "handle_incoming: failed to record delivery_key_collision distinct row; alert + notify_message "
                      "will still fire",
                      {{"error", recorded.error().display()},
                       {"message_id", texts.message_id},
                       {"contact_id", contact.contact_id},
                       {"synthetic_id", synthetic_id}});
    }
    SecurityAlertInput alert;
    alert.alert_id = base::uuid_v7().to_string();
    alert.alert_type = "delivery_key_collision";
    alert.source_message_id = texts.message_id;
    alert.source_contact_id = contact.contact_id;
    alert.severity = "high";
    alert.detail = collision_detail(preview, synthetic_id);
    alert.created_at = now();
    auto alerted = co_await parts_.messaging->record_security_alert(std::move(alert));
    if (!alerted) {
      base::log::warn(kHandleIncomingTarget,
                      "handle_incoming: failed to record delivery_key_collision security alert; notify_message will "
                      "still fire",
                      {{"error", alerted.error().display()},
                       {"message_id", texts.message_id},
                       {"contact_id", contact.contact_id},
                       {"synthetic_id", synthetic_id}});
    }
    std::string notify_contact = contact.contact_id;
    std::string notify_label = label;
    std::string notify_preview = preview;
    std::string notify_id = synthetic_id;
    auto notified = co_await parts_.notification->notify_new_message(std::move(notify_contact), std::move(notify_label),
                                                                     std::move(notify_preview), std::move(notify_id));
    if (!notified) co_return fail(std::move(notified).error());
  } else if (duplicate) {
    // Both silent branches raise this counter, while record_delivery_dedup_hit is raised only for
    // a matching delivery key. The difference between the two is the number of duplicates found by
    // message id alone.
    obs::record_dedup_suppression();
    base::log::debug(kHandleIncomingTarget,
                     "handle_incoming: notification suppressed — INSERT OR IGNORE found duplicate message_id",
                     {{"message_id", texts.message_id}, {"contact_id", contact.contact_id}, {"reason", "dedup"}});
  } else {
    // An ordinary new message is announced under its own id, unlike a collision, which uses the
    // synthetic one. The strings are copied because the call takes them over.
    std::string notify_contact = contact.contact_id;
    std::string notify_label = label;
    std::string notify_preview = preview;
    std::string notify_id = texts.message_id;
    auto notified = co_await parts_.notification->notify_new_message(std::move(notify_contact), std::move(notify_label),
                                                                     std::move(notify_preview), std::move(notify_id));
    if (!notified) co_return fail(std::move(notified).error());
  }

  // A redelivery must not store its memories and tasks a second time (the batch marker covers the
  // receive time, so it would not catch it); a distinct message reusing the id still counts.
  if (kind != ContentKind::FileInline && (!duplicate || collision)) {
    // A batch of one message, carrying the stored text and so the sanitized form for screened
    // kinds, with the contact as its source.
    std::vector<memory::LlmMessage> batch{
        memory::LlmMessage{"user", stored_body, contact.contact_id, static_cast<std::uint64_t>(now())}};
    // Extraction is started on the background executor and the route does not wait for it. The
    // batch is moved in, so its text does not depend on this coroutine's frame.
    memory::spawn_extraction(background, parts_.db, clock_, std::make_shared<memory::MockLlmClient>(), std::move(batch),
                             parts_.shutdown);
  }
  co_return Result<void>{};
}

// Returns nothing: a missing bridge or a malformed signal is logged and the signal dropped, so
// neither can turn into an error of the whole route.
boost::asio::awaitable<void> HandleIncoming::route_p2p_signal(const ContactRow& contact,
                                                              const protocol::PlaintextPayload& payload) {
  if (!parts_.p2p_signals) {
    base::log::warn(
        kHandleIncomingTarget,
        "inbound P2P signal cannot be routed: phase2-p2p compiled in, but no bridge channel registered with "
        "HandleIncoming. v0.1.11 V0111-TRANSFER-XX will close the loop by replying to the sender with this "
        "error kind.",
        {{"contact_id", contact.contact_id}, {"kind", "p2p_unavailable"}, {"reason", "bridge_missing"}});
    co_return;
  }
  // Parses the raw payload bytes and not a converted text, so the parser judges exactly what the
  // peer sent.
  auto signal = p2p::parse_p2p_signal(
      std::string_view(reinterpret_cast<const char*>(payload.body.data()), payload.body.size()));
  if (!signal) {
    base::log::warn(kHandleIncomingTarget, "malformed P2PSignal payload", {{"error", signal.error()}});
    co_return;
  }
  // Waits while the bridge's queue is full; a closed queue drops the signal.
  p2p::P2PSignalSender sender = *parts_.p2p_signals;
  // The signal is moved out only after the parse result was checked. The sender is named by the
  // contact's id from our records, not by anything in the payload.
  p2p::InboundP2PSignal item{contact.contact_id, std::move(*signal)};
  auto send = sender.send(std::move(item));
  (void)co_await std::move(send);
  base::log::debug(kHandleIncomingTarget, "inbound P2P signal routed to bridge", {{"contact_id", contact.contact_id}});
}

// Handles three message kinds through one body reader. A malformed body reads as empty members
// instead of failing, so the checks for empty members and for a known state are what stop it.
// Database work runs in blocking tasks that capture by reference, and each one is awaited before
// the coroutine leaves the scope of what it captured.
boost::asio::awaitable<void> HandleIncoming::route_subscription(const ContactRow& contact,
                                                                const protocol::PlaintextPayload& payload,
                                                                const Texts& texts) {
  const std::string body_text =
      security::lossy_utf8(std::string_view(reinterpret_cast<const char*>(payload.body.data()), payload.body.size()));
  const SubscriptionBody body = read_subscription_body(body_text);
  Database& db = *parts_.db;
  const base::Clock& clock = clock_;

  switch (payload.content_type.kind()) {
    case ContentKind::SkillSubscribeRequest: {
      // Later messages find the subscription by this id, so a request without one could not be
      // followed up. A body that is not a JSON object ends here as well, since both members read
      // as empty.
      if (body.subscription_id.empty() || body.skill_name.empty()) co_return;
      auto insert = base::spawn_blocking([&]() {
        // The owner written to the row comes from the contact that sent the message and not from
        // the body, so a peer cannot subscribe in another contact's name.
        return skills::insert_skill_subscription(db, body.subscription_id, contact.contact_id, contact.pubkey,
                                                 body.skill_name, clock)
            .has_value();
      });
      (void)co_await std::move(insert);
      base::log::info(kHandleIncomingTarget, "P1-13: SkillSubscribeRequest stored as 'requested'",
                      {{"message_id", texts.message_id}, {"sender", texts.sender}, {"sub_id", body.subscription_id}});
      co_return;
    }
    case ContentKind::SkillSubscribeResponse:
    case ContentKind::SkillUnsubscribeNotify: {
      const bool response = payload.content_type.kind() == ContentKind::SkillSubscribeResponse;
      if (body.subscription_id.empty() && !response) co_return;
      // An unsubscribe notice means Revoked whatever its body says. A response replaces that with
      // its parsed state, and a state text that is not recognised gives none and returns before
      // the database is touched.
      std::optional<skills::SubscriptionState> state = skills::SubscriptionState::Revoked;
      if (response) state = skills::parse_subscription_state(body.state);
      if (!state) co_return;
      // Only a response can bring a manifest. A missing one is passed as none, while an empty text
      // is passed as a present value of zero bytes, so the update can tell them apart.
      std::optional<std::vector<std::uint8_t>> manifest;
      if (response && body.manifest) manifest.emplace(body.manifest->begin(), body.manifest->end());
      // Only the contact the subscription belongs to may move it on.
      using Update = handle_incoming_route_detail::SubscriptionUpdate;
      // Lookup, ownership test and update run in this order within one task. A peer that names
      // another contact's subscription id gets NotOwner, and the row is left as it was.
      auto update = base::spawn_blocking([&]() {
        auto row = skills::get_skill_subscription(db, body.subscription_id);
        if (!row) return Update::Missing;
        if (row->contact_id != contact.contact_id) return Update::NotOwner;
        (void)skills::update_skill_subscription_state(db, body.subscription_id, *state, manifest, clock);
        return Update::Done;
      });
      const Update outcome = co_await std::move(update);
      if (outcome == Update::NotOwner) {
        base::log::debug(kHandleIncomingTarget, "skill subscription update from a non-owning contact ignored",
                         {{"sub_id", body.subscription_id}, {"contact_id", contact.contact_id}});
        co_return;
      }
      if (response) {
        base::log::info(kHandleIncomingTarget, "P1-13: SkillSubscribeResponse processed",
                        {{"message_id", texts.message_id},
                         {"sender", texts.sender},
                         {"sub_id", body.subscription_id},
                         {"new_state", body.state}});
      } else {
        base::log::info(kHandleIncomingTarget, "P1-13: SkillUnsubscribeNotify processed",
                        {{"message_id", texts.message_id}, {"sender", texts.sender}, {"sub_id", body.subscription_id}});
      }
      co_return;
    }
    // The caller passes just the three kinds handled above; any other kind would end here without
    // effect.
    default:
      co_return;
  }
}

// Called after the message is stored, so whatever happens here, the inbox row stays. The result is
// only logged. The route waits for this call before it emits the push event and the notification,
// so the applier has finished when the message is announced.
boost::asio::awaitable<void> HandleIncoming::apply_agent_task(const ContactRow& contact, const std::string& message_id,
                                                              const std::string& body) {
  // The local shared pointer keeps the applier alive across the wait below, even if the installed
  // one is replaced meanwhile.
  const std::shared_ptr<AgentTaskApplier> applier = agent_task_applier();
  if (!applier) {
    // Built only for the log, so that an absent applier is reported with the same message and
    // fields as a refused envelope.
    const AgentError missing = AgentError::not_found("agent-task protocol not installed");
    base::log::debug(
        kHandleIncomingTarget,
        "B1a: inbound tr_agent_task envelope dropped (parse/validate failed); body persisted as plain Json",
        {{"message_id", message_id}, {"contact_id", contact.contact_id}, {"error", missing.display()}});
    co_return;
  }
  auto applied = co_await applier->apply_event(*parts_.db, contact, message_id, body);
  // The value of a successful result is the outcome the applier reports, and it goes straight into
  // the log.
  if (applied) {
    base::log::debug(kHandleIncomingTarget, "B1a: inbound tr_agent_task envelope applied",
                     {{"message_id", message_id}, {"contact_id", contact.contact_id}, {"outcome", *applied}});
  } else {
    base::log::debug(
        kHandleIncomingTarget,
        "B1a: inbound tr_agent_task envelope dropped (parse/validate failed); body persisted as plain Json",
        {{"message_id", message_id}, {"contact_id", contact.contact_id}, {"error", applied.error().display()}});
  }
}

}  // namespace tavrel::agent
