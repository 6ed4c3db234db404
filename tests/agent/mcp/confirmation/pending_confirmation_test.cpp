/*
 * Drives the confirmation record through its whole life: the first turn creates it in the
 * recording store's map and as a metadata row, a load peeks at it, and a take consumes it.
 * Recording goes through a_, so a reader on a_ meets the map entry while a reader on b_ has
 * nothing but the row; several tests run the same steps both ways. Time moves only when a test
 * advances the manual clock, which starts at 1780000000 and so fixes the timestamps expected here.
 * Failing writes and deletes are produced with SQL triggers, and a missing key by emptying the
 * keystore that both stores share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "agent/mcp/confirmation/first_turn.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "tests/agent/mcp/confirmation/confirmation_fixture.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using namespace agent::mcp;
using agent::metadata_upsert;
using nlohmann::ordered_json;

// The suite's name; it hides the store's record type of the same name inside this file.
class PendingConfirmation : public ConfirmationFixture {};

TEST_F(PendingConfirmation, ToolTables) {
  // These names must stop at a first turn. The loop below asks about each of them separately, so a
  // tool dropped from the table fails with its own name in the message.
  const std::vector<std::string> two_turn = {
      "tavrel_abuse_action",           "tavrel_skill_install",           "tavrel_setup_install",
      "tavrel_contact_delete",         "tavrel_backup_restore",          "tavrel_account_delete",
      "tavrel_setup_uninstall",        "tavrel_upgrade_execute",         "tavrel_agent_task_cancel",
      "tavrel_agent_task_delegate",    "tavrel_agent_task_complete",     "tavrel_admin_blocklist_add",
      "tavrel_a2a_credential_issue",   "tavrel_task_schedule_message",   "tavrel_admin_blocklist_remove",
      "tavrel_skill_autoshare_confirm", "tavrel_agent_task_send_invites", "tavrel_skill_marketplace_install"};
  for (const auto& name : two_turn) EXPECT_TRUE(needs_two_phase_confirmation(name)) << name;
  // The lookup is exact: another letter case, a trailing space or an empty name matches nothing.
  // tavrel_confirm has to stay out of the table, since confirming would otherwise itself wait for
  // a confirmation.
  for (const char* name : {"tavrel_confirm", "tavrel_status", "TAVREL_CONTACT_DELETE", "tavrel_contact_delete ", ""}) {
    EXPECT_FALSE(needs_two_phase_confirmation(name)) << name;
  }

  // An unknown or empty name falls back to 300 s, so asking for a lifetime can't fail.
  // tavrel_upgrade_execute has the same 300 s as the fallback.
  const std::vector<std::pair<std::string, std::uint64_t>> lifetimes = {
      {"tavrel_contact_delete", 120}, {"tavrel_setup_install", 600}, {"tavrel_setup_uninstall", 600},
      {"tavrel_skill_install", 600},  {"tavrel_backup_restore", 600}, {"tavrel_upgrade_execute", 300},
      {"tavrel_nope", 300},           {"", 300}};
  for (const auto& [name, ttl] : lifetimes) EXPECT_EQ(confirmation_ttl_secs(name), ttl) << name;

  // Copies the returned names into owned strings, so that they compare with a plain vector and
  // print readably on failure.
  const auto listed = [](std::string_view name) {
    const auto names = resupply_args_on_confirm(name);
    return std::vector<std::string>(names.begin(), names.end());
  };
  EXPECT_EQ(listed("tavrel_admin_blocklist_add"), std::vector<std::string>{"admin_token"});
  EXPECT_EQ(listed("tavrel_admin_blocklist_remove"), std::vector<std::string>{"admin_token"});
  EXPECT_EQ(listed("tavrel_skill_marketplace_install"), std::vector<std::string>{"tgz_b64"});
  // A restore carries a password, yet nothing has to be supplied again: that password is sealed
  // inside the row instead of stripped, as SealsSecretArguments shows.
  EXPECT_TRUE(listed("tavrel_backup_restore").empty());
}

TEST_F(PendingConfirmation, IdIsConfAndAVersion4UuidInHex) {
  // After the prefix come 12 + 1 + 3 + 1 + 15 = 32 lowercase hex digits without hyphens. The fixed
  // 4 is the UUID version and the [89ab] digit holds the variant bits. With the five characters of
  // "conf-" that gives the 37 checked below.
  const std::regex shape("conf-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_confirmation_id();
    EXPECT_EQ(id.size(), 37u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means that no two of the ids were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(PendingConfirmation, RowIsCompactJsonInItsOrder) {
  const auto answer = a_->create_pending_confirmation("tavrel_contact_delete", {{"contact_id", "c1"}, {"x", 1}});
  const std::string id = id_of(answer);
  // The comparison is on the raw text, so spacing and member order count too. Arguments keep the
  // order in which the caller gave them, and the creation time is the manual clock's wall time in
  // whole seconds.
  EXPECT_EQ(row_of(id), R"({"id":")" + id +
                            R"(","tool_name":"tavrel_contact_delete","tool_args":{"contact_id":"c1","x":1},)"
                            R"("created_at_unix":1780000000})");
}

TEST_F(PendingConfirmation, FirstTurnAnswer) {
  const auto answer = a_->create_pending_confirmation("tavrel_contact_delete", {{"contact_id", "c1"}});
  const std::string id = id_of(answer);
  // The custom raw-string delimiter is needed because the text holds a closing parenthesis
  // directly followed by a quote, as in "(irreversible)", which would end a plain raw literal. The
  // expiry is the creation time plus the tool's lifetime: 1780000000 + 120 = 1780000120.
  const std::string expected =
      R"~({"status":"awaiting_user_confirmation","pending_confirmation_id":")~" + id +
      R"~(","action_preview":"将永久删除联系人 c1 及其所有消息历史(不可恢复)",)~"
      R"~("action_preview_en":"Will permanently delete contact c1 and all message history (irreversible)",)~"
      R"~("summary_zh":"等待用户确认 — 请在下一轮回答 是/否。将永久删除联系人 c1 及其所有消息历史(不可恢复)",)~"
      R"~("summary_en":"WAITING for user to confirm — answer yes/no on next turn. Will permanently delete contact c1 )~"
      R"~(and all message history (irreversible)","ttl_seconds":120,"expires_at_unix":1780000120,)~"
      R"~("confirm_tool":"tavrel_confirm",)~"
      R"~("required_response_hints_zh":["是","好","确认","同意","可以","ok","行","对","删除","卸载","安装","分享","升级","更新"],)~"
      R"~("required_response_hints_en":["yes","confirm","agree","ok","sure","proceed","delete","uninstall","install",)~"
      R"~("share","restore","upgrade","update"],)~"
      R"~("note":"ADR-030 v4 two-phase confirmation. To proceed, call tavrel_confirm(pending_confirmation_id, )~"
      R"~(user_response_text) on the next turn with the user's actual reply.",)~"
      R"~("note_zh":"双阶段确认:请在下一轮调用 tavrel_confirm 并附上用户的实际回复。"})~";
  // Comparing the dump fixes the order of the members as well as their values; the Chinese text
  // appears as plain UTF-8 because dump() doesn't escape it by default.
  EXPECT_EQ(answer.dump(), expected);
}

TEST_F(PendingConfirmation, Previews) {
  struct Case {
    std::string tool;
    ordered_json args;
    std::string zh;
    std::string en;
  };
  // Each row takes a different way out when an argument can't be shown: a tool without its own
  // wording gets the generic "Execute" text, a number where a string belongs counts as missing,
  // null arguments behave like an empty object, and an absent invite list leaves empty
  // parentheses. The preview is built from whatever the caller sent, so none of these may throw.
  const std::vector<Case> cases = {
      {"tavrel_upgrade_execute", ordered_json::object(), "执行 tavrel_upgrade_execute", "Execute tavrel_upgrade_execute"},
      {"tavrel_contact_delete", {{"contact_id", 7}}, "将永久删除联系人 (unknown) 及其所有消息历史(不可恢复)",
       "Will permanently delete contact (unknown) and all message history (irreversible)"},
      {"tavrel_skill_install", {{"message_id", "m9"}}, "将从好友收到的分享安装技能 'm9' 到 OpenClaw",
       "Will install skill 'm9' received from a contact into OpenClaw"},
      {"tavrel_skill_install", nullptr, "将从好友收到的分享安装技能 '(skill)' 到 OpenClaw",
       "Will install skill '(skill)' received from a contact into OpenClaw"},
      {"tavrel_agent_task_cancel", {{"task_id", "t1"}}, "将以 canceled 终态关闭任务 t1(原因:(no reason)),不再接受任何事件",
       "Will cancel task t1 (reason: (no reason)); terminal state, no further events"},
      {"tavrel_agent_task_send_invites", {{"task_id", "t1"}},
       "将向受邀的 contact () 广播 task.invite 邀请,任务 t1 进入 submitted 状态",
       "Will broadcast task.invite to invited contacts (); task t1 transitions to submitted"},
      // A value that looks like a placeholder is shown as it is.
      {"tavrel_backup_restore", {{"file_path", "{}"}}, "将从备份文件 {} 覆盖本地数据库(当前数据会被替换)",
       "Will overwrite the local database from backup file {} (current data will be replaced)"},
  };
  for (const auto& c : cases) {
    const auto [zh, en] = confirmation_preview(c.tool, c.args);
    EXPECT_EQ(zh, c.zh) << c.tool << " " << c.args.dump();
    EXPECT_EQ(en, c.en) << c.tool << " " << c.args.dump();
  }
}

TEST_F(PendingConfirmation, AbuseActionTtl) {
  // Only a positive integer that fits a signed 64-bit value is shown in hours. 9223372036854775807
  // is the largest such value and still passes; one more fits only an unsigned integer and is
  // shown as permanent, just like zero, negatives, fractions and strings.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {24, "24h"},       {1, "1h"},         {9223372036854775807LL, "9223372036854775807h"},
      {0, "permanent"},  {-3, "permanent"}, {1.5, "permanent"},
      {"24", "permanent"}, {nullptr, "permanent"}, {9223372036854775808ULL, "permanent"}};
  for (const auto& [ttl, shown] : cases) {
    ordered_json args = {{"target_kind", "contact"}, {"target_ref", "c1"}, {"action", "block"}};
    // The null case stands for an absent member: the key is left out altogether, not sent as null.
    if (!ttl.is_null()) args["ttl_hours"] = ttl;
    const auto [zh, en] = confirmation_preview("tavrel_abuse_action", args);
    EXPECT_NE(zh.find("在本节点记录 contact=c1 的 block 操作(TTL=" + shown + ")"), std::string::npos) << zh;
    // Both checks cover just the part that depends on the arguments; the closing ". " shows that
    // more English text follows, which is left open here.
    EXPECT_TRUE(en.starts_with("Will record local-node block for contact=c1 (TTL=" + shown + "). ")) << en;
  }
}

TEST_F(PendingConfirmation, MarketplaceInstallStripsThePackage) {
  const ordered_json args = {{"entry_json", R"({"slug":"x","v":1})"}, {"tgz_b64", "AAAA"}, {"force", true}};
  const auto answer = a_->create_pending_confirmation("tavrel_skill_marketplace_install", args);
  const std::string id = id_of(answer);
  // The package is gone while the other two arguments stay. entry_json is itself a string of JSON,
  // hence the escaped quotes. Taking out the middle one of three members gives the same order
  // whether the rest shift or the last one fills the gap; AdminTokenIsNeverRecorded tells the two
  // apart.
  EXPECT_EQ(ordered_json::parse(row_of(id)).at("tool_args").dump(), R"({"entry_json":"{\"slug\":\"x\",\"v\":1}","force":true})");
  // The slug in the preview comes from parsing the entry_json string, not from an argument of its
  // own.
  EXPECT_NE(answer.at("action_preview").get<std::string>().find("'x'"), std::string::npos);
  EXPECT_NE(answer.at("action_preview_en").get<std::string>().find("marketplace skill 'x'"), std::string::npos);
  // Tells the caller which arguments to send again with the confirmation, since the stored record
  // no longer has them.
  EXPECT_EQ(answer.at("resupply_args_on_confirm").dump(), R"(["tgz_b64"])");
  EXPECT_EQ(answer.at("note").get<std::string>(),
            "ADR-030 v4 two-phase confirmation. To proceed, call tavrel_confirm(pending_confirmation_id, "
            "user_response_text) on the next turn with the user's actual reply. This tool also requires "
            "re-supplying the following arg(s) on the tavrel_confirm call so the replay can complete: tgz_b64. The "
            "arg(s) are stripped from the pending row at first-turn time so the unverified marketplace tgz never "
            "lands on disk before sha256 + PI-sandbox verification (W21.8.4 — Codex r2 P2 #1).");
  EXPECT_EQ(answer.at("note_zh").get<std::string>(),
            "双阶段确认:请在下一轮调用 tavrel_confirm 并附上用户的实际回复。本工具还要求在 tavrel_confirm "
            "调用中重新携带以下参数,以便重放时正常执行:tgz_b64。确认窗口期内不会把未经校验的 marketplace "
            "压缩包落盘(W21.8.4 — Codex r2 P2 #1)。");
  // resupply_args_on_confirm is the last member; note and note_zh keep their places before it.
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "resupply_args_on_confirm");
  // Third from the end, leaving one place between it and the last member for note_zh.
  EXPECT_EQ(keys[keys.size() - 3], "note");

  // Text that isn't JSON, an object without a slug, a slug that isn't a string and a value that
  // isn't an object all give the same placeholder, so a malformed entry still gets a preview.
  for (const char* entry : {"not json", R"({"name":"x"})", R"({"slug":3})", "[]"}) {
    const auto [zh, en] = confirmation_preview("tavrel_skill_marketplace_install", {{"entry_json", entry}});
    EXPECT_NE(en.find("marketplace skill '(unknown)'"), std::string::npos) << entry;
  }
}

TEST_F(PendingConfirmation, AdminTokenIsNeverRecorded) {
  const auto answer = a_->create_pending_confirmation(
      "tavrel_admin_blocklist_add", {{"admin_token", "tok-secret"}, {"mailbox_id_hash", "ab"}, {"reason", "spam"}});
  const std::string id = id_of(answer);
  // Searches the whole row text, so the token would be found under any member and at any depth.
  EXPECT_EQ(row_of(id).find("tok-secret"), std::string::npos);
  // The last member moved into the hole.
  EXPECT_EQ(ordered_json::parse(row_of(id)).at("tool_args").dump(), R"({"reason":"spam","mailbox_id_hash":"ab"})");
  EXPECT_NE(answer.at("note").get<std::string>().find(": admin_token. The arg(s) are stripped from the pending row at "
                                                      "first-turn time so the cluster admin bearer token is never "
                                                      "persisted across the confirm window (ADR-030 v5 Δ / W110)."),
            std::string::npos);
  // Taken through a_, which recorded it and holds a map entry, so the token must be missing from
  // what the recording process hands back as well as from the row.
  const auto taken = a_->take_pending_confirmation(id);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->tool_args.contains("admin_token"));
}

// Each tool is judged by its own lifetime, on the map of the recording store (monotonic clock) and
// on the row seen by the other store (wall clock).
TEST_F(PendingConfirmation, ExpiresAtItsLifetime) {
  struct Case {
    std::string tool;
    std::chrono::seconds last_alive;
  };
  // last_alive is one second short of the tool's lifetime, for example 119 of 120 s. The record
  // works at that age and is expired one second later, so an age equal to the lifetime already
  // counts as too old.
  for (const Case& c : {Case{"tavrel_contact_delete", 119s}, Case{"tavrel_backup_restore", 599s},
                        Case{"tavrel_upgrade_execute", 299s}}) {
    for (const bool through_row : {false, true}) {
      SCOPED_TRACE(c.tool + (through_row ? " row" : " map"));
      auto& taker = through_row ? *b_ : *a_;
      // Two records of the same age are needed because the successful take below uses one up; the
      // other is left to be tried after the deadline.
      const std::string alive = id_of(a_->create_pending_confirmation(c.tool, ordered_json::object()));
      const std::string dead = id_of(a_->create_pending_confirmation(c.tool, ordered_json::object()));
      // One advance moves the monotonic and the wall clock together, so the same steps serve the
      // map path and the row path. Later rounds start from the moved clock, which is harmless as
      // ages count from each record's own creation.
      clock_.advance(c.last_alive);
      EXPECT_TRUE(taker.load_pending_confirmation(alive));
      EXPECT_TRUE(taker.take_pending_confirmation(alive));
      clock_.advance(1s);
      EXPECT_FALSE(taker.load_pending_confirmation(dead));
      EXPECT_FALSE(taker.take_pending_confirmation(dead));
      // Holds on both paths: a refused take of an expired record still deletes its row, so it
      // doesn't wait for the sweeper.
      EXPECT_EQ(row_of(dead), "");  // consumed although expired
    }
  }
}

TEST_F(PendingConfirmation, TakenOnceLoadedAnyNumberOfTimes) {
  for (const bool through_row : {false, true}) {
    SCOPED_TRACE(through_row ? "row" : "map");
    auto& reader = through_row ? *b_ : *a_;
    // The nested array shows that structured arguments survive being written to the row and parsed
    // again, not just flat strings.
    const ordered_json args = {{"contact_id", "c1"}, {"n", {1, 2}}};
    const std::string id = id_of(a_->create_pending_confirmation("tavrel_contact_delete", args));
    const auto first = reader.load_pending_confirmation(id);
    const auto second = reader.load_pending_confirmation(id);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tool_name, "tavrel_contact_delete");
    EXPECT_EQ(first->tool_args, args);
    EXPECT_EQ(second->tool_args, args);
    EXPECT_EQ(first->created_at_unix, 1780000000u);
    // Two loads have left the row in place; a load that consumed it would make the take below
    // fail.
    EXPECT_NE(row_of(id), "");
    const auto taken = reader.take_pending_confirmation(id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, id);
    EXPECT_EQ(taken->tool_args, args);
    // After the one take, neither another take nor a load finds anything, on the map path as well
    // as on the row path.
    EXPECT_FALSE(reader.take_pending_confirmation(id));
    EXPECT_FALSE(reader.load_pending_confirmation(id));
    EXPECT_EQ(row_of(id), "");
  }
}

// A take in one process deletes the row; the recording process's stale map entry then grants
// nothing, and of many concurrent takes in two processes exactly one succeeds.
TEST_F(PendingConfirmation, SingleUseAcrossProcesses) {
  const std::string id = id_of(a_->create_pending_confirmation("tavrel_contact_delete", {{"contact_id", "c1"}}));
  ASSERT_TRUE(b_->take_pending_confirmation(id));
  // a_ still has an unexpired map entry here, so the refusal can come only from the missing row.
  // The entry alone isn't enough once a row has been written.
  EXPECT_FALSE(a_->take_pending_confirmation(id));

  // Sixteen threads work on each store. Threads on one store share its map, but the two stores
  // share nothing except the database, so the winner between them has to be settled by deleting
  // the row. Repeating the round gives the threads other chances to interleave.
  for (int round = 0; round < 4; ++round) {
    const std::string contested = id_of(a_->create_pending_confirmation("tavrel_contact_delete", ordered_json::object()));
    std::atomic<int> successes{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 32; ++i) {
      // The index is captured by value because the loop changes it while the thread runs. The
      // other captures are references, which stay valid since all threads are joined before the
      // round ends.
      takers.emplace_back([&, i] {
        auto& store = i % 2 == 0 ? *a_ : *b_;
        if (store.take_pending_confirmation(contested)) ++successes;
      });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(successes.load(), 1) << "round " << round;
  }
}

TEST_F(PendingConfirmation, MapOnlyWhenTheRowCannotBeWritten) {
  // Aborts just the inserts of confirmation rows, so the first turn meets a failed write while the
  // database otherwise works.
  sql("CREATE TRIGGER refuse_row BEFORE INSERT ON metadata WHEN NEW.key LIKE 'confirmation:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto answer = a_->create_pending_confirmation("tavrel_contact_delete", {{"contact_id", "c1"}});
  // A failed write doesn't reach the caller: the first turn answers as usual and the record lives
  // in the recording store's map alone.
  EXPECT_EQ(answer.at("status"), "awaiting_user_confirmation");
  const std::string id = id_of(answer);
  EXPECT_EQ(row_of(id), "");
  EXPECT_FALSE(b_->load_pending_confirmation(id));
  EXPECT_FALSE(b_->take_pending_confirmation(id));
  EXPECT_TRUE(a_->load_pending_confirmation(id));
  // Here a take is granted although no row exists, while SingleUseAcrossProcesses refuses one
  // whose row has vanished. The store therefore has to tell an entry that never had a row from one
  // whose row was consumed; treating them alike would break one of the two tests.
  EXPECT_TRUE(a_->take_pending_confirmation(id));
  EXPECT_FALSE(a_->take_pending_confirmation(id));
}

TEST_F(PendingConfirmation, DatabaseErrorOnTakeGrantsNothing) {
  const std::string id = id_of(a_->create_pending_confirmation("tavrel_contact_delete", ordered_json::object()));
  // Refuses every delete on the table, so a take can read the row but can't consume it.
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON metadata BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Even the recording store, with a valid map entry, must refuse: if the delete fails, it can't
  // know that nobody else will use the same row.
  EXPECT_FALSE(a_->take_pending_confirmation(id));
  EXPECT_FALSE(b_->take_pending_confirmation(id));
  EXPECT_NE(row_of(id), "");
}

// Passwords and message texts are sealed in the row; the other process opens them on its take.
TEST_F(PendingConfirmation, SealsSecretArguments) {
  struct Case {
    std::string tool;
    ordered_json args;
    std::string secret;
  };
  // One case for a password and one for a message text. The other arguments beside them, such as
  // the number 5, must come back unchanged too.
  const std::vector<Case> cases = {
      {"tavrel_backup_restore", {{"file_path", "/b.enc"}, {"password", "Hunter2-Zebra!"}}, "Hunter2-Zebra!"},
      {"tavrel_task_schedule_message",
       {{"contact_id", "c1"}, {"text", "meet at the blue door 7731"}, {"at", 5}},
       "meet at the blue door 7731"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string id = id_of(a_->create_pending_confirmation(c.tool, c.args));
    const std::string stored = row_of(id);
    EXPECT_EQ(stored.find(c.secret), std::string::npos) << stored;
    // The quote before the prefix shows that the sealed text starts the string value and isn't
    // embedded in a longer one.
    EXPECT_NE(stored.find("\"sealed:"), std::string::npos) << stored;
    // A peek gives the arguments as stored; only the take opens them.
    const auto peeked = b_->load_pending_confirmation(id);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->tool_args.dump().find(c.secret), std::string::npos);
    // b_ never saw the clear arguments; it has the row and the shared keystore, which is enough to
    // open the seal.
    const auto taken = b_->take_pending_confirmation(id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->tool_args, c.args);
  }
}

TEST_F(PendingConfirmation, AlteredSealIsUnusable) {
  const std::string id =
      id_of(a_->create_pending_confirmation("tavrel_backup_restore", {{"file_path", "/b"}, {"password", "pw-1"}}));
  std::string stored = row_of(id);
  const std::size_t at = stored.find("sealed:") + std::string("sealed:").size() + 60;
  // Changes exactly one character well inside the sealed text. Choosing between '0' and '1' makes
  // sure the new character differs from the old one, whatever it was.
  stored[at] = stored[at] == '0' ? '1' : '0';
  ASSERT_TRUE(metadata_upsert(*core_->db, "confirmation:" + id, stored));
  // Asked of b_ because it has no map entry and so depends on the altered row.
  EXPECT_FALSE(b_->take_pending_confirmation(id));

  // A clear value where a sealed one belongs is no better.
  const std::string clear = id_of(a_->create_pending_confirmation("tavrel_backup_restore", {{"password", "x"}}));
  // The replacement row is well formed and its creation time equals the clock's, so neither the
  // row reader nor expiry explains the refusal; the unsealed password does.
  ASSERT_TRUE(metadata_upsert(*core_->db, "confirmation:" + clear,
                              R"({"id":"x","tool_name":"tavrel_backup_restore","tool_args":{"password":"x"},)"
                              R"("created_at_unix":1780000000})"));
  EXPECT_FALSE(b_->take_pending_confirmation(clear));
}

TEST_F(PendingConfirmation, WithoutMasterKeyStaysInTheMap) {
  // The fixture opened both connections beforehand, so the database keeps working and only sealing
  // lacks its key.
  ASSERT_TRUE(keystore_->delete_master_key());
  const std::string id = id_of(a_->create_pending_confirmation("tavrel_backup_restore", {{"password", "pw"}}));
  // Without a key the row is left out entirely; the password is not written in clear as a
  // fallback.
  EXPECT_EQ(row_of(id), "");
  const auto taken = a_->take_pending_confirmation(id);
  ASSERT_TRUE(taken);
  // The map entry holds the clear value, so the same process can still finish the confirmation.
  EXPECT_EQ(taken->tool_args.at("password"), "pw");
}

TEST_F(PendingConfirmation, RowReader) {
  struct Case {
    std::string value;
    bool usable;
  };
  // A usable row needs a string tool_name and a non-negative integer created_at_unix, with zero
  // allowed; id and tool_args may be absent. The reader judges the shape alone: a tool called "t"
  // passes, and so does a creation time from 1970, as expiry is decided elsewhere.
  const std::vector<Case> cases = {
      {R"({"id":"x","tool_name":"t","tool_args":{"a":1},"created_at_unix":5})", true},
      {R"({"tool_name":"t","created_at_unix":0})", true},
      {R"({"tool_name":"t","created_at_unix":"5"})", false},
      {R"({"tool_name":"t","created_at_unix":-1})", false},
      {R"({"tool_name":"t","created_at_unix":1.5})", false},
      {R"({"tool_name":7,"created_at_unix":5})", false},
      {R"({"created_at_unix":5})", false},
      {R"({"tool_name":"t"})", false},
      {R"([1])", false},
      {"abc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_confirmation_row(c.value).has_value(), c.usable) << c.value;
  const auto no_args = read_confirmation_row(R"({"tool_name":"t","created_at_unix":0})");
  ASSERT_TRUE(no_args);
  // Missing arguments become null and not an empty object, so code that uses them has to cope with
  // null.
  EXPECT_TRUE(no_args->tool_args.is_null());
}

// A row written by hand: the rebuilt confirmation carries its tool, arguments and creation time,
// and a row from the future counts as new.
TEST_F(PendingConfirmation, ReadFromAForeignRow) {
  // The creation time lies 100 s ahead of the clock. An age found by plain unsigned subtraction
  // would wrap to a huge number and expire the row at once.
  ASSERT_TRUE(metadata_upsert(*core_->db, "confirmation:conf-1",
                              R"({"tool_name":"tavrel_contact_delete","created_at_unix":1780000100})"));
  const auto loaded = b_->load_pending_confirmation("conf-1");
  ASSERT_TRUE(loaded);
  // The row has no id member, so the id comes from the key it was looked up under.
  EXPECT_EQ(loaded->id, "conf-1");
  EXPECT_TRUE(loaded->tool_args.is_null());
  EXPECT_EQ(loaded->created_at_unix, 1780000100u);
}

}  // namespace
}  // namespace tavrel::test
