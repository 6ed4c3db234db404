/*
 * Builds the signed authentication frame and converts authentication, result, ping and pong frames
 * to and from compact arrays. A writer puts out an array header and then the fields by position,
 * without names; the matching reader hands read_record a constexpr table that pairs each field
 * name with the function storing its value. Each table lists its fields in the order the writer
 * emits them, so a field added or moved in one must change in the other as well. Turn credentials
 * and upgrade info have their own reader and writer, which the enclosing frames call.
 */
#include "protocol/auth_frames.hpp"

#include <algorithm>

#include "protocol/compact_fields.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

// The position is the numeric value of AuthStatus in both directions: auth_status_name indexes
// with it, and the `status` reader casts the index back. A new status has to take the same place
// here as in the enum.
constexpr std::string_view kAuthStatusNames[] = {"Ok", "Failed"};

// Reads nil as no value. Anything else is read into a fresh T and moved to `out` only on success,
// so a failed read leaves `out` as it was.
template <class T, class Read>
bool read_opt_record(CompactReader& r, const Value& v, std::optional<T>& out, Read read) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(r, v, value)) return false;
  out = std::move(value);
  return true;
}

// `uris` is a list nested as one field, its elements read with the same read_text that serves the
// plain text fields.
constexpr RecordSpec<TurnCredentials, 4> kTurnSpec{
    "struct TurnCredentials",
    {{
        {"username", kReq, [](CompactReader& r, const Value& v, TurnCredentials& t) { return read_text(r, v, t.username); }},
        {"credential", kReq,
         [](CompactReader& r, const Value& v, TurnCredentials& t) { return read_text(r, v, t.credential); }},
        {"ttl_seconds", kReq,
         [](CompactReader& r, const Value& v, TurnCredentials& t) { return read_u32(r, v, t.ttl_seconds); }},
        {"uris", kReq,
         [](CompactReader& r, const Value& v, TurnCredentials& t) { return read_list(r, v, t.uris, read_text); }},
    }}};

// The one optional field comes last; write_upgrade_info gives nil for it when it is unset, so the
// array keeps four entries.
constexpr RecordSpec<UpgradeInfo, 4> kUpgradeSpec{
    "struct UpgradeInfo",
    {{
        {"latest_version", kReq,
         [](CompactReader& r, const Value& v, UpgradeInfo& u) { return read_text(r, v, u.latest_version); }},
        {"minimum_version", kReq,
         [](CompactReader& r, const Value& v, UpgradeInfo& u) { return read_text(r, v, u.minimum_version); }},
        {"download_url", kReq,
         [](CompactReader& r, const Value& v, UpgradeInfo& u) { return read_text(r, v, u.download_url); }},
        {"release_notes_url", kOpt,
         [](CompactReader& r, const Value& v, UpgradeInfo& u) { return read_opt_text(r, v, u.release_notes_url); }},
    }}};

// The kOpt fields are the ones write_auth_frame replaces by nil when they are unset; `mailbox_id`
// and the version list are written in every frame.
constexpr RecordSpec<AuthFrame, 6> kAuthSpec{
    "struct AuthFrame",
    {{
        {"mailbox_id", kReq,
         [](CompactReader& r, const Value& v, AuthFrame& f) {
           return read_fixed_bytes(r, v, f.mailbox_id, BinRule::kAtLeast, kExpectMailboxId);
         }},
        {"pubkey", kOpt,
         [](CompactReader& r, const Value& v, AuthFrame& f) {
           return read_opt_fixed_bytes(r, v, f.pubkey, BinRule::kAtLeast, kExpectKey32);
         }},
        {"signature", kOpt,
         [](CompactReader& r, const Value& v, AuthFrame& f) {
           return read_opt_fixed_bytes(r, v, f.signature, BinRule::kAtLeast, kExpectSignature);
         }},
        {"timestamp", kOpt, [](CompactReader& r, const Value& v, AuthFrame& f) { return read_opt_u64(r, v, f.timestamp); }},
        {"auth_token", kOpt,
         [](CompactReader& r, const Value& v, AuthFrame& f) { return read_opt_text(r, v, f.auth_token); }},
        {"supported_protocol_versions", kReq,
         [](CompactReader& r, const Value& v, AuthFrame& f) {
           return read_byte_string(r, v, f.supported_protocol_versions);
         }},
    }}};

