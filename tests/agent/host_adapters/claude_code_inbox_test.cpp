// The Claude Code inbox: the line form byte for byte and its reader, the sender hint, the paths and
// siblings, deliveries into real files in a temp directory (with a manual clock), and the lock
// between processes (inbox_writer children).
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::host_adapters {
namespace claude_code_inbox_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the inbox from plain functions up to real processes. The first tests compare
// serialized entries, sender hints and paths with literal expectations. The later ones send
// notifications through an adapter into a fresh temp directory, then read the file back with
// read_file and lines_of and check its bytes and mode. The fixture shares the directory, a manual
// clock and a runtime with each test, so the expected write times can be computed from this start
// value. The lock tests take the lock directly and hold it against an adapter or a second caller,
// and the last but one starts child processes on one inbox.
constexpr std::int64_t kClockStartMs = 1'780'000'000'000;  // the manual clock's start

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on line feeds without keeping them. Empty text gives no lines, and "a\n" gives the single
// line "a", so a line count is also a count of terminated lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A tail without a line feed gets a visible marker, so that a half-written last line fails a
  // text comparison or a parse instead of passing as whole.
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

// Builds a notification that is eligible for delivery unless the id is nullopt. Passing nullopt as
// the name leaves sender_id as the source of the hint, which is why one test expects "contact-1".
// The timestamp is in seconds, while the inbox line carries milliseconds.
McpNotification new_message(std::optional<std::string> id, std::optional<std::string> name = "Alice") {
  McpNotification n;
  n.method = "notifications/tavrel/message";
  n.params.type = NotificationKind::NewMessage;
  n.params.message_id = std::move(id);
  n.params.contact_name = std::move(name);
  n.params.sender_id = "contact-1";
  n.params.timestamp = 1'700'000'000;
  return n;
}

class ClaudeCodeInbox : public ::testing::Test {
 protected:
  // Runs the asynchronous delivery to its end on the fixture's runtime. An error result fails the
  // test, because the adapter reports trouble as "not delivered"; the returned bool is true only
  // for a line that was delivered.
  bool deliver(ClaudeCodeJsonlAdapter& adapter, const McpNotification& n) {
    auto delivered = test::block_on(runtime_, adapter.deliver(n));
    EXPECT_TRUE(delivered.has_value()) << "the inbox channel never fails";
    return delivered && *delivered;
  }
  // Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
  // so a missing file cannot match an expected 0600.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  // Members are destroyed in reverse order: the runtime goes first, while the clock and the
  // directory that its work may use still exist.
  test::TempDir dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
};

// Pins the exact bytes: member order, no spaces, and both ends of the int64 range as plain digits.
// A slash, DEL (0x7f) and valid multi-byte UTF-8 go out raw, while quotes, backslashes and control
// characters are escaped.
TEST_F(ClaudeCodeInbox, EntryLineIsCompactJsonWithStandardEscapes) {
  struct Case {
    std::string message_id;
    std::string sender_hint;
    std::string line;
  };
  const Case cases[] = {
      {"m1", "Alice",
       R"({"schema_version":1,"message_id":"m1","sender_hint":"Alice","content_type":"new_message",)"
       R"("created_at_ms":-9223372036854775808,"written_at_ms":9223372036854775807})"},
      {"q\"b\\s/", "\b\f\n\r\t\x01\x1f\x7f",
       R"({"schema_version":1,"message_id":"q\"b\\s/","sender_hint":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(","content_type":"new_message","created_at_ms":-9223372036854775808,"written_at_ms":9223372036854775807})"},
      {"m\xc3\xa9", "\xe5\xbc\xa0\xe4\xb8\x89 \xf0\x9f\x98\x80",
       "{\"schema_version\":1,\"message_id\":\"m\xc3\xa9\",\"sender_hint\":\"\xe5\xbc\xa0\xe4\xb8\x89 \xf0\x9f\x98\x80\","
       "\"content_type\":\"new_message\",\"created_at_ms\":-9223372036854775808,\"written_at_ms\":9223372036854775807}"},
  };
  for (const auto& c : cases) {
    ClaudeCodeInboxEntry entry;
    entry.message_id = c.message_id;
    entry.sender_hint = c.sender_hint;
    entry.created_at_ms = std::numeric_limits<std::int64_t>::min();
    entry.written_at_ms = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(serialize_inbox_entry(entry), c.line);
    // Parses the literal and not the serializer's output, so a mistake shared by writer and reader
    // cannot cancel itself out.
    auto back = deserialize_inbox_entry(c.line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, entry);
  }
}

// Every control character has its escape, and bytes that are not UTF-8 become U+FFFD: an invalid
// byte, a sequence cut short inside the text (the byte that cut it stays) and at its end.
TEST_F(ClaudeCodeInbox, EntryLineEscapesEveryControlAndReplacesBytesThatAreNotUtf8) {
  std::string controls;
  std::string escaped;
  // Starts at 0, so the text holds a NUL byte; push_back keeps it, and the serializer has to go by
  // length and not stop at a terminator.
  for (int c = 0; c < 0x20; ++c) {
    controls.push_back(static_cast<char>(c));
    static const std::map<int, std::string> kShort = {
        {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    const auto found = kShort.find(c);
    escaped += found != kShort.end() ? found->second : fmt::format("\\u{:04x}", c);
  }
  struct Case {
    std::string text;
    std::string written;
  };
  // A cut sequence costs one U+FFFD for its whole valid beginning: e5 bc before Z gives one. The
  // encoded surrogate ed a0 80 gives three, since a0 may not follow ed and each byte is then
  // invalid by itself. The literal after \xff is split because the letter b would otherwise be
  // read as another hex digit.
  const Case cases[] = {
      {controls, escaped},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe5\xbc" "Z", "\xef\xbf\xbd" "Z"},
      {"x\xe5\xbc", "x\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    ClaudeCodeInboxEntry entry;
    entry.message_id = "m";
    entry.sender_hint = c.text;
    entry.created_at_ms = 1;
    entry.written_at_ms = 2;
    const std::string expected = R"({"schema_version":1,"message_id":"m","sender_hint":")" + c.written +
                                 R"(","content_type":"new_message","created_at_ms":1,"written_at_ms":2})";
    EXPECT_EQ(serialize_inbox_entry(entry), expected) << ::testing::PrintToString(c.text);
    // Appending must leave what the string already holds and add the same bytes as
    // serialize_inbox_entry, with no separator or line feed of its own.
    std::string appended = "prefix";
    append_inbox_entry(appended, entry);
    EXPECT_EQ(appended, "prefix" + expected);
  }
}

// The reader is looser than the writer about layout and strict about types. Order, surrounding
// white space and unknown members do not matter, but the six known members must each appear
// exactly once with the right type.
TEST_F(ClaudeCodeInbox, ReaderTakesOneObjectWithTheSixTypedMembers) {
  const std::string good =
      R"({"schema_version":1,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":-6})";
  struct Case {
    std::string line;
    bool accepted;
  };
  // The edges are paired where it matters: schema version 255 passes while 256 and -1 fail, and
  // created_at_ms fails at 9223372036854775808, one past the int64 maximum. Another content type
  // is accepted, so a caller that cares about it has to check it. Trailing text, a second object
  // and a missing closing brace are refused.
  const Case cases[] = {
      {good, true},
      {" \t" + good + "\r\n", true},
      {R"({"extra":[1,{"x":null}],"schema_version":255,"message_id":"m","sender_hint":"s","content_type":"other","created_at_ms":5,"written_at_ms":6})",
       true},
      {R"({"schema_version":1,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5})", false},
      {R"({"schema_version":1,"message_id":"m","message_id":"n","sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":6})",
       false},
      {good + " x", false},
      {good + good, false},
      {good.substr(0, good.size() - 1), false},
      {R"({"schema_version":256,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":6})",
       false},
      {R"({"schema_version":-1,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":6})",
       false},
      {R"({"schema_version":"1","message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":6})",
       false},
      {R"({"schema_version":1,"message_id":7,"sender_hint":"s","content_type":"new_message","created_at_ms":5,"written_at_ms":6})",
       false},
      {R"({"schema_version":1,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":5.5,"written_at_ms":6})",
       false},
      {R"({"schema_version":1,"message_id":"m","sender_hint":"s","content_type":"new_message","created_at_ms":9223372036854775808,"written_at_ms":6})",
       false},
      {R"([1,"m","s","new_message",5,6])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_inbox_entry(c.line).has_value(), c.accepted) << c.line;
  }
}

