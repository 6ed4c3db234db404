#pragma once
// MessagingService: the message store. Keeps every message sent or received (`messages`), the
// outgoing queue the relay drain takes envelopes from (`outbox`), copies of colliding deliveries,
// message requests and security alerts. Previews and bodies are sealed at rest under the master
// key (purpose "msg-preview" / "msg-body"); the service keeps no key and no cache: each seal or open
// asks the key store and wipes its copy.
//
// Thread rule: one object per process, shared by every task. Statements run on the blocking pool
// under the database lock: one hold per statement, one hold per transaction or reader; sealing and
// key-store loads happen outside the lock. The one exception is search, which opens each body as
// it reads the row (the key loaded before the lock), so that no row is copied out unless it
// matches. Marks on ids that match no row succeed and change nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "agent/transport/delivery_path.hpp"
#include "base/time.hpp"
#include "protocol/envelope.hpp"
#include "protocol/ids.hpp"

namespace tavrel::agent {

inline constexpr std::int64_t kOutboxMaxItems = 1000;
inline constexpr std::int64_t kOutboxMaxBytes = 100LL * 1024 * 1024;
inline constexpr std::int64_t kOutboxMaxRetries = 100;
inline constexpr std::uint32_t kSearchMaxRows = 2000;
inline constexpr std::size_t kFailedReceiptBatch = 1000;
inline constexpr std::string_view kPurposePreview = "msg-preview";
inline constexpr std::string_view kPurposeBody = "msg-body";
inline constexpr std::string_view kPreviewUnavailable = "[preview unavailable]";

struct MessageRow {
  std::string message_id;
  std::string contact_id;
  std::string direction;
  std::string content_type;
  std::optional<std::string> preview;
  std::optional<std::string> body;
  std::string status;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> delivered_at;
  // The direct path that delivered an outgoing message ("lan", "mesh", ...); read by the history.
  std::optional<std::string> delivered_via;
  bool operator==(const MessageRow&) const = default;
};

// What mark_read found. Only an incoming row still 'received' is written: an outgoing row keeps its
// delivery state and an 'unsupported' row the status its notice is derived from.
enum class MarkReadOutcome { kMarked, kAlreadyRead, kNotIncoming, kNotFound };

// One poll of incoming rows after a time: oldest first, without texts (no preview, no body).
struct IncomingPage {
  std::vector<MessageRow> rows;
  bool has_more = false;  // rows after the page wait for the next poll
};

struct OutboxEntry {
  std::string outbox_id;
  std::string message_id;
  std::vector<std::uint8_t> envelope_blob;
  std::int32_t attempts = 0;
  std::int64_t next_retry_at = 0;
  bool operator==(const OutboxEntry&) const = default;
};

// An id of a relay's failure receipt whose message still has its outbox row.
struct QueuedFailure {
  protocol::MessageId message_id{};
  OutboxEntry entry;
  bool operator==(const QueuedFailure&) const = default;
};

// An outbox row queued ahead of a message: its message id (hex) and its envelope's bytes.
struct QueuedAhead {
  std::string message_id;
  std::vector<std::uint8_t> envelope_blob;
  bool operator==(const QueuedAhead&) const = default;
};

struct CollisionRecord {
  std::string synthetic_id;
  std::string original_message_id;
  std::optional<std::string> contact_id;
  std::string content_type;
  std::optional<std::string> preview;
  std::optional<std::string> body;
  std::int64_t first_seen_at = 0;
  bool operator==(const CollisionRecord&) const = default;
};

struct SearchHit {
  std::string message_id;
  std::string contact_id;
  std::string direction;
  std::string snippet;
  std::int64_t created_at = 0;
  bool operator==(const SearchHit&) const = default;
};

struct SearchResult {
  std::vector<SearchHit> hits;          // newest first, at most one per message
  std::optional<std::string> note;      // "Only searched last {n} messages" when the window was full
};

// The arguments of record_collision.
struct CollisionInput {
  std::string synthetic_id;
  protocol::MessageId original_message_id{};
  std::optional<std::string> contact_id;
  std::string content_type;
  std::vector<std::uint8_t> ciphertext;
  std::optional<std::string> preview;
  std::optional<std::string> body;
  std::optional<std::string> previous_idempotency_key;
  std::string new_idempotency_key;
  std::int64_t first_seen_at = 0;
};

// The arguments of record_security_alert.
struct SecurityAlertInput {
  std::string alert_id;
  std::string alert_type;
  std::optional<std::string> source_message_id;
  std::optional<std::string> source_contact_id;
  std::string severity;
  std::optional<std::string> detail;
  std::int64_t created_at = 0;
};

class MessagingService {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;

