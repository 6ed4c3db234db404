/*
 * Pins the text and JSON that the dispatcher shows for messages: delivery labels, previews, the
 * transport_constraint argument and the not-available answer. Most tests run a table of inputs
 * against one function and print the failing row's input. Refusals are compared word for word, so
 * a change of wording in the implementation has to be repeated here. The tests of labels, previews
 * and arguments work on plain values; only the delivered_via test needs a database, which it fills
 * through AgentDb before reading back.
 */
#include "agent/mcp/dispatcher/message_presentation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/i18n/catalogue.hpp"
#include "agent/services/messaging.hpp"
#include "tests/agent/mcp/dispatcher/agent_db.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Status is matched exactly, so "Delivered" and "delivered " are both unknown. The path matters
// once the status is "delivered": "lan" and "mesh" have labels of their own, and other values,
// including none, "" and "LAN", fall back to relay_routed. "sending" with "mesh" therefore stays
// queued_local.
TEST(MessagePresentation, DeliveryLabels) {
  const std::optional<std::string_view> none;
  const struct {
    const char* status;
    std::optional<std::string_view> via;
    const char* label;
  } cases[] = {
      {"sending", none, "queued_local"},       {"sending", "mesh", "queued_local"},
      {"sent", "lan", "sent_to_relay"},        {"delivered", "lan", "lan_delivered"},
      {"delivered", "mesh", "mesh_delivered"}, {"delivered", "p2p", "relay_routed"},
      {"delivered", "relay", "relay_routed"},  {"delivered", none, "relay_routed"},
      {"delivered", "LAN", "relay_routed"},    {"delivered", "", "relay_routed"},
      {"failed", "mesh", "failed"},            {"unsupported", none, "unsupported"},
      {"Delivered", "lan", "unknown"},         {"received", none, "unknown"},
      {"", none, "unknown"},                   {"delivered ", "lan", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_state_label(c.status, c.via), c.label) << c.status << " / " << c.via.value_or("(none)");
  }
}

TEST(MessagePresentation, UnsupportedMessagesShowTheTwoLanguageText) {
  const auto catalogues = i18n::load_catalogues();
  // The expected preview is built from the catalogues and then compared with a literal, so an
  // edited translation fails here first. The table below reuses the joined text.
  const std::string joined = i18n::catalogue_lookup(catalogues, i18n::kEnglish, "message_unsupported") + " / " +
                             i18n::catalogue_lookup(catalogues, i18n::kChinese, "message_unsupported");
  EXPECT_EQ(joined,
            "Unsupported content. Please upgrade Tavrel. / 对方发送了当前版本不支持的内容，请升级 Tavrel");

  const struct {
    const char* status;
    std::optional<std::string> stored;
    std::optional<std::string> shown;
  } cases[] = {
      {"unsupported", "stored preview", joined},
      {"unsupported", std::nullopt, joined},
      {"Unsupported", "stored preview", "stored preview"},
      {"received", "hello", "hello"},
      {"delivered", std::nullopt, std::nullopt},
  };
  // The status alone decides. "unsupported" replaces a stored preview and also fills in a missing
  // one, while "Unsupported" leaves the stored text as it is.
  for (const auto& c : cases) {
    MessageRow row;
    row.status = c.status;
    row.preview = c.stored;
    EXPECT_EQ(message_display_preview(row), c.shown) << c.status;
  }
}

TEST(MessagePresentation, DeliveredViaFromTheDatabase) {
  test::AgentDb agent;
  agent.add_contact("ann");
  agent.add_message({.message_id = "m-null", .contact_id = "ann", .direction = "outgoing", .status = "delivered"});
  agent.add_message({.message_id = "m-mesh", .contact_id = "ann", .direction = "outgoing", .status = "delivered",
                     .delivered_via = "mesh"});
  const struct {
    const char* id;
    std::optional<std::string> via;
  } cases[] = {{"m-unknown", std::nullopt}, {"m-null", std::nullopt}, {"m-mesh", "mesh"}, {"", std::nullopt}};
  // An unknown or empty id is not an error: it gives a successful result holding no value, the
  // same as a row whose column was never set. The outer result is asserted before the inner
  // optional is compared.
  for (const auto& c : cases) {
    auto via = message_delivered_via(*agent.core, c.id);
    ASSERT_TRUE(via) << c.id << ": " << via.error().display();
    EXPECT_EQ(*via, c.via) << c.id;
  }

  agent.add_message({.message_id = "m-blob", .contact_id = "ann", .direction = "outgoing", .status = "delivered"});
  // A blob literal gives the column a value of the wrong type. The read must report that as a
  // database error, not convert it to text or pass it off as no value.
  agent.exec("UPDATE messages SET delivered_via = x'6d657368' WHERE message_id = 'm-blob'");
  auto mistyped = message_delivered_via(*agent.core, "m-blob");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().display(), "database: Invalid column type Blob at index: 0, name: delivered_via");
}

