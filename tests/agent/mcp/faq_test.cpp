// Queued feedback over real agent.db files: agent A queues feedback for agent B, which stands in for
// the feedback agent. A knows B as the contact 'feedback-agent' with B's mailbox as
// feedback_mailbox_id, and A's pre-shared key for B is planted from A's derived feedback X25519 pair
// and B's X25519 key, as the daemon's key planting does. B plants the mirror key from the public half
// named in A's sender introduction, so B opening a drained message shows that the introduction and
// the planted key agree.

#include "agent/mcp/faq.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/mcp/feedback_metadata.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/cancellation.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
using agent::mcp::derive_feedback_keys;
using agent::mcp::drain_and_send_queued_feedback;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr const char* kCaptureAll = "tavrel_agent::mcp::faq=debug";

void sql(MessagingAgent& agent, const std::string& text, std::vector<agent::SqlValue> values = {}) {
  auto done = agent.core->db->execute(text, std::move(values));
  ASSERT_TRUE(done) << text << ": " << done.error().display();
}

// The identity's Ed25519 seed, as the signing key holds it.
std::array<std::uint8_t, 32> seed_of(MessagingAgent& agent) {
  auto key = agent.run(agent.core->identity->load_signing_key());
  std::array<std::uint8_t, 32> seed{};
  if (key) std::copy_n(key->secret().data(), seed.size(), seed.begin());
  return seed;
}

std::vector<protocol::Envelope> queued_envelopes(MessagingAgent& agent) {
  std::vector<protocol::Envelope> out;
  auto rows = agent.core->db->with_connection([](agent::Connection& c) {
    return agent::sql::rows<agent::Blob>(c, "SELECT envelope_blob FROM outbox ORDER BY rowid", {},
                                         [](const agent::Statement& s) { return s.get<agent::Blob>(0); });
  });
  if (!rows) return out;
  for (const auto& blob : *rows) out.push_back(*protocol::decode_envelope(blob));
  return out;
}

std::vector<std::string> fields_of(const std::vector<base::log::CapturedEvent>& events, const char* field) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.field(field));
  return out;
}

// A and B with the feedback road between them laid out by arrange().
struct FeedbackRoad {
  void arrange() {
    randombytes_buf(b_secret_.data(), b_secret_.size());
    crypto_scalarmult_base(b_public_.data(), b_secret_.data());

    // At A, as the upgrade check leaves it: the contact found by B's mailbox, the configured id.
    auto added = a.run(a.core->contacts->add_contact(b.public_key(), std::string("Feedback"), "test"));
    ASSERT_TRUE(added);
    sql(a, "UPDATE contacts SET contact_id = 'feedback-agent', pairing_state = 'paired' WHERE contact_id = ?1",
        {*added});
    b_mailbox_hex = base::hex_encode(b.mailbox());
    sql(a, "INSERT INTO metadata (key, value) VALUES ('feedback_mailbox_id', ?1)", {b_mailbox_hex});
    const agent::FeedbackX25519 mine = agent::derive_feedback_x25519(seed_of(a));
    a_feedback_public = mine.public_key;
    ASSERT_TRUE(agent::plant_x25519_psk(*a.core->db, *a.core->keystore, "feedback-agent", mine.secret.span(),
                                        b_public_, clock));

    // At B: A as a contact keyed from the public half A introduces itself with.
    auto a_at_b = b.run(b.core->contacts->add_contact(a.public_key(), std::string("A"), "test"));
    ASSERT_TRUE(a_at_b);
    sql(b, "UPDATE contacts SET pairing_state = 'paired' WHERE contact_id = ?1", {*a_at_b});
    ASSERT_TRUE(agent::plant_x25519_psk(*b.core->db, *b.core->keystore, *a_at_b, b_secret_, a_feedback_public, clock));
    ASSERT_TRUE(b.run(b.core->crypto->load_session({a.mailbox()})));
  }

  void queue(const std::string& key, const std::string& text) {
    sql(a, "INSERT INTO metadata (key, value) VALUES (?1, ?2)", {key, text});
  }
  void drain() { a.run(drain_and_send_queued_feedback(*a.core)); }
  std::int64_t queued_rows() {
    return a.count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_queue:%'");
  }
  std::int64_t outbox_rows() { return a.count("SELECT COUNT(*) FROM outbox"); }

  // The texts B reads from A's queued envelopes, oldest first.
  std::vector<std::string> opened_by_b() {
    std::vector<std::string> texts;
    for (const auto& envelope : queued_envelopes(a)) {
      auto opened = b.run(b.core->crypto->decrypt(envelope));
      texts.push_back(opened ? std::string(opened->body.begin(), opened->body.end())
                             : "<" + opened.error().display() + ">");
    }
    return texts;
  }

