// The backup tools over a real agent: argument errors, the default folder beside agent.db, the
// answers' members in order, and a service error passed through without a summary.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {
namespace {

// Exercises backup export, list and restore through the dispatcher, with archives written to the
// fixture's temporary data directory. An export yields the path that restore takes, and the
// listing must agree with the export and with the file on disk. Refusals are compared as text, and
// the order of members in the answers is checked as well as their names.
constexpr const char* kBackupToolsPassword = "plum-river-otter-42-lantern";

class BackupTools : public ToolFixture {};

// Ordered JSON iterates in insertion order, so comparing this list also checks the order of the
// members.
std::vector<std::string> backup_tools_members(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

TEST_F(BackupTools, MissingArguments) {
  // A password of another type counts as missing. Restore asks for file_path before password, and
  // reports a missing password without complaining about a path that does not exist.
  const struct {
    std::string tool;
    ordered_json args;
    std::string expected;
  } cases[] = {
      {"tavrel_backup_export", ordered_json::object(), "error: backup: missing password"},
      {"tavrel_backup_export", {{"password", 12345678}}, "error: backup: missing password"},
      {"tavrel_backup_restore", ordered_json::object(), "error: backup: missing file_path"},
      {"tavrel_backup_restore", {{"password", kBackupToolsPassword}}, "error: backup: missing file_path"},
      {"tavrel_backup_restore", {{"file_path", "/nowhere"}}, "error: backup: missing password"},
  };
  for (const auto& tc : cases) EXPECT_EQ(value_of(tc.tool, tc.args), tc.expected) << tc.args.dump();
  // None of the refused exports above may have left a backup in the listing.
  EXPECT_EQ(value_of("tavrel_backup_list"), R"({"backups":[]})");
}

TEST_F(BackupTools, ExportIntoDefaultFolderListAndRestore) {
  auto exported = call("tavrel_backup_export", {{"password", kBackupToolsPassword}});
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  EXPECT_EQ(backup_tools_members(*exported), (std::vector<std::string>{"backup_id", "file_path", "sha256"}));
  const std::filesystem::path archive = exported->at("file_path").get<std::string>();
  EXPECT_EQ(archive.parent_path(), data_dir_.path() / "backups");
  EXPECT_TRUE(std::filesystem::is_regular_file(archive));
  // The password must not show up anywhere in the answer, whichever member might carry it.
  EXPECT_EQ(exported->dump().find(kBackupToolsPassword), std::string::npos);

  auto listed = call("tavrel_backup_list");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->at("backups").size(), 1u);
  const auto& first = listed->at("backups").at(0);
  EXPECT_EQ(backup_tools_members(first), (std::vector<std::string>{"backup_id", "file_path", "file_size", "sha256",
                                                                   "backup_type", "created_at"}));
  EXPECT_EQ(first.at("backup_id"), exported->at("backup_id"));
  EXPECT_EQ(first.at("file_size"), std::filesystem::file_size(archive));
  EXPECT_EQ(first.at("backup_type"), "manual");

  // Only the start of the message is compared, as the text after "decrypt: " is not fixed here.
  const std::string wrong = value_of("tavrel_backup_restore", {{"file_path", archive.string()}, {"password", "not-it-at-all"}});
  EXPECT_EQ(wrong.rfind("error: backup: decrypt: ", 0), 0u) << wrong;

  auto restored = call("tavrel_backup_restore", {{"file_path", archive.string()}, {"password", kBackupToolsPassword}});
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  // The test adds no contact, message, memory or task before exporting, so the restore reports
  // zero for each.
  EXPECT_EQ(restored->dump(), R"({"identity_restored":false,"contacts_count":0,"messages_count":0,)"
                              R"("memories_count":0,"tasks_count":0})");
}

TEST_F(BackupTools, WeakPasswordAndChosenFolder) {
  EXPECT_EQ(value_of("tavrel_backup_export", {{"password", "password1"}}),
            "error: backup: password too weak: use a longer, more complex passphrase");
  // Neither folder level exists yet, so the export has to create the whole path.
  const auto chosen = data_dir_.path() / "elsewhere" / "deep";
  auto exported = call("tavrel_backup_export", {{"password", kBackupToolsPassword}, {"dest_dir", chosen.string()}});
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  EXPECT_EQ(std::filesystem::path(exported->at("file_path").get<std::string>()).parent_path(), chosen);
  // The default folder must be absent after both calls: the weak password was refused before it
  // was made, and the chosen folder replaces it.
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / "backups"));
}

}  // namespace
}  // namespace tavrel::test
