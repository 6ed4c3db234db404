// One table drives every record through the array and map rules: lengths accepted, keys by name
// and by index, unknown keys, duplicates and missing required keys.

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/frame.hpp"
#include "tests/protocol/bytes.hpp"

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::Cat;
using test::H;
using test::operator+;
using test::Rep;
using test::S;

// The name must match the key the reader knows, because it is used both as a map key and in the
// expected error texts.
struct FieldCase {
  std::string name;
  Bytes value;  // a valid encoding of the field
};

// Fields are listed in wire order, since a field's place is also its array slot and its integer
// key. min_elements is the shortest array accepted and must be at least 1, because the test
// subtracts one from it. It can exceed the number of required keys: AuthFrame needs six array
// elements but just two map keys.
struct RecordCase {
  std::string record;       // test name
  std::string expectation;  // "struct Envelope"
  Bytes prefix;             // bytes that lead to the record inside a frame
  Bytes suffix;             // bytes that close the frame after it
  std::vector<FieldCase> fields;
  std::size_t min_elements;
  std::vector<std::string> required;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.record; }

// Byte fields in MessagePack's binary form: c4, a one-byte length, then the data, so n may not
// pass 255. The reader has to take this form besides an array of integers.
Bytes bin(std::uint8_t fill, std::size_t n) { return Cat(H("c4"), Bytes{static_cast<std::uint8_t>(n)}, Rep(fill, n)); }

// Serves twice: as the field table of the Envelope record, and as the source of the 14 values
// placed ahead of SenderIntro.
std::vector<FieldCase> envelope_fields() {
  return {{"protocol_version", H("03")},
          {"message_id", bin(0x01, 16)},
          {"sender_mailbox_id", bin(0x02, 32)},
          {"recipient_mailbox_id", bin(0x03, 32)},
          {"created_at", H("05")},
          {"ttl_ms", H("06")},
          {"encryption_scheme", S("XChaCha20Poly1305")},
          {"nonce", bin(0x04, 24)},
          {"ciphertext", H("92 01 02")},
          {"signature", bin(0x05, 64)},
          {"idempotency_key", S("k")},
          {"sender_device_id", H("c0")},
          {"epoch", H("07")},
          {"message_index", H("08")},
          {"sender_intro", H("c0")}};
}

std::vector<RecordCase> record_cases() {
  const std::vector<std::string> envelope_required = {
      "protocol_version", "message_id", "sender_mailbox_id", "recipient_mailbox_id", "created_at",
      "ttl_ms",           "encryption_scheme", "nonce",     "ciphertext",           "signature"};
  // 9f announces fifteen elements and the loop supplies fourteen, which leaves the last slot open
  // for the SenderIntro under test.
  Bytes envelope_head = H("9f");
  auto env = envelope_fields();
  for (std::size_t i = 0; i < 14; ++i) envelope_head = envelope_head + env[i].value;

  // Prefix and suffix must complete the surrounding frame around exactly one record. UpgradeInfo,
  // for example, is the fifth of six AuthResult elements: the prefix writes the header and four
  // values, and the suffix adds the nil for the sixth. For PairingDeviceInfo the prefix holds the
  // code, seven nils and a one-element list header, nine slots in total.
  return {
      {"AuthFrame", "struct AuthFrame", Cat(H("81"), S("Auth")), {},
       {{"mailbox_id", bin(0x11, 32)}, {"pubkey", bin(0x22, 32)}, {"signature", H("c0")}, {"timestamp", H("05")},
        {"auth_token", S("tok")}, {"supported_protocol_versions", H("92 02 03")}},
       6, {"mailbox_id", "supported_protocol_versions"}},
      {"AuthResultFrame", "struct AuthResultFrame", Cat(H("81"), S("AuthResult")), {},
       {{"status", S("Ok")}, {"auth_token", H("c0")}, {"negotiated_protocol_version", H("03")},
        {"turn_credentials", H("c0")}, {"upgrade_info", H("c0")}, {"edge_node_id", S("e")},
        {"rotated_auth_token", S("r")}},
       6, {"status", "negotiated_protocol_version"}},
      {"TurnCredentials", "struct TurnCredentials", Cat(H("81"), S("Pong"), H("92 05")), {},
       {{"username", S("u")}, {"credential", S("c")}, {"ttl_seconds", H("cd 01 00")}, {"uris", Cat(H("91"), S("x"))}},
       4, {"username", "credential", "ttl_seconds", "uris"}},
      {"UpgradeInfo", "struct UpgradeInfo", Cat(H("81"), S("AuthResult"), H("96"), S("Ok"), H("c0 03 c0")),
       Cat(H("c0")),
       {{"latest_version", S("1")}, {"minimum_version", S("0")}, {"download_url", S("u")},
        {"release_notes_url", H("c0")}},
       4, {"latest_version", "minimum_version", "download_url"}},
      {"PingFrame", "struct PingFrame", Cat(H("81"), S("Ping")), {}, {{"timestamp", H("05")}}, 1, {"timestamp"}},
      {"PongFrame", "struct PongFrame", Cat(H("81"), S("Pong")), {},
       {{"timestamp", H("05")}, {"turn_credentials", H("c0")}, {"cluster_degraded", H("c3")}}, 1, {"timestamp"}},
      {"ReceiptFrame", "struct ReceiptFrame", Cat(H("81"), S("Receipt")), {},
       {{"receipt_type", S("Delivered")}, {"message_ids", Cat(H("91"), bin(0x09, 16))}, {"timestamp", H("05")}},
       3, {"receipt_type", "message_ids", "timestamp"}},
      {"ErrorFrame", "struct ErrorFrame", Cat(H("81"), S("Error")), {},
       {{"code", H("cd 03 e9")}, {"message", S("m")}, {"related_message_id", H("c0")}, {"server_timestamp", H("05")},
        {"scope", S("send_pair")}, {"retry_after_ms", H("06")}},
       3, {"code", "message"}},
      {"PairingFrame", "struct PairingFrame", Cat(H("81"), S("PairingResult")), {},
       {{"pairing_code", S("ABC")}, {"mailbox_id", H("c0")}, {"pubkey", bin(0x21, 32)}, {"eph_pubkey", H("c0")},
        {"eph_signature", H("92 01 02")}, {"timestamp", H("05")}, {"chain_pubkey", H("c0")},
        {"device_chain_id", S("chain")}, {"device_list", H("90")}},
       6, {"pairing_code"}},
      {"PairingDeviceInfo", "struct PairingDeviceInfo",
       Cat(H("81"), S("PairingRegister"), H("99"), S("ABC"), Rep(0xc0, 7), H("91")), {},
       {{"device_id", S("d")}, {"pubkey", bin(0x33, 32)}, {"device_name", H("c0")}, {"is_primary", H("c3")}},
       4, {"device_id", "pubkey", "is_primary"}},
      {"Envelope", "struct Envelope", Cat(H("81"), S("Send")), {}, env, 14, envelope_required},
      {"SenderIntro", "struct SenderIntro", Cat(H("81"), S("Send"), envelope_head), {},
       {{"ed25519_pubkey", bin(0x06, 32)}, {"x25519_pub", bin(0x07, 32)}}, 2, {"ed25519_pubkey", "x25519_pub"}},
      {"Unknown", "struct variant Frame::Unknown", Cat(H("81"), S("Unknown")), {},
       {{"frame_type", H("07")}, {"payload", H("c4 03 61 62 63")}}, 2, {"frame_type", "payload"}},
  };
}