// The hint comes from the contact name, then the sender id, then a fixed text. White space
// includes Unicode spaces, is trimmed at the ends and becomes one space inside.
TEST_F(ClaudeCodeInbox, SenderHintCollapsesWhiteSpaceAndCutsAt64Characters) {
  const std::string sixty_four(64, 'a');
  const std::string sixty_four_wide = [] {
    std::string s;
    // Each character is three bytes, so the text is 192 bytes long but still 64 characters; a
    // limit counted in bytes would cut it.
    for (int i = 0; i < 64; ++i) s += "\xe7\x8e\x8b";  // 王
    return s;
  }();
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> sender;
    std::string hint;
  };
  // A name made of white space gives "Unknown sender" even though the sender id is "c1": the id is
  // used when the name is absent, not when it is blank. With 65 characters the first 64 stay and
  // an ellipsis is added, so a cut hint is 65 characters long.
  const Case cases[] = {
      {"  Alice \n Smith ", "c1", "Alice Smith"},
      {"Alice\xe3\x80\x80\xe2\x80\xa8Smith", "c1", "Alice Smith"},  // ideographic space, line separator
      {" \t\n\xc2\xa0", "c1", "Unknown sender"},
      {std::nullopt, " contact-9 ", "contact-9"},
      {std::nullopt, std::nullopt, "Unknown sender"},
      {sixty_four, "c1", sixty_four},
      {sixty_four + "b", "c1", sixty_four + "\u2026"},
      {sixty_four_wide, "c1", sixty_four_wide},
      {sixty_four_wide + "\xe7\x8e\x8b", "c1", sixty_four_wide + "\u2026"},
  };
  for (const auto& c : cases) {
    PushParams params;
    params.contact_name = c.name;
    params.sender_id = c.sender;
    EXPECT_EQ(inbox_sender_hint(params), c.hint) << c.name.value_or("<none>");
  }
}