// The value is quoted as received, with no trimming or case folding: " any" appears in the message
// with its leading space.
std::string not_recognized(std::string_view value) {
  return "messaging: transport_constraint='" + std::string(value) +
         "' is not a recognized value. Use one of: 'any' (default, Tavrel picks the fastest available path), "
         "'local_only' (only deliver to a same-host recipient; fail if no local recipient is reachable), or "
         "'lan_or_local' (same-host or same-LAN only; never use the internet relay).";
}

// The type is the JSON type's word, and integers and floats share one: 3 and 0.5 are both reported
// as "number".
std::string not_a_string(std::string_view type) {
  return "messaging: transport_constraint must be a string ('any' | 'local_only' | 'lan_or_local') if you set it; "
         "received a JSON " +
         std::string(type) + ". Omit the field to use the default ('any'), which lets Tavrel pick the fastest "
         "available path.";
}

TEST(MessagePresentation, TransportConstraintArgument) {
  // Two-element lists that start with a string become the members of a JSON object, so each call
  // gives a complete arguments object with the tested value in place.
  const auto with = [](ordered_json value) {
    return ordered_json{{"contact_id", "c"}, {"transport_constraint", value}};
  };
  const struct {
    const char* why;
    ordered_json arguments;
    std::string outcome;  // the constraint's text, or the error's display
  } cases[] = {
      {"absent", ordered_json{{"contact_id", "c"}}, "any"},
      {"null", with(nullptr), "any"},
      {"arguments no object", ordered_json::array({"local_only"}), "any"},
      {"arguments null", ordered_json(), "any"},
      {"any", with("any"), "any"},
      {"local_only", with("local_only"), "local_only"},
      {"lan_or_local", with("lan_or_local"), "lan_or_local"},
      {"upper case", with("LOCAL_ONLY"), not_recognized("LOCAL_ONLY")},
      {"the fourth constraint", with("p2p_or_lan_or_local"), not_recognized("p2p_or_lan_or_local")},
      {"empty text", with(""), not_recognized("")},
      {"padded", with(" any"), not_recognized(" any")},
      {"true", with(true), not_a_string("bool")},
      {"integer", with(3), not_a_string("number")},
      {"float", with(0.5), not_a_string("number")},
      {"array", with(ordered_json::array({"any"})), not_a_string("array")},
      {"object", with(ordered_json{{"mode", "any"}}), not_a_string("object")},
  };
  // One outcome column serves both branches. A row that parses when it should be refused, or the
  // reverse, still fails, because a constraint's text never equals a refusal.
  for (const auto& c : cases) {
    auto parsed = parse_transport_constraint(c.arguments);
    if (parsed) {
      EXPECT_EQ(transport_constraint_text(*parsed), c.outcome) << c.why;
    } else {
      EXPECT_EQ(parsed.error().kind(), AgentErrorKind::kMessaging) << c.why;
      EXPECT_EQ(parsed.error().display(), c.outcome) << c.why;
    }
  }
}

TEST(MessagePresentation, NotAvailableMembersInOrder) {
  // The dumped text is compared so that member order counts. This order is not the alphabetical
  // one that nlohmann's default object type would give.
  EXPECT_EQ(not_available_response("voice_call", "Voice calls arrive later.").dump(),
            R"({"status":"not_available","message":"Voice calls arrive later.","feature":"voice_call",)"
            R"("available_in":"upcoming release"})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
