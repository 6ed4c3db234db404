/*
 * Stores and retrieves messages in SQLite, with bodies and previews sealed under the key store's
 * master key, and keeps the outbox rows of messages waiting to be sent. Writers seal text before
 * they enter the database job, and readers mostly copy sealed rows out first and open them after
 * the lock is released; search_messages instead opens bodies during its scan. An outgoing message
 * becomes a messages row and an outbox row in one transaction, and the delivery methods later
 * change the first and remove the second. Incoming bodies may also produce a feedback ticket once
 * the message has been committed.
 */
#include "agent/services/messaging.hpp"

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/services/sealed_blob.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kTarget = "tavrel_agent::services::messaging";
constexpr std::string_view kFeedbackTarget = "tavrel_agent::feedback_dispatch";
constexpr std::string_view kBeginMarker = "--- BEGIN RECEIVED MESSAGE ---\n";
constexpr std::string_view kEndMarker = "\n--- END RECEIVED MESSAGE ---";
constexpr std::string_view kFeedbackPrefix = "[Feedback:";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The form in which a binary message id is stored and looked up in the message_id columns, so a
// protocol id has to pass through here before it is bound to a statement.
std::string hex_id(const protocol::MessageId& id) { return base::hex_encode(id); }

// Binds SQL NULL when there is no value. A vector that is present but has no bytes still binds as
// a blob, so the column keeps absent and empty apart.
SqlValue opt_blob(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? SqlValue(Blob(*v)) : SqlValue(std::monostate{});
}

// Seals an optional text; the key store is asked only when there is a text.
Result<std::optional<std::vector<std::uint8_t>>> seal_optional(KeyStore& keystore, const std::optional<std::string>& text,
                                                              std::string_view purpose) {
  // Absence is a success with no blob, which opt_blob then stores as NULL. A text of zero length
  // still counts as present and is sealed.
  if (!text) return std::optional<std::vector<std::uint8_t>>{};
  auto sealed = seal_with_purpose(keystore, *text, purpose);
  if (!sealed) return fail(std::move(sealed).error());
  return std::optional<std::vector<std::uint8_t>>(std::move(sealed).value());
}

}  // namespace

// Outside the anonymous namespace: the blocking pool's coroutine that hands these back is shared
// by every unit that waits for the same type, and a file-local type would make it local too.
// A messages row before its texts are opened.
struct RawMessage {
  // Preview and body are kept here as stored, so that the database job can end before finish_row
  // asks the key store to open them.
  MessageRow row;
  std::optional<Blob> preview;
  std::optional<Blob> body;
};

// A delivery_collision_messages row before its texts are opened.
struct RawCollision {
  CollisionRecord record;
  std::optional<Blob> preview, body;
};

namespace {

// A row of list_incoming_since: no texts, no delivery columns.
Result<MessageRow> read_listed_row(const Statement& s) {
  MessageRow row;
  auto take = [&](auto& field, std::string_view name) -> Result<void> {
    auto v = sql::get<std::remove_reference_t<decltype(field)>>(s, name);
    if (!v) return fail(v.error());
    field = std::move(*v);
    return {};
  };
  // The braced list runs the takes from left to right before the loop starts, so each column is
  // read even after one fails, and the loop then returns the first error in column order.
  for (auto r : {take(row.message_id, "message_id"), take(row.contact_id, "contact_id"),
                 take(row.direction, "direction"), take(row.content_type, "content_type"),
                 take(row.status, "status"), take(row.created_at, "created_at")}) {
    if (!r) return fail(r.error());
  }
  return row;
}

// Columns are found by name, so with_body must agree with the select list: get_history does not
// select plaintext_body_encrypted and passes false, while get_inbox and get_message select it and
// pass true.
Result<RawMessage> read_raw_message(const Statement& s, bool with_body) {
  RawMessage m;
  auto take = [&](auto& field, std::string_view name) -> Result<void> {
    auto v = sql::get<std::remove_reference_t<decltype(field)>>(s, name);
    if (!v) return fail(v.error());
    field = std::move(*v);
    return {};
  };
  for (auto r : {take(m.row.message_id, "message_id"), take(m.row.contact_id, "contact_id"),
                 take(m.row.direction, "direction"), take(m.row.content_type, "content_type"),
                 take(m.preview, "plaintext_preview"), take(m.row.status, "status"),
                 take(m.row.created_at, "created_at"), take(m.row.delivered_at, "delivered_at")}) {
    if (!r) return fail(r.error());
  }
  if (with_body) {
    if (auto r = take(m.body, "plaintext_body_encrypted"); !r) return fail(r.error());
  }
  return m;
}

// Opens preview and body of a read row outside the database lock.
MessageRow finish_row(KeyStore& keystore, RawMessage raw, bool open_body) {
  // The two texts fail differently. open_preview always yields some text, whereas a body that
  // cannot be opened leaves row.body unset and the row is still returned without an error.
  MessageRow row = std::move(raw.row);
  if (raw.preview) row.preview = open_preview(keystore, *raw.preview);
  if (open_body && raw.body) {
    auto body = open_with_purpose(keystore, *raw.body, kPurposeBody);
    if (body) row.body = std::move(*body);
  }
  return row;
}

// The content types whose body get_inbox opens; rows of other types are listed with their preview
// alone. get_message does not ask this and tries to open a body of whatever type, and
// search_messages looks only into Text, Json and Markdown.
bool inbox_opens_body(std::string_view content_type) {
  return content_type == "Text" || content_type == "Json" || content_type == "Markdown" ||
         content_type == "FileInline" || content_type == "ImageInline";
}

// `text` without its leading White_Space code points.
std::string_view trim_leading_whitespace(std::string_view text) {
  const std::string_view both = trim_unicode_whitespace(text);
  if (both.empty()) {
    // Only white space, or an invalid text that trimming leaves alone.
    return base::is_valid_utf8(text) && !text.empty() ? std::string_view{} : text;
  }
  // `both` is a view into `text`, so the distance between the two starts is the number of leading
  // bytes to drop; trailing white space stays. For "  a " the distance is 2 and "a " is returned.
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

// The channel and the feedback body of a "[Feedback:channel] body" text, or none.
struct Feedback {
  std::string channel;
  std::string body;
};
// Takes an optional pair of markers off the text and then splits it at the first ']' after the
// prefix. "[Feedback:bug]  too slow" gives channel "bug" and body "too slow". A text without the
// prefix or the closing bracket gives none and is treated as an ordinary message. Both channel and
// body may come out empty.
std::optional<Feedback> parse_feedback(std::string_view body) {
  std::string_view text = body;
  // The markers are 31 and 29 bytes long, hence 60. Both contain the line break next to the
  // content, so a 59-byte text could start with one and end with the other while sharing that
  // byte, and the length computed below would wrap around.
  if (body.size() >= 60 && body.starts_with(kBeginMarker) && body.ends_with(kEndMarker)) {
    text = body.substr(kBeginMarker.size(), body.size() - kBeginMarker.size() - kEndMarker.size());
  }
  if (text.size() < 10 || !text.starts_with(kFeedbackPrefix)) return std::nullopt;
  const std::size_t close = text.find(']', kFeedbackPrefix.size());
  if (close == std::string_view::npos) return std::nullopt;
  Feedback f;
  f.channel = std::string(text.substr(kFeedbackPrefix.size(), close - kFeedbackPrefix.size()));
  f.body = std::string(trim_leading_whitespace(text.substr(close + 1)));
  return f;
}

// Code points of valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Appends the full lower-case mapping of `c`, recording `origin` for every code point appended.
void append_lower(UChar32 c, std::size_t origin, std::vector<UChar32>& out, std::vector<std::size_t>* origins) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (origins) origins->push_back(origin);
    return;
  }
  icu::UnicodeString s(c);
  s.toLower(icu::Locale::getRoot());
  for (std::int32_t i = 0; i < s.length();) {
    const UChar32 l = s.char32At(i);
    out.push_back(l);
    if (origins) origins->push_back(origin);
    // char32At joins a surrogate pair into one code point, so the index has to move by one or two
    // UTF-16 units to match.
    i += U16_LENGTH(l);
  }
}