TEST_F(ClaudeCodeInbox, PathsComeFromTheVariableOrTheHomeAndSiblingsReplaceTheExtension) {
  // Makes an environment from a map that the returned reader owns as a copy. A name that is not in
  // the map reads as unset, which stays distinct from a variable set to the empty string.
  const auto env_of = [](std::map<std::string, std::string> vars) -> base::EnvReader {
    return [vars](const char* name) -> std::optional<std::string> {
      const auto found = vars.find(name);
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
  };
  // An empty override counts as unset, so the home directory decides; a non-empty one is taken
  // whole, whatever its extension.
  EXPECT_EQ(inbox_path(env_of({{"HOME", "/home/u"}, {"TAVREL_CLAUDE_CODE_JSONL", ""}})),
            fs::path("/home/u/.claude/tavrel-inbox.jsonl"));
  EXPECT_EQ(inbox_path(env_of({{"HOME", "/home/u"}, {"TAVREL_CLAUDE_CODE_JSONL", "/tmp/x/notes.txt"}})),
            fs::path("/tmp/x/notes.txt"));
  ClaudeCodeProbeSources homeless;
  homeless.env = env_of({{"HOME", ""}});
  // An empty HOME is no home either. With no account home supplied, the path becomes relative to
  // the current directory; once account_home is set below, it takes that place.
  EXPECT_EQ(inbox_path(homeless), fs::path("./.claude/tavrel-inbox.jsonl"));
  homeless.account_home = [] { return std::optional<fs::path>("/var/acct"); };
  EXPECT_EQ(inbox_path(homeless), fs::path("/var/acct/.claude/tavrel-inbox.jsonl"));

  struct Case {
    std::string inbox;
    std::string lock;
    std::string marker;
    std::string rewrite;
  };
  // The last extension is replaced by ".jsonl" and the suffix follows: a.b.c becomes
  // a.b.jsonl.lock. A leading dot does not start an extension, so .hidden stays whole, and a name
  // without an extension gains one.
  const Case cases[] = {
      {"/h/.claude/tavrel-inbox.jsonl", "/h/.claude/tavrel-inbox.jsonl.lock", "/h/.claude/tavrel-inbox.jsonl.last-drain",
       "/h/.claude/tavrel-inbox.jsonl.tmp"},
      {"/tmp/x/notes.txt", "/tmp/x/notes.jsonl.lock", "/tmp/x/notes.jsonl.last-drain", "/tmp/x/notes.jsonl.tmp"},
      {"d/inbox", "d/inbox.jsonl.lock", "d/inbox.jsonl.last-drain", "d/inbox.jsonl.tmp"},
      {"d/.hidden", "d/.hidden.jsonl.lock", "d/.hidden.jsonl.last-drain", "d/.hidden.jsonl.tmp"},
      {"d/a.b.c", "d/a.b.jsonl.lock", "d/a.b.jsonl.last-drain", "d/a.b.jsonl.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox_lock_path(c.inbox).string(), c.lock);
    EXPECT_EQ(inbox_drain_marker_path(c.inbox).string(), c.marker);
    EXPECT_EQ(inbox_rewrite_path(c.inbox).string(), c.rewrite);
  }
}

TEST_F(ClaudeCodeInbox, DeliveryAppendsOneSyncedLineAndLeavesNoLockFile) {
  // The folder "x" does not exist yet, so the first delivery has to create it. The .txt name also
  // shows that the lock file is looked for under the .jsonl sibling name.
  const fs::path inbox = dir_.path() / "x" / "notes.txt";
  ClaudeCodeJsonlAdapter adapter(inbox, clock_, 200ms);
  EXPECT_EQ(adapter.name(), "claude_code_jsonl");
  EXPECT_TRUE(adapter.is_available());

  auto first = new_message("m1", "  Alice \n Smith ");
  // Multiplying by 1000 would reach about a hundred times the int64 maximum, so created_at_ms is
  // expected to stop at the maximum. The second message does the same at the minimum.
  first.params.timestamp = std::numeric_limits<std::int64_t>::max() / 10;  // overflows when made milliseconds
  EXPECT_TRUE(deliver(adapter, first));
  // Only the manual clock moves, so written_at_ms of the second line must be exactly 1500 more
  // than that of the first, whatever the machine's speed.
  clock_.advance(1500ms);
  auto second = new_message("m2", std::nullopt);
  second.params.timestamp = std::numeric_limits<std::int64_t>::min() / 10;
  EXPECT_TRUE(deliver(adapter, second));

  const auto lines = lines_of(read_file(inbox));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"schema_version":1,"message_id":"m1","sender_hint":"Alice Smith","content_type":"new_message",)"
                      R"("created_at_ms":9223372036854775807,"written_at_ms":)" +
                          std::to_string(kClockStartMs) + "}");
  EXPECT_EQ(lines[1], R"({"schema_version":1,"message_id":"m2","sender_hint":"contact-1","content_type":"new_message",)"
                      R"("created_at_ms":-9223372036854775808,"written_at_ms":)" +
                          std::to_string(kClockStartMs + 1500) + "}");
  EXPECT_EQ(mode_of(inbox), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "x" / "notes.jsonl.lock"));
}

