// The text catalogue as the build embedded it: both documents hold the same keys in the same order
// and in the same layout, the rows other parts of the system rely on are exact, the placeholders are
// the known names and agree between the languages, and the one process-wide text is built once.

#include "agent/i18n/catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/i18n/documents.hpp"

namespace tavrel::agent::i18n {
namespace {

// The order counts: the key test compares this list with both documents as a sequence and expects
// key i on line i + 1 of each. A new key therefore goes to the same place here and in both
// documents, and the count in that test changes with it.
const std::vector<std::string> kKeys = {
    "identity_created", "identity_info", "contact_added", "contact_deleted", "contact_alias_set",
    "contact_blocked", "contact_list_empty", "contact_list_header", "pairing_invite_created", "pairing_qr_created",
    "pairing_code_created", "pairing_accepted", "pairing_check_active", "pairing_check_none", "message_sent",
    "message_send_failed", "message_history_empty", "message_inbox_empty", "request_list_empty",
    "request_list_header", "request_accepted", "request_rejected", "request_blocked", "notify_pending_none",
    "status_connected", "status_disconnected", "status_identity_missing", "alert_pi_detected", "alert_security",
    "upgrade_up_to_date", "upgrade_available", "error_not_found", "error_blocked", "error_rate_limited",
    "error_expired", "error_not_paired", "help_intro", "help_features", "suggest_alias", "onboarding_installed",
    "onboarding_identity_created", "onboarding_relay_connecting", "onboarding_relay_connected",
    "onboarding_invite_ready", "onboarding_relay_failed", "feature_not_available", "feature_groups_preview",
    "feature_memory_preview", "install_retry", "install_complete", "uninstall_complete", "uninstall_confirm",
    "error_timeout", "error_generic", "error_connection_lost", "status_checking", "message_unsupported",
    "message_sent_delivered", "message_sent_pending", "contact_online", "contact_offline",
    "pairing_fingerprint_unverified", "pairing_fingerprint_verified", "alert_new_device",
    "alert_fingerprint_changed", "skill_share_incoming", "skill_share_outgoing", "skill_autoshare_confirm",
    "skill_install_complete", "group_created", "group_list_empty", "group_vote_created", "group_vote_cast",
    "backup_export_ready", "backup_list_header", "backup_list_empty", "backup_restore_complete",
    "device_chain_header", "device_added", "device_revoked", "error_outbound_backpressure",
    "error_recipient_offline", "error_recipient_backpressure", "error_destination_offline",
    "error_destination_backpressure", "error_delivery_timeout", "error_global_unavailable",
    "error_route_cache_miss", "error_crypto_generic", "error_keystore_generic", "error_identity_generic",
    "error_signature_failed", "error_decryption_failed", "error_database_generic", "error_contact_generic",
    "error_messaging_generic", "error_not_found_generic", "error_invite_generic", "error_pairing_generic",
    "error_security_blocked", "error_upgrade_generic", "error_quarantine_generic", "error_memory_generic",
    "error_task_generic", "error_group_generic", "error_voice_generic", "error_backup_generic",
    "error_device_generic", "error_invite_delete_local_failed", "error_p2p_transfer_generic"
};

// Compared for equality with the names the texts use, so a name that no text uses any more fails
// the test just as an unknown one does.
const std::set<std::string> kPlaceholders = {
    "alias", "code", "contact_count", "count", "detail", "display_name", "duration", "fingerprint",
    "from", "group_name", "max_uses", "message_count", "name", "option", "relative_time", "skill_name",
    "tavrel_id", "title", "to", "ttl_hours", "version", "what"};

// Used twice: as the expected rows of each language and, joined by " / ", as the expected
// process-wide text.
const std::string kUnsupportedEnglish = "Unsupported content. Please upgrade Tavrel.";
const std::string kUnsupportedChinese = "对方发送了当前版本不支持的内容，请升级 Tavrel";

// ordered_json keeps the members in document order. The plain json type sorts its keys, which
// would make the order check meaningless. Malformed input throws and so fails the test that asked
// for it.
nlohmann::ordered_json parsed(std::string_view document) { return nlohmann::ordered_json::parse(document); }

std::vector<std::string> keys_of(const nlohmann::ordered_json& document) {
  std::vector<std::string> keys;
  for (const auto& [key, text] : document.items()) keys.push_back(key);
  return keys;
}

// The placeholder names of a text: every "{name}" with a snake_case name.
std::set<std::string> placeholders_in(const std::string& text) {
  std::set<std::string> names;
  // Each search starts one character after the last brace found, not after the last name, so in
  // "{{name}" the second brace still gets its turn and gives "name".
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
    // For "{tavrel_id}" open is 0 and end stops at 10, so the name is the 9 characters from 1.
    // "{}" is skipped because end hasn't moved, and "{a1}" because the scan stops at the digit.
    // The size test comes before text[end], since a text may end inside an open brace.
    if (end > open + 1 && end < text.size() && text[end] == '}') names.insert(text.substr(open + 1, end - open - 1));
  }
  return names;
}

TEST(TextCatalogue, BothDocumentsHoldTheSameKeysInTheSameOrderOneMemberPerLine) {
  // A fixed count, so that a key lost from the list and from both documents at once is still
  // noticed.
  ASSERT_EQ(kKeys.size(), 110u);
  for (const std::string_view document : {english_document(), chinese_document()}) {
    const auto json = parsed(document);
    // Both documents are compared with the same list, which also makes them agree with each other.
    EXPECT_EQ(keys_of(json), kKeys);
    for (const auto& [key, text] : json.items()) EXPECT_TRUE(text.is_string()) << key;

    // The layout is checked on the raw text, because parsing throws line breaks and indentation
    // away. getline gives no extra line for a final line end, so the result is the same with or
    // without one.
    std::istringstream lines{std::string(document)};
    std::vector<std::string> layout;
    for (std::string line; std::getline(lines, line);) layout.push_back(line);
    // One line per key plus the two lines of the outer braces, 112 for 110 keys. This has to be an
    // ASSERT: the loop below indexes layout by key number.
    ASSERT_EQ(layout.size(), kKeys.size() + 2);
    EXPECT_EQ(layout.front(), "{");
    EXPECT_EQ(layout.back(), "}");
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      EXPECT_EQ(layout[i + 1].rfind("  \"" + kKeys[i] + "\": \"", 0), 0u) << layout[i + 1];
    }
  }
}

