#pragma once
// The send use case: turns content for a paired contact into a signed, encrypted envelope, stores
// the message with its outbox row (taking the seal's step back when that fails), stamps its delivery
// idempotency key and offers the envelope to the direct routes. What no direct route delivers stays
// in the outbox for the relay drain. Each call returns once the message is queued and the direct
// attempt has ended.
//
// Shared by every task. The only state kept between calls is the signing key of the main path
// (SigningKeyCache: checked against the stored identity on every send), behind that cache's own
// lock; the use case takes no other lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/messaging.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "agent/transport/composite.hpp"
#include "base/time.hpp"
#include "protocol/content_type.hpp"
#include "protocol/envelope.hpp"

namespace tavrel::agent {

class AgentCore;

struct SendOptions {
  std::string body;
  protocol::ContentType content_type = protocol::ContentKind::Text;
  std::string contact_id;
  std::vector<std::array<std::uint8_t, 32>> mentions;
  std::optional<std::array<std::uint8_t, 32>> group_id;
  std::optional<protocol::SenderIntro> sender_intro;  // set after signing: not covered by the signature
  TransportConstraint transport_constraint = TransportConstraint::Any;
};

namespace typed_send {
struct Sent {
  protocol::Envelope envelope;
  std::uint64_t wire_bytes = 0;
};
struct TooLarge {
  std::uint64_t max_frame_bytes = 0;
  std::uint64_t encoded_frame_bytes = 0;
};
}  // namespace typed_send
using TypedSendOutcome = std::variant<typed_send::Sent, typed_send::TooLarge>;

class SendMessage {
 public:
  // `db`, `keystore` and `clock` are the ones the services were made with: the main path runs its
  // reads, seal and store writes as one blocking job on them.
  SendMessage(std::shared_ptr<ContactService> contacts, std::shared_ptr<CryptoService> crypto,
              std::shared_ptr<MessagingService> messaging, std::shared_ptr<CompositeTransport> transport,
              std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore, const base::Clock& clock)
      : contacts_(std::move(contacts)),
        crypto_(std::move(crypto)),
        messaging_(std::move(messaging)),
        transport_(std::move(transport)),
        db_(std::move(db)),
        keystore_(std::move(keystore)),
        clock_(clock) {}

  // The queued envelope. Errors: the contact lookup's; NotFound "contact not found"; Contact
  // "contact not paired"; Contact "bad mailbox: {}" / "bad mailbox length"; the crypto service's;
  // the store's (outbox full among them: the send chain is then back where the seal found it,
  // unless a later seal moved it on); the refusal of try_direct_delivery (the message is then
  // 'failed'). Nothing is written before sealing.
  boost::asio::awaitable<Result<protocol::Envelope>> send(SendOptions options);

  // For content whose encoded size matters: TooLarge queues nothing. Always the constraint Any.
  boost::asio::awaitable<Result<TypedSendOutcome>> send_typed(std::string contact_id, std::vector<std::uint8_t> body,
                                                             protocol::ContentType content_type,
                                                             std::uint64_t max_frame_bytes);

 private:
  struct Recipient {
    protocol::MailboxId mailbox{};
  };
  struct Queued;
  struct FirstStage;
  // Steps shared by both paths: the paired contact, its mailbox id and a due epoch step.
  boost::asio::awaitable<Result<Recipient>> prepare(const std::string& contact_id);
  boost::asio::awaitable<Result<void>> queue_epoch_step(const std::string& contact_id, const protocol::MailboxId& peer);
  // The main path's blocking parts: the paired contact and its mailbox id, then (unless an epoch
  // step is due first) the seal and the store writes.
  Result<Recipient> find_recipient(const std::string& contact_id);
  Result<FirstStage> look_up_and_queue(const SendOptions& options, const protocol::PlaintextPayload& payload,
                                       const std::optional<std::string>& body_text, const std::string& key);
  Result<Queued> seal_and_queue(const SendOptions& options, const protocol::MailboxId& peer,
                                const protocol::PlaintextPayload& payload, const std::optional<std::string>& body_text,
                                const std::string& key);
  boost::asio::awaitable<void> roll_back(const protocol::MailboxId& peer, std::optional<SendStep>& step,
                                         const std::string& contact_id, const AgentError& error);

  const std::shared_ptr<ContactService> contacts_;
  const std::shared_ptr<CryptoService> crypto_;
  const std::shared_ptr<MessagingService> messaging_;
  const std::shared_ptr<CompositeTransport> transport_;
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<KeyStore> keystore_;
  const base::Clock& clock_;
  SigningKeyCache signing_keys_;
};

// The entries over the agent core's send use case.
boost::asio::awaitable<Result<protocol::Envelope>> send_message(AgentCore& core, std::string contact_id, std::string body,
                                                                protocol::ContentType content_type);
boost::asio::awaitable<Result<protocol::Envelope>> send_message_with_constraint(AgentCore& core, std::string contact_id,
                                                                                std::string body,
                                                                                protocol::ContentType content_type,
                                                                                TransportConstraint constraint);
boost::asio::awaitable<Result<protocol::Envelope>> send_message_with_intro(AgentCore& core, std::string contact_id,
                                                                           std::string body,
                                                                           protocol::ContentType content_type,
                                                                           std::optional<protocol::SenderIntro> intro);
boost::asio::awaitable<Result<TypedSendOutcome>> send_typed_message(AgentCore& core, std::string contact_id,
                                                                    std::vector<std::uint8_t> body,
                                                                    protocol::ContentType content_type,
                                                                    std::uint64_t max_frame_bytes);

}  // namespace tavrel::agent