TEST_F(ClaudeCodeInbox, AnExistingWiderInboxIsRestrictedOnAppend) {
  const fs::path inbox = dir_.path() / "inbox.jsonl";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the adapter opens it. The text is not a valid entry, which shows that appending does not
  // depend on what is already there.
  std::ofstream(inbox) << "earlier\n";
  // Sets the wider mode explicitly, because the mode of a newly created file depends on the
  // process umask.
  fs::permissions(inbox, fs::perms(0644));
  ClaudeCodeJsonlAdapter adapter(inbox, clock_, 200ms);
  EXPECT_TRUE(deliver(adapter, new_message("m1")));
  const auto lines = lines_of(read_file(inbox));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(mode_of(inbox), 0600u);
}

// Eligibility is decided before any file work. Another kind, a group message or a missing message
// id gives a plain false, and not even the parent folder is made.
TEST_F(ClaudeCodeInbox, IneligibleNotificationsTouchNoFile) {
  const fs::path inbox = dir_.path() / "d" / "inbox.jsonl";
  ClaudeCodeJsonlAdapter adapter(inbox, clock_, 200ms);
  auto other_kind = new_message("m1");
  other_kind.params.type = NotificationKind::FriendRequest;
  auto group = new_message("m2");
  group.params.type = NotificationKind::GroupMessage;
  for (const auto& n : {other_kind, group, new_message(std::nullopt)}) {
    EXPECT_FALSE(deliver(adapter, n));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "d"));
}