// Valid for n up to 15; a larger count would spill into the bits that mark the type. Callers
// switch to the 16-bit header beyond that.
Bytes count_header(std::uint8_t base, std::size_t n) { return Bytes{static_cast<std::uint8_t>(base | n)}; }

// The record as an array of its first `n` fields (extra elements are nil).
Bytes as_array(const RecordCase& c, std::size_t n) {
  // The longer header is needed for Envelope with one element too many: 16 elements give dc 00 10.
  Bytes out = n <= 15 ? count_header(0x90, n) : Cat(H("dc 00"), Bytes{static_cast<std::uint8_t>(n)});
  for (std::size_t i = 0; i < n; ++i) out = out + (i < c.fields.size() ? c.fields[i].value : H("c0"));
  return out;
}

// The key is already encoded, so one map builder serves both string and integer keys.
struct Entry {
  Bytes key;
  Bytes value;
};

Bytes as_map(const std::vector<Entry>& entries) {
  // Envelope has 15 fields and fits 8f; with the two unknown keys added it has 17 entries and
  // needs de 00 11.
  Bytes out = entries.size() <= 15 ? count_header(0x80, entries.size())
                                   : Cat(H("de 00"), Bytes{static_cast<std::uint8_t>(entries.size())});
  for (const auto& e : entries) out = Cat(out, e.key, e.value);
  return out;
}

std::vector<Entry> by_names(const RecordCase& c) {
  std::vector<Entry> out;
  for (const auto& f : c.fields) out.push_back({S(f.name), f.value});
  return out;
}

Bytes framed(const RecordCase& c, const Bytes& record) { return Cat(c.prefix, record, c.suffix); }

// Names the full field count, not the minimum: AuthResultFrame accepts six elements, but the error
// for five says "with 7 elements". A record with one field takes the singular.
std::string with_elements(const RecordCase& c) {
  return c.expectation + " with " + std::to_string(c.fields.size()) + (c.fields.size() == 1 ? " element" : " elements");
}

class RecordLength : public ::testing::TestWithParam<RecordCase> {
 protected:
  // An empty text means that just the category is checked. A failed ASSERT ends this helper, not
  // the calling test, so later checks still run.
  void ExpectFailure(const Bytes& input, DecodeCategory category, const std::string& text) {
    auto result = decode_frame(input);
    ASSERT_FALSE(result) << test::Hex(input);
    EXPECT_EQ(result.error().category, category) << result.error().message;
    if (!text.empty()) {
      EXPECT_EQ(result.error().message, text);
    }
  }
};

