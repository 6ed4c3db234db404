/*
 * Turns a data directory into a running agent core and takes it down again. AgentCore::open
 * settles which master key is in force, derives the database key from it, opens the database and
 * hands both over to create, which migrates the schema and then wires the services together. The
 * order in create follows the dependencies: channels and storage come first, then the services,
 * then the use cases that copy the services' shared pointers. The destructor cancels background
 * work before it lets go of the members. The unified-identity default is a separate step that
 * needs a finished core.
 */
#include "agent/agent_core.hpp"

#include "agent/agent_task/inbound.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/storage/staged_key_recovery.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"

namespace tavrel::agent {

namespace {
constexpr std::string_view kCoreTarget = "tavrel_agent::core";

Result<void> ensure_unified_identity_default_blocking(Database& db) {
  auto existing = db.with_connection([](Connection& c) {
    return c.query_value<std::string>("SELECT value FROM metadata WHERE key = 'unified_identity_enabled'");
  });
  // The outer layer is the read's success and the inner one the row's presence, so both must hold
  // for the early return. The stored value itself is not examined: 'false' ends here just as
  // 'true' does.
  if (existing && existing->has_value()) {
    base::log::debug(kCoreTarget, "P1-15: unified_identity_enabled already set to '" + **existing + "'");
    return {};
  }
  auto inserted = db.execute("INSERT INTO metadata (key, value) VALUES ('unified_identity_enabled', 'true')");
  if (!inserted) {
    base::log::warn(kCoreTarget,
                    "P1-15: failed to ensure unified_identity_enabled default: " + inserted.error().display());
    return fail(std::move(inserted).error());
  }
  base::log::info(kCoreTarget, "P1-15: unified_identity_enabled set to default 'true' (first init)");
  return {};
}
}  // namespace

Result<std::unique_ptr<AgentCore>> AgentCore::open(const std::filesystem::path& db_path,
                                                   std::shared_ptr<KeyStore> keystore, bool accept_intro,
                                                   const SpawnContext& spawn) {
  // A restore that ended between staging a new master key and committing it is settled first.
  recover_staged_master_key(db_path, *keystore);
  // An error is kept apart from a plain "no": a new key is generated only when the key store has
  // definitely answered that it holds none.
  auto present = keystore->has_master_key();
  if (!present) return fail(std::move(present).error());
  if (!*present) {
    // Two first starts on one directory: only the first stored key survives, and both go on with
    // the key that is on disk.
    MasterKey fresh;
    base::random_bytes(fresh.span());
    if (auto stored = keystore->store_master_key_if_absent(fresh.span()); !stored) {
      return fail(std::move(stored).error());
    }
  }
  // The key is read back even when this call has just generated one, because `fresh` may have lost
  // to a key stored first by another process. Deriving from `fresh` directly could open the
  // database with a key that does not match the stored one.
  auto master = keystore->load_master_key();
  if (!master) return fail(std::move(master).error());
  const crypto::Key32 db_key = derive_db_key(master->span());
  auto database = Database::open(db_path, db_key.span());
  if (!database) return fail(std::move(database).error());
  return create(std::move(database).value(), std::move(keystore), accept_intro, spawn);
}

Result<std::unique_ptr<AgentCore>> AgentCore::create(std::shared_ptr<Database> database,
                                                     std::shared_ptr<KeyStore> keystore, bool accept_intro,
                                                     const SpawnContext& spawn) {
  // The core keeps this clock as a plain pointer and passes it by reference to the services, so a
  // clock given in the spawn context must outlive the core.
  base::Clock& clock = spawn.clock != nullptr ? *spawn.clock : base::system_clock();
  // Runs before any member is built: the services below work on the migrated schema, and a failure
  // here returns while there is no core and no background task to wind down.
  if (auto migrated = database->migrate(*keystore, clock); !migrated) return fail(std::move(migrated).error());

  // The constructor is private, so std::make_unique cannot reach it. The core must exist this
  // early because background_stop, one of its members, is passed to open_delivery_state below.
  std::unique_ptr<AgentCore> core(new AgentCore());
  // The channels start without a receiver: an event sent while nobody listens is dropped.
  core->notification_sender.emplace(base::BroadcastSender<NotificationEvent>::create(kNotificationChannelCapacity));
  core->state = std::make_shared<InMemoryStateService>(database, clock);
  core->push_bus.emplace(base::BroadcastSender<PushBusEvent>::create(kPushBusCapacity));
  // Reads the path from `database`, so it has to come before the parameter is moved into core->db.
  // The token ties the work started here to the destructor's cancel.
  std::shared_ptr<DeliveryStateStore> delivery_state =
      open_delivery_state(database->path(), database->has_file(), spawn, core->background_stop);
  core->outbound_queue = std::make_shared<base::Guarded<OutboundQueue>>();
  core->event_stream_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  core->database = database;
  // From here on the parameter is null and core->db is the handle to use. The copy taken one line
  // earlier points to the same Database object.
  core->db = std::move(database);
  core->keystore = std::move(keystore);

  core->clock = &clock;
  // The use cases further down copy these shared pointers at construction. Building one before its
  // service exists would hand it a null pointer that a later assignment to the core's member does
  // not repair.
  core->identity = make_identity_service(core->db, core->keystore, clock);
  core->contacts = make_contact_service(core->db, clock);
  core->invite_link = make_invite_link_service(core->db, clock);
  core->pairing_code = std::make_shared<PairingCodeService>(clock);
  core->message_request = make_message_request_service(core->db, clock);
  core->security_alerts = make_security_alert_service(core->db);
  core->crypto = std::make_shared<CryptoService>(core->identity, core->keystore, core->db, clock);
  core->decrypt_tracker = std::make_shared<DecryptTracker>();
  core->accept_pairing = std::make_shared<AcceptPairing>(core->identity, core->crypto, core->contacts);
  core->create_invite_link = std::make_shared<CreateInviteLink>(core->identity, core->invite_link);
  // This AcceptPairing is a separate object from core->accept_pairing, but it is built on the same
  // identity, crypto and contact services, so pairings made through either go through the same
  // services.
  core->respond_to_invite = std::make_shared<RespondToInvite>(
      core->identity, std::make_shared<AcceptPairing>(core->identity, core->crypto, core->contacts), clock);
  core->complete_invite_pairing = std::make_shared<CompleteInvitePairing>(
      core->identity, core->invite_link, std::make_shared<AcceptPairing>(core->identity, core->crypto, core->contacts));
  core->pairing_code_initiate = std::make_shared<PairingCodeInitiate>(core->identity, core->pairing_code);
  // Copies a sending handle out of the optional, which must therefore have been filled above;
  // dereferencing an empty optional is undefined behaviour.
  core->notification = std::make_shared<NotificationService>(*core->notification_sender);
  core->messaging = make_messaging_service(core->db, core->keystore, clock);
  core->outbox = make_outbox_service(core->db, RetryPolicy{}, clock);
  core->local_mesh = std::make_shared<LocalMeshController>(is_local_mesh_enabled(*core->db));
  // The coarse monotonic clock unless the caller brought a clock of its own (a test's).
  core->mesh_rate_limiter = std::make_shared<MeshRateLimiter>(spawn.clock);
  // Only the mesh controller is set; the remaining routes keep their defaults. SendMessage takes
  // the transport next, so the transport must be built before it.
  CompositeRoutes routes;
  routes.mesh_controller = core->local_mesh;
  core->transport = std::make_shared<CompositeTransport>(std::move(routes));
  core->send_message = std::make_shared<SendMessage>(core->contacts, core->crypto, core->messaging, core->transport,
                                                     core->db, core->keystore, clock);
  // The two ends part ways here: the sender moves into the inbound pipeline, and the receiver is
  // parked in core->p2p_signals until it is taken.
  auto [p2p_sender, p2p_receiver] = base::bounded_channel<p2p::InboundP2PSignal>(p2p::kP2PSignalQueueCapacity);
  HandleIncomingParts inbound;
  inbound.crypto = core->crypto;
  inbound.contacts = core->contacts;
  inbound.messaging = core->messaging;
  inbound.notification = core->notification;
  inbound.decrypt_tracker = core->decrypt_tracker;
  inbound.db = core->db;
  inbound.keystore = core->keystore;
  inbound.p2p_signals.emplace(std::move(p2p_sender));
  // Copies the handle, unlike the P2P sender above, which is moved: the core keeps its own
  // push-bus handle so that others can still subscribe or send through it.
  inbound.push_bus.emplace(*core->push_bus);
  inbound.delivery_state = std::move(delivery_state);
  inbound.accept_intro = accept_intro;
  inbound.clock = &clock;
  core->handle_incoming = std::make_shared<HandleIncoming>(std::move(inbound));
  // Every core applies the agent-task envelopes it receives.
  core->handle_incoming->install_agent_task_applier(agent_task::make_agent_task_applier(clock));
  core->p2p_signals =
      std::make_shared<base::Guarded<std::optional<p2p::P2PSignalReceiver>>>(std::move(p2p_receiver));
  core->pending_pairing_frames = std::make_shared<PendingFrames>(clock);
  core->pairing_results = std::make_shared<base::Guarded<std::vector<protocol::PairingFrame>>>();
  return core;
}

// C++ destroys members in reverse order of declaration, so the explicit resets are what gives the
// forward order. A reset drops just the core's own reference: an object that a service still
// shares, such as the database, lives until that service is gone as well. A member added to the
// class needs its reset at the matching place here.
AgentCore::~AgentCore() {
  // The tasks this core started end with it, each letting go of what it holds.
  background_stop.cancel();
  // Declaration order, first member first: the last sending handle of a channel closes it for its
  // receivers only after the services that announce on it are gone.
  outbound_queue.reset();
  notification_sender.reset();
  event_stream_count.reset();
  state.reset();
  database.reset();
  db.reset();
  keystore.reset();
  push_bus.reset();
  identity.reset();
  contacts.reset();
  invite_link.reset();
  pairing_code.reset();
  message_request.reset();
  security_alerts.reset();
  crypto.reset();
  decrypt_tracker.reset();
  accept_pairing.reset();
  create_invite_link.reset();
  respond_to_invite.reset();
  complete_invite_pairing.reset();
  pairing_code_initiate.reset();
  notification.reset();
  messaging.reset();
  outbox.reset();
  local_mesh.reset();
  mesh_rate_limiter.reset();
  transport.reset();
  send_message.reset();
  handle_incoming.reset();
  p2p_signals.reset();
  pending_pairing_frames.reset();
  pairing_results.reset();
}

boost::asio::awaitable<Result<void>> ensure_unified_identity_default(AgentCore& core) {
  // On the blocking pool: a busy database would hold the awaiting I/O thread for the busy timeout.
  Database* db = core.db.get();
  auto job = base::spawn_blocking([db] { return ensure_unified_identity_default_blocking(*db); });
  co_return co_await std::move(job);
}

}  // namespace tavrel::agent