TEST(TextCatalogue, TheRowsOthersRelyOnAreExact) {
  // A lookup gives the stored template: the expected texts still have their placeholders in
  // braces, and filling them in is not part of it.
  const LoadedCatalogues loaded = load_catalogues();
  struct Row {
    const char* key;
    std::size_t language;
    std::string text;
  };
  // These texts are compared in full, so a change of wording, punctuation or placeholder in one of
  // them has to be made here as well.
  const Row rows[] = {
      {"message_unsupported", kEnglish, kUnsupportedEnglish},
      {"message_unsupported", kChinese, kUnsupportedChinese},
      {"identity_info", kEnglish, "Your Tavrel ID is {tavrel_id}. Display name: {display_name}."},
      {"pairing_invite_created", kEnglish, "Invite link created ({max_uses} uses, valid for {ttl_hours} hours):"},
      {"pairing_code_created", kEnglish, "Pairing code: {code} (valid for 20 minutes). Share it face-to-face."},
      {"contact_offline", kEnglish, "{name} · last seen {relative_time}"},
      {"alert_security", kEnglish, "Security alert: {detail}"},
      {"error_not_found", kEnglish, "Not found: {what}."},
      {"upgrade_available", kEnglish, "A new version is available: {version}."},
      {"skill_share_incoming", kEnglish, "{from} shared a skill with you: {skill_name}. Would you like to install it?"},
      {"skill_share_outgoing", kEnglish,
       "Skill {skill_name} shared with {to}. They can install it when they open the message."},
      {"backup_restore_complete", kEnglish,
       "Backup restored. {contact_count} contact(s) and {message_count} message(s) recovered."},
      {"pairing_fingerprint_unverified", kEnglish,
       "Pairing with {name} complete — fingerprint not yet verified. Ask them to read back: {fingerprint}"},
      {"help_features", kEnglish,
       "- Send/receive encrypted messages\n- Add friends via invite links or pairing codes\n- Manage contacts and "
       "requests\n- Check notifications and alerts"},
      {"error_route_cache_miss", kEnglish,
       "We're still warming up the route to your recipient — please try again in a moment."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(catalogue_lookup(loaded, row.language, row.key), row.text) << row.key << " " << row.language;
  }
}

// The texts whose own quotation marks surround a placeholder, in both languages.
TEST(TextCatalogue, QuotedPlaceholdersKeepTheirQuotationMarks) {
  const LoadedCatalogues loaded = load_catalogues();
  const std::pair<const char*, const char*> quoted[] = {
      {"contact_alias_set", "alias"}, {"group_vote_created", "title"}, {"group_vote_cast", "option"}};
  for (const auto& [key, name] : quoted) {
    const std::string placeholder = std::string("{") + name + "}";
    // Only the marks next to the placeholder are searched for, so the rest of the sentence may
    // change. English uses straight quotes, which are escaped in the JSON but plain in the
    // looked-up text; Chinese uses the curly pair.
    EXPECT_NE(catalogue_lookup(loaded, kEnglish, key).find("\"" + placeholder + "\""), std::string::npos) << key;
    EXPECT_NE(catalogue_lookup(loaded, kChinese, key).find("“" + placeholder + "”"), std::string::npos) << key;
  }
}

TEST(TextCatalogue, PlaceholdersAreTheKnownNamesAndTheSameInBothLanguages) {
  const auto english = parsed(english_document());
  const auto chinese = parsed(chinese_document());
  std::set<std::string> used;
  for (const auto& key : kKeys) {
    // The const operator[] requires the key to exist, so kKeys has to match both documents here
    // too.
    const auto names = placeholders_in(english[key].get<std::string>());
    // Names are compared as sets: a translation may put them in another order or repeat one, but
    // may not add or drop a name.
    EXPECT_EQ(placeholders_in(chinese[key].get<std::string>()), names) << key;
    used.insert(names.begin(), names.end());
  }
  // The union over the texts must equal the known set, so it is checked in both directions: no
  // unknown name and no unused one.
  EXPECT_EQ(used, kPlaceholders);
}

TEST(TextCatalogue, AMissingKeyIsShownAsMissingInEitherLanguage) {
  const LoadedCatalogues loaded = load_catalogues();
  // A failed lookup still gives a text that can be shown, with the key in it, rather than an empty
  // string or an error.
  EXPECT_EQ(catalogue_lookup(loaded, kEnglish, "no_such_key"), "[missing: no_such_key]");
  EXPECT_EQ(catalogue_lookup(loaded, kChinese, "no_such_key"), "[missing: no_such_key]");
  EXPECT_EQ(catalogue_lookup(loaded, kEnglish, ""), "[missing: ]");
  // The key exists in both languages, but 2 is the index of neither, and that is answered like a
  // missing key. The next line shows that keys are matched with their case.
  EXPECT_EQ(catalogue_lookup(loaded, 2, "message_unsupported"), "[missing: message_unsupported]");
  EXPECT_EQ(catalogue_lookup(loaded, kChinese, "Message_Unsupported"), "[missing: Message_Unsupported]");
}

// Each case runs in a process of its own, so these really are the first readers.
TEST(TextCatalogue, TheUnsupportedContentTextIsBuiltOnceUnderConcurrentFirstReaders) {
  constexpr int kReaders = 16;
  // Each reader counts down and then waits for the others, so the 16 first calls start as close
  // together as possible. Without the latch the first thread could be finished before the last one
  // is created.
  std::latch start(kReaders);
  // Sized before the threads start, so each reader writes a slot of its own and no lock is needed.
  std::vector<const std::string*> seen(kReaders, nullptr);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &unsupported_content_text();
    });
  }
  for (auto& reader : readers) reader.join();
  // Equal addresses, not just equal texts, show that the readers got one and the same object.
  for (const std::string* text : seen) EXPECT_EQ(text, seen[0]);
  EXPECT_EQ(*seen[0], kUnsupportedEnglish + " / " + kUnsupportedChinese);
  // The whole text once more as a literal, so that an edit of the two constants above can't change
  // the expected result unnoticed.
  EXPECT_EQ(*seen[0], "Unsupported content. Please upgrade Tavrel. / 对方发送了当前版本不支持的内容，请升级 Tavrel");
}

}  // namespace
}  // namespace tavrel::agent::i18n