// Only `rotated_auth_token` is kDef: the writer leaves it off the end when it is unset, giving six
// entries, while unset kOpt fields are written as nil.
constexpr RecordSpec<AuthResultFrame, 7> kAuthResultSpec{
    "struct AuthResultFrame",
    {{
        {"status", kReq,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) {
           std::size_t index = 0;
           // The status arrives as a name and is turned into its index in the table, 0 for "Ok"
           // and 1 for "Failed".
           if (!read_unit_enum(r, v, kAuthStatusNames, "enum AuthStatus", index)) return false;
           f.status = static_cast<AuthStatus>(index);
           return true;
         }},
        {"auth_token", kOpt,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) { return read_opt_text(r, v, f.auth_token); }},
        {"negotiated_protocol_version", kReq,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) {
           return read_u8(r, v, f.negotiated_protocol_version);
         }},
        {"turn_credentials", kOpt,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) {
           return read_opt_record(r, v, f.turn_credentials, read_turn_credentials);
         }},
        {"upgrade_info", kOpt,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) {
           return read_opt_record(r, v, f.upgrade_info, read_upgrade_info);
         }},
        {"edge_node_id", kOpt,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) { return read_opt_text(r, v, f.edge_node_id); }},
        {"rotated_auth_token", kDef,
         [](CompactReader& r, const Value& v, AuthResultFrame& f) { return read_opt_text(r, v, f.rotated_auth_token); }},
    }}};

constexpr RecordSpec<PingFrame, 1> kPingSpec{
    "struct PingFrame",
    {{
        {"timestamp", kReq, [](CompactReader& r, const Value& v, PingFrame& f) { return read_u64(r, v, f.timestamp); }},
    }}};

// write_pong_frame gives two entries without `cluster_degraded` and three with it, so a reader has
// to accept both lengths.
constexpr RecordSpec<PongFrame, 3> kPongSpec{
    "struct PongFrame",
    {{
        {"timestamp", kReq, [](CompactReader& r, const Value& v, PongFrame& f) { return read_u64(r, v, f.timestamp); }},
        {"turn_credentials", kDef,
         [](CompactReader& r, const Value& v, PongFrame& f) {
           return read_opt_record(r, v, f.turn_credentials, read_turn_credentials);
         }},
        {"cluster_degraded", kDef,
         [](CompactReader& r, const Value& v, PongFrame& f) {
           // Nil clears the field, which keeps "not stated" apart from an explicit false.
           if (v.type == ValueType::kNil) {
             f.cluster_degraded.reset();
             return true;
           }
           bool flag = false;
           if (!read_bool(r, v, flag)) return false;
           f.cluster_degraded = flag;
           return true;
         }},
    }}};

// Nil keeps the place of a missing text, so the fields after it do not move up.
void write_opt_text(CompactWriter& w, const std::optional<std::string>& text) {
  if (text) w.str(*text); else w.nil();
}

}  // namespace

// The value is used as an index without a check, so `status` has to be 0 or 1.
std::string_view auth_status_name(AuthStatus status) { return kAuthStatusNames[static_cast<std::size_t>(status)]; }