  base::ManualClock clock;
  base::Runtime runtime{2};
  MessagingAgent a{clock, runtime};
  MessagingAgent b{clock, runtime};
  std::string b_mailbox_hex;
  std::array<std::uint8_t, 32> a_feedback_public{};

 private:
  std::array<std::uint8_t, 32> b_secret_{};
  std::array<std::uint8_t, 32> b_public_{};
};

class QueuedFeedback : public ::testing::Test, public FeedbackRoad {
 protected:
  void SetUp() override { arrange(); }
};

TEST_F(QueuedFeedback, EveryRowGoesOutInKeyOrderWithTheIntroductionAndLeavesTheQueue) {
  base::log::ScopedCapture capture(kCaptureAll);
  queue("feedback_queue:0002:1", "second");
  queue("feedback_queue:0001:1", "first");
  queue("feedback_queue:0003:1", "third");
  drain();

  const auto envelopes = queued_envelopes(a);
  ASSERT_EQ(envelopes.size(), 3u);
  for (const auto& envelope : envelopes) {
    ASSERT_TRUE(envelope.sender_intro);
    EXPECT_EQ(envelope.sender_intro->ed25519_pubkey, a.public_key());
    EXPECT_EQ(envelope.sender_intro->x25519_pub, a_feedback_public);
    EXPECT_EQ(envelope.recipient_mailbox_id, b.mailbox());
  }
  EXPECT_EQ(opened_by_b(), (std::vector<std::string>{"[Feedback] first", "[Feedback] second", "[Feedback] third"}));
  EXPECT_EQ(queued_rows(), 0);

  const auto draining = capture.events_with_message("draining queued feedback");
  ASSERT_EQ(draining.size(), 1u);
  EXPECT_EQ(draining[0].level, base::log::Level::kInfo);
  EXPECT_EQ(draining[0].field("count"), "3");
  EXPECT_EQ(fields_of(capture.events_with_message("queued feedback sent and deleted"), "key"),
            (std::vector<std::string>{"feedback_queue:0001:1", "feedback_queue:0002:1", "feedback_queue:0003:1"}));
  EXPECT_EQ(capture.events().size(), 4u);
}

