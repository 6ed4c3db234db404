#pragma once
// Two paired agents for the inbound pipeline tests: A seals payloads with its real crypto service
// (or sends through the send use case), B receives them through its agent core's handle_incoming.
// B's notification channel and push bus are followed from the start, so every announcement counts.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/storage/sql_rows.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/use_cases/handle_incoming.hpp"
#include "agent/use_cases/send_message.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class InboundFixture : public ::testing::Test {
 public:
  AgentPairFixture pair;
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  base::BroadcastReceiver<agent::NotificationEvent> notifications = b.core->notification->subscribe();
  base::BroadcastReceiver<agent::PushBusEvent> pushes = b.core->push_bus->subscribe();

  // A's payload for B, sealed with A's session (which moves on).
  protocol::Envelope seal(protocol::ContentType type, Bytes body, std::optional<nlohmann::json> metadata = std::nullopt) {
    protocol::PlaintextPayload p;
    p.content_type = type;
    p.body = std::move(body);
    p.metadata = std::move(metadata);
    auto sealed = a.run(a.core->crypto->encrypt(b.mailbox(), p));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  protocol::Envelope seal_text(std::string_view text, std::optional<std::string> key = std::nullopt) {
    std::optional<nlohmann::json> meta;
    if (key) meta = nlohmann::json{{"tavrel_delivery_idempotency_key", *key}};
    return seal(protocol::ContentKind::Text, bytes_of(text), meta);
  }
  // Signs `envelope` again with A's identity key, after a test changed a covered field.
  void resign_by_a(protocol::Envelope& envelope) {
    auto key = a.run(a.core->identity->load_signing_key());
    ASSERT_TRUE(key);
    agent::sign_envelope(envelope, *key);
  }

  agent::Result<void> deliver(protocol::Envelope envelope) { return deliver_to(b, std::move(envelope)); }
  agent::Result<void> deliver_to(MessagingAgent& to, protocol::Envelope envelope) {
    return to.run(to.core->handle_incoming->handle_incoming(std::move(envelope)));
  }

  // Announcements seen since the last call.
  std::vector<agent::NotificationEvent> take_notifications() {
    std::vector<agent::NotificationEvent> out;
    while (auto e = notifications.try_receive()) {
      if (*e) out.push_back(**e);
    }
    return out;
  }
  std::vector<agent::PushBusEvent> take_pushes() {
    std::vector<agent::PushBusEvent> out;
    while (auto e = pushes.try_receive()) {
      if (*e) out.push_back(**e);
    }
    return out;
  }
  static std::vector<std::string> outbox_types(MessagingAgent& agent) {
    auto rows = agent.core->db->with_connection([](agent::Connection& c) {
      return agent::sql::rows<std::string>(
          c, "SELECT m.content_type FROM outbox o JOIN messages m ON m.message_id = o.message_id ORDER BY o.rowid", {},
          [](const agent::Statement& s) { return s.get<std::string>(0); });
    });
    return rows ? *rows : std::vector<std::string>{"<error>"};
  }
  // The queued envelopes of `agent` with this content type, oldest first.
  static std::vector<protocol::Envelope> outbox_of(MessagingAgent& agent, const std::string& type) {
    std::vector<protocol::Envelope> out;
    const agent::SqlValue t[] = {type};
    auto rows = agent.core->db->with_connection([&](agent::Connection& c) {
      return agent::sql::rows<agent::Blob>(
          c, "SELECT o.envelope_blob FROM outbox o JOIN messages m ON m.message_id = o.message_id "
             "WHERE m.content_type = ?1 ORDER BY o.rowid", t,
          [](const agent::Statement& s) { return s.get<agent::Blob>(0); });
    });
    for (const auto& blob : *rows) out.push_back(*protocol::decode_envelope(blob));
    return out;
  }
  // Waits (briefly) until `sql` counts `want` rows at `agent`; the last count read.
  static std::int64_t wait_count(MessagingAgent& agent, const std::string& sql, std::int64_t want) {
    std::int64_t n = -1;
    for (int i = 0; i < 200; ++i) {
      n = agent.count(sql);
      if (n == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }
};

}  // namespace tavrel::test