TEST_P(RecordLength, ArrayAndMapRules) {
  const RecordCase& c = GetParam();
  const std::size_t n = c.fields.size();

  // The result of the complete array is the reference that the name, index and unknown-key forms
  // below must equal.
  auto full = decode_frame(framed(c, as_array(c, n)));
  ASSERT_TRUE(full) << full.error().message;

  // Every count from the leading required fields up to the field count decodes.
  for (std::size_t k = c.min_elements; k <= n; ++k) {
    // Not compared with the full value, since left-out fields may differ from those in the table.
    // error() is evaluated only if the assertion fails.
    auto shorter = decode_frame(framed(c, as_array(c, k)));
    EXPECT_TRUE(shorter) << k << " elements: " << shorter.error().message;
  }
  SCOPED_TRACE("one element short");
  // PingFrame reaches the lower end here: its minimum is 1, so an empty array must give "invalid
  // length 0".
  ExpectFailure(framed(c, as_array(c, c.min_elements - 1)), DecodeCategory::kInvalidLength,
                "invalid length " + std::to_string(c.min_elements - 1) + ", expected " + with_elements(c));
  // One nil past the last field must be refused, not ignored: unknown map keys are skipped,
  // surplus array elements are not.
  ExpectFailure(framed(c, as_array(c, n + 1)), DecodeCategory::kLengthMismatch, "");

  auto names = decode_frame(framed(c, as_map(by_names(c))));
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, *full);

  std::vector<Entry> indexed;
  // Integer keys are the array positions, here 0 to 14 at most, which fit a single byte.
  for (std::size_t i = 0; i < n; ++i) indexed.push_back({Bytes{static_cast<std::uint8_t>(i)}, c.fields[i].value});
  auto indices = decode_frame(framed(c, as_map(indexed)));
  ASSERT_TRUE(indices) << indices.error().message;
  EXPECT_EQ(*indices, *full);

  auto extra = by_names(c);
  // The nested value [1, {"a": nil}] comes first, so a reader that skipped too little or too much
  // would misread the real keys after it.
  extra.insert(extra.begin(), {S("zz_unknown"), H("92 01 81 a1 61 c0")});
  // Index 99 lies beyond the fields of these records and carries the float 1.0, so unknown integer
  // keys are skipped as well.
  extra.push_back({Bytes{99}, H("cb 3f f0 00 00 00 00 00 00")});
  auto skipped = decode_frame(framed(c, as_map(extra)));
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(*skipped, *full);

  auto dup = by_names(c);
  dup.push_back(dup.front());
  ExpectFailure(framed(c, as_map(dup)), DecodeCategory::kDuplicateField, "duplicate field `" + c.fields[0].name + "`");

  // A repeat counts even when the first value was nil (absent).
  auto is_required = [&](const std::string& name) {
    return std::find(c.required.begin(), c.required.end(), name) != c.required.end();
  };
  // Records whose fields are all required, such as PingFrame, have no optional field to repeat.
  // The condition also guarantees that the search below stops before its unsigned index passes
  // zero.
  if (c.required.size() < n) {
    std::size_t pick = n - 1;
    while (is_required(c.fields[pick].name)) --pick;
    // The last optional field: for AuthFrame this is auth_token, because
    // supported_protocol_versions behind it is required.
    const auto& last = c.fields[pick];
    auto nil_first = by_names(c);
    // A reader that spotted repeats by checking whether a value is already set would accept this
    // input, so it has to remember the keys it has seen.
    nil_first[pick].value = H("c0");
    nil_first.push_back({S(last.name), last.value});
    ExpectFailure(framed(c, as_map(nil_first)), DecodeCategory::kDuplicateField, "duplicate field `" + last.name + "`");
  }

  for (const auto& required : c.required) {
    std::vector<Entry> missing;
    for (const auto& f : c.fields) {
      // Drops one required key at a time, so the error can name no field but this one.
      if (f.name != required) missing.push_back({S(f.name), f.value});
    }
    ExpectFailure(framed(c, as_map(missing)), DecodeCategory::kMissingField, "missing field `" + required + "`");
  }

  // Only the required keys: every other field is absent or defaulted.
  std::vector<Entry> minimal;
  for (const auto& f : c.fields) {
    if (is_required(f.name)) {
      minimal.push_back({S(f.name), f.value});
    }
  }
  // Maps are more lenient than arrays: Envelope decodes from its ten required keys, while its
  // array form needs fourteen elements.
  auto only_required = decode_frame(framed(c, as_map(minimal)));
  EXPECT_TRUE(only_required) << only_required.error().message;
}

TEST_P(RecordLength, WrongTypeNamesTheRecord) {
  const RecordCase& c = GetParam();
  // A string stands where the record belongs. The expected text ends with the record's name,
  // without the element count used in length errors.
  auto result = decode_frame(framed(c, S("x")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category, DecodeCategory::kInvalidType);
  EXPECT_EQ(result.error().message, "invalid type: string \"x\", expected " + c.expectation);
}

// The record name becomes the test name, which is why the Unknown row has a plain name apart from
// its longer expectation text.
INSTANTIATE_TEST_SUITE_P(Records, RecordLength, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) { return info.param.record; });

}  // namespace
}  // namespace tavrel::protocol