TEST_F(ClaudeCodeInbox, FailuresAreAWarningWithPathAndErrorAndNotDelivered) {
  // The capture has to exist before the delivery, since it collects the warning that the delivery
  // logs.
  base::log::ScopedCapture capture("warn");
  std::ofstream(dir_.path() / "blocker") << "a regular file where a directory should be";
  // Creating "sub" below a regular file fails with ENOTDIR, which is not a permission check and so
  // fails for root as well.
  const fs::path inbox = dir_.path() / "blocker" / "sub" / "inbox.jsonl";
  ClaudeCodeJsonlAdapter adapter(inbox, clock_, 200ms);
  EXPECT_FALSE(deliver(adapter, new_message("m1")));

  const auto warned = capture.events_with_message("Claude Code jsonl adapter failed open while writing unread snapshot");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, kClaudeCodeLogTarget);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warned[0].field("path"), inbox.string());
  EXPECT_EQ(warned[0].field("error"), "Not a directory (os error 20)");
}

TEST_F(ClaudeCodeInbox, ALockHeldPastTheWaitCostsThatLineOnly) {
  base::log::ScopedCapture capture("warn");
  const fs::path inbox = dir_.path() / "inbox.jsonl";
  ClaudeCodeJsonlAdapter adapter(inbox, clock_, 200ms);
  {
    // flock conflicts between two open file descriptions as it does between two processes.
    auto held = lock_inbox(inbox);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_FALSE(deliver(adapter, new_message("m1")));
    // The waiter that gave up must not delete the lock file, because it still belongs to the
    // holder.
    EXPECT_TRUE(fs::exists(inbox_lock_path(inbox)));
  }
  EXPECT_FALSE(fs::exists(inbox_lock_path(inbox)));
  EXPECT_FALSE(fs::exists(inbox)) << "the timed-out delivery wrote nothing";
  const auto warned = capture.events_with_message("Claude Code jsonl adapter failed open while writing unread snapshot");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "timed out waiting for the inbox lock");

  // The same adapter delivers again once the lock is free: a timeout leaves no lasting state, and
  // m1 is dropped and not queued, so the file has one line.
  EXPECT_TRUE(deliver(adapter, new_message("m2")));
  EXPECT_EQ(lines_of(read_file(inbox)).size(), 1u);
}