  virtual ~MessagingService() = default;

  // --- incoming storage ---
  // Seals preview and body, inserts the row unless its id is stored (true then), moves the
  // contact's last_message_at either way and files a feedback ticket for a "[Feedback:...]" body.
  // Sealing failures write nothing; the insert and the contact update are one transaction.
  virtual Async<bool> store_incoming(std::string contact_id, protocol::MessageId message_id, std::string content_type,
                                     std::optional<std::string> preview, std::optional<std::string> body,
                                     std::vector<std::uint8_t> ciphertext) = 0;
  // An incoming row with status 'unsupported' and no texts; a stored id is left as it is.
  virtual Async<void> store_unsupported(std::string contact_id, protocol::MessageId message_id,
                                        std::string content_type, std::vector<std::uint8_t> ciphertext) = 0;
  virtual Async<void> update_body(std::string message_id, std::string body) = 0;

  // --- outgoing queue ---
  // The message row ('sending') and its outbox row in one transaction, under the caps: Messaging
  // "outbox full: {n} items (limit 1000). ..." from 1000 rows, "outbox full: {m}MB (limit 100MB). ..."
  // above 100 MiB - 1 bytes of envelopes (the count is tested first). strict bars the relay drain.
  virtual Async<void> queue_outgoing_with_constraint(std::string contact_id, protocol::Envelope envelope,
                                                     std::string content_type, std::optional<std::string> body,
                                                     bool strict) = 0;
  Async<void> queue_outgoing(std::string contact_id, protocol::Envelope envelope, std::string content_type,
                             std::optional<std::string> body);
  virtual Async<void> mark_delivered_via(protocol::MessageId message_id, DeliveryVia via) = 0;
  // A relay's delivery receipt, in one transaction: each id is marked as mark_delivered_via does,
  // except an id whose message this agent received, which is left as it is.
  virtual Async<void> mark_delivered_via_unless_incoming(std::vector<protocol::MessageId> message_ids,
                                                          DeliveryVia via) = 0;
  // A relay's failure receipt, in one transaction, id by id: an id whose message this agent
  // received is passed over; an id without an outbox row is marked as mark_failed does; the others
  // are given back with their outbox rows, in the order of the ids, untouched. Meant for batches
  // of distinct ids (at most kFailedReceiptBatch): the rows given back are read before any of them
  // is retried.
  virtual Async<std::vector<QueuedFailure>> settle_failed_receipt(std::vector<protocol::MessageId> message_ids) = 0;
  // Also settles a message_deliveries row when that optional table exists.
  virtual Async<void> mark_delivered_via_outbox(std::string message_id, std::string outbox_id, DeliveryVia via) = 0;
  virtual Async<void> set_delivery_idempotency_key(std::string message_id, std::string key) = 0;
  // Only from 'sending'.
  virtual Async<void> mark_sent(protocol::MessageId message_id) = 0;
  virtual Async<void> mark_delivered(protocol::MessageId message_id) = 0;
  virtual Async<void> mark_failed(protocol::MessageId message_id) = 0;
  // Decided and written under one hold of the lock.
  virtual Async<MarkReadOutcome> mark_read(std::string message_id) = 0;
  // mark_read of each id in order, each decided and committed under its own hold of the lock as
  // there, in one trip to the blocking pool: a caller marking many ids at once would otherwise wait
  // for a pool thread, and then for its own, once per id, which on a loaded machine costs more than
  // the marking. One outcome per id, in the order of the ids.
  virtual boost::asio::awaitable<std::vector<Result<MarkReadOutcome>>> mark_read_each(
      std::vector<std::string> message_ids) = 0;
  virtual Async<std::vector<OutboxEntry>> list_outbox() = 0;
  virtual Async<std::optional<OutboxEntry>> get_outbox_entry(std::string message_id) = 0;

  // --- nothing overtakes the relay queue ---
  // A direct route must not deliver a message before the same contact's messages still queued for
  // the relay (an epoch step's control message among them), or the peer could not open it. These
  // are those rows: the outbox rows of the contact of `message_id` queued before its own row,
  // oldest first. Empty when the message has no outbox row.
  virtual Async<std::vector<QueuedAhead>> queued_ahead(protocol::MessageId message_id) = 0;

