#pragma once
// HandleIncoming: the one road every envelope from another agent takes, whether the relay or the
// local mesh delivered it. In three stages: the sender is resolved (a blocked or unknown mailbox is
// refused; in accept-intro mode an unknown sender with a signed introduction becomes a contact)
// and the signature checked against the contact's key; the envelope is opened through the ratchet,
// recovering lost sessions and answering the ratchet and resynchronisation control messages
// in-band; every other payload is routed by content type, screened, stored once, announced once
// and handed to the background extraction of memories and tasks.
//
// Built once by the agent core and shared by every inbound connection. It keeps no state between
// calls beyond a memo of contact keys already proven to be valid points: several envelopes may be
// handled at once, and the services (database lock, crypto service locks) serialise what must be.
// Only the agent-task applier slot changes after construction, behind its own lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/agent_task/applier.hpp"
#include "agent/core/error.hpp"
#include "agent/p2p/signal.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/decrypt_tracker.hpp"
#include "agent/services/messaging.hpp"
#include "agent/services/notification.hpp"
#include "agent/services/notification_events.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/delivery_state.hpp"
#include "agent/storage/keystore.hpp"
#include "agent/use_cases/proven_points.hpp"
#include "base/log/repeat_limit.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"
#include "protocol/envelope.hpp"
#include "protocol/payload.hpp"

namespace tavrel::agent {

// The handles the pipeline works with, fixed at construction.
struct HandleIncomingParts {
  std::shared_ptr<CryptoService> crypto;
  std::shared_ptr<ContactService> contacts;
  std::shared_ptr<MessagingService> messaging;
  std::shared_ptr<NotificationService> notification;
  std::shared_ptr<DecryptTracker> decrypt_tracker;
  std::shared_ptr<Database> db;
  std::shared_ptr<KeyStore> keystore;
  // The sending end of the queue the P2P signal bridge reads; absent: signals are dropped.
  std::optional<p2p::P2PSignalSender> p2p_signals;
  std::optional<base::BroadcastSender<PushBusEvent>> push_bus;
  // Absent when the side database could not be opened: the store's message-id check alone then
  // tells duplicates apart.
  std::shared_ptr<DeliveryStateStore> delivery_state;
  // Unknown senders that introduce themselves are accepted and added as contacts.
  bool accept_intro = false;
  // Where "now" comes from; it must outlive every extraction task started (nullptr: the system clock).
  base::Clock* clock = nullptr;
  // Extraction tasks still running stop when the owner of this token cancels it.
  base::CancellationToken shutdown;
};

class HandleIncoming {
 public:
  explicit HandleIncoming(HandleIncomingParts parts);
  HandleIncoming(const HandleIncoming&) = delete;
  HandleIncoming& operator=(const HandleIncoming&) = delete;

  // Success: the envelope was consumed (stored, answered, or dropped on purpose) and must not be
  // offered again. An error: it was refused. Errors, by the stage that ends the call: Blocked;
  // NotFound "unknown sender" / "sender_intro required for bootstrap" / "contact vanished after
  // bootstrap"; Crypto "sender_intro: mailbox_id does not match ed25519_pubkey" / "corrupt contact
  // pubkey"; Identity "invalid public key"; SignatureVerification; the errors of the contact
  // service, of the bootstrap and of re-keying; the decryption's error; the errors of a ratchet
  // step; SecurityBlocked (reason); the store's; the notification's.
  boost::asio::awaitable<Result<void>> handle_incoming(protocol::Envelope envelope);
  // The same, with the background extraction started on `background` instead of the caller's
  // executor: a caller that runs the pipeline on the blocking pool keeps those tasks on the
  // executor whose owner waits for them at the end.
  boost::asio::awaitable<Result<void>> handle_incoming(protocol::Envelope envelope,
                                                       boost::asio::any_io_executor background);

  // Installs (or, with null, removes) the agent-task protocol's applier. Until one is installed a
  // Json body carrying "tr_agent_task" stays a plain stored message.
  void install_agent_task_applier(std::shared_ptr<AgentTaskApplier> applier);

  bool accept_intro() const { return parts_.accept_intro; }
  const std::shared_ptr<DeliveryStateStore>& delivery_state() const { return parts_.delivery_state; }

  // The refusals anyone can provoke by sending (an unknown sender, say) are logged through this
  // limit, here and by the callers that log what the pipeline refused; the clock is the pipeline's.
  base::log::RepeatLimit& refusal_log() { return refusal_log_; }
  const base::Clock& clock() const { return clock_; }

 private:
  struct Texts;
  std::int64_t now() const;
  boost::asio::awaitable<Result<ContactRow>> bootstrap(const protocol::Envelope& envelope);
  // The payload for routing; none when this stage consumed the envelope.
  boost::asio::awaitable<Result<std::optional<protocol::PlaintextPayload>>> open(const protocol::Envelope& envelope,
                                                                                const ContactRow& contact,
                                                                                const Texts& texts);
  boost::asio::awaitable<void> start_resync(const MailboxId& peer, const std::string& contact_id, bool log_failure);
  boost::asio::awaitable<Result<void>> answer_control(const protocol::Envelope& envelope, const ContactRow& contact,
                                                      const protocol::PlaintextPayload& payload);
  boost::asio::awaitable<Result<void>> route(const protocol::Envelope& envelope, const ContactRow& contact,
                                             const protocol::PlaintextPayload& payload, const Texts& texts,
                                             const boost::asio::any_io_executor& background);
  boost::asio::awaitable<void> route_p2p_signal(const ContactRow& contact, const protocol::PlaintextPayload& payload);
  boost::asio::awaitable<void> route_subscription(const ContactRow& contact, const protocol::PlaintextPayload& payload,
                                                  const Texts& texts);
  boost::asio::awaitable<void> apply_agent_task(const ContactRow& contact, const std::string& message_id,
                                                const std::string& body);
  std::shared_ptr<AgentTaskApplier> agent_task_applier() const;

  const HandleIncomingParts parts_;
  base::Clock& clock_;
  mutable std::shared_mutex applier_mutex_;
  std::shared_ptr<AgentTaskApplier> applier_;  // guarded by applier_mutex_
  ProvenPoints proven_points_;
  base::log::RepeatLimit refusal_log_;
};

}  // namespace tavrel::agent