// The byte offset of every code point of `text`, and the text's size at the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    out.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, n, c);
    (void)c;
  }
  // The extra entry lets a range that ends after the last character be cut like any other. For
  // "aé" the offsets are 0, 1 and 3, and the range from character 1 to 2 is bytes 1 to 3.
  out.push_back(text.size());
  return out;
}

// The first position of `needle` (lower-case ASCII) in the ASCII `body` lower-cased. The body is
// lower-cased a window at a time into a stack buffer, wiped before returning, so that the opened
// text is neither copied to the heap nor compared byte by byte through a predicate.
std::size_t find_lowered_ascii(std::string_view body, std::string_view needle) {
  constexpr std::size_t kWindow = 4096;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // A longer needle would leave windows that hardly advance, or that could not hold it at all.
  // With at most 2048 bytes here, a full window moves the start forward by at least 2049.
  if (needle.size() > kWindow / 2) {
    const auto found = std::search(body.begin(), body.end(), needle.begin(), needle.end(),
                                   [&](char b, char q) { return lower(b) == q; });
    return found == body.end() ? std::string_view::npos : static_cast<std::size_t>(found - body.begin());
  }
  std::array<char, kWindow> window;
  std::size_t at = std::string_view::npos;
  std::size_t used = 0;
  for (std::size_t start = 0; start + needle.size() <= body.size();) {
    const std::size_t len = std::min(kWindow, body.size() - start);
    for (std::size_t i = 0; i < len; ++i) window[i] = lower(body[start + i]);
    // Remembers the longest stretch of the window that was written, because the last window is
    // often shorter than the ones before it. The array starts uninitialised and only this much of
    // it is wiped at the end.
    used = std::max(used, len);
    const std::size_t hit = std::string_view(window.data(), len).find(needle);
    if (hit != std::string_view::npos) {
      at = start + hit;
      break;
    }
    if (start + len == body.size()) break;
    // With a 5-byte needle the next window starts at 4092. A match at 4094 to 4098 is cut off by
    // the first window, which ends at 4095, and is found whole at offset 2 of the second. A
    // smaller overlap would miss such a match.
    start += len - (needle.size() - 1);  // windows overlap by one byte less than the needle
  }
  sodium_memzero(window.data(), used);
  return at;
}

}  // namespace

// Shared by the statements that read outbox rows with SELECT *, which works because columns are
// looked up by name. Every value is read and checked before any is moved into the entry, and the
// first failure is returned.
Result<OutboxEntry> read_outbox_entry(const Statement& s) {
  OutboxEntry e;
  auto id = sql::get<std::string>(s, "outbox_id");
  if (!id) return fail(id.error());
  auto mid = sql::get<std::string>(s, "message_id");
  if (!mid) return fail(mid.error());
  auto blob = sql::get<Blob>(s, "envelope_blob");
  if (!blob) return fail(blob.error());
  auto attempts = sql::get<std::int32_t>(s, "attempts");
  if (!attempts) return fail(attempts.error());
  auto next = sql::get<std::int64_t>(s, "next_retry_at");
  if (!next) return fail(next.error());
  e.outbox_id = std::move(*id);
  e.message_id = std::move(*mid);
  e.envelope_blob = std::move(*blob);
  e.attempts = *attempts;
  e.next_retry_at = *next;
  return e;
}

// Loads the master key for each call and hands the purpose to the seal along with the text. Bodies
// use kPurposeBody and previews kPurposePreview, and the reading side has to name the same
// constant for the same column.
Result<std::vector<std::uint8_t>> seal_with_purpose(KeyStore& keystore, std::string_view text, std::string_view purpose) {
  auto key = keystore.load_master_key();  // wiped when it leaves scope
  if (!key) return fail(std::move(key).error());
  return seal_blob(key->span(), bytes_of(text), bytes_of(purpose));
}

// The counterpart of seal_with_purpose, which also insists that the opened bytes are valid UTF-8,
// since callers pass the result on as text.
Result<std::string> open_with_purpose(KeyStore& keystore, std::span<const std::uint8_t> blob, std::string_view purpose) {
  auto key = keystore.load_master_key();
  if (!key) return fail(std::move(key).error());
  auto opened = open_sealed_blob(key->span(), blob, bytes_of(purpose));
  if (!opened) return fail(std::move(opened).error());
  std::vector<std::uint8_t>& plain = *opened;
  // The result starts out as the UTF-8 failure and is replaced only when the check passes. This
  // way both outcomes reach the wipe of the opened bytes below before returning.
  Result<std::string> out = fail(AgentError(AgentErrorKind::kMessaging, "decrypted field not valid UTF-8"));
  if (base::is_valid_utf8(std::span<const std::uint8_t>(plain))) out = std::string(plain.begin(), plain.end());
  sodium_memzero(plain.data(), plain.size());
  return out;
}

// Turns a stored preview into something to show, whatever state it is in: the opened text, else
// the stored bytes themselves if they are valid UTF-8, else a fixed placeholder. Any failure to
// open leads to the fallbacks, including one to load the key, so a listing is not lost over one
// preview.
std::string open_preview(KeyStore& keystore, std::span<const std::uint8_t> blob) {
  if (auto opened = open_with_purpose(keystore, blob, kPurposePreview)) return std::move(*opened);
  if (base::is_valid_utf8(blob)) {
    base::log::warn(kTarget, "preview stored as legacy plaintext TEXT — run v3 migration", {{"len", blob.size()}});
    return std::string(blob.begin(), blob.end());
  }
  base::log::warn(kTarget, "preview decryption failed and not valid UTF-8", {{"len", blob.size()}});
  return std::string(kPreviewUnavailable);
}

// Lower-cases the query once, so that one object can be run over many bodies. No origins are
// recorded, because positions matter only in the body.
SnippetSearch::SnippetSearch(std::string_view query) {
  for (UChar32 c : code_points(query)) append_lower(c, 0, needle_, nullptr);
  // Tested after lower-casing, not on the query as typed: the Kelvin sign U+212A lower-cases to a
  // plain "k", so such a query still counts as ASCII and can match ASCII bodies.
  needle_ascii_ = std::all_of(needle_.begin(), needle_.end(), [](UChar32 c) { return c < 0x80; });
  if (needle_ascii_) needle_bytes_.assign(needle_.begin(), needle_.end());
}

