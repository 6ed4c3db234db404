#pragma once
// AgentCore: the one object through which a process works with its data directory's agent: the
// encrypted database and key store, the services, the in-process channels and the relay outbound
// queue. Built once per process by AgentCore::open, owned by its builder alone at first, then shared
// by reference and never changed: every piece of mutable state lives inside a member behind that
// member's own lock, so tasks on any thread read the members without a lock of the core's own.
//
// Later subsystems add their members (identity, crypto, contacts, messaging, outbox, notification,
// the use cases, the direct transports, ...) in declaration order; the destructor releases members
// in that same order, first member first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/core/error.hpp"
#include "agent/core/outbound_queue.hpp"
#include "agent/local_mesh/controller.hpp"
#include "agent/local_mesh/rate_limit.hpp"
#include "agent/p2p/signal.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/decrypt_tracker.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/message_request.hpp"
#include "agent/services/pairing_code.hpp"
#include "agent/services/security_alerts.hpp"
#include "agent/services/messaging.hpp"
#include "agent/services/notification.hpp"
#include "agent/services/notification_events.hpp"
#include "agent/services/outbox.hpp"
#include "agent/services/pending_frames.hpp"
#include "agent/services/state.hpp"
#include "agent/transport/composite.hpp"
#include "agent/use_cases/accept_pairing.hpp"
#include "agent/use_cases/handle_incoming.hpp"
#include "agent/use_cases/complete_invite_pairing.hpp"
#include "agent/use_cases/create_invite_link.hpp"
#include "agent/use_cases/pairing_code_initiate.hpp"
#include "agent/use_cases/respond_to_invite.hpp"
#include "agent/use_cases/send_message.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/delivery_state.hpp"
#include "agent/storage/keystore.hpp"
#include "base/runtime/async_mutex.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"

namespace tavrel::agent {

namespace p2p {
class P2pService;
}

class AgentCore {
 public:
  // Makes sure a master key exists (a first start racing another process keeps whichever key was
  // stored first), loads it, derives the database key, opens `db_path` (creating the base schema)
  // and builds the core with new(). Errors of the key store, of the database open and of the
  // migration chain come back unchanged; nothing is logged and no task is started then. Blocks for
  // the key derivation and the migrations: call it once, at start-up.
  static Result<std::unique_ptr<AgentCore>> open(const std::filesystem::path& db_path,
                                                 std::shared_ptr<KeyStore> keystore, bool accept_intro,
                                                 const SpawnContext& spawn = {});
  // Migrates the schema, then builds every member and opens the delivery-state side database
  // (whose failure never fails the core). Called by open().
  static Result<std::unique_ptr<AgentCore>> create(std::shared_ptr<Database> database,
                                                   std::shared_ptr<KeyStore> keystore, bool accept_intro,
                                                   const SpawnContext& spawn = {});

  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Relay control frames waiting for the relay connection; producers and the relay client's drain
  // each hold the lock for their whole step.
  std::shared_ptr<base::Guarded<OutboundQueue>> outbound_queue;
  // A sending handle of the notification channel (256 events, no receiver when built); the
  // notification service holds another handle of the same channel.
  std::optional<base::BroadcastSender<NotificationEvent>> notification_sender;
  // Open /api/v1/events streams.
  std::shared_ptr<std::atomic<std::uint32_t>> event_stream_count;
  std::shared_ptr<StateService> state;
  // The same handle twice: `database` is the one lent to metadata_get; most readers take `db`.
  std::shared_ptr<Database> database;
  std::shared_ptr<Database> db;
  std::shared_ptr<KeyStore> keystore;
  // The push bus (1024 events, no receiver when built).
  std::optional<base::BroadcastSender<PushBusEvent>> push_bus;
  // The clock every service of this core reads "now" from (the spawn context's, else the system's).
  base::Clock* clock = nullptr;
  std::shared_ptr<IdentityService> identity;
  std::shared_ptr<ContactService> contacts;
  std::shared_ptr<InviteLinkService> invite_link;
  // In memory only: codes, their one-shot key pairs and registrations start empty.
  std::shared_ptr<PairingCodeService> pairing_code;
  std::shared_ptr<MessageRequestService> message_request;
  std::shared_ptr<SecurityAlertService> security_alerts;
  std::shared_ptr<CryptoService> crypto;
  // Inbound messages that recently failed to open, per contact, for the tools to list.
  std::shared_ptr<DecryptTracker> decrypt_tracker;
  std::shared_ptr<AcceptPairing> accept_pairing;
  // The invite use cases; their short-link publisher and resolver slots stay empty until the relay
  // client fills them. The invitee's and the inviter's sides each pair through their own
  // AcceptPairing.
  std::shared_ptr<CreateInviteLink> create_invite_link;
  std::shared_ptr<RespondToInvite> respond_to_invite;
  std::shared_ptr<CompleteInvitePairing> complete_invite_pairing;
  std::shared_ptr<PairingCodeInitiate> pairing_code_initiate;
  // Announces on the notification channel above.
  std::shared_ptr<NotificationService> notification;
  std::shared_ptr<MessagingService> messaging;
  std::shared_ptr<OutboxService> outbox;
  // Its flag is read from metadata local_mesh_enabled when the core is built; its route and
  // registry slots stay empty until a local-mesh server installs them.
  std::shared_ptr<LocalMeshController> local_mesh;
  // The one flood guard of every local-mesh connection of this process: its buckets outlive the
  // local-mesh server's teardown and re-binding.
  std::shared_ptr<MeshRateLimiter> mesh_rate_limiter;
  // The no-op registry, no route of its own, and the controller above.
  std::shared_ptr<CompositeTransport> transport;
  std::shared_ptr<SendMessage> send_message;
  // The inbound pipeline; it alone holds the delivery-state side database (absent when that has no
  // file or could not be opened) and the accept-intro flag.
  std::shared_ptr<HandleIncoming> handle_incoming;
  // The receiving end of the 64-signal queue on which handle_incoming hands inbound P2P signals to
  // the P2P signal bridge, parked here until its one taker moves it out (the slot is then empty).
  std::shared_ptr<base::Guarded<std::optional<p2p::P2PSignalReceiver>>> p2p_signals;
  // The P2P event loop's service: empty after open; the daemon's start-up fills it (the loop's
  // thread is running then) before the core is shared.
  std::shared_ptr<p2p::P2pService> p2p;
  // Pairing frames the relay outbound queue refused, waiting for the relay client's next tick.
  std::shared_ptr<PendingFrames> pending_pairing_frames;
  // Pairing results the relay client could not use, in arrival order, for the pairing tools.
  std::shared_ptr<base::Guarded<std::vector<protocol::PairingFrame>>> pairing_results;
  // Cancelled first when the core goes: ends the one task building the core starts (the side
  // database's eviction), which then lets go of its connection.
  base::CancellationToken background_stop;

 private:
  AgentCore() = default;
};

// Start-up default of the daemon and the MCP server: inserts metadata unified_identity_enabled =
// 'true' unless a row exists (a user's 'false' is kept). A failed insert is logged at warn and
// returned: the MCP server's preparation ends with it, the daemon goes on. A failed read counts as
// no row. Its statements run on the blocking pool.
boost::asio::awaitable<Result<void>> ensure_unified_identity_default(AgentCore& core);

}  // namespace tavrel::agent
