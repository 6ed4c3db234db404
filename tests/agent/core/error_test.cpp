/*
 * Pins down what AgentError reports for each error kind: the user-facing text, the HTTP status,
 * the numeric code and the debug form. A table drives the kinds built directly from a kind and a
 * payload, while kIo is built from an errno value in its own test. The last two tests cover the
 * payload itself: kept as given in display(), escaped in debug(), and dropped by a kind that takes
 * none. The expected strings are compared in full, so changing any wording, status or code in
 * AgentError means changing a row here.
 */
#include "agent/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel::agent {
namespace {

// One expected result: kind and payload go into the constructor, and the other four fields are
// what the accessors must return. The initialisers are positional, so the field order here has to
// match the rows.
struct Row {
  AgentErrorKind kind;
  const char* payload;
  const char* display;
  std::uint16_t status;
  std::uint64_t code;
  const char* debug;
};

TEST(AgentError, EveryKindDisplayStatusCodeDebug) {
  using K = AgentErrorKind;
  // Rows must follow the enumerator order, because the loop compares each kind with its index.
  // Kinds that carry no text use an empty payload and a fixed sentence. Codes repeat across kinds,
  // so a code alone does not identify one: kInviteLink and kExpired both give 3001 but differ in
  // status, 400 against 410.
  const Row rows[] = {
      {K::kCrypto, "x", "crypto: x", 401, 1001, "Crypto(\"x\")"},
      {K::kKeyStore, "x", "keystore: x", 500, 1001, "KeyStore(\"x\")"},
      {K::kIdentity, "x", "identity: x", 400, 1004, "Identity(\"x\")"},
      {K::kSignatureVerification, "", "signature verification failed", 401, 1001, "SignatureVerification"},
      {K::kDecryptionFailed, "", "decryption failed", 400, 1001, "DecryptionFailed"},
      {K::kRatchet, "x", "ratchet: x", 500, 1001, "Ratchet(\"x\")"},
      {K::kPskEstablishment, "x", "psk: x", 500, 1001, "PskEstablishment(\"x\")"},
      {K::kDatabase, "x", "database: x", 500, 5001, "Database(\"x\")"},
      {K::kContact, "x", "contact: x", 400, 2001, "Contact(\"x\")"},
      {K::kMessaging, "x", "messaging: x", 400, 2001, "Messaging(\"x\")"},
      {K::kNotFound, "x", "not found: x", 404, 2002, "NotFound(\"x\")"},
      {K::kBlocked, "", "blocked", 403, 4001, "Blocked"},
      {K::kInviteLink, "x", "invite link: x", 400, 3001, "InviteLink(\"x\")"},
      {K::kInviteDeleteLocalFailed, "x", "invite delete local failed: lookup=x", 503, 3003,
       "InviteDeleteLocalFailed { lookup_id: \"x\" }"},
      {K::kPairingCode, "x", "pairing code: x", 400, 3002, "PairingCode(\"x\")"},
      {K::kRateLimited, "x", "rate limited: x", 429, 4003, "RateLimited(\"x\")"},
      {K::kExpired, "", "expired", 410, 3001, "Expired"},
      {K::kSecurityBlocked, "x", "security: message blocked by pipeline (x)", 403, 4002, "SecurityBlocked(\"x\")"},
      {K::kPiDetected, "x", "security: prompt injection detected (x)", 403, 4002, "PiDetected(\"x\")"},
      {K::kUpgrade, "x", "upgrade: x", 500, 5002, "Upgrade(\"x\")"},
      {K::kTurn, "x", "turn: x", 500, 5003, "Turn(\"x\")"},
      {K::kQuarantine, "x", "quarantine: x", 400, 4004, "Quarantine(\"x\")"},
      {K::kMemory, "x", "memory: x", 500, 5007, "Memory(\"x\")"},
      {K::kTask, "x", "task: x", 500, 5006, "Task(\"x\")"},
      {K::kGroup, "x", "group: x", 400, 5008, "Group(\"x\")"},
      {K::kVoice, "x", "voice: x", 500, 5009, "Voice(\"x\")"},
      {K::kBackup, "x", "backup: x", 500, 5004, "Backup(\"x\")"},
      {K::kP2P, "x", "p2p: x", 500, 5005, "P2P(\"x\")"},
      {K::kDevice, "x", "device: x", 400, 5010, "Device(\"x\")"},
      {K::kDaemonProxy, "x", "daemon proxy: x", 502, 5020, "DaemonProxy(\"x\")"},
      {K::kOutboundBackpressure, "", "outbound queue is full; the message will retry shortly", 429, 4100,
       "OutboundBackpressure"},
      {K::kRecipientOffline, "", "the recipient is offline; your message will deliver when they reconnect", 503,
       4101, "RecipientOffline"},
      {K::kRecipientBackpressure, "", "the recipient is online but overloaded; your message will retry shortly",
       429, 4102, "RecipientBackpressure"},
      {K::kDestinationEdgeNotConnected, "", "we can't reach the recipient right now; trying alternate routes", 503,
       4103, "DestinationEdgeNotConnected"},
      {K::kDestinationBackpressure, "", "the recipient's region is busy; your message will retry shortly", 429,
       4104, "DestinationBackpressure"},
      {K::kDeliveryTimeout, "",
       "we sent your message but haven't gotten confirmation yet \xE2\x80\x94 it may still arrive", 504, 4105,
       "DeliveryTimeout"},
      {K::kGlobalUnavailable, "",
       "cross-region delivery is temporarily unavailable; same-region messages still work", 503, 4106,
       "GlobalUnavailable"},
      {K::kRouteCacheMissDegraded, "",
       "we're still warming up the route to the recipient \xE2\x80\x94 please retry in a moment", 503, 4107,
       "RouteCacheMissDegraded"},
  };
  // A kind added without a row makes the two counts differ and ends the test before the loop.
  ASSERT_EQ(std::size(rows) + 1, kAgentErrorKindCount);  // Io is checked below with a real system error
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Together with the count check this proves that no kind is missing or listed twice: rows fill
    // values 0 to n-1, leaving kIo as the one kind without a row.
    ASSERT_EQ(static_cast<std::size_t>(r.kind), i) << "kinds keep their fixed order";
    const AgentError e(r.kind, r.payload);
    // These are EXPECT checks, so one wrong row does not hide later ones; the printed index tells
    // which row failed.
    EXPECT_EQ(e.display(), r.display) << i;
    EXPECT_EQ(e.http_status(), r.status) << i;
    EXPECT_EQ(e.error_code(), r.code) << i;
    EXPECT_EQ(e.debug(), r.debug) << i;
  }
}

