// The quarantine tools over a real agent.db and real folders: the list, the release inside home
// only (a refusal is an answer), the release of an item twice, and the delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/quarantine/store.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Files are put into quarantine through a store opened on the same database and folder that the
// tools use, and the tools are then called by name. Each case checks both sides: the answer, and
// whether the file in the quarantine folder or the destination exists. The fixture's home folder
// and data folder are separate, and that split decides whether a release is allowed. An item must
// be put before it can be listed, released or deleted, and its id links the row, the stored file
// and the answers.
constexpr std::string_view kQuarantineHint =
    "quarantine_release can only write into $HOME (policy SEC-P1-M5). Choose a subdirectory of your home directory.";

class QuarantineTools : public test::ToolFixture {
 protected:
  // Must be the folder the tools themselves use; otherwise they would not find the files that
  // put() stores.
  fs::path quarantine_dir() const { return data_dir_.path() / "quarantine"; }
  // Stores four bytes, the ELF signature, with a ready-made scan result, so no scanner runs.
  // Returns the new item id, or an empty string after reporting a failure.
  std::string put(const std::string& name) {
    quarantine::QuarantineStore store(quarantine_dir(), core_->db, clock_);
    quarantine::ScanResult scan{"file '" + name + "' detected as ELF executable (risk: dangerous)",
                                quarantine::DetectedType{quarantine::FileKind::kElf}, false,
                                quarantine::RiskLevel::kDangerous};
    auto id = test::block_on(runtime_, store.quarantine(name, {0x7f, 'E', 'L', 'F'}, scan));
    EXPECT_TRUE(id.has_value());
    // Gives each item its own creation time, which makes the newest-first order of the list
    // certain.
    clock_.advance(std::chrono::seconds(1));
    return id ? *id : std::string();
  }
};

TEST_F(QuarantineTools, ListAnswers) {
  EXPECT_EQ(value_of("tavrel_quarantine_list"), R"({"items":[]})");
  const auto first = put("a.bin");
  const auto second = put("b.bin");
  auto listed = call("tavrel_quarantine_list");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["items"].size(), 2U);
  const ordered_json& item = (*listed)["items"][0];
  // The item put last comes first.
  EXPECT_EQ(item["item_id"], second);
  EXPECT_EQ((*listed)["items"][1]["item_id"], first);
  std::vector<std::string> keys;
  for (const auto& member : item.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "message_id", "file_path", "original_name", "file_size",
                                            "detected_type", "risk_level", "scan_result", "status", "created_at",
                                            "expires_at", "released_at"}));
  // The stored file is named after the item id, not the original name, so two items with the same
  // name can't collide on disk.
  EXPECT_EQ(item["file_path"], (quarantine_dir() / second).string());
  EXPECT_EQ(item["detected_type"], "ELF executable");
  EXPECT_EQ(item["risk_level"], "dangerous");
  // Null rather than left out: put() ties the item to no message, and it has not been released.
  EXPECT_EQ(item["message_id"], nullptr);
  EXPECT_EQ(item["released_at"], nullptr);
}

TEST_F(QuarantineTools, ReleaseInsideHomeOnce) {
  const auto id = put("tool.bin");
  const fs::path destination = home_.path() / "Downloads" / "new";
  auto released = call("tavrel_quarantine_release", {{"item_id", id}, {"dest_dir", destination.string()}});
  ASSERT_TRUE(released.has_value()) << released.error().display();
  // canonical() throws on a path that does not exist, so it is called after the release has made
  // the folder. The answer gives the path with symbolic links resolved, and the file gets its
  // original name back.
  const std::string path = (fs::canonical(destination) / "tool.bin").string();
  EXPECT_EQ(released->dump(), ordered_json({{"status", "released"}, {"item_id", id}, {"path", path}}).dump());
  EXPECT_TRUE(fs::exists(path));

  // The item's row outlives the release with the status 'released', which is what stops a second
  // one. Unlike a refused folder, this is a real error.
  auto again = call("tavrel_quarantine_release", {{"item_id", id}, {"dest_dir", destination.string()}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "quarantine: item " + id + " has status 'released', cannot release");
}

TEST_F(QuarantineTools, RefusalsAreAnswers) {
  const auto id = put("tool.bin");
  const fs::path outside = data_dir_.path() / "elsewhere";
  auto refusal = [](const std::string& dest) {
    return ordered_json({{"status", "rejected"},
                         {"reason", "dest_dir_outside_home"},
                         {"dest_dir", dest},
                         {"hint", kQuarantineHint}})
        .dump();
  };
  EXPECT_EQ(value_of("tavrel_quarantine_release", {{"item_id", id}, {"dest_dir", outside.string()}}),
            refusal(outside.string()));
  // The default folder lies in the data directory, outside this home.
  EXPECT_EQ(value_of("tavrel_quarantine_release", {{"item_id", id}}),
            refusal((data_dir_.path() / "released").string()));
  // A refusal must leave nothing behind: neither folder is created and the item stays in
  // quarantine, still available for release.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(data_dir_.path() / "released"));
  EXPECT_TRUE(fs::exists(quarantine_dir() / id));

  EXPECT_EQ(value_of("tavrel_quarantine_release", {{"dest_dir", home_.path().string()}}),
            "error: quarantine: missing item_id");
  // The destination is inside home, so the folder check passes and the unknown id decides the
  // answer.
  EXPECT_EQ(value_of("tavrel_quarantine_release", {{"item_id", "nope"}, {"dest_dir", home_.path().string()}}),
            "error: not found: quarantine item nope");
}

TEST_F(QuarantineTools, Delete) {
  const auto id = put("x.bin");
  EXPECT_EQ(value_of("tavrel_quarantine_delete", {{"item_id", id}}),
            ordered_json({{"status", "deleted"}, {"item_id", id}}).dump());
  // Both the file and the row must go; the empty list below covers the row.
  EXPECT_FALSE(fs::exists(quarantine_dir() / id));
  EXPECT_EQ(value_of("tavrel_quarantine_list"), R"({"items":[]})");
  // With the row gone, a second delete can't tell the item from one that never existed, so it
  // answers not found.
  auto missing = call("tavrel_quarantine_delete", {{"item_id", id}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AgentErrorKind::kNotFound);
  EXPECT_EQ(value_of("tavrel_quarantine_delete"), "error: quarantine: missing item_id");
}

}  // namespace
}  // namespace tavrel::agent::mcp
