#pragma once
// The message tools over one real agent.db (ToolFixture) with rows written as the store writes them:
// previews and bodies sealed under the agent's master key.

#include <sodium.h>

#include <array>
#include <optional>
#include <string>

#include "agent/services/messaging.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {

struct StoredMessage {
  std::string id{};
  std::string contact_id{};
  std::string direction = "incoming";
  std::string content_type = "Text";
  std::string status = "received";
  std::int64_t created_at = 1'780'000'000;
  std::optional<std::string> body{};
  std::optional<std::string> preview{};
  std::optional<std::string> delivered_via{};
};

class MessageToolFixture : public ToolFixture {
 protected:
  // Keys come from a seed counted per test, so that each contact's id, which a search also
  // matches, is the same on every run: with random keys a search for "An" sometimes found a
  // contact whose id held those letters.
  std::string add_contact(const std::string& name) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed[0] = ++contacts_added_;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    auto id = block_on(runtime_, core_->contacts->add_contact(pk, name, "test"));
    if (!id) {
      ADD_FAILURE() << id.error().display();
      return {};
    }
    return *id;
  }

  void store(const StoredMessage& m) {
    const auto sealed = [&](const std::optional<std::string>& text, std::string_view purpose) -> agent::SqlValue {
      if (!text) return std::monostate{};
      return agent::Blob(*agent::seal_with_purpose(*keystore_, *text, purpose));
    };
    auto done = core_->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at, "
        "plaintext_preview, plaintext_body_encrypted, delivered_via) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {m.id, m.contact_id, m.direction, m.content_type, m.status, m.created_at,
         sealed(m.preview, agent::kPurposePreview), sealed(m.body, agent::kPurposeBody),
         m.delivered_via ? agent::SqlValue(*m.delivered_via) : agent::SqlValue(std::monostate{})});
    ASSERT_TRUE(done) << done.error().display();
  }

  std::string status_of(const std::string& id) {
    auto row = block_on(runtime_, core_->messaging->get_message(id));
    return row && *row ? (*row)->status : "<none>";
  }

  // Every later write to messages fails: a call that writes nothing still succeeds.
  void refuse_message_writes() {
    sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'messages are read-only'); "
        "END");
  }

  std::int64_t now() { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

 private:
  std::uint8_t contacts_added_ = 0;
};

}  // namespace tavrel::test