// Returns the first match with up to 30 characters before it and 70 after, cut from the body in
// its original case. An empty query matches nothing. ASCII bodies take a byte-wise path without
// per-character vectors; other bodies are decoded, lowered and mapped back.
std::optional<std::string> SnippetSearch::find(std::string_view body) const {
  if (needle_.empty()) return std::nullopt;
  const bool body_ascii =
      std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (body_ascii) {
    // Every character is one byte and lower-cases to one byte: positions need no mapping. A
    // needle with a character beyond ASCII cannot occur in lower-cased ASCII.
    if (!needle_ascii_ || needle_bytes_.size() > body.size()) return std::nullopt;
    const std::size_t at = find_lowered_ascii(body, needle_bytes_);
    if (at == std::string_view::npos) return std::nullopt;
    // The subtraction is guarded because the positions are unsigned. For a 5-byte needle at 50 in
    // a 200-byte body the snippet runs from 20 to 125; for one at 10 it runs from 0 to 85.
    const std::size_t from = at > 30 ? at - 30 : 0;
    const std::size_t to = std::min(body.size(), at + needle_bytes_.size() + 70);
    return std::string(body.substr(from, to - from));
  }
  const std::vector<UChar32> original = code_points(body);
  std::vector<UChar32> lowered;
  std::vector<std::size_t> origin;
  lowered.reserve(original.size());
  origin.reserve(original.size());
  for (std::size_t i = 0; i < original.size(); ++i) append_lower(original[i], i, lowered, &origin);
  if (needle_.size() > lowered.size()) return std::nullopt;
  const auto found = std::search(lowered.begin(), lowered.end(), needle_.begin(), needle_.end());
  if (found == lowered.end()) return std::nullopt;
  const auto at = static_cast<std::size_t>(found - lowered.begin());
  // The match was found in the lowered text, which can be longer than the stored one, so its ends
  // are translated through the origins. For the body "İx" the lowered text has three code points
  // with origins 0, 0 and 1; a needle matching all three covers stored characters 0 to 2.
  const std::size_t match_start = origin[at];
  // Takes the origin of the last matched code point and adds one, rather than the origin of the
  // point after the match. A match that ends inside an expanded character thus still includes that
  // whole character, and no entry beyond the end is read.
  const std::size_t match_end = origin[at + needle_.size() - 1] + 1;  // in stored characters
  const std::size_t from = match_start > 30 ? match_start - 30 : 0;
  const std::size_t to = std::min(original.size(), match_end + 70);
  const std::vector<std::size_t> offsets = code_point_offsets(body);
  // The range is counted in characters and converted to bytes only here, so the cut falls between
  // characters and not within a UTF-8 sequence. `to` may equal the character count, which is the
  // extra last entry of the offsets.
  return std::string(body.substr(offsets[from], offsets[to] - offsets[from]));
}

// Convenient for a single body. It lower-cases the query on every call, which is why
// search_messages keeps one SnippetSearch for all its rows.
std::optional<std::string> search_snippet(std::string_view body, std::string_view query) {
  return SnippetSearch(query).find(body);
}

// The unconstrained form: strict is false, so the outbox row is stored with relay_drain_allowed
// set to 1.
boost::asio::awaitable<Result<void>> MessagingService::queue_outgoing(std::string contact_id, protocol::Envelope envelope,
                                                                     std::string content_type,
                                                                     std::optional<std::string> body) {
  co_return co_await queue_outgoing_with_constraint(std::move(contact_id), std::move(envelope), std::move(content_type),
                                                    std::move(body), false);
}

// Does the work of queuing that needs no database, that is encoding, sealing and reading the
// clock, so that insert_outgoing holds the lock only for its statements. A failure here leaves
// nothing written.
Result<OutgoingRows> prepare_outgoing(KeyStore& keystore, const base::Clock& clock, std::string contact_id,
                                      const protocol::Envelope& envelope, std::string content_type,
                                      const std::optional<std::string>& body, bool strict) {
  OutgoingRows rows;
  rows.message_id = hex_id(envelope.message_id);
  // A fresh id, separate from the message id: mark_delivered_via_outbox removes an outbox row by
  // this one, while the other delivery methods remove rows by message id.
  rows.outbox_id = base::uuid_v7().to_string();
  rows.now = static_cast<std::int64_t>(clock.unix_seconds_now());
  auto encoded = protocol::encode_envelope(envelope);
  if (!encoded) return fail(AgentError(AgentErrorKind::kMessaging, encoded.error().message));
  rows.envelope_blob = std::move(*encoded);
  auto sealed_body = seal_optional(keystore, body, kPurposeBody);
  if (!sealed_body) return fail(std::move(sealed_body).error());
  rows.sealed_body = std::move(*sealed_body);
  rows.contact_id = std::move(contact_id);
  rows.content_type = std::move(content_type);
  // The strict constraint is kept only in this column of the outbox row, as 0 for strict and 1
  // otherwise; the messages row does not show it.
  rows.relay_drain_allowed = strict ? 0 : 1;
  return rows;
}