  // --- reads ---
  // Newest first, previews and delivery paths shown, no bodies; `before` compares message ids as text.
  virtual Async<std::vector<MessageRow>> get_history(std::string contact_id, std::uint32_t limit,
                                                     std::optional<std::string> before) = 0;
  // Incoming rows newest first; bodies opened for Text, Json, Markdown, FileInline, ImageInline.
  virtual Async<std::vector<MessageRow>> get_inbox(std::uint32_t limit) = 0;
  // A poll for incoming rows stored after `after` (Unix seconds), read with the clock under the same
  // hold of the lock that incoming stores read it under: rows of the current second are left for the
  // next poll, so a row committed after this poll always has created_at above every listed one.
  // At most `limit` rows, except that a page never ends inside a second: when more rows follow and
  // the next shares the last listed second, that second is held back, or listed whole when it is
  // all the page holds. `after` ≤ 0 is a first poll: the newest `limit` rows below the current
  // second, has_more false. A `limit` of 0 fails with AgentError::Messaging "limit must be at least 1".
  virtual Async<IncomingPage> list_incoming_since(std::int64_t after, std::uint32_t limit) = 0;
  // With its body whatever the content type.
  virtual Async<std::optional<MessageRow>> get_message(std::string message_id) = 0;
  // Case-insensitive substring search over the Text, Json and Markdown bodies of the newest
  // min(max(scan_limit, 1), 2000) rows of one conversation.
  virtual Async<SearchResult> search_messages(std::string contact_id, std::string query, std::uint32_t scan_limit,
                                              std::optional<std::int64_t> since,
                                              std::optional<std::int64_t> until) = 0;
  // A plain insert: a repeated synthetic id is a Database error.
  virtual Async<void> record_collision(CollisionInput input) = 0;
  virtual Async<std::optional<CollisionRecord>> get_collision(std::string synthetic_id) = 0;
  // The new request id.
  virtual Async<std::string> create_message_request(protocol::MailboxId sender_mailbox,
                                                    std::optional<std::string> sender_display_name,
                                                    std::optional<std::string> intro_text) = 0;
  virtual Async<void> record_security_alert(SecurityAlertInput alert) = 0;
};

// A queued message's two rows ready to be written: the envelope encoded and the body sealed, both
// done before the database lock is taken.
struct OutgoingRows {
  std::string message_id;  // 32 lower-case hex digits
  std::string outbox_id;
  std::string contact_id;
  std::string content_type;
  Blob envelope_blob;
  std::optional<Blob> sealed_body;
  std::int64_t now = 0;
  std::int64_t relay_drain_allowed = 1;
};

// The first half of queueing, outside the lock: Messaging with the encoder's text, or the sealing
// error; nothing is written.
Result<OutgoingRows> prepare_outgoing(KeyStore& keystore, const base::Clock& clock, std::string contact_id,
                                      const protocol::Envelope& envelope, std::string content_type,
                                      const std::optional<std::string>& body, bool strict);
// The second half, on a connection inside the caller's transaction: the outbox caps, then the
// message row ('sending') and its outbox row. On an error the caller rolls the transaction back.
Result<void> insert_outgoing(Connection& c, const OutgoingRows& rows);

// An outbox row read by column name (so "SELECT *" reads alike); a column of the wrong type fails.
Result<OutboxEntry> read_outbox_entry(const Statement& row);

std::shared_ptr<MessagingService> make_messaging_service(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                                                         const base::Clock& clock = base::system_clock());

// The sealed form of `text` under the master key and `purpose`: the key store's error unchanged,
// Crypto "aead encrypt failed".
Result<std::vector<std::uint8_t>> seal_with_purpose(KeyStore& keystore, std::string_view text, std::string_view purpose);
// The opened text: the key store's error unchanged, DecryptionFailed for a short blob or a bad tag,
// Messaging "decrypted field not valid UTF-8".
Result<std::string> open_with_purpose(KeyStore& keystore, std::span<const std::uint8_t> blob, std::string_view purpose);
// The preview to show: the opened "msg-preview" text, else the stored bytes when they are UTF-8 (a
// preview written in plain text by an earlier version), else "[preview unavailable]". Never fails.
std::string open_preview(KeyStore& keystore, std::span<const std::uint8_t> blob);

// The lower-cased position of `query` in `body` mapped back onto the stored text: the characters
// from 30 before the match to 70 after it, or none without a match. Both are lower-cased with the
// full Unicode mapping, code point by code point, so the snippet always lies inside `body`.
std::optional<std::string> search_snippet(std::string_view body, std::string_view query);

// search_snippet for one query over many bodies: the query is lower-cased once, and an ASCII body
// is matched byte for byte without the code-point tables.
class SnippetSearch {
 public:
  explicit SnippetSearch(std::string_view query);
  std::optional<std::string> find(std::string_view body) const;

 private:
  std::vector<std::int32_t> needle_;  // lower-cased code points
  bool needle_ascii_ = false;
  std::string needle_bytes_;
};

}  // namespace tavrel::agent
