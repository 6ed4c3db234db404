// What a user is told to act on reaches the host as the tool wrote it: the real tools of this build
// run through the tool-call entry (two-turn confirmation and result decoration included) on a real
// agent.db in a temporary home, and each answer's paths, URLs and commands are compared with the
// answer the tool itself gave the entry. Narrative text around them is still put into plain words.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "agent/push/push_bus.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/site_config.hpp"
#include "agent/skills/package.hpp"
#include "tests/agent/mcp/dispatcher/tools/entry_fixture.hpp"

namespace tavrel::test {
namespace instructions_through_entry_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kPassword = "plum-river-otter-42-lantern";

class InstructionsThroughEntry : public EntryFixture {
 protected:
  InstructionsThroughEntry() {
    // The tools of this build; each answer is kept as the tool gave it, before the entry's decoration.
    services_.executor = [this](std::shared_ptr<agent::AgentCore>, std::string name,
                                ordered_json args) -> boost::asio::awaitable<agent::Result<ordered_json>> {
      auto answer = co_await agent::mcp::execute_tool_in(context_, registry_, name, args);
      if (answer) {
        std::lock_guard lock(mutex_);
        own_answer_ = *answer;
      }
      co_return answer;
    };
    services_.forwarding.data_dir = daemon_dir_.path();
    services_.forwarding.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    services_.forwarding.clock = &clock_;
  }

  agent::Result<ordered_json> entry(const std::string& name, ordered_json args) {
    return block_on(runtime_, agent::mcp::handle_tools_call_on(services_, core_, name, std::move(args), "ipc_http"));
  }

  // The answer the host gets for `name`, confirmed by the user when the entry asks; the tool's own
  // answer in `own`.
  ordered_json through_entry(const std::string& name, const ordered_json& args, ordered_json& own) {
    // A fresh minute for the rate limit of each case.
    clock_.advance(std::chrono::seconds(60));
    {
      std::lock_guard lock(mutex_);
      own_answer_ = nullptr;
    }
    auto answer = entry(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().display();
    if (answer && answer->value("requires_confirmation", false)) {
      ordered_json confirmed = args;
      confirmed[answer->value("confirm_field", "_confirm")] = true;
      answer = entry(name, confirmed);
      EXPECT_TRUE(answer) << name << " with its confirmation: " << answer.error().display();
    }
    if (answer && answer->value("status", "") == "awaiting_user_confirmation") {
      // The confirming call brings again what the pending call does not keep (the package bytes).
      ordered_json confirming = args;
      confirming["pending_confirmation_id"] = answer->value("pending_confirmation_id", "");
      confirming["user_response_text"] = "yes";
      answer = entry("tavrel_confirm", confirming);
      EXPECT_TRUE(answer) << name << " confirmed: " << answer.error().display();
    }
    std::lock_guard lock(mutex_);
    own = own_answer_;
    return answer ? *answer : ordered_json();
  }

  // A skill folder packed as the marketplace ships it; its archive and digest.
  std::pair<std::string, std::string> packed_skill() {
    const fs::path skill = data_dir_.path() / "src" / "pdf-tools";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "# pdf tools\n";
    auto packed = agent::skills::pack_skill_dir(skill, "pdf-tools");
    EXPECT_TRUE(packed.has_value());
    return packed ? std::pair{packed->archive, packed->sha256} : std::pair<std::string, std::string>{};
  }
  static std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

  TempDir daemon_dir_;
  std::mutex mutex_;
  ordered_json own_answer_;  // guarded by mutex_
};

TEST_F(InstructionsThroughEntry, PathsUrlsAndCommandsReachTheHostAsTheToolWroteThem) {
  ASSERT_TRUE(agent::upsert_push_route(*core_->db, "hermes", "telegram", "1234567890", R"({"scope":"all"})", "auto",
                                       30, clock_));
  const auto [archive, digest] = packed_skill();
  const ordered_json entry_json = {{"slug", "pdf-tools"}, {"name", "PDF Tools"}, {"version", "1.0.0"}, {"sha256", digest}};

  struct Case {
    std::string tool;
    ordered_json args;
    std::vector<std::string> kept;  // JSON pointers whose values reach the host unchanged
    bool push_follower = false;     // a follower holds the push bus during the call
  };
  std::vector<Case> cases = {
      {"tavrel_backup_export", {{"password", kPassword}}, {"/file_path"}},
      {"tavrel_backup_list", ordered_json::object(), {"/backups/0/file_path"}},
      {"tavrel_skill_marketplace_install",
       {{"entry_json", entry_json.dump()}, {"tgz_b64", base64(archive)}, {"install_path", "user"}},
       {"/path", "/sidecar", "/host_hot_reload/next_steps"}},
      {"tavrel_identity_rollback", ordered_json::object(), {"/next_steps"}},
      {"tavrel_reconcile", ordered_json::object(), {"/next_steps"}},
      {"tavrel_push_test_ping", ordered_json::object(), {"/status"}},  // no subscriber: its hint below
      // Delivered: the hint names two log folders.
      {"tavrel_push_test_ping", ordered_json::object(), {"/status", "/hint"}, true},
      {"tavrel_account_delete", {{"confirm_phrase", std::string(agent::mcp::kAccountDeletePhrase)}}, {"/hint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::optional<base::BroadcastReceiver<agent::PushBusEvent>> follower;
    if (c.push_follower) follower.emplace(core_->push_bus->subscribe());
    ordered_json own;
    const ordered_json answer = through_entry(c.tool, c.args, own);
    ASSERT_TRUE(own.is_object()) << "the tool did not run: " << answer.dump();
    for (const std::string& pointer : c.kept) {
      const ordered_json::json_pointer at(pointer);
      ASSERT_TRUE(own.contains(at)) << pointer << " in " << own.dump();
      ASSERT_TRUE(answer.contains(at)) << pointer << " in " << answer.dump();
      EXPECT_EQ(answer.at(at), own.at(at)) << pointer;
    }
    if (c.tool == "tavrel_push_test_ping" && !c.push_follower) {
      // The command and its path stay whole; the narrative before them is still in plain words.
      const std::string own_hint = own.at("hint");
      const std::string command = "launchctl load ~/Library/LaunchAgents/ai.tavrel.push-ipc.plist";
      ASSERT_NE(own_hint.find(command), std::string::npos) << own_hint;
      std::string expected = own_hint;
      expected.replace(expected.find("Hermes/OpenClaw"), 15, "Hermes/system component");
      EXPECT_EQ(answer.at("hint"), expected);
    }
    if (c.tool == "tavrel_account_delete") {
      // The commands that remove what the wipe left behind, whole.
      const std::string hint = answer.at("hint");
      EXPECT_NE(hint.find("`bash <(curl -sSL " + std::string(agent::kSiteOrigin) + "/install.sh) --uninstall --purge`"),
                std::string::npos)
          << hint;
      EXPECT_NE(hint.find("`iwr " + std::string(agent::kSiteOrigin) + "/install.ps1 | iex; install.ps1 -Purge`"),
                std::string::npos)
          << hint;
    }
  }

}

}  // namespace instructions_through_entry_test
}  // namespace tavrel::test
