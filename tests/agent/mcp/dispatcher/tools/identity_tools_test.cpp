// The identity and settings tools over a real agent.db: the identity views before and after the
// identity exists, the display name's trimming and bound, the rollback flag, the locale table and
// the telemetry rows, with database failures raised by triggers.
#include <gtest/gtest.h>

#include <string>

#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test::identity_tools_test {
namespace {

using nlohmann::ordered_json;

// Shared by the two answers that carry it, the info view and the short-id view, and compared in
// full there, so a change of wording in either tool fails the test.
constexpr const char* kIdNote =
    "Tavrel ID is a personal identifier. It CANNOT be used to search or add friends. To add friends, generate an "
    "invite link or pairing code.";

// One fixture serves two suites through the aliases below, so identity tests and settings tests
// run under separate names but use the same helpers.
class IdentityToolsFixture : public ToolFixture {
 protected:
  // Returns void because ASSERT_TRUE needs a function without a result. A failed assertion leaves
  // only this helper; the calling test goes on.
  void create_identity(std::optional<std::string> name) {
    auto done = block_on(runtime_, core_->identity->create_identity(std::move(name)));
    ASSERT_TRUE(done) << done.error().display();
  }
  // Reads the row itself and not a tool's answer, so a test can hold what a tool shows against
  // what is stored.
  std::string tavrel_id() { return query_text(*core_, "SELECT tavrel_id FROM identity"); }
  // The key is pasted into the SQL text, so it must be a plain word without quotes.
  std::string metadata(const std::string& key) {
    return query_text(*core_, "SELECT value FROM metadata WHERE key = '" + key + "'");
  }
  // Every later write of `key` to metadata fails with "refused".
  void refuse_metadata_key(const std::string& key) {
    // The trigger fires on INSERT, which in SQLite includes INSERT OR REPLACE and upserts over an
    // existing row, but not a plain UPDATE. The key becomes part of the trigger's name, so it must
    // fit in an identifier and can be refused only once per database.
    sql("CREATE TRIGGER refuse_" + key + " BEFORE INSERT ON metadata WHEN NEW.key = '" + key +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
};

using IdentityTools = IdentityToolsFixture;
using SettingsTools = IdentityToolsFixture;

TEST_F(IdentityTools, ViewsFailBeforeTheIdentityExistsAndCreateNothing) {
  for (const char* tool :
       {"tavrel_identity_info", "tavrel_identity_intro", "tavrel_tavrel_id", "tavrel_identity_set_display_name"}) {
    SCOPED_TRACE(tool);
    // The one argument set goes to all four tools. Its name is valid, so the setter has nothing
    // but the missing identity to complain of.
    EXPECT_EQ(value_of(tool, {{"display_name", "Ada"}}), "error: not found: identity not created");
  }
  // Neither the views nor the setter may create the identity as a side effect.
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM identity"), 0);
}

TEST_F(IdentityTools, ViewsShowTheStoredIdentity) {
  create_identity("Ada");
  const std::string id = tavrel_id();
  // With eight characters or fewer, the short form would equal the whole id and the check on
  // `short` below would prove nothing.
  ASSERT_GT(id.size(), 8u);
  const std::string device = query_text(*core_, "SELECT device_id FROM identity");
  // Comparing dumped text also fixes the order of the members, because ordered_json keeps them as
  // written.
  EXPECT_EQ(value_of("tavrel_identity_info"),
            ordered_json({{"tavrel_id", id}, {"display_name", "Ada"}, {"device_id", device}, {"note", kIdNote}}).dump());
  EXPECT_EQ(value_of("tavrel_identity_intro"),
            ordered_json({{"intro", "Hi, I'm Ada on Tavrel."}, {"tavrel_id", id}}).dump());
  EXPECT_EQ(value_of("tavrel_tavrel_id"),
            ordered_json({{"tavrel_id", id}, {"short", id.substr(0, 8)}, {"note", kIdNote}}).dump());
  // An id shorter than eight characters is its own short form.
  sql("UPDATE identity SET tavrel_id = 'abc', device_id = NULL");
  EXPECT_EQ(call("tavrel_tavrel_id").value()["short"], "abc");
  // A NULL device id in the row is shown as JSON null, not as an empty string.
  EXPECT_EQ(call("tavrel_identity_info").value()["device_id"], nullptr);
}

TEST_F(IdentityTools, DisplayNameIsTrimmedBoundedOrCleared) {
  create_identity("Ada");
  std::string cjk_128;
  // The character takes three bytes in UTF-8, so the name is 128 characters but 384 bytes: it is
  // accepted only if the bound counts characters.
  for (int i = 0; i < 128; ++i) cjk_128 += "名";
  struct Case {
    ordered_json args;
    ordered_json shown;  // the name answered, or null
    const char* error;   // or the error, with the earlier name kept
  };
  // The cases run in order on one identity and lean on each other. The refused name of 129
  // characters must leave the 128-character one in place, and "Bo" is set again before each later
  // clearing so that there is a name to clear. Blank, absent and non-string names all clear it.
  const Case cases[] = {
      {{{"display_name", "  Alice \t"}}, "Alice", nullptr},
      {{{"display_name", cjk_128}}, cjk_128, nullptr},
      {{{"display_name", cjk_128 + "名"}}, cjk_128, "error: identity: display name too long (max 128 characters)"},
      {{{"display_name", "   "}}, nullptr, nullptr},
      {{{"display_name", "Bo"}}, "Bo", nullptr},
      {ordered_json::object(), nullptr, nullptr},
      {{{"display_name", "Bo"}}, "Bo", nullptr},
      {{{"display_name", 7}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string answer = value_of("tavrel_identity_set_display_name", c.args);
    if (c.error != nullptr) {
      EXPECT_EQ(answer, c.error);
    } else {
      EXPECT_EQ(answer, ordered_json({{"tavrel_id", tavrel_id()},
                                      {"display_name", c.shown},
                                      {"note",
                                       "This name is shown to contacts on invites and outbound messages unless they "
                                       "set a private alias for you in their address book."}})
                            .dump());
    }
    // Reads the name back through another tool, so the setter's answer alone is not taken as
    // proof. After the refused case this shows the name set before it.
    EXPECT_EQ(call("tavrel_identity_info").value()["display_name"], c.shown);
  }
  // The last case cleared the name, so the introduction falls back to "Tavrel User".
  EXPECT_EQ(call("tavrel_identity_intro").value()["intro"], "Hi, I'm Tavrel User on Tavrel.");
}

TEST_F(IdentityTools, RollbackWritesTheFlagAndReportsAFailedWrite) {
  const std::string expected =
      R"({"status":"rolled_back","unified_identity_enabled":false,"next_steps":"Restart all MCP hosts )"
      R"((OpenClaw/Claude Desktop/Hermes/Cursor/Codex) so they re-init per-host caches in legacy mode. To re-enable )"
      R"(unified mode, set the metadata flag back to 'true' via SQL or future tavrel_identity_unify tool."})";
  EXPECT_EQ(value_of("tavrel_identity_rollback"), expected);
  // Rolling back twice gives the same answer: a flag that is already false is no error.
  EXPECT_EQ(value_of("tavrel_identity_rollback"), expected);
  EXPECT_EQ(metadata("unified_identity_enabled"), "false");
  // Puts the flag back to true first; otherwise it would read "false" after the refused write too,
  // and the last check could not tell a failed write from a successful one.
  sql("UPDATE metadata SET value = 'true' WHERE key = 'unified_identity_enabled'");
  refuse_metadata_key("unified_identity_enabled");
  EXPECT_EQ(value_of("tavrel_identity_rollback"), "error: messaging: metadata write: database: refused");
  EXPECT_EQ(metadata("unified_identity_enabled"), "true");
}

TEST_F(SettingsTools, LanguageIsOneOfTwoCodesAfterTrimming) {
  constexpr const char* kEnglish = R"({"preferred_locale":"en","note":"Chatbox output language set to English."})";
  constexpr const char* kChinese = R"({"preferred_locale":"zh-CN","note":"已将聊天界面语言设置为中文。"})";
  struct Case {
    ordered_json args;
    const char* answer;
    const char* stored_after;
  };
  // Each refused case expects the code stored by the last accepted one, here "en" from "en-GB" and
  // "en-US". Trimming covers the ideographic space U+3000 as well as ASCII blanks, and the error
  // quotes the trimmed text. Matching is exact on case and separator, so "ZH-CN" and "en_US" fail,
  // while an absent or non-string locale is treated as empty.
  const Case cases[] = {
      {{{"locale", " zh "}}, kChinese, "zh-CN"},
      {{{"locale", "en-GB"}}, kEnglish, "en"},
      {{{"locale", "\u3000zh-Hans\n"}}, kChinese, "zh-CN"},
      {{{"locale", "en-US"}}, kEnglish, "en"},
      {{{"locale", "ZH-CN"}}, "error: messaging: unsupported locale 'ZH-CN': use 'en' or 'zh-CN'", "en"},
      {{{"locale", " en_US "}}, "error: messaging: unsupported locale 'en_US': use 'en' or 'zh-CN'", "en"},
      {{{"locale", "fr"}}, "error: messaging: unsupported locale 'fr': use 'en' or 'zh-CN'", "en"},
      {ordered_json::object(), "error: messaging: unsupported locale '': use 'en' or 'zh-CN'", "en"},
      {{{"locale", 1}}, "error: messaging: unsupported locale '': use 'en' or 'zh-CN'", "en"},
      {{{"locale", "zh-CN"}}, kChinese, "zh-CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("tavrel_settings_set_language", c.args), c.answer);
    EXPECT_EQ(metadata("preferred_locale"), c.stored_after);
    EXPECT_EQ(value_of("tavrel_settings_get_language"),
              ordered_json({{"preferred_locale", c.stored_after}}).dump());
  }
}

TEST_F(SettingsTools, GetLanguageShowsWhatIsStoredAndFailsWithTheRead) {
  // No locale has been written by the test yet, and the answer is "en".
  EXPECT_EQ(value_of("tavrel_settings_get_language"), R"({"preferred_locale":"en"})");
  // Written past the setter, which takes no such code; the getter shows the stored value without
  // checking it.
  sql("INSERT OR REPLACE INTO metadata (key, value) VALUES ('preferred_locale', 'pt-BR')");
  EXPECT_EQ(value_of("tavrel_settings_get_language"), R"({"preferred_locale":"pt-BR"})");
  refuse_metadata_key("preferred_locale");
  // "en" is a valid choice, so the error can only come from the refused write, and the earlier
  // value stays.
  EXPECT_EQ(value_of("tavrel_settings_set_language", {{"locale", "en"}}), "error: database: refused");
  EXPECT_EQ(metadata("preferred_locale"), "pt-BR");
  // A missing table must surface as an error and not be mistaken for a locale that was not set,
  // which would answer "en".
  sql("DROP TABLE metadata");
  EXPECT_EQ(value_of("tavrel_settings_get_language"), "error: database: no such table: metadata");
}

TEST_F(SettingsTools, TelemetryChoiceKeepsTheEndpointRow) {
  constexpr const char* kOptinHint =
      "Default OFF; opt-in is per-device + content-blind per ADR-047. Restart the daemon to start exporting. "
      "Reversible via tavrel_telemetry_optout.";
  // Only `endpoint_recorded` differs between the opt-in answers, so it is the one parameter.
  const auto optin = [&](bool recorded) {
    return ordered_json({{"status", "telemetry_optin"},
                         {"telemetry_otlp_optin", true},
                         {"endpoint_recorded", recorded},
                         {"hint", kOptinHint}})
        .dump();
  };
  EXPECT_EQ(value_of("tavrel_telemetry_optin", {{"endpoint", " https://otel.example/v1 "}}), optin(true));
  // The endpoint is stored with its surrounding spaces, unlike the locale and the display name,
  // which are trimmed.
  EXPECT_EQ(metadata("telemetry_otlp_endpoint"), " https://otel.example/v1 ");
  // An empty, absent or non-string endpoint writes nothing. `endpoint_recorded` is then false
  // although an older row exists: it speaks of the current call, not of the table.
  for (const ordered_json& args : {ordered_json{{"endpoint", ""}}, ordered_json::object(), ordered_json{{"endpoint", 3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(value_of("tavrel_telemetry_optin", args), optin(false));
    EXPECT_EQ(metadata("telemetry_otlp_endpoint"), " https://otel.example/v1 ");
  }
  EXPECT_EQ(value_of("tavrel_telemetry_optout"),
            R"({"status":"telemetry_optout","telemetry_otlp_optin":false,"hint":"Telemetry will go dormant on next daemon restart."})");
  EXPECT_EQ(metadata("telemetry_otlp_optin"), "false");
  EXPECT_EQ(metadata("telemetry_otlp_endpoint"), " https://otel.example/v1 ");

  // The two writes are separate: a refused endpoint leaves the opt-in written.
  refuse_metadata_key("telemetry_otlp_endpoint");
  EXPECT_EQ(value_of("tavrel_telemetry_optin", {{"endpoint", "https://other"}}), "error: database: refused");
  // The opt-out above left "false" here, so "true" shows that the opt-in was written before the
  // endpoint failed.
  EXPECT_EQ(metadata("telemetry_otlp_optin"), "true");
  EXPECT_EQ(metadata("telemetry_otlp_endpoint"), " https://otel.example/v1 ");
}

}  // namespace
}  // namespace tavrel::test::identity_tools_test