// Lays out the bytes to be signed: the mailbox id from 0, the timestamp in bytes 32 to 39, the
// domain label from 40. The size constant has to cover 40 plus the label's length. Signer and
// verifier must arrive at the same bytes, so a change to this layout breaks agreement with a peer
// that keeps the old one.
std::array<std::uint8_t, kAuthStatementSize> auth_statement(const MailboxId& mailbox_id, std::uint64_t timestamp) {
  std::array<std::uint8_t, kAuthStatementSize> out{};
  std::copy(mailbox_id.begin(), mailbox_id.end(), out.begin());
  // Most significant byte first, whatever the machine's own order: timestamp 258 puts 1 in byte 38
  // and 2 in byte 39.
  for (int i = 0; i < 8; ++i) out[32 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
  std::copy(kAuthDomainLabel.begin(), kAuthDomainLabel.end(), out.begin() + 40);
  return out;
}

// The id and timestamp that were signed go into the frame unchanged, since a receiver needs both
// to rebuild the statement and check the signature. `auth_token` stays unset here, so
// write_auth_frame gives nil for it.
AuthFrame make_signed_auth_frame(const MailboxId& mailbox_id, const PublicKey& pubkey, std::uint64_t timestamp,
                                 const StatementSigner& sign) {
  const auto statement = auth_statement(mailbox_id, timestamp);
  AuthFrame frame;
  frame.mailbox_id = mailbox_id;
  frame.pubkey = pubkey;
  frame.signature = sign(statement);
  frame.timestamp = timestamp;
  frame.supported_protocol_versions = {2, 3};
  return frame;
}

// The header promises four entries, and the URI list counts as one of them: two URIs give an outer
// count of 4 and an inner count of 2. A header that disagrees with the writes after it would put
// later values in the wrong fields.
void write_turn_credentials(CompactWriter& w, const TurnCredentials& t) {
  w.array_header(4);
  w.str(t.username);
  w.str(t.credential);
  w.uint(t.ttl_seconds);
  w.array_header(t.uris.size());
  for (const auto& uri : t.uris) w.str(uri);
}

void write_upgrade_info(CompactWriter& w, const UpgradeInfo& u) {
  w.array_header(4);
  w.str(u.latest_version);
  w.str(u.minimum_version);
  w.str(u.download_url);
  write_opt_text(w, u.release_notes_url);
}

void write_auth_frame(CompactWriter& w, const AuthFrame& f) {
  // The count is fixed at six because each unset optional becomes nil, which keeps
  // `supported_protocol_versions` at index 5.
  w.array_header(6);
  w.bytes_as_array(f.mailbox_id);
  if (f.pubkey) w.bytes_as_array(*f.pubkey); else w.nil();
  if (f.signature) w.bytes_as_array(*f.signature); else w.nil();
  if (f.timestamp) w.uint(*f.timestamp); else w.nil();
  write_opt_text(w, f.auth_token);
  w.bytes_as_array(f.supported_protocol_versions);
}

void write_auth_result_frame(CompactWriter& w, const AuthResultFrame& f) {
  // This count and the last write below test the same optional and must agree. Leaving that field
  // off the end moves no other entry, whereas an unset field before it needs a nil.
  w.array_header(f.rotated_auth_token ? 7 : 6);
  w.str(auth_status_name(f.status));
  write_opt_text(w, f.auth_token);
  w.uint(f.negotiated_protocol_version);
  if (f.turn_credentials) write_turn_credentials(w, *f.turn_credentials); else w.nil();
  if (f.upgrade_info) write_upgrade_info(w, *f.upgrade_info); else w.nil();
  write_opt_text(w, f.edge_node_id);
  if (f.rotated_auth_token) w.str(*f.rotated_auth_token);
}

// Even a single number is wrapped in an array, because kPingSpec reads the frame as a record.
void write_ping_frame(CompactWriter& w, const PingFrame& f) {
  w.array_header(1);
  w.uint(f.timestamp);
}

void write_pong_frame(CompactWriter& w, const PongFrame& f) {
  // Presence decides, not the value: a `cluster_degraded` of false still gives three entries.
  // Unset credentials are written as nil so that the flag stays at index 2.
  w.array_header(f.cluster_degraded ? 3 : 2);
  w.uint(f.timestamp);
  if (f.turn_credentials) write_turn_credentials(w, *f.turn_credentials); else w.nil();
  if (f.cluster_degraded) w.boolean(*f.cluster_degraded);
}

// Also passed by name to read_opt_record for the result and pong frames, so its parameters have to
// keep this order.
bool read_turn_credentials(CompactReader& r, const Value& head, TurnCredentials& out) {
  return read_record(r, head, kTurnSpec, out);
}
bool read_upgrade_info(CompactReader& r, const Value& head, UpgradeInfo& out) {
  return read_record(r, head, kUpgradeSpec, out);
}
bool read_auth_frame(CompactReader& r, const Value& head, AuthFrame& out) { return read_record(r, head, kAuthSpec, out); }
// Nested credentials and upgrade info are read through their table entries, so a failure inside
// either one also fails its field here.
bool read_auth_result_frame(CompactReader& r, const Value& head, AuthResultFrame& out) {
  return read_record(r, head, kAuthResultSpec, out);
}
bool read_ping_frame(CompactReader& r, const Value& head, PingFrame& out) { return read_record(r, head, kPingSpec, out); }
bool read_pong_frame(CompactReader& r, const Value& head, PongFrame& out) { return read_record(r, head, kPongSpec, out); }

}  // namespace tavrel::protocol
