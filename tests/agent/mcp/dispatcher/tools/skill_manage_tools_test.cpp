// The catalogue, uninstall and autoshare tools over a real agent.db and a temporary home: local
// discovery, removal from each host's folder with the ~/.agents fallback, names that must remove
// nothing, and the contacts tagged for autoshare.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/agent/skills/skill_archive_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace fx = test::skill_archive;

// The tools are called by their registered names: call() gives the JSON answer to pick apart,
// value_of() the text, in which a failure reads "error: ...". Skills are plain folders planted
// below a temporary home, and contacts are rows written straight into the database, both before
// the call that should see them. Catalogue tests compare the listed paths. Uninstall tests look at
// the answer and then at the disk, since a refusal must also leave the folders in place. The
// autoshare test reads the log too, where the queued targets appear.
class SkillManageTools : public test::ToolFixture {
 protected:
  fs::path home() const { return home_.path(); }
  void plant(const fs::path& dir) { fx::write_file(dir / "SKILL.md", "# skill\n"); }
  void contact(const std::string& id, const std::string& alias, const char* tags) {
    // The public key is made from the bytes of the id, so contacts with different ids get
    // different keys. created_at is the length of the id: "c1" gives 2 and "c333" gives 4, so a
    // longer id counts as a later contact. A null tags pointer becomes SQL NULL.
    auto done = core_->db->execute(
        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, created_at, tags) VALUES (?1, ?2, 'mb', ?3, ?4, ?5)",
        {id, Blob(id.begin(), id.end()), alias, static_cast<std::int64_t>(id.size()),
         tags ? SqlValue(std::string(tags)) : SqlValue()});
    // ASSERT needs a function returning void and leaves this helper alone; the calling test
    // carries on after a failure.
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
};

TEST_F(SkillManageTools, CatalogListsLocalSkillDirectories) {
  EXPECT_EQ(value_of("tavrel_skill_catalog"),
            R"({"entries":[],"count":0,"host_filter":"","hint":"Skill discovery is local-FS only; FWD-SKILL-01 )"
            R"(received-skills also surfaced via tavrel_skill_list_received."})");
  const fs::path openclaw = home() / ".openclaw" / "skills";
  plant(openclaw / "demo");
  // The sidecar is deliberately broken JSON: the catalogue hands its text on as a string, so bad
  // content neither hides the skill nor fails the call.
  fx::write_file(openclaw / "demo" / ".tavrel-origin", "{not json");
  // A folder without SKILL.md is still listed, with skill_md_present false. The hidden folder and
  // the plain file made next are not.
  fs::create_directories(openclaw / "bare");
  fs::create_directories(openclaw / ".hidden");
  fx::write_file(openclaw / "file.md", "x");
  plant(home() / "elsewhere" / "linked");
  // The target lies outside the searched folders, so it can appear through this link alone, and it
  // is listed under the path of the link.
  fs::create_symlink(home() / "elsewhere" / "linked", openclaw / "linked");
  plant(home() / ".agents" / "skills" / "demo");

  // The host is merely echoed as host_filter: the entries still come from the openclaw and agents
  // folders, not from a hermes one.
  auto listed = call("tavrel_skill_catalog", {{"host", "hermes"}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["host_filter"], "hermes");
  // Keyed by path, because "demo" occurs in two roots and a map by name would lose one of them. It
  // also frees the test from the order of the listing.
  std::map<std::string, ordered_json> by_path;
  for (const auto& e : (*listed)["entries"]) by_path[e["path"]] = e;
  // The four are demo, bare and linked under openclaw, and demo under .agents. The map having the
  // same size shows that no path is listed twice.
  EXPECT_EQ((*listed)["count"], 4);
  ASSERT_EQ(by_path.size(), 4U);
  const auto demo = by_path.at((openclaw / "demo").string());
  EXPECT_EQ(demo.dump(), ordered_json({{"name", "demo"},
                                       {"path", (openclaw / "demo").string()},
                                       {"search_root", openclaw.string()},
                                       {"skill_md_present", true},
                                       {"origin_sidecar", "{not json"}})
                             .dump());
  EXPECT_EQ(by_path.at((openclaw / "bare").string())["skill_md_present"], false);
  EXPECT_EQ(by_path.at((openclaw / "bare").string())["origin_sidecar"], nullptr);
  EXPECT_TRUE(by_path.contains((openclaw / "linked").string()));
  EXPECT_TRUE(by_path.contains((home() / ".agents" / "skills" / "demo").string()));
}