// The second send is refused by its outbox insert (the only long envelope): the rows around it go,
// it stays, and the next drain sends it.
TEST_F(QueuedFeedback, AFailedSendKeepsOnlyThatRowForTheNextDrain) {
  base::log::ScopedCapture capture(kCaptureAll);
  const std::string long_text(3000, 'x');
  queue("feedback_queue:1:1", "one");
  queue("feedback_queue:2:1", long_text);
  queue("feedback_queue:3:1", "three");
  sql(a, "CREATE TEMP TRIGGER refuse_long_send BEFORE INSERT ON outbox WHEN length(NEW.envelope_blob) > 2000 "
         "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
  drain();

  EXPECT_EQ(a.text("SELECT group_concat(key, ',') FROM metadata WHERE key LIKE 'feedback_queue:%'"),
            "feedback_queue:2:1");
  EXPECT_EQ(opened_by_b(), (std::vector<std::string>{"[Feedback] one", "[Feedback] three"}));
  EXPECT_EQ(fields_of(capture.events_with_message("queued feedback sent and deleted"), "key"),
            (std::vector<std::string>{"feedback_queue:1:1", "feedback_queue:3:1"}));
  const auto failed = capture.events_with_message("queued feedback retry failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kWarn);
  EXPECT_EQ(failed[0].field("key"), "feedback_queue:2:1");
  EXPECT_NE(failed[0].field("error").find("outbox refused"), std::string::npos) << failed[0].field("error");
  EXPECT_EQ(capture.events().size(), 4u);  // draining, two sent, one failed

  sql(a, "DROP TRIGGER refuse_long_send");
  drain();
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_EQ(opened_by_b().back(), "[Feedback] " + long_text);
}

// A send that succeeded but whose delete failed is said as such, not as "deleted"; the row stays and
// goes out again: a duplicate rather than a lost feedback.
TEST_F(QueuedFeedback, AFailedDeleteWarnsKeepsTheRowAndSendsItAgain) {
  base::log::ScopedCapture capture(kCaptureAll);
  queue("feedback_queue:1:1", "one");
  queue("feedback_queue:2:1", "two");
  queue("feedback_queue:3:1", "three");
  sql(a, "CREATE TEMP TRIGGER keep_second BEFORE DELETE ON metadata WHEN OLD.key = 'feedback_queue:2:1' "
         "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  drain();

  EXPECT_EQ(outbox_rows(), 3);
  EXPECT_EQ(a.text("SELECT group_concat(key, ',') FROM metadata WHERE key LIKE 'feedback_queue:%'"),
            "feedback_queue:2:1");
  EXPECT_EQ(fields_of(capture.events_with_message("queued feedback sent and deleted"), "key"),
            (std::vector<std::string>{"feedback_queue:1:1", "feedback_queue:3:1"}));
  const auto kept = capture.events_with_message("queued feedback sent but not deleted");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, base::log::Level::kWarn);
  EXPECT_EQ(kept[0].field("key"), "feedback_queue:2:1");
  EXPECT_NE(kept[0].field("error").find("delete refused"), std::string::npos) << kept[0].field("error");

  sql(a, "DROP TRIGGER keep_second");
  drain();
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_EQ(opened_by_b(),
            (std::vector<std::string>{"[Feedback] one", "[Feedback] two", "[Feedback] three", "[Feedback] two"}));
}

// Each condition that stops the drain before its first send: nothing goes out, every row stays,
// and exactly the one warning is written.
TEST_F(QueuedFeedback, EachStopConditionSendsNothingAndKeepsEveryRow) {
  struct Case {
    const char* name;
    std::function<void(FeedbackRoad&)> arrange;
    const char* warning;
    bool read_queue = true;  // the queue itself was read, so the drain announced its rows
  };
  const auto feedback_agent_mailbox = [](const std::string& text) {
    return [text](FeedbackRoad& f) {
      sql(f.a, "UPDATE metadata SET value = ?1 WHERE key = 'feedback_mailbox_id'", {text});
      sql(f.a, "UPDATE contacts SET mailbox_id = ?1 WHERE contact_id = 'feedback-agent'", {text});
    };
  };
  const std::string not_configured = "drain_and_send_queued_feedback: feedback_mailbox_id not configured";
  const std::string no_contact = "drain_and_send_queued_feedback: feedback-agent contact not found";
  const std::string bad_hex = "drain_and_send_queued_feedback: invalid feedback_mailbox_id hex";
  const Case cases[] = {
      {"queue row unreadable",
       [](FeedbackRoad& f) { sql(f.a, "INSERT INTO metadata (key, value) VALUES ('feedback_queue:9', X'00')"); },
       "failed to read feedback queue", false},
      {"mailbox id missing", [](FeedbackRoad& f) { sql(f.a, "DELETE FROM metadata WHERE key = 'feedback_mailbox_id'"); },
       not_configured.c_str()},
      {"mailbox id empty",
       [](FeedbackRoad& f) { sql(f.a, "UPDATE metadata SET value = '' WHERE key = 'feedback_mailbox_id'"); },
       not_configured.c_str()},
      {"mailbox id unreadable",
       [](FeedbackRoad& f) { sql(f.a, "UPDATE metadata SET value = X'01' WHERE key = 'feedback_mailbox_id'"); },
       not_configured.c_str()},
      // The lookup comes before the decoding: a text that is not even hexadecimal reports the contact.
      {"no contact, not hex",
       [](FeedbackRoad& f) { sql(f.a, "UPDATE metadata SET value = 'not hex' WHERE key = 'feedback_mailbox_id'"); },
       no_contact.c_str()},
      {"no contact, another mailbox",
       [](FeedbackRoad& f) {
         sql(f.a, "UPDATE metadata SET value = ?1 WHERE key = 'feedback_mailbox_id'", {std::string(64, 'a')});
       },
       no_contact.c_str()},
      // Stored mailbox ids are lower case: the stored text is looked up unchanged.
      {"no contact, other case",
       [](FeedbackRoad& f) {
         std::string upper = f.b_mailbox_hex;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         sql(f.a, "UPDATE metadata SET value = ?1 WHERE key = 'feedback_mailbox_id'", {upper});
       },
       no_contact.c_str()},
      {"contact with a non-hex id", feedback_agent_mailbox("zz" + std::string(62, 'a')), bad_hex.c_str()},
      {"contact with a 31-byte id", feedback_agent_mailbox(std::string(62, 'a')), bad_hex.c_str()},
      {"contact with an odd-length id", feedback_agent_mailbox(std::string(63, 'a')), bad_hex.c_str()},
      {"pre-shared key unreadable",
       [](FeedbackRoad& f) { sql(f.a, "UPDATE pairing_keys SET psk_encrypted = X'00' WHERE contact_id = 'feedback-agent'"); },
       "drain_and_send_queued_feedback: no PSK session for feedback agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackRoad f;
    f.arrange();
    f.queue("feedback_queue:1:1", "one");
    f.queue("feedback_queue:2:1", "two");
    c.arrange(f);
    const auto rows_before = f.a.count("SELECT COUNT(*) FROM metadata");
    base::log::ScopedCapture capture(kCaptureAll);
    f.drain();

    EXPECT_EQ(f.outbox_rows(), 0);
    EXPECT_EQ(f.a.count("SELECT COUNT(*) FROM metadata"), rows_before);
    const auto warned = capture.events_with_message(c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
    EXPECT_EQ(capture.events_with_message("draining queued feedback").size(), c.read_queue ? 1u : 0u);
    EXPECT_EQ(capture.events().size(), c.read_queue ? 2u : 1u);
  }
}

// Nothing is queued and nothing is configured either: a drain that went on to read the feedback
// agent's mailbox id would say it is not configured.
TEST_F(QueuedFeedback, AnEmptyQueueReadsNoMetadataAndLogsNothing) {
  sql(a, "DELETE FROM metadata WHERE key = 'feedback_mailbox_id'");
  base::log::ScopedCapture capture(kCaptureAll);
  drain();
  EXPECT_TRUE(capture.events().empty());
}

// Keys that a LIKE 'feedback_queue:%' pattern would also take ('_' is any character, case is
// ignored) are not feedback: the drain neither sends nor deletes them.
TEST_F(QueuedFeedback, LookalikeKeysAreNeitherSentNorDeleted) {
  queue("feedbackXqueue:1", "not feedback");
  queue("FEEDBACK_QUEUE:1", "not feedback either");
  queue("x:feedback_queue:1", "nor this");
  queue("feedback_queue:1:1", "real");
  drain();

  EXPECT_EQ(opened_by_b(), (std::vector<std::string>{"[Feedback] real"}));
  EXPECT_EQ(a.text("SELECT group_concat(key, ',') FROM (SELECT key FROM metadata WHERE key LIKE '%queue:1' "
                   "ORDER BY key)"),
            "FEEDBACK_QUEUE:1,feedbackXqueue:1,x:feedback_queue:1");
}

TEST_F(QueuedFeedback, TheQueueListsExactPrefixRowsInKeyOrderOrFailsWhole) {
  queue("feedback_queue:b", "2");
  queue("feedbackXqueue:a", "lookalike");
  queue("feedback_queue:a", "1");
  queue("feedback_queue", "no colon");
  auto listed = agent::mcp::list_feedback_queue(*a.core->db);
  ASSERT_TRUE(listed);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*listed, (Rows{{"feedback_queue:a", "1"}, {"feedback_queue:b", "2"}}));

  sql(a, "INSERT INTO metadata (key, value) VALUES ('feedback_queue:c', X'00')");
  auto failed = agent::mcp::list_feedback_queue(*a.core->db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), agent::AgentErrorKind::kDatabase);
}

// Without a usable identity record there is no introduction, but the rows still go out.
TEST_F(QueuedFeedback, AnIdentityWithoutA32BytePublicKeySendsWithoutIntroduction) {
  sql(a, "UPDATE identity SET pubkey = substr(pubkey, 1, 31)");
  queue("feedback_queue:1:1", "one");
  drain();
  const auto envelopes = queued_envelopes(a);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_FALSE(envelopes[0].sender_intro);
  EXPECT_EQ(queued_rows(), 0);
}

// An identity service whose first signing-key load waits at a gate: a way to hold a drain between
// its checks and its first send.
class GatedIdentity final : public agent::IdentityService {
 public:
  explicit GatedIdentity(std::shared_ptr<agent::IdentityService> inner) : inner_(std::move(inner)) {}
  asio::awaitable<agent::Result<void>> create_identity(std::optional<std::string> name) override {
    co_return co_await inner_->create_identity(std::move(name));
  }
  asio::awaitable<agent::Result<void>> set_display_name(std::string name) override {
    co_return co_await inner_->set_display_name(std::move(name));
  }
  asio::awaitable<agent::Result<agent::IdentityRow>> get_identity() override { co_return co_await inner_->get_identity(); }
  asio::awaitable<agent::Result<bool>> has_identity() override { co_return co_await inner_->has_identity(); }
  asio::awaitable<agent::Result<agent::SigningKey>> load_signing_key() override {
    if (!entered_once_.exchange(true)) {
      entered.set_value();
      co_await gate.cancelled();
    }
    co_return co_await inner_->load_signing_key();
  }

  std::promise<void> entered;
  base::CancellationToken gate;

 private:
  std::shared_ptr<agent::IdentityService> inner_;
  std::atomic<bool> entered_once_{false};
};

TEST_F(QueuedFeedback, ADrainStartedWhileAnotherRunsReturnsAtOnceAndEveryRowGoesOnce) {
  queue("feedback_queue:1:1", "one");
  queue("feedback_queue:2:1", "two");
  queue("feedback_queue:3:1", "three");
  auto gated = std::make_shared<GatedIdentity>(a.core->identity);
  a.core->identity = gated;
  base::log::ScopedCapture capture(kCaptureAll);

  auto first = asio::co_spawn(runtime.executor(), drain_and_send_queued_feedback(*a.core), asio::use_future);
  ASSERT_EQ(gated->entered.get_future().wait_for(kBound), std::future_status::ready);
  auto second = asio::co_spawn(runtime.executor(), drain_and_send_queued_feedback(*a.core), asio::use_future);
  const auto second_done = second.wait_for(kBound);
  gated->gate.cancel();
  ASSERT_EQ(second_done, std::future_status::ready);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);

  EXPECT_EQ(outbox_rows(), 3);
  EXPECT_EQ(queued_rows(), 0);
  const auto refused = capture.events_with_message("queued feedback drain already running");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, base::log::Level::kDebug);

  // The claim went with the first drain: a later one runs.
  queue("feedback_queue:4:1", "four");
  drain();
  EXPECT_EQ(outbox_rows(), 4);
}

