// The sending tools between two paired agents: argument errors before anything is stored, content
// types and constraints, the inline image and file caps, and risky files kept in the quarantine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "tests/agent/mcp/dispatcher/tools/pair_tools_fixture.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

// Builds long base64 from a unit of four characters, so that n units decode to exactly 3 * n
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class SendTools : public PairTools {
 protected:
  // Counts on the sending side a, so a row left behind by a refused send would show up here.
  std::int64_t messages() { return a.count("SELECT COUNT(*) FROM messages"); }
};

TEST_F(SendTools, ArgumentErrorsComeFirstAndStoreNothing) {
  const std::string c = pair.b_at_a;
  // The braces are filled with the rejected value. The pattern is an ordinary string and not a
  // compile-time constant, so fmt needs the runtime wrapper to accept it.
  const std::string unrecognised =
      "messaging: transport_constraint='{}' is not a recognized value. Use one of: 'any' (default, Tavrel picks the "
      "fastest available path), 'local_only' (only deliver to a same-host recipient; fail if no local recipient is "
      "reachable), or 'lan_or_local' (same-host or same-LAN only; never use the internet relay).";
  // Several cases have a reason that is easy to miss. A missing contact is reported before a bad
  // constraint. "YWI" lacks its padding, and "YWJ=" is padded but its last letter carries bits
  // that belong to no byte; "YWI=" would be the proper form. The large payload decodes to 87,381 *
  // 3 + 1 = 262,144 bytes, so a size equal to the stated cap is already refused. The last case has
  // valid arguments and fails at the contact lookup.
  const struct {
    std::string tool;
    ordered_json args;
    std::string error;
  } cases[] = {
      {"tavrel_message_send", {{"contact_id", 42}, {"text", "x"}}, "messaging: missing contact_id"},
      {"tavrel_message_send", {{"text", "x"}, {"transport_constraint", "nope"}}, "messaging: missing contact_id"},
      {"tavrel_message_send", {{"contact_id", c}}, "messaging: missing text"},
      {"tavrel_message_send", {{"contact_id", c}, {"text", "x"}, {"transport_constraint", ""}},
       fmt::format(fmt::runtime(unrecognised), "")},
      {"tavrel_message_send", {{"contact_id", c}, {"text", "x"}, {"transport_constraint", true}},
       "messaging: transport_constraint must be a string ('any' | 'local_only' | 'lan_or_local') if you set it; "
       "received a JSON bool. Omit the field to use the default ('any'), which lets Tavrel pick the fastest available "
       "path."},
      {"tavrel_message_reply", {{"contact_id", c}, {"text", ""}}, "messaging: missing contact_id or text"},
      {"tavrel_message_reply", {{"contact_id", ""}, {"text", "x"}}, "messaging: missing contact_id or text"},
      {"tavrel_message_send_image", {{"contact_id", c}}, "messaging: missing image_base64"},
      {"tavrel_message_send_image", {{"contact_id", c}, {"image_base64", "YWJj\nYWJj"}},
       "messaging: invalid base64 encoding in image_base64"},
      {"tavrel_message_send_image", {{"contact_id", c}, {"image_base64", "YWI"}},
       "messaging: invalid base64 encoding in image_base64"},
      {"tavrel_message_send_image", {{"contact_id", c}, {"image_base64", "YWJ="}},
       "messaging: invalid base64 encoding in image_base64"},
      {"tavrel_message_send_image", {{"contact_id", c}, {"image_base64", repeat("AAAA", 87'381) + "AA=="}},
       "messaging: image too large: 262144 bytes decoded; inline image cap is 262144 bytes (256 KiB). For larger "
       "files use tavrel_transfer_send (P2P) when available."},
      {"tavrel_message_send_file", {{"contact_id", c}, {"filename", "a.txt"}}, "messaging: missing file_base64"},
      {"tavrel_message_send_file", {{"contact_id", c}, {"file_base64", "YWJj"}}, "messaging: missing filename"},
      {"tavrel_message_send_file", {{"contact_id", c}, {"file_base64", "YW=j"}, {"filename", "a"}},
       "messaging: invalid base64 encoding"},
      {"tavrel_message_send_file", {{"contact_id", c}, {"file_base64", repeat("AAAA", 87'381) + "AA=="},
                                    {"filename", "a"}},
       "messaging: file too large (limit: 256KB)"},
      {"tavrel_message_send", {{"contact_id", "no-such-contact"}, {"text", "x"}}, "not found: contact not found"},
  };
  for (const auto& k : cases) {
    // The arguments are cut to 80 characters because two cases hold about 350,000 characters of
    // base64.
    SCOPED_TRACE(k.tool + " " + k.args.dump().substr(0, 80));
    EXPECT_EQ(value_of(a_side, k.tool, k.args), "error: " + k.error);
  }
  // The cases share one database, so a single count at the end covers them together.
  EXPECT_EQ(messages(), 0);
}

TEST_F(SendTools, SendAnswersWithTheChosenTypeAndThePath) {
  // Type names are case-sensitive, and an unknown name or a value that is not a string falls back
  // to plain text without an error. A null transport_constraint is accepted like an absent one,
  // while the value true was refused in the test above.
  const struct {
    ordered_json extra;
    int code;
    std::string stored;
  } cases[] = {
      {{{"content_type", "json"}}, 2, "Json"},
      {{{"content_type", "markdown"}}, 1, "Markdown"},
      {{{"content_type", "JSON"}}, 0, "Text"},
      {{{"content_type", 2}, {"transport_constraint", nullptr}}, 0, "Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    ordered_json args = {{"contact_id", pair.b_at_a}, {"text", "{}"}};
    // update adds the extra keys to the common arguments, so contact and text stay the same for
    // each case.
    args.update(c.extra);
    auto answer = call(a_side, "tavrel_message_send", args);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["content_type"], c.code);
    const std::string id = (*answer)["message_id"];
    // No route to the other agent is set up in this test, so the stored row stays at "sending" and
    // the path in the answer is null.
    EXPECT_EQ(a.text("SELECT content_type || '/' || status FROM messages WHERE message_id = '" + id + "'"),
              c.stored + "/sending");
    EXPECT_EQ((*answer)["delivered_via"], nullptr);
  }
}

// Over the same-host route the path is already known while the sender's state stays queued.
TEST_F(SendTools, MeshDeliveryShowsItsPathWhileTheStateStaysQueued) {
  // The route must exist before the send, because the answer already names the path that was used.
  route_a_to_b();
  auto answer = call(a_side, "tavrel_message_send", {{"contact_id", pair.b_at_a}, {"text", "hi"}});
  ASSERT_TRUE(answer) << answer.error().display();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "delivery_state", "delivery_state_note", "content_type",
                                            "message_id", "contact_id", "created_at", "delivered_via"}));
  EXPECT_EQ((*answer)["status"], "queued_local");
  EXPECT_EQ((*answer)["delivery_state"], "queued_local");
  EXPECT_EQ((*answer)["delivered_via"], "mesh");
  EXPECT_EQ((*answer)["message_id"].get<std::string>().size(), 32u);
  // The expected time is read from the pair's own clock, not the system clock, so the comparison
  // can be exact.
  EXPECT_EQ((*answer)["created_at"], static_cast<std::int64_t>(pair.clock.unix_seconds_now()));
  // This looks in the receiver's database: the message has really arrived there, although the
  // sender's answer still says queued.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM messages WHERE direction = 'incoming'"), 1);
}

TEST_F(SendTools, LocalOnlyWithoutARecipientFailsAndMarksTheRow) {
  // No route is set here, so "local_only" has nowhere to deliver and must not fall back to the
  // relay.
  auto refused = call(a_side, "tavrel_message_send",
                      {{"contact_id", pair.b_at_a}, {"text", "x"}, {"transport_constraint", "local_only"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), agent::AgentErrorKind::kMessaging);
  // Unlike an argument error, this failure comes after the message was stored. The row remains and
  // is marked failed. The query needs no filter because this is the one message in the database.
  EXPECT_EQ(a.text("SELECT status FROM messages"), "failed");
}

TEST_F(SendTools, InlineImageAndFileBodies) {
  // This is one byte below the payload that ArgumentErrorsComeFirstAndStoreNothing expects to be
  // refused, so the two tests together fix the limit.
  const std::string image = repeat("AAAA", 87'381);  // 262,143 bytes decoded
  auto sent = call(a_side, "tavrel_message_send_image", {{"contact_id", pair.b_at_a}, {"image_base64", image}});
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ((*sent)["delivery_state_note"],
            "Image queued in local outbox. Use tavrel_message_get(message_id) to poll for "
            "relay_routed/receiver_inbox_confirmed.");
  // Bodies are stored sealed, so the message is read through the messaging service and not with
  // plain SQL.
  auto row = a.run(a.core->messaging->get_message((*sent)["message_id"]));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->content_type, "ImageInline");
  EXPECT_EQ((*row)->body, image);

  // The filename mixes both kinds of separator. The stored body below keeps just "a.txt", so
  // directories are cut at the slash and at the backslash. Its size field is 3, the decoded length
  // of "abc", not the length of the base64.
  EXPECT_EQ(value_of(a_side, "tavrel_message_send_file",
                     {{"contact_id", pair.b_at_a}, {"file_base64", base64_of("abc")}, {"filename", "dir/sub\\a.txt"}}),
            R"({"status":"sent"})");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM messages WHERE content_type = 'FileInline'"), 1);
  // The answer to a file send holds no message id, so the id is looked up by content type. The
  // count above makes sure that there is exactly one such row.
  auto stored =
      a.run(a.core->messaging->get_message(a.text("SELECT message_id FROM messages WHERE content_type = 'FileInline'")));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->body, R"({"f":"a.txt","s":3,"d":"YWJj"})");
}

TEST_F(SendTools, RiskyFilesGoToThePrivateQuarantineNotToTheContact) {
  // The first four bytes are the ELF signature. The file is sent under the plain name "tool",
  // without an extension, so the contents must be what identifies it.
  const std::vector<std::uint8_t> elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  const struct {
    std::string b64, name, risk, details;
  } cases[] = {
      {base64_of("echo hi\n"), "x.sh", "suspicious", "file 'x.sh' detected as text (risk: suspicious)"},
      {base64_of(elf), "tool", "dangerous", "file 'tool' detected as ELF executable (risk: dangerous)"},
  };
  const fs::path dir = a.dir.path() / "quarantine";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(a_side, "tavrel_message_send_file",
                       {{"contact_id", pair.b_at_a}, {"file_base64", c.b64}, {"filename", c.name}});
    ASSERT_TRUE(answer) << answer.error().display();
    const std::string item = (*answer)["item_id"];
    // The whole text is compared, so the order of the fields counts too. Doubled braces are how
    // fmt writes a literal brace.
    EXPECT_EQ(answer->dump(), fmt::format(R"({{"status":"quarantined","item_id":"{}","risk_level":"{}",)"
                                          R"("details":"{}"}})",
                                          item, c.risk, c.details));
    // lstat does not follow links, so this shows that the item itself is a regular file. Mode 0600
    // lets just its owner read and write it.
    struct stat st {};
    ASSERT_EQ(::lstat((dir / item).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The expiry is compared as a distance from the creation time, which needs no fixed clock
    // value: 2,592,000 seconds are 30 days of 86,400. The recorded size must match the file on
    // disk.
    EXPECT_EQ(a.text("SELECT original_name || '|' || risk_level || '|' || file_size || '|' || status || '|' || "
                     "(expires_at - created_at) FROM quarantine_items WHERE item_id = '" + item + "'"),
              fmt::format("{}|{}|{}|quarantined|2592000", c.name, c.risk, fs::file_size(dir / item)));
  }
  // The directory is open to its owner alone, and the count after it shows that neither file
  // became a message.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM messages"), 0);

  // A failed insert takes its file back; a quarantine directory that is a link is refused.
  ASSERT_TRUE(a.core->db->execute("CREATE TRIGGER no_items BEFORE INSERT ON quarantine_items BEGIN "
                                  "SELECT RAISE(ABORT, 'no room'); END"));
  // Counts the directory entries anew on each call, so the number before the failing insert can be
  // compared with the number after it.
  const auto files = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator{}); };
  const auto before = files();
  const ordered_json risky = {{"contact_id", pair.b_at_a}, {"file_base64", base64_of(elf)}, {"filename", "t"}};
  auto refused = call(a_side, "tavrel_message_send_file", risky);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("no room"), std::string::npos);
  EXPECT_EQ(files(), before);
  // The trigger has to go first, or the last call could fail on the insert and say nothing about
  // the link.
  ASSERT_TRUE(a.core->db->execute("DROP TRIGGER no_items"));
  // The link leads to the real quarantine directory under its new name, so the target is usable
  // and the refusal can come from the link alone.
  fs::rename(dir, a.dir.path() / "elsewhere");
  fs::create_directory_symlink(a.dir.path() / "elsewhere", dir);
  EXPECT_EQ(value_of(a_side, "tavrel_message_send_file", risky), "error: quarantine: path is a symlink: " + dir.string());
}

}  // namespace
}  // namespace tavrel::test