TEST_F(SkillManageTools, UninstallFromEachHostAndTheFallback) {
  plant(home() / ".claude" / "skills" / "a");
  plant(home() / "Library" / "Application Support" / "Claude" / "skills" / "b");
  plant(home() / ".hermes" / "skills" / "mcp" / "c");
  plant(home() / ".hermes" / "skills" / "mcp" / "d");
  plant(home() / ".agents" / "skills" / "e");
  // "hermes" and "hermes:research" both look in the mcp folder when no category is given. The last
  // case names no host, which means openclaw; the skill is not there, so the search goes on to
  // ~/.agents, and both steps are recorded in scanned_dirs.
  const struct {
    ordered_json args;
    fs::path removed;
    std::string host;
    ordered_json scanned;
  } cases[] = {
      {{{"skill_name", "a"}, {"host", "claude-code"}}, home() / ".claude" / "skills" / "a", "claude-code", {"primary"}},
      {{{"skill_name", "b"}, {"host", "claude-desktop"}},
       home() / "Library" / "Application Support" / "Claude" / "skills" / "b", "claude-desktop", {"primary"}},
      {{{"skill_name", "c"}, {"host", "hermes"}}, home() / ".hermes" / "skills" / "mcp" / "c", "hermes", {"primary"}},
      {{{"skill_name", "d"}, {"host", "hermes:research"}}, home() / ".hermes" / "skills" / "mcp" / "d",
       "hermes:research", {"primary"}},
      {{{"skill_name", "e"}}, home() / ".agents" / "skills" / "e", "agents (fallback after openclaw miss)",
       {"primary_openclaw_miss", "fallback_agents_hit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call("tavrel_skill_uninstall", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ((*answer)["status"], "uninstalled") << answer->dump();
    EXPECT_EQ((*answer)["host"], c.host);
    EXPECT_EQ((*answer)["scanned_dirs"], c.scanned);
    // The answer alone proves little, so the disk is checked as well.
    EXPECT_FALSE(fs::exists(c.removed));
    EXPECT_EQ((*answer)["host_hot_reload"]["user_action"], "restart_host_app");
  }
  // Cursor never looks in ~/.agents.
  plant(home() / ".agents" / "skills" / "f");
  auto cursor = call("tavrel_skill_uninstall", {{"skill_name", "f"}, {"host", "cursor"}});
  EXPECT_EQ((*cursor)["status"], "error");
  EXPECT_EQ((*cursor)["scanned_dirs"], ordered_json({"primary_only"}));
  // The error names the one path that was tried, not the copy that exists under .agents.
  EXPECT_EQ((*cursor)["error"], "skill directory not found: skill 'f' not installed at " +
                                    (home() / ".cursor" / "skills" / "f").string());
  EXPECT_TRUE(fs::exists(home() / ".agents" / "skills" / "f"));

  // Host names are compared with their case, so "OpenClaw" is unknown and does not fall back to
  // the default host.
  EXPECT_EQ(value_of("tavrel_skill_uninstall", {{"skill_name", "x"}, {"host", "OpenClaw"}}),
            "error: not found: unknown host 'OpenClaw'");
  EXPECT_EQ(value_of("tavrel_skill_uninstall"), "error: not found: skill_name required");
}

TEST_F(SkillManageTools, NamesThatMustRemoveNothing) {
  plant(home() / ".openclaw" / "skills" / "demo");
  plant(home() / ".agents" / "skills" / "demo");
  plant(home() / ".claude" / "skills" / "keep");
  fs::create_symlink(home() / ".claude" / "skills" / "keep", home() / ".openclaw" / "skills" / "link");
  // Joined to a skills folder, these names would point at something else: "." and the empty name
  // at the folder itself, ".." at its parent. From ~/.openclaw/skills, "../../.claude/skills/keep"
  // leads to the planted ~/.claude/skills/keep.
  for (const char* name : {".", "..", "a/b", "", "../skills", "../../.claude/skills/keep"}) {
    SCOPED_TRACE(name);
    auto answer = call("tavrel_skill_uninstall", {{"skill_name", name}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["status"], "error");
    // Both roots are reported even though the names are refused, so the fallback must reject them
    // just as the primary folder does.
    EXPECT_EQ((*answer)["scanned_dirs"], ordered_json({"primary_openclaw", "fallback_agents"}));
  }
  // Here the name is harmless and the category does the climbing: ~/.hermes/skills plus the
  // category plus "keep" would again end at ~/.claude/skills/keep.
  auto hermes = call("tavrel_skill_uninstall",
                     {{"skill_name", "keep"}, {"host", "hermes"}, {"hermes_category", "../../.claude/skills"}});
  EXPECT_EQ((*hermes)["status"], "error");
  EXPECT_EQ((*hermes)["error"], "rejected malformed SkillPackage: invalid hermes category: ../../.claude/skills (v0.1.6 M3)");
  auto link = call("tavrel_skill_uninstall", {{"skill_name", "link"}});
  EXPECT_EQ((*link)["status"], "error");
  EXPECT_NE((*link)["error"].get<std::string>().find("refusing to uninstall a symlink"), std::string::npos);
  for (const fs::path& kept : {home() / ".openclaw" / "skills" / "demo", home() / ".agents" / "skills" / "demo",
                              home() / ".claude" / "skills" / "keep", home() / ".openclaw" / "skills" / "link",
                              home() / ".openclaw" / "skills", home() / ".agents" / "skills"}) {
    // symlink_status does not follow links, so for "link" this proves that the link itself is
    // still there and not merely its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
}

TEST_F(SkillManageTools, AutoshareTargetsAndConfirm) {
  EXPECT_EQ(value_of("tavrel_skill_autoshare_list_targets"),
            R"({"targets":[],"count":0,"note":"These contacts carry the 'auto-share' tag and will receive )"
            R"(autoshare-confirmed skills."})");
  // The tag must match with its case, so "Auto-Share" does not count, nor do NULL tags. It may
  // stand anywhere in the list, as for c333, which leaves two targets.
  contact("c1", "Ann", R"(["auto-share"])");
  contact("c22", "Bob", R"(["Auto-Share"])");
  contact("c333", "Cy", R"(["x","auto-share"])");
  contact("c4444", "Di", nullptr);
  auto targets = call("tavrel_skill_autoshare_list_targets");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ((*targets)["count"], 2);
  // The later contact comes first: c333 was created at 4 and c1 at 2.
  EXPECT_EQ((*targets)["targets"].dump(), R"([{"contact_id":"c333","name":"Cy"},{"contact_id":"c1","name":"Ann"}])");

  // The capture has to exist before the call, since it is what records the events counted below.
  base::log::ScopedCapture capture("tavrel_agent=info");
  // The name is wrapped in a no-break space and a tab to show that trimming covers more than ASCII
  // blanks.
  auto confirmed = call("tavrel_skill_autoshare_confirm", {{"skill_name", "\u00a0demo\t"}, {"skill_path", "/p/demo"}});
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ((*confirmed)["skill_name"], "demo");
  EXPECT_EQ((*confirmed)["targets_count"], 2);
  EXPECT_EQ((*confirmed)["results"][0]["status"], "queued");
  EXPECT_EQ((*confirmed)["note"], "Per-detection yes confirmation received (ADR-023 Q2). Dispatch enqueued.");
  // One event is logged per target, hence two.
  EXPECT_EQ(capture.events_with_message("FWD-SKILL-01 autoshare confirm queued").size(), 2U);
  // A name of blanks trims to nothing and is refused just like a missing path.
  for (const ordered_json& args : {ordered_json{{"skill_name", "   "}, {"skill_path", "/p"}},
                                   ordered_json{{"skill_name", "demo"}}}) {
    EXPECT_EQ(value_of("tavrel_skill_autoshare_confirm", args), "error: messaging: skill_name and skill_path are required");
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