// OpenSSL's HKDF-SHA256 without salt, one 32-byte block: the oracle of the derivation.
std::array<std::uint8_t, 32> openssl_hkdf(std::span<const std::uint8_t> ikm, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The secret is the clamped HKDF output (whatever bits the output had), the public half its
// base-point multiple, and the same seed always gives the same pair.
class FeedbackKeys : public ::testing::Test, public FeedbackRoad {
 protected:
  void SetUp() override { arrange(); }
};

TEST_F(FeedbackKeys, ThePairIsTheClampedHkdfOfTheSeedAndItsPublicHalf) {
  for (std::uint8_t fill : {0x00, 0x01, 0x7f, 0xff}) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill ^ (i * 29));
    SCOPED_TRACE(int(fill));
    std::array<std::uint8_t, 32> expected = openssl_hkdf(seed, "tavrel-feedback-x25519-v1");
    expected[0] &= 248;
    expected[31] = static_cast<std::uint8_t>((expected[31] & 63) | 64);
    const agent::FeedbackX25519 pair = agent::derive_feedback_x25519(seed);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pair.secret.data()));
    EXPECT_EQ(pair.secret.data()[0] & 7, 0);
    EXPECT_EQ(pair.secret.data()[31] & 0xc0, 0x40);
    std::array<std::uint8_t, 32> base_multiple{};
    crypto_scalarmult_base(base_multiple.data(), expected.data());
    EXPECT_EQ(pair.public_key, base_multiple);
    EXPECT_EQ(agent::derive_feedback_x25519(seed).public_key, pair.public_key);
  }
}