TEST_F(ClaudeCodeInbox, ASecondLockWaitsForTheFirstAndTheReleaseDeletesTheFile) {
  const fs::path inbox = dir_.path() / "inbox.jsonl";
  auto first = lock_inbox(inbox);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = lock_inbox(inbox, 50ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "timed out waiting for the inbox lock");
  // Takes the handle by move, so first must not be used as a lock afterwards. The third attempt
  // then succeeds with the same 50 ms that was too short for the second.
  unlock_inbox(std::move(*first));
  EXPECT_FALSE(fs::exists(inbox_lock_path(inbox)));
  auto third = lock_inbox(inbox, 50ms);
  EXPECT_TRUE(third.has_value());
}

TEST_F(ClaudeCodeInbox, WritersAndADrainInThreeProcessesLoseNoLine) {
  // Two children append 200 lines each while a third repeatedly rewrites the inbox under the lock and
  // deletes the lock file on every release. A second holder at any moment would let a rewrite drop
  // an append made between its read and its rename.
  const fs::path inbox = dir_.path() / "inbox.jsonl";
  const std::string writer = TAVREL_INBOX_WRITER;
  testing::ChildOptions options;
  options.limit = std::chrono::seconds(90);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<testing::ChildResult> results(3);
  std::vector<std::thread> children;
  const std::vector<std::vector<std::string>> argvs = {
      {writer, "deliver", inbox.string(), "a", "200"},
      {writer, "deliver", inbox.string(), "b", "200"},
      {writer, "rewrite", inbox.string(), "150"},
  };
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // results, argvs and options are captured by reference and outlive the joins.
    children.emplace_back([&, i] { results[i] = testing::run_child(argvs[i], options); });
  }
  // Results and the inbox are read only after each child has ended, so the checks below see the
  // final state.
  for (auto& child : children) child.join();
  for (const auto& result : results) EXPECT_EQ(result.status, 0) << result.err;

  std::set<std::string> ids;
  for (const auto& line : lines_of(read_file(inbox))) {
    auto entry = deserialize_inbox_entry(line);
    // Two appends mixed together or a line cut short would fail to parse here, before the counts
    // are looked at.
    ASSERT_TRUE(entry.has_value()) << "not a whole line: " << line;
    ids.insert(entry->message_id);
  }
  // Two writers with 200 distinct ids each make 400; an append lost to a rewrite would leave the
  // set smaller, and the loop below then names the missing index.
  EXPECT_EQ(ids.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(ids.contains("a-" + std::to_string(i)) && ids.contains("b-" + std::to_string(i))) << i;
  }
  EXPECT_FALSE(fs::exists(inbox_lock_path(inbox)));
}

TEST_F(ClaudeCodeInbox, DrainMarkerHoldsTheBareDecimalText) {
  const fs::path inbox = dir_.path() / "m" / "notes.txt";
  for (const std::int64_t value : {std::int64_t{-5}, std::int64_t{1'780'000'000'123},
                                   std::numeric_limits<std::int64_t>::min()}) {
    // Each value replaces the one before. The comparison covers the whole file, so a line feed,
    // quotes or remains of an earlier value would fail it.
    ASSERT_TRUE(write_last_drain(inbox, value).has_value());
    EXPECT_EQ(read_file(dir_.path() / "m" / "notes.jsonl.last-drain"), std::to_string(value));
  }
  EXPECT_EQ(mode_of(dir_.path() / "m" / "notes.jsonl.last-drain"), 0600u);

  std::ofstream(dir_.path() / "file") << "x";
  // Unlike a delivery, which logs a warning and returns false, the marker writer hands its error
  // back to the caller.
  auto refused = write_last_drain(dir_.path() / "file" / "inbox.jsonl", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

}  // namespace claude_code_inbox_test
}  // namespace tavrel::agent::host_adapters