// Checks the two outbox caps and writes both rows. The caller must run it inside a transaction, so
// that the counts still hold when the rows are inserted and a message is not left 'sending'
// without an outbox row.
Result<void> insert_outgoing(Connection& c, const OutgoingRows& rows) {
  // The caps count every outbox row whatever its state. COUNT(*) walks the small retry index; the
  // byte sum reads the record of every row, so it is asked only when the file is large enough to
  // hold that many envelope bytes at all: every stored byte takes a byte of some page, so with the
  // whole file at most 100 MiB - 1 the sum cannot pass the cap and its result would not matter.
  auto count = c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM outbox");
  if (!count) return fail(std::move(count).error());
  // A missing value counts as an empty outbox. The test below refuses once the count has reached
  // kOutboxMaxItems, so the last accepted message brings it to exactly that number.
  const std::int64_t items = count->value_or(0);
  if (items > kOutboxMaxItems - 1) {
    return fail(AgentError(AgentErrorKind::kMessaging,
                           fmt::format("outbox full: {} items (limit {}). Messages will be sent when earlier "
                                       "entries are delivered.",
                                       items, kOutboxMaxItems)));
  }
  auto file_bytes = c.query_value_cached<std::int64_t>(
      "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!file_bytes) return fail(std::move(file_bytes).error());
  // If the file size is not available the sum is asked for anyway, so the shortcut is taken only
  // on a known small size.
  if (!file_bytes->has_value() || **file_bytes > kOutboxMaxBytes - 1) {
    auto total = c.query_value_cached<std::int64_t>("SELECT COALESCE(SUM(LENGTH(envelope_blob)), 0) FROM outbox");
    if (!total) return fail(std::move(total).error());
    // This is the sum over the rows already stored; the envelope about to be inserted is not part
    // of it. The message divides by 1024 * 1024 and so shows whole units rounded down.
    const std::int64_t bytes = total->value_or(0);
    if (bytes > kOutboxMaxBytes - 1) {
      return fail(AgentError(AgentErrorKind::kMessaging,
                             fmt::format("outbox full: {}MB (limit {}MB). Messages will be sent when earlier "
                                         "entries are delivered.",
                                         bytes / (1024 * 1024), kOutboxMaxBytes / (1024 * 1024))));
    }
  }
  const SqlValue m[] = {rows.message_id, rows.contact_id, rows.content_type, opt_blob(rows.sealed_body), rows.now};
  // An existing row with the same message id is left as it is, and the work goes on to the outbox.
  // The outbox insert has no OR IGNORE, so a conflict there is returned as an error.
  if (auto r = c.execute_cached("INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, "
                                "plaintext_body_encrypted, status, created_at) "
                         "VALUES (?1, ?2, 'outgoing', ?3, ?4, 'sending', ?5)",
                         m);
      !r) {
    return fail(std::move(r).error());
  }
  // rows.now is bound as ?4 and serves as both next_retry_at and created_at. The entry is thus due
  // from the moment it is stored, with no attempts counted yet.
  const SqlValue o[] = {rows.outbox_id, rows.message_id, rows.envelope_blob, rows.now, rows.relay_drain_allowed};
  if (auto r = c.execute_cached("INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, "
                         "max_retries, created_at, relay_drain_allowed) VALUES (?1, ?2, ?3, 0, ?4, 100, ?4, ?5)",
                         o);
      !r) {
    return fail(std::move(r).error());
  }
  return {};
}

namespace {

// Decided and written under the caller's hold of the lock.
Result<MarkReadOutcome> mark_read_on(Connection& c, const std::string& message_id) {
  const SqlValue k[] = {message_id};
  struct Found {
    std::string direction, status;
  };
  auto found = sql::first_row<Found>(c, "SELECT direction, status FROM messages WHERE message_id = ?1", k,
                                     [](const Statement& s) -> Result<Found> {
                                       auto direction = sql::get<std::string>(s, "direction");
                                       if (!direction) return fail(direction.error());
                                       auto status = sql::get<std::string>(s, "status");
                                       if (!status) return fail(status.error());
                                       return Found{std::move(*direction), std::move(*status)};
                                     });
  if (!found) return fail(std::move(found).error());
  if (!*found) return MarkReadOutcome::kNotFound;
  if ((*found)->direction != "incoming") return MarkReadOutcome::kNotIncoming;
  // Every incoming status other than 'received' ends here, so a row stored as 'unsupported' also
  // answers kAlreadyRead and keeps its status.
  if ((*found)->status != "received") return MarkReadOutcome::kAlreadyRead;
  if (auto r = c.execute(
          "UPDATE messages SET status = 'read' WHERE message_id = ?1 AND direction = 'incoming' AND "
          "status = 'received'",
          k);
      !r) {
    return fail(std::move(r).error());
  }
  return MarkReadOutcome::kMarked;
}

// Methods that need several statements to agree put them in one lambda for sql::in_transaction,
// while single reads and writes go through sql::on_db or exec. The lambdas capture locals and
// parameters by reference; this holds because the coroutine awaits the job at once and its frame
// outlives it.
class SqliteMessagingService final : public MessagingService {
 public:
  SqliteMessagingService(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore, const base::Clock& clock)
      : db_(std::move(db)), keystore_(std::move(keystore)), clock_(clock) {}

  // Stores a received message, moves its contact's last_message_at, and answers true when the id
  // was already stored. Sealing comes first, so a key store failure leaves the database untouched.
  Async<bool> store_incoming(std::string contact_id, protocol::MessageId message_id, std::string content_type,
                             std::optional<std::string> preview, std::optional<std::string> body,
                             std::vector<std::uint8_t> ciphertext) override {
    const std::string id = hex_id(message_id);
    std::int64_t now = 0;
    auto sealed_preview = seal_optional(*keystore_, preview, kPurposePreview);
    if (!sealed_preview) co_return fail(std::move(sealed_preview).error());
    auto sealed_body = seal_optional(*keystore_, body, kPurposeBody);
    if (!sealed_body) co_return fail(std::move(sealed_body).error());

    // The insert and the contact update commit together: one commit writes the shared pages once.
    // The time is read under the lock, as list_incoming_since reads it: a poll that ran before this
    // commit saw a clock no later than this row's created_at.
    auto insert_and_touch = [&](Connection& c) -> Result<std::uint64_t> {
      now = now_s();
      const SqlValue v[] = {id, contact_id, content_type, Blob(ciphertext), opt_blob(*sealed_preview),
                            opt_blob(*sealed_body), now};
      auto inserted = c.execute_cached(
          "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, ciphertext, "
          "plaintext_preview, plaintext_body_encrypted, status, created_at) "
          "VALUES (?1, ?2, 'incoming', ?3, ?4, ?5, ?6, 'received', ?7)",
          v);
      // The insert's own row count is kept and returned after the contact update, since the final
      // answer depends on it: 1 for a new message, 0 when OR IGNORE skipped a duplicate. The
      // contact is touched in both cases.
      if (!inserted) return inserted;
      const SqlValue t[] = {now, contact_id};
      if (auto touched = c.execute_cached("UPDATE contacts SET last_message_at = ?1 WHERE contact_id = ?2", t);
          !touched) {
        return touched;
      }
      return inserted;
    };
    auto inserted = co_await sql::in_transaction(db_, insert_and_touch);
    if (!inserted) co_return fail(std::move(inserted).error());
    // Runs after the commit and for duplicates too, which does no harm because a ticket carries
    // the message id and a second insert is ignored. `now` was set inside the transaction, so it
    // must not be used before that has finished.
    if (body) co_await file_feedback(contact_id, id, *body, now);
    co_return *inserted == 0;
  }

  // Keeps the ciphertext of a message with neither preview nor body, under the status
  // 'unsupported'. Here the row and the contact's time are two separate statements, so an error
  // from the second is returned with the message already stored; storing the same id again is then
  // ignored.
  Async<void> store_unsupported(std::string contact_id, protocol::MessageId message_id, std::string content_type,
                                std::vector<std::uint8_t> ciphertext) override {
    const std::string id = hex_id(message_id);
    std::int64_t now = 0;
    auto insert = [&](Connection& c) {
      now = now_s();  // under the lock, as in store_incoming
      const SqlValue v[] = {id, contact_id, content_type, Blob(ciphertext), now};
      return c.execute(
          "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, ciphertext, "
          "plaintext_preview, plaintext_body_encrypted, status, created_at) "
          "VALUES (?1, ?2, 'incoming', ?3, ?4, NULL, NULL, 'unsupported', ?5)",
          v);
    };
    if (auto inserted = co_await sql::on_db(db_, insert); !inserted) co_return fail(std::move(inserted).error());
    co_return co_await touch_contact(contact_id, now);
  }

  // Replaces the sealed body whatever the direction or status of the message. The number of
  // changed rows is not looked at, so an unknown id also succeeds.
  Async<void> update_body(std::string message_id, std::string body) override {
    auto sealed = seal_with_purpose(*keystore_, body, kPurposeBody);
    if (!sealed) co_return fail(std::move(sealed).error());
    const std::vector<SqlValue> args1{Blob(std::move(*sealed)), message_id};
    co_return co_await exec("UPDATE messages SET plaintext_body_encrypted = ?1 WHERE message_id = ?2",
                            args1);
  }

  // Splits queuing into prepare_outgoing, which needs no lock, and insert_outgoing, which runs as
  // one transaction. A full outbox therefore shows up only after the body has been sealed, and
  // nothing is stored in that case.
  Async<void> queue_outgoing_with_constraint(std::string contact_id, protocol::Envelope envelope,
                                             std::string content_type, std::optional<std::string> body,
                                             bool strict) override {
    auto rows = prepare_outgoing(*keystore_, clock_, std::move(contact_id), envelope, std::move(content_type), body,
                                 strict);
    if (!rows) co_return fail(std::move(rows).error());
    auto unit = [&](Connection& c) { return insert_outgoing(c, *rows); };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<void> mark_delivered_via(protocol::MessageId message_id, DeliveryVia via) override {
    const std::string id = hex_id(message_id);
    const std::int64_t now = now_s();
    const std::string name(delivery_via_name(via));
    auto unit = [&](Connection& c) { return mark_delivered_row(c, id, name, now); };
    co_return co_await sql::in_transaction(db_, unit);
  }

  // Handles a whole list in one transaction with one delivery time. Ids that name an incoming row
  // are passed over, while an id with no messages row still has its outbox rows removed by
  // mark_delivered_row.
  Async<void> mark_delivered_via_unless_incoming(std::vector<protocol::MessageId> message_ids,
                                                  DeliveryVia via) override {
    const std::int64_t now = now_s();
    const std::string name(delivery_via_name(via));
    auto unit = [&](Connection& c) -> Result<void> {
      for (const protocol::MessageId& message_id : message_ids) {
        const std::string id = hex_id(message_id);
        auto incoming = holds_incoming_row(c, id);
        if (!incoming) return fail(std::move(incoming).error());
        if (*incoming) continue;
        if (auto marked = mark_delivered_row(c, id, name, now); !marked) return marked;
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  // Sorts the ids of a failure receipt. Incoming rows are left alone; ids still in the outbox are
  // returned with their entry and not changed, so the caller decides what becomes of them;
  // outgoing messages no longer queued are set to 'failed'.
  Async<std::vector<QueuedFailure>> settle_failed_receipt(std::vector<protocol::MessageId> message_ids) override {
    auto unit = [&](Connection& c) -> Result<std::vector<QueuedFailure>> {
      std::vector<QueuedFailure> queued;
      for (const protocol::MessageId& message_id : message_ids) {
        const std::string id = hex_id(message_id);
        const SqlValue k[] = {id};
        auto kind = message_row_kind(c, id);
        if (!kind) return fail(std::move(kind).error());
        if (*kind == MessageRowKind::Incoming) continue;
        // Looked up even when there is no messages row for the id, so an outbox entry on its own
        // is still reported to the caller.
        auto row = sql::first_row<OutboxEntry>(c, "SELECT * FROM outbox WHERE message_id = ?1 LIMIT 1", k,
                                               read_outbox_entry);
        if (!row) return fail(std::move(row).error());
        if (*row) {
          queued.push_back(QueuedFailure{message_id, std::move(**row)});
          continue;
        }
        // Marked as mark_failed does, less what this transaction has just seen to be no work: the
        // outbox holds no row of the id, and an id without a message row has no status to set. A
        // receipt of stale or unknown ids then costs two look-ups an id.
        if (*kind == MessageRowKind::Outgoing) {
          if (auto r = c.execute_cached("UPDATE messages SET status = 'failed' WHERE message_id = ?1", k); !r) {
            return fail(std::move(r).error());
          }
        }
      }
      return queued;
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  // Settles one particular outbox entry: the message is marked by its message id, but the entry is
  // deleted by its outbox id, so other entries of the same message would stay queued.
  Async<void> mark_delivered_via_outbox(std::string message_id, std::string outbox_id, DeliveryVia via) override {
    const std::int64_t now = now_s();
    const std::string name(delivery_via_name(via));
    auto unit = [&](Connection& c) -> Result<void> {
      const SqlValue u[] = {name, now, message_id};
      if (auto r = c.execute(
              "UPDATE messages SET delivered_via = ?1, status = 'delivered', delivered_at = ?2 WHERE message_id = ?3", u);
          !r) {
        return fail(std::move(r).error());
      }
      const SqlValue d[] = {outbox_id};
      if (auto r = c.execute("DELETE FROM outbox WHERE outbox_id = ?1", d); !r) return fail(std::move(r).error());
      // The delivery rows are matched by outbox id: delivery_message_id is compared with outbox_id
      // here, not with message_id.
      const SqlValue md[] = {now, outbox_id};
      auto settled = c.execute(
          "UPDATE message_deliveries SET relay_status = 'delivered', agent_ack = 1, delivered_at = ?1, "
          "next_retry_at = NULL WHERE delivery_message_id = ?2",
          md);
      // The table is optional: only its absence is tolerated.
      if (!settled && settled.error().detail().find("no such table") == std::string::npos) {
        return fail(std::move(settled).error());
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<void> set_delivery_idempotency_key(std::string message_id, std::string key) override {
    const std::vector<SqlValue> args2{std::move(key), std::move(message_id)};
    co_return co_await exec("UPDATE messages SET delivery_idempotency_key = ?1 WHERE message_id = ?2",
                            args2);
  }

  // Only a message still 'sending' moves to 'sent'. Without the status condition, a confirmation
  // that arrives late could overwrite 'delivered' or 'failed'.
  Async<void> mark_sent(protocol::MessageId message_id) override {
    const std::vector<SqlValue> args3{hex_id(message_id)};
    co_return co_await exec("UPDATE messages SET status = 'sent' WHERE message_id = ?1 AND status = 'sending'",
                            args3);
  }

  // Like mark_delivered_via, but delivered_via is left as it was, since the caller names no route.
  Async<void> mark_delivered(protocol::MessageId message_id) override {
    const std::string id = hex_id(message_id);
    const std::int64_t now = now_s();
    auto unit = [&](Connection& c) -> Result<void> {
      const SqlValue u[] = {now, id};
      if (auto r = c.execute("UPDATE messages SET status = 'delivered', delivered_at = ?1 WHERE message_id = ?2", u); !r) {
        return fail(std::move(r).error());
      }
      return delete_outbox_of(c, id);
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  // The status change and the removal from the outbox share a transaction, so a message shown as
  // 'failed' is not also left queued for another attempt.
  Async<void> mark_failed(protocol::MessageId message_id) override {
    const std::string id = hex_id(message_id);
    auto unit = [&](Connection& c) -> Result<void> {
      const SqlValue u[] = {id};
      if (auto r = c.execute("UPDATE messages SET status = 'failed' WHERE message_id = ?1", u); !r) {
        return fail(std::move(r).error());
      }
      return delete_outbox_of(c, id);
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<MarkReadOutcome> mark_read(std::string message_id) override {
    auto unit = [&](Connection& c) { return mark_read_on(c, message_id); };
    co_return co_await sql::on_db(db_, unit);
  }

  boost::asio::awaitable<std::vector<Result<MarkReadOutcome>>> mark_read_each(
      std::vector<std::string> message_ids) override {
    // The lock is taken per id, as mark_read takes it, so that a long list does not hold off the
    // database's other users for the whole run.
    auto job = [this, &message_ids] {
      std::vector<Result<MarkReadOutcome>> outcomes;
      outcomes.reserve(message_ids.size());
      for (const auto& id : message_ids) {
        // Each outcome, including an error, is kept at the position of its id. One failing id does
        // not stop the ones after it, and the caller can pair the two lists by index.
        outcomes.push_back(db_->with_connection([&](Connection& c) { return mark_read_on(c, id); }));
      }
      return outcomes;
    };
    co_return co_await sql::blocking(job);
  }

  // The entry that is due earliest comes first. Entries not yet due are listed as well, so the
  // caller has to compare next_retry_at with its own clock.
  Async<std::vector<OutboxEntry>> list_outbox() override {
    auto read = [](Connection& c) {
      return sql::rows<OutboxEntry>(c, "SELECT * FROM outbox ORDER BY next_retry_at ASC", {}, read_outbox_entry);
    };
    co_return co_await sql::on_db(db_, read);
  }

  Async<std::optional<OutboxEntry>> get_outbox_entry(std::string message_id) override {
    auto read = [&](Connection& c) {
      const SqlValue v[] = {message_id};
      return sql::first_row<OutboxEntry>(c, "SELECT * FROM outbox WHERE message_id = ?1 LIMIT 1", v, read_outbox_entry);
    };
    co_return co_await sql::on_db(db_, read);
  }

  // Lists what was queued earlier for the same contact, using rowid as the queue order. If the
  // message is unknown or has no outbox row, the subqueries give NULL, the comparisons are not
  // true, and the list is empty.
  Async<std::vector<QueuedAhead>> queued_ahead(protocol::MessageId message_id) override {
    const std::string id = hex_id(message_id);
    auto read = [&](Connection& c) {
      const SqlValue v[] = {id};
      const auto row = [](const Statement& s) -> Result<QueuedAhead> {
        auto ahead_id = sql::get<std::string>(s, "message_id");
        if (!ahead_id) return fail(std::move(ahead_id).error());
        auto blob = sql::get<std::vector<std::uint8_t>>(s, "envelope_blob");
        if (!blob) return fail(std::move(blob).error());
        return QueuedAhead{std::move(*ahead_id), std::move(*blob)};
      };
      return sql::rows<QueuedAhead>(
          c,
          "SELECT o.message_id, o.envelope_blob FROM outbox o JOIN messages m ON m.message_id = o.message_id "
          "WHERE m.contact_id = (SELECT contact_id FROM messages WHERE message_id = ?1) "
          "AND o.rowid < (SELECT MIN(rowid) FROM outbox WHERE message_id = ?1) ORDER BY o.rowid",
          v, row);
    };
    co_return co_await sql::on_db(db_, read);
  }

  Async<std::vector<MessageRow>> get_history(std::string contact_id, std::uint32_t limit,
                                             std::optional<std::string> before) override {
    auto read = [&](Connection& c) {
      const auto row = [](const Statement& s) -> Result<RawMessage> {
        auto raw = read_raw_message(s, false);
        if (!raw) return raw;
        // read_raw_message does not read this column because get_inbox and get_message do not
        // select it; both statements below do.
        auto via = sql::get<std::optional<std::string>>(s, "delivered_via");
        if (!via) return fail(std::move(via).error());
        raw->row.delivered_via = std::move(*via);
        return raw;
      };
      if (before) {
        const SqlValue v[] = {contact_id, *before, static_cast<std::int64_t>(limit)};
        return sql::rows<RawMessage>(c,
                                     "SELECT message_id, contact_id, direction, content_type, plaintext_preview, "
                                     "status, created_at, delivered_at, delivered_via FROM messages WHERE "
                                     "contact_id = ?1 AND message_id < ?2 ORDER BY created_at DESC LIMIT ?3",
                                     v, row);
      }
      const SqlValue v[] = {contact_id, static_cast<std::int64_t>(limit)};
      return sql::rows<RawMessage>(c,
                                   "SELECT message_id, contact_id, direction, content_type, plaintext_preview, status, "
                                   "created_at, delivered_at, delivered_via FROM messages WHERE contact_id = ?1 "
                                   "ORDER BY created_at DESC LIMIT ?2",
                                   v, row);
    };
    auto raw = co_await sql::on_db(db_, read);
    if (!raw) co_return fail(std::move(raw).error());
    std::vector<MessageRow> out;
    out.reserve(raw->size());
    // Previews are opened here, after the lock has been released, and bodies are left out: the
    // statements do not select them.
    for (RawMessage& m : *raw) out.push_back(finish_row(*keystore_, std::move(m), false));
    co_return out;
  }

  Async<std::vector<MessageRow>> get_inbox(std::uint32_t limit) override {
    auto read = [&](Connection& c) {
      const SqlValue v[] = {static_cast<std::int64_t>(limit)};
      return sql::rows<RawMessage>(c,
                                   "SELECT message_id, contact_id, direction, content_type, plaintext_preview, "
                                   "plaintext_body_encrypted, status, created_at, delivered_at FROM messages WHERE "
                                   "direction = 'incoming' ORDER BY created_at DESC LIMIT ?1",
                                   v, [](const Statement& s) { return read_raw_message(s, true); });
    };
    auto raw = co_await sql::on_db(db_, read);
    if (!raw) co_return fail(std::move(raw).error());
    std::vector<MessageRow> out;
    out.reserve(raw->size());
    for (RawMessage& m : *raw) {
      // Decided before the row is moved into finish_row. Written inside the call, it could read
      // content_type from a moved-from row, as the order in which arguments are evaluated is not
      // fixed.
      const bool open_body = inbox_opens_body(m.row.content_type);
      out.push_back(finish_row(*keystore_, std::move(m), open_body));
    }
    co_return out;
  }

  // Pages through incoming rows by whole seconds, so that a caller can pass the last created_at it
  // saw as the next `after` without losing rows that share it. The current second is left out with
  // created_at < now, because more rows may still arrive in it.
  Async<IncomingPage> list_incoming_since(std::int64_t after, std::uint32_t limit) override {
    // A page of no rows could never move the poller's cursor past the next row: it would be told
    // "more" for ever.
    if (limit == 0) co_return fail(AgentError(AgentErrorKind::kMessaging, "limit must be at least 1"));
    // Ends in "AND " so that each of the three texts can add its own time condition. The columns
    // are the six that read_listed_row requires.
    static constexpr std::string_view kColumns =
        "SELECT message_id, contact_id, direction, content_type, status, created_at FROM messages "
        "WHERE direction = 'incoming' AND ";
    static const std::string after_text = fmt::format("{}created_at > ?1 AND created_at < ?2 ORDER BY created_at ASC, "
                                               "message_id ASC LIMIT ?3", kColumns);
    static const std::string first_text = fmt::format("{}created_at < ?1 ORDER BY created_at DESC, message_id DESC "
                                               "LIMIT ?2", kColumns);
    static const std::string second_text = fmt::format("{}created_at = ?1 ORDER BY message_id ASC", kColumns);
    auto unit = [&](Connection& c) -> Result<IncomingPage> {
      const std::int64_t now = now_s();
      IncomingPage page;
      // With no cursor yet, the caller gets the newest rows rather than the oldest. They are
      // selected in descending order so that LIMIT keeps the latest, and then reversed, so the
      // page ascends like the others.
      if (after <= 0) {
        const SqlValue v[] = {now, static_cast<std::int64_t>(limit)};
        auto rows = sql::rows<MessageRow>(c, first_text, v, read_listed_row);
        if (!rows) return fail(std::move(rows).error());
        page.rows.assign(std::make_move_iterator(rows->rbegin()), std::make_move_iterator(rows->rend()));
        return page;
      }
      // Asks for one row more than the limit. That row is not meant for the page; its presence
      // shows that there is more, and its time shows whether the limit falls inside a second.
      const SqlValue v[] = {after, now, static_cast<std::int64_t>(limit) + 1};
      auto rows = sql::rows<MessageRow>(c, after_text, v, read_listed_row);
      if (!rows) return fail(std::move(rows).error());
      page.rows = std::move(*rows);
      if (page.rows.size() <= limit) return page;
      page.has_more = true;
      const std::int64_t next_second = page.rows.back().created_at;  // the first row not listed
      page.rows.pop_back();
      if (page.rows.empty() || page.rows.back().created_at != next_second) return page;
      // Removes the second that the limit cuts through. With limit 3 and rows at 10, 11, 12 and
      // 12, the page first holds 10, 11 and 12; the 12 goes, the caller continues after 11, and
      // both rows at 12 come next time. Keeping the 12 would move the cursor past its twin.
      std::erase_if(page.rows, [&](const MessageRow& r) { return r.created_at == next_second; });
      if (!page.rows.empty()) return page;
      // One second holds more rows than the limit: list it whole rather than split it.
      const SqlValue s[] = {next_second};
      // With limit 2 and rows at 20, 20, 20 and 21, removing second 20 empties the page. All three
      // rows at 20 are then returned, so a page can be longer than the limit; otherwise the cursor
      // could not advance.
      auto whole = sql::rows<MessageRow>(c, second_text, s, read_listed_row);
      if (!whole) return fail(std::move(whole).error());
      page.rows = std::move(*whole);
      const SqlValue later[] = {next_second, now};
      auto more = c.query_value_cached<std::int64_t>(
          "SELECT EXISTS (SELECT 1 FROM messages WHERE direction = 'incoming' AND created_at > ?1 AND "
          "created_at < ?2)",
          later);
      if (!more) return fail(std::move(more).error());
      // The row read ahead may have belonged to the second now listed in full, so its presence
      // proves nothing any more, and the question is asked again for later seconds. In the example
      // above the row at 21 makes it true, provided that second is already over.
      page.has_more = more->value_or(0) != 0;
      return page;
    };
    co_return co_await sql::on_db(db_, unit);
  }

  Async<std::optional<MessageRow>> get_message(std::string message_id) override {
    auto read = [&](Connection& c) {
      const SqlValue v[] = {message_id};
      return sql::first_row<RawMessage>(c,
                                        "SELECT message_id, contact_id, direction, content_type, plaintext_preview, "
                                        "plaintext_body_encrypted, status, created_at, delivered_at FROM messages "
                                        "WHERE message_id = ?1",
                                        v, [](const Statement& s) { return read_raw_message(s, true); });
    };
    auto raw = co_await sql::on_db(db_, read);
    if (!raw) co_return fail(std::move(raw).error());
    if (!*raw) co_return std::optional<MessageRow>{};
    co_return std::optional<MessageRow>(finish_row(*keystore_, std::move(**raw), true));
  }

  // Looks through a contact's latest bodies for the query and returns a snippet for each hit.
  // scan_limit bounds the rows read and not the hits, and since and until are both inclusive.
  Async<SearchResult> search_messages(std::string contact_id, std::string query, std::uint32_t scan_limit,
                                      std::optional<std::int64_t> since, std::optional<std::int64_t> until) override {
    // A limit of 0 becomes 1 and large ones are cut to kSearchMaxRows. The clamped value is also
    // the one compared with the row count for the note at the end.
    const std::int64_t n = std::clamp<std::int64_t>(scan_limit, 1, kSearchMaxRows);
    std::string sql_text =
        "SELECT message_id, contact_id, direction, content_type, plaintext_body_encrypted, created_at FROM messages "
        "WHERE contact_id = ?1";
    std::vector<SqlValue> values{contact_id};
    if (since) {
      values.emplace_back(*since);
      // The parameter number is the position just filled in `values`, so text and bindings stay in
      // step whichever bounds are given. With only `until` set, it becomes ?2 and the limit ?3.
      sql_text += fmt::format(" AND created_at >= ?{}", values.size());
    }
    if (until) {
      values.emplace_back(*until);
      sql_text += fmt::format(" AND created_at <= ?{}", values.size());
    }
    values.emplace_back(n);
    sql_text += fmt::format(" ORDER BY created_at DESC LIMIT ?{}", values.size());

    // One blocking job: the master key is loaded first, outside the lock (a first load may have to
    // derive it), then every row is checked as a typed read would check it and its body opened
    // straight from the statement's memory into one reused buffer, wiped after each row. Only hits
    // are copied out. Errors keep their order: a read error first, then the key store's.
    const SnippetSearch finder(query);
    auto search = [&]() -> Result<SearchResult> {
      auto key = keystore_->load_master_key();
      std::vector<std::uint8_t> plain;
      auto scan = [&](Connection& c) -> Result<SearchResult> {
        auto stmt = c.prepare_cached(sql_text);
        if (!stmt) return fail(std::move(stmt).error());
        if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
        sqlite3_stmt* raw = stmt->raw();
        // The select list above: message_id, contact_id, direction, content_type, body, created_at.
        auto type_error = [&](int column) -> AgentError {
          // The typed read's own error for this column.
          if (column == 5) return stmt->get<std::int64_t>(column).error();
          if (column == 4) return stmt->get<std::optional<Blob>>(column).error();
          return stmt->get<std::string>(column).error();
        };
        // The text is requested before its length, so the length belongs to the converted value.
        // The view points into SQLite's memory and is valid only until the next step, which is why
        // hits copy it into strings.
        const auto text_of = [&](int i) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
          return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
        };
        SearchResult found;
        std::int64_t rows = 0;
        for (;;) {
          auto row = stmt->step();
          if (!row) return fail(std::move(row).error());
          if (!*row) break;
          ++rows;
          int types[6];
          // All types are taken before any value is fetched. SQLite may convert a column when it
          // is read as text or blob, and its type is no longer defined afterwards.
          for (int i = 0; i < 6; ++i) types[i] = sqlite3_column_type(raw, i);
          for (int i = 0; i < 4; ++i) {
            if (types[i] != SQLITE_TEXT) return fail(type_error(i));
          }
          if (types[4] != SQLITE_NULL && types[4] != SQLITE_BLOB && types[4] != SQLITE_TEXT) return fail(type_error(4));
          if (types[5] != SQLITE_INTEGER) return fail(type_error(5));
          if (!key) continue;  // the rows are still checked: a read error goes before the key's
          const std::string_view type = text_of(3);
          if (!(type == "Text" || type == "Json" || type == "Markdown") || types[4] == SQLITE_NULL) continue;
          const auto* sealed = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 4));
          const auto sealed_size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 4));
          // The buffer only grows, so most rows reuse it. It is wiped before assign, because
          // growing may release the old memory, which could no longer be reached to clear it.
          if (sealed_size > plain.size()) {
            sodium_memzero(plain.data(), plain.size());
            plain.assign(sealed_size, 0);
          }
          auto opened = open_sealed_blob_into(key->span(), std::span<const std::uint8_t>(sealed, sealed_size),
                                              bytes_of(kPurposeBody), plain);
          // A body that cannot be opened is passed over, as is one that is not valid UTF-8 further
          // down. Neither ends the search or is reported, but both rows still count towards the
          // limit.
          if (!opened) continue;
          const std::span<const std::uint8_t> text_bytes(plain.data(), *opened);
          if (base::is_valid_utf8(text_bytes)) {
            const std::string_view text(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size());
            if (auto snippet = finder.find(text)) {
              SearchHit hit;
              hit.message_id = std::string(text_of(0));
              // The statement selects this contact's rows only, so the stored id is the one asked for.
              hit.contact_id = contact_id;
              hit.direction = std::string(text_of(2));
              hit.snippet = std::move(*snippet);
              hit.created_at = sqlite3_column_int64(raw, 5);
              found.hits.push_back(std::move(hit));
            }
          }
          sodium_memzero(plain.data(), *opened);
        }
        // Reaching the limit is the only sign that older messages may have gone unsearched. The
        // note therefore also appears when exactly n rows match the conditions.
        if (rows == n) found.note = fmt::format("Only searched last {} messages", n);
        return found;
      };
      Result<SearchResult> result = db_->with_connection(scan);
      // Covers the whole buffer on every way out of the scan, including rows that failed to open
      // and so skipped the wipe at the end of the loop.
      sodium_memzero(plain.data(), plain.size());
      if (!result) return result;
      if (!key) return fail(std::move(key).error());
      return result;
    };
    co_return co_await sql::blocking(search);
  }

  // Seals preview and body in the same way as store_incoming, so get_collision can open them with
  // the same purposes. The insert has no OR IGNORE, so a conflict is returned as an error.
  Async<void> record_collision(CollisionInput input) override {
    auto preview = seal_optional(*keystore_, input.preview, kPurposePreview);
    if (!preview) co_return fail(std::move(preview).error());
    auto body = seal_optional(*keystore_, input.body, kPurposeBody);
    if (!body) co_return fail(std::move(body).error());
    const std::vector<SqlValue> args5{input.synthetic_id, hex_id(input.original_message_id), sql::opt_text(input.contact_id), input.content_type,
         Blob(input.ciphertext), opt_blob(*preview), opt_blob(*body), sql::opt_text(input.previous_idempotency_key),
         input.new_idempotency_key, input.first_seen_at};
    co_return co_await exec(
        "INSERT INTO delivery_collision_messages (synthetic_id, original_message_id, contact_id, content_type, "
        "ciphertext, plaintext_preview, plaintext_body_encrypted, previous_idempotency_key, new_idempotency_key, "
        "first_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        args5);
  }

  Async<std::optional<CollisionRecord>> get_collision(std::string synthetic_id) override {
    using Raw = RawCollision;
    auto read = [&](Connection& c) {
      const SqlValue v[] = {synthetic_id};
      return sql::first_row<Raw>(
          c,
          "SELECT synthetic_id, original_message_id, contact_id, content_type, plaintext_preview, "
          "plaintext_body_encrypted, first_seen_at FROM delivery_collision_messages WHERE synthetic_id = ?1",
          v, [](const Statement& s) -> Result<Raw> {
            Raw r;
            auto take = [&](auto& field, std::string_view name) -> Result<void> {
              auto v = sql::get<std::remove_reference_t<decltype(field)>>(s, name);
              if (!v) return fail(v.error());
              field = std::move(*v);
              return {};
            };
            for (auto t : {take(r.record.synthetic_id, "synthetic_id"),
                           take(r.record.original_message_id, "original_message_id"),
                           take(r.record.contact_id, "contact_id"), take(r.record.content_type, "content_type"),
                           take(r.preview, "plaintext_preview"), take(r.body, "plaintext_body_encrypted"),
                           take(r.record.first_seen_at, "first_seen_at")}) {
              if (!t) return fail(t.error());
            }
            return r;
          });
    };
    auto raw = co_await sql::on_db(db_, read);
    if (!raw) co_return fail(std::move(raw).error());
    if (!*raw) co_return std::optional<CollisionRecord>{};
    // The texts are opened after the read has finished and given back its lock. An unreadable body
    // leaves the field unset, while the preview falls back to a placeholder, as in finish_row.
    Raw& r = **raw;
    if (r.preview) r.record.preview = open_preview(*keystore_, *r.preview);
    if (r.body) {
      if (auto body = open_with_purpose(*keystore_, *r.body, kPurposeBody)) r.record.body = std::move(*body);
    }
    co_return std::optional<CollisionRecord>(std::move(r.record));
  }

  // Stores a first approach as 'pending' under a newly made id and returns that id. Nothing here
  // looks for an earlier request from the same mailbox, so each call adds a row.
  Async<std::string> create_message_request(protocol::MailboxId sender_mailbox,
                                            std::optional<std::string> sender_display_name,
                                            std::optional<std::string> intro_text) override {
    std::string request_id = base::uuid_v7().to_string();
    const std::vector<SqlValue> args6{request_id, base::hex_encode(sender_mailbox), sql::opt_text(sender_display_name), sql::opt_text(intro_text),
         now_s()};
    auto done = co_await exec(
        "INSERT INTO message_requests (request_id, sender_mailbox, sender_display_name, intro_text, status, "
        "created_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5)",
        args6);
    if (!done) co_return fail(std::move(done).error());
    co_return request_id;
  }

  // The alert's id and time come from the caller and are stored as given; this method neither
  // makes an id nor reads the clock.
  Async<void> record_security_alert(SecurityAlertInput alert) override {
    const std::vector<SqlValue> args7{alert.alert_id, alert.alert_type, sql::opt_text(alert.source_message_id),
         sql::opt_text(alert.source_contact_id), alert.severity, sql::opt_text(alert.detail), alert.created_at};
    co_return co_await exec(
        "INSERT INTO security_alerts (alert_id, alert_type, source_message_id, source_contact_id, severity, detail, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        args7);
  }

 private:
  std::int64_t now_s() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

  // The message 'delivered' by `via` and its outbox rows gone.
  // Whether the id names a message row that is not outgoing: a receipt never touches one. No row at
  // all answers false.
  static Result<bool> holds_incoming_row(Connection& c, const std::string& id) {
    auto kind = message_row_kind(c, id);
    if (!kind) return fail(std::move(kind).error());
    return *kind == MessageRowKind::Incoming;
  }

  // Any row whose direction is not 'outgoing' counts as incoming.
  enum class MessageRowKind { None, Outgoing, Incoming };
  // Answers with one query by selecting a comparison instead of the direction itself. No result
  // means no such message, 1 means outgoing and 0 anything else; COALESCE turns the NULL from a
  // missing direction into 0, so that case counts as incoming.
  static Result<MessageRowKind> message_row_kind(Connection& c, const std::string& id) {
    const SqlValue k[] = {id};
    auto outgoing = c.query_value_cached<std::int64_t>(
        "SELECT COALESCE(direction = 'outgoing', 0) FROM messages WHERE message_id = ?1", k);
    if (!outgoing) return fail(std::move(outgoing).error());
    if (!*outgoing) return MessageRowKind::None;
    return **outgoing == 0 ? MessageRowKind::Incoming : MessageRowKind::Outgoing;
  }

  // Expects to run in the caller's transaction, so that the status and the removal from the outbox
  // take effect together. It does not look at the direction; mark_delivered_via_unless_incoming
  // checks that first.
  static Result<void> mark_delivered_row(Connection& c, const std::string& id, const std::string& via,
                                         std::int64_t now) {
    const SqlValue u[] = {via, now, id};
    if (auto r = c.execute_cached(
            "UPDATE messages SET delivered_via = ?1, status = 'delivered', delivered_at = ?2 WHERE message_id = ?3", u);
        !r) {
      return fail(std::move(r).error());
    }
    return delete_outbox_of(c, id);
  }

  // Removes the outbox rows that carry the message id, however many there are. Finding none is a
  // success, so settling the same message twice does no harm.
  static Result<void> delete_outbox_of(Connection& c, const std::string& id) {
    const SqlValue d[] = {id};
    if (auto r = c.execute_cached("DELETE FROM outbox WHERE message_id = ?1", d); !r) return fail(std::move(r).error());
    return {};
  }

  // One statement under its own hold of the lock.
  Async<void> exec(std::string_view sql_text, const std::vector<SqlValue>& values) {
    auto run = [&](Connection& c) -> Result<void> {
      if (auto r = c.execute(sql_text, values); !r) return fail(std::move(r).error());
      return {};
    };
    co_return co_await sql::on_db(db_, run);
  }

  Async<void> touch_contact(const std::string& contact_id, std::int64_t now) {
    const std::vector<SqlValue> args8{now, contact_id};
    co_return co_await exec("UPDATE contacts SET last_message_at = ?1 WHERE contact_id = ?2", args8);
  }

  // A "[Feedback:channel] text" body becomes a feedback ticket keyed by the message id. Never fails
  // the store: the message is already kept, and a redelivery would otherwise be a silent duplicate.
  boost::asio::awaitable<void> file_feedback(const std::string& contact_id, const std::string& id,
                                             const std::string& body, std::int64_t now) {
    std::optional<Feedback> feedback = parse_feedback(body);
    if (!feedback) co_return;
    auto lookup = [&](Connection& c) {
      const SqlValue v[] = {contact_id};
      return c.query_value<Blob>("SELECT pubkey FROM contacts WHERE contact_id = ?1", v);
    };
    auto pubkey = co_await sql::on_db(db_, lookup);
    // The lookup worked but there is no such contact. Without a public key there is no sender to
    // record, so the text stays an ordinary message and nothing is logged.
    if (pubkey && !pubkey->has_value()) co_return;
    // Carries a failed lookup into the shared logging below, so that it is reported in the same
    // way as a failed insert.
    Result<void> filed = pubkey ? Result<void>{} : Result<void>(fail(pubkey.error()));
    if (pubkey) {
      std::string channel_unquoted = feedback->channel;
      std::erase(channel_unquoted, '"');
      // The tags column holds a JSON array with one element, such as ["bug"]. The channel comes
      // from the sender, and the replace handler exchanges ill-formed UTF-8 for U+FFFD where the
      // default handler would throw out of the coroutine.
      const std::string tags =
          nlohmann::json::array({channel_unquoted}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      const std::vector<SqlValue> args9{id, Blob(**pubkey), feedback->body, tags, now};
      // The ticket takes the message id as its own, so a redelivered message finds its ticket
      // there and the first one is kept. ?5 fills both times, since a new ticket has not been
      // updated yet.
      filed = co_await exec(
          "INSERT OR IGNORE INTO feedback_tickets (ticket_id, sender_pubkey, body, status, tags, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, 'new', ?4, ?5, ?5)",
          args9);
    }
    if (filed) {
      base::log::info(kFeedbackTarget, "§2.0b feedback dispatched to feedback_tickets",
                      {{"ticket_id", id}, {"channel", feedback->channel}});
    } else {
      base::log::warn(kFeedbackTarget, "§2.0b feedback_tickets insert failed (non-fatal)",
                      {{"error", filed.error().display()}});
    }
  }

  const std::shared_ptr<Database> db_;
  const std::shared_ptr<KeyStore> keystore_;
  // Held by reference and not owned, so the clock must outlive the service and any of its
  // operations still running.
  const base::Clock& clock_;
};

}  // namespace

// The database and the key store are shared with the service and kept alive by it; the clock is
// only referenced and has to be kept alive by the caller.
std::shared_ptr<MessagingService> make_messaging_service(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                                                         const base::Clock& clock) {
  return std::make_shared<SqliteMessagingService>(std::move(db), std::move(keystore), clock);
}

}  // namespace tavrel::agent
