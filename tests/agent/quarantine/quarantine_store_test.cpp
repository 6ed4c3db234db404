// The quarantine store on a real SQLCipher file and real directories: items listed newest first,
// released only once, only inside home, never over an existing file and never through a link, and
// deleted in either state.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/quarantine/store.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace quarantine_store_test {
using namespace tavrel::agent;
namespace q = tavrel::agent::quarantine;
using q::DetectedType;
using q::FileKind;
using q::kQuarantineRetentionSecs;
using q::QuarantineItem;
using q::RiskLevel;
using q::ScanResult;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string, so
// a test that cares about existence has to check it separately.
std::string quarantine_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets up a fresh database and store for each test, with the data directory and home as siblings
// in one temp directory, so stored files lie outside home. Members are destroyed in reverse order:
// the store goes first and the temp directory last, after everything that uses files in it.
class QuarantineStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    auto opened = Database::open(data_dir() / "agent.db", key);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    fs::create_directories(home());
    // The store is an optional because it needs the database, which is not open before this point.
    store_.emplace(data_dir() / "quarantine", db_, clock_);
  }
  fs::path data_dir() const { return dir_ / "data"; }
  fs::path home() const { return dir_ / "home"; }
  // Blocks the test until the coroutine has finished and hands back its result, so the tests read
  // as plain sequential code.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return tavrel::test::block_on(runtime_, std::move(op));
  }
  // Stores content under a hand-made scan result, so no scanner takes part and the type and risk
  // are the same whatever the bytes are. Returns the new id, or an empty string after recording a
  // failure.
  std::string put(const std::string& name, const std::string& content = "#!/bin/sh\necho hi\n") {
    ScanResult scan{"file '" + name + "' detected as script (shebang) (risk: suspicious)",
                    DetectedType{FileKind::kScript}, false, RiskLevel::kSuspicious};
    auto id = run(store_->quarantine(name, std::vector<std::uint8_t>(content.begin(), content.end()), scan));
    EXPECT_TRUE(id.has_value()) << id.error().display();
    // Times are kept in whole seconds. Without this step two items put in a row would share a
    // creation time and newest first would not be decided.
    clock_.advance(std::chrono::seconds(1));
    return id ? *id : std::string();
  }
  // A failed lookup and an unknown id both read as "(none)", which equals no real status the tests
  // expect.
  std::string status_of(const std::string& id) {
    auto item = run(store_->get(id));
    return item && *item ? (*item)->status : std::string("(none)");
  }
  Result<std::string> release(const std::string& id, const fs::path& destination) {
    return run(store_->release(id, destination.string(), home()));
  }

  tavrel::test::TempDir dir_;
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{1};
  std::shared_ptr<Database> db_;
  std::optional<q::QuarantineStore> store_;
};

TEST_F(QuarantineStore, ListsNewestFirstAndGetsOne) {
  const auto first = put("a.sh");
  const auto second = put("b.sh");
  auto items = run(store_->list());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2U);
  EXPECT_EQ((*items)[0].item_id, second);
  EXPECT_EQ((*items)[1].item_id, first);

  auto item = run(store_->get(first));
  ASSERT_TRUE(item.has_value() && item->has_value());
  const QuarantineItem& got = **item;
  EXPECT_EQ(got.original_name, "a.sh");
  // The file on disk is named by the item id, not by the original name, so two items with the same
  // name don't collide.
  EXPECT_EQ(got.file_path, (data_dir() / "quarantine" / first).string());
  // The default content is 18 bytes: 9 for the first line, 7 for the second and 2 newlines.
  EXPECT_EQ(got.file_size, 18);
  EXPECT_EQ(got.detected_type, "script (shebang)");
  EXPECT_EQ(got.risk_level, "suspicious");
  // The details and the polyglot flag are kept as JSON text, while type and risk have fields of
  // their own.
  EXPECT_EQ(got.scan_result, R"j({"details":"file 'a.sh' detected as script (shebang) (risk: suspicious)","polyglot_warning":false})j");
  EXPECT_EQ(got.status, "quarantined");
  EXPECT_EQ(got.expires_at, got.created_at + kQuarantineRetentionSecs);
  EXPECT_FALSE(got.released_at.has_value());
  EXPECT_FALSE(got.message_id.has_value());
  // An unknown id is a successful lookup that holds nothing, not an error; release and remove do
  // report it as an error.
  EXPECT_FALSE(run(store_->get("no-such-item"))->has_value());
  EXPECT_TRUE(run(store_->list(std::string("released")))->empty());
}