TEST(AgentError, IoCarriesTheSystemText) {
  // The errno value appears in debug() as code 2 but not in display(), which carries just the
  // system text. That text comes from the platform, so the expected wording is the usual Linux
  // one.
  const AgentError e = AgentError::io_errno(ENOENT);
  EXPECT_EQ(e.kind(), AgentErrorKind::kIo);
  EXPECT_EQ(e.display(), "io: No such file or directory");
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_EQ(e.error_code(), 5001u);
  EXPECT_EQ(e.debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
}

TEST(AgentError, DetailKeptVerbatimInDisplayAndEscapedInDebug) {
  const AgentError e = AgentError::database("say \"hi\"\nnext\\line\ttab");
  EXPECT_EQ(e.display(), "database: say \"hi\"\nnext\\line\ttab");
  // Read through two levels of escaping: the single newline byte in the detail becomes a backslash
  // followed by n in the debug text, and the C++ literal doubles that backslash. Quotes,
  // backslashes and tabs are treated alike.
  EXPECT_EQ(e.debug(), "Database(\"say \\\"hi\\\"\\nnext\\\\line\\ttab\")");
  const AgentError p(AgentErrorKind::kPiDetected, "a\"b");
  EXPECT_EQ(p.display(), "security: prompt injection detected (a\"b)");
}

TEST(AgentError, KindsWithoutPayloadIgnoreText) {
  // Passing text to such a kind is allowed; it is discarded at construction, so detail() is empty
  // too and not merely left out of display().
  const AgentError e(AgentErrorKind::kBlocked, "ignored");
  EXPECT_EQ(e.display(), "blocked");
  EXPECT_EQ(e.detail(), "");
}

}  // namespace
}  // namespace tavrel::agent