TEST_F(FeedbackKeys, TheIntroductionNamesTheIdentityKeyAndTheDerivedPublicHalf) {
  const auto intro = a.run(derive_feedback_keys(*a.core));
  ASSERT_TRUE(intro);
  EXPECT_EQ(intro->ed25519_pubkey, a.public_key());
  EXPECT_EQ(intro->x25519_pub, agent::derive_feedback_x25519(seed_of(a)).public_key);
}

TEST_F(FeedbackKeys, NoIntroductionWithoutAUsableIdentity) {
  struct Case {
    const char* name;
    std::function<void(MessagingAgent&)> arrange;
  };
  const Case cases[] = {
      {"no identity", [](MessagingAgent& m) { sql(m, "DELETE FROM identity"); }},
      {"record unreadable", [](MessagingAgent& m) { sql(m, "UPDATE identity SET tavrel_id = X'00'"); }},
      {"public key of 31 bytes", [](MessagingAgent& m) { sql(m, "UPDATE identity SET pubkey = substr(pubkey, 1, 31)"); }},
      {"seed cannot be opened", [](MessagingAgent& m) { ASSERT_TRUE(m.keystore->delete_master_key()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessagingAgent fresh(clock, runtime);
    c.arrange(fresh);
    EXPECT_FALSE(fresh.run(derive_feedback_keys(*fresh.core)));
  }
}

}  // namespace
}  // namespace tavrel::test