TEST_F(QuarantineStore, ReleaseMovesOnceAndDeleteWorksAfterIt) {
  const auto id = put("tool.sh", "payload");
  // Neither directory exists yet, so the release has to create both. The canonical call below
  // works just because it did.
  const fs::path destination = home() / "Downloads" / "new";
  auto released = release(id, destination);
  ASSERT_TRUE(released.has_value()) << released.error().display();
  EXPECT_EQ(*released, (fs::canonical(destination) / "tool.sh").string());
  EXPECT_EQ(quarantine_read_file(*released), "payload");
  EXPECT_FALSE(fs::exists(data_dir() / "quarantine" / id));
  auto item = run(store_->get(id));
  EXPECT_EQ((*item)->status, "released");
  // Nothing has moved the manual clock since the release, so the time must match exactly.
  EXPECT_EQ((*item)->released_at, static_cast<std::int64_t>(clock_.unix_seconds_now()));
  EXPECT_EQ(run(store_->list(std::string("released")))->size(), 1U);

  // The destination already holds tool.sh, yet the error names the status, so the status is what
  // refuses a second release.
  auto again = release(id, destination);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "quarantine: item " + id + " has status 'released', cannot release");

  ASSERT_TRUE(run(store_->remove(id)).has_value());
  EXPECT_FALSE(run(store_->get(id))->has_value());
  EXPECT_TRUE(fs::exists(*released));  // the released copy is the user's now
  auto gone = run(store_->remove(id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), AgentErrorKind::kNotFound);
  EXPECT_EQ(gone.error().display(), "not found: quarantine item " + id);
}

TEST_F(QuarantineStore, DeleteRemovesAQuarantinedFile) {
  const auto id = put("x.sh");
  ASSERT_TRUE(run(store_->remove(id)).has_value());
  EXPECT_FALSE(fs::exists(data_dir() / "quarantine" / id));
  EXPECT_TRUE(run(store_->list())->empty());
}

// Besides the error text, each refusal must leave the status, the stored file and the target
// directories as they were, so the user can try again elsewhere.
TEST_F(QuarantineStore, RefusedReleasesLeaveTheItemQuarantined) {
  fs::create_directories(home() / "links");
  fs::create_symlink("/etc", home() / "links" / "etc");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", home() / "escape");
  fs::create_directories(home() / "taken");
  // The temporary stream closes at the end of this statement, so the text is on disk before any
  // release runs.
  std::ofstream(home() / "taken" / "keep.sh") << "mine";

  struct Case {
    std::string name;
    std::string original;
    fs::path destination;
    std::string error;  // the whole display, "{}" stands for the destination
  };
  // The home2 row guards against comparing paths as plain text: ".../home2" starts with ".../home"
  // but is not inside it. In the row for an existing file the expected path is canonical, because
  // the destination has been resolved by the time that check runs.
  const std::vector<Case> cases = {
      {"a child link", "a.sh", home() / "links", "quarantine: child is a symlink: " + (home() / "links" / "etc").string()},
      {"the destination is a link", "a.sh", home() / "escape",
       "quarantine: path is a symlink: " + (home() / "escape").string()},
      {"a linked ancestor leads outside", "a.sh", home() / "escape" / "deeper",
       "quarantine: destination is outside the home directory: " + (home() / "escape" / "deeper").string()},
      {"outside home", "a.sh", dir_ / "elsewhere",
       "quarantine: destination is outside the home directory: " + (dir_ / "elsewhere").string()},
      {"a sibling sharing the prefix", "a.sh", dir_ / "home2",
       "quarantine: destination is outside the home directory: " + (dir_ / "home2").string()},
      {"an existing file", "keep.sh", home() / "taken",
       "quarantine: file already exists: " + (fs::canonical(home() / "taken") / "keep.sh").string()},
      {"a name of dots", "..", home() / "d", "quarantine: invalid filename"},
      {"an empty name", "", home() / "d", "quarantine: invalid filename"},
  };
  for (const auto& c : cases) {
    const auto id = put(c.original, "quarantined bytes");
    auto released = release(id, c.destination);
    ASSERT_FALSE(released.has_value()) << c.name;
    EXPECT_EQ(released.error().display(), c.error) << c.name;
    EXPECT_EQ(status_of(id), "quarantined") << c.name;
    EXPECT_TRUE(fs::exists(data_dir() / "quarantine" / id)) << c.name;
  }
  // A refused destination must not be created on the way, not even through the link that leads out
  // of home.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "home2"));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "deeper"));
  EXPECT_EQ(quarantine_read_file(home() / "taken" / "keep.sh"), "mine");

  // The stored file vanished: nothing to move.
  const auto id = put("gone.sh");
  // The database row stays while the file goes, so the error must come from looking at the disk.
  fs::remove(data_dir() / "quarantine" / id);
  EXPECT_EQ(release(id, home() / "d").error().display(),
            "quarantine: quarantine file missing: " + (data_dir() / "quarantine" / id).string());
  EXPECT_EQ(release("nope", home()).error().display(), "not found: quarantine item nope");
}

TEST_F(QuarantineStore, TheQuarantineDirectoryIsPrivateAndNeverALink) {
  put("a.sh");
  // The mask keeps just the nine read, write and execute bits, which must be rwx for the owner and
  // nothing for others.
  EXPECT_EQ(fs::status(data_dir() / "quarantine").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked");
  // Building a store on a link gives no error here; the refusal comes with the first quarantine
  // call.
  q::QuarantineStore linked(dir_ / "linked", db_, clock_);
  ScanResult scan{"d", DetectedType{}, false, RiskLevel::kSuspicious};
  auto refused = run(linked.quarantine("a.sh", {1, 2, 3}, scan));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "quarantine: path is a symlink: " + (dir_ / "linked").string());
  // Checks the link's target, since a file written before the refusal would have landed there.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace quarantine_store_test
