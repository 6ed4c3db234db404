// The stdio loop in process, over pipes, with its tool-call entry, bridge and engine task given by
// the test: the answer to each kind of line, tools/list and tools/call, the end of the input, the
// I/O errors that end it, and notification writers beside the answers.
#include "agent/mcp/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "agent/mcp/jsonrpc.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Collects everything written to the read end of a pipe on a thread of its own, so that the
// writers never wait for room in the pipe, until every write end has closed.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // All that was written, once every writer has gone (within kBound).
  std::string bytes() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return ended_; })) ADD_FAILURE() << "the output was never closed";
    return bytes_;
  }
  // Whether `text` has been written, waiting for it up to `bound`.
  bool saw(const std::string& text, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return ended_ || bytes_.find(text) != std::string::npos; });
    return bytes_.find(text) != std::string::npos;
  }
  std::vector<std::string> lines() {
    const std::string all = bytes();
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
      out.push_back(all.substr(begin, end - begin));
    }
    if (begin != all.size()) out.push_back("<unterminated>" + all.substr(begin));
    return out;
  }

 private:
  void run() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // a pause to look at stop_, not a wait for data
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      std::lock_guard lock(mutex_);
      if (n > 0) {
        bytes_.append(buffer.data(), static_cast<std::size_t>(n));
        changed_.notify_all();
        continue;
      }
      ended_ = true;
      changed_.notify_all();
      return;
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;   // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

// What the test's entry and tasks saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;  // "name|arguments|session type"
  std::vector<base::CancellationToken> tokens;
  std::vector<std::filesystem::path> bridge_dirs;
};

asio::awaitable<Result<ordered_json>> recording_entry(std::shared_ptr<Seen> seen, std::string name,
                                                      ordered_json arguments, std::string session) {
  {
    std::lock_guard lock(seen->mutex);
    seen->calls.push_back(name + "|" + arguments.dump() + "|" + session);
  }
  if (name == "fails") co_return fail(AgentError::not_found("unknown tool: fails"));
  co_return ordered_json{{"tool", name}, {"empty", ordered_json::object()}, {"none", ordered_json::array()}};
}

asio::awaitable<void> recording_task(std::shared_ptr<Seen> seen, std::optional<std::filesystem::path> dir,
                                     base::CancellationToken cancel) {
  std::lock_guard lock(seen->mutex);
  seen->tokens.push_back(cancel);
  if (dir) seen->bridge_dirs.push_back(std::move(*dir));
  co_return;
}

class McpServerLoop : public ::testing::Test {
 protected:
  McpServerLoop() : runtime_(2) {
    auto opened = AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (opened) core_ = std::move(*opened);
    parts_.call_tool = [seen = seen_](std::shared_ptr<AgentCore>, std::string name, ordered_json arguments,
                                      std::string session, base::AfterAnswer&) {
      return recording_entry(seen, std::move(name), std::move(arguments), std::move(session));
    };
    parts_.notification_engine = [seen = seen_](std::shared_ptr<AgentCore>, std::shared_ptr<McpOutput>,
                                                base::CancellationToken cancel) {
      return recording_task(seen, std::nullopt, std::move(cancel));
    };
    parts_.daemon_bridge = [seen = seen_](std::filesystem::path dir, std::shared_ptr<McpOutput>,
                                          base::CancellationToken cancel) {
      return recording_task(seen, std::move(dir), std::move(cancel));
    };
  }

  // Runs the loop over `input` (written by a thread of its own, then closed) until it returns, its
  // answers read from a pipe by reader_.
  Result<void> run(const std::string& input) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    reader_ = std::make_unique<PipeReader>(out[0]);
    std::thread writer([fd = in[1], &input] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;  // the loop stopped reading: its case says why
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    auto result = run_on(in[0], out[1]);
    // The loop has let go of its own copies; these were the last read and write ends.
    ::close(in[0]);
    ::close(out[1]);
    writer.join();
    return result;
  }

  // Runs the loop on the given descriptors, within kBound.
  Result<void> run_on(int input_fd, int output_fd) {
    parts_.input_fd = input_fd;
    parts_.output_fd = output_fd;
    auto future = asio::co_spawn(runtime_.context(), run_server(), asio::use_future);
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not return within the bound";
      std::abort();  // it still uses this fixture's descriptors and core
    }
    return std::move(*future.get());
  }

  asio::awaitable<std::optional<Result<void>>> run_server() { co_return co_await run_mcp_server(core_, parts_); }

  std::vector<std::string> calls() {
    std::lock_guard lock(seen_->mutex);
    return seen_->calls;
  }

  // Runs the lines of `exchanges` as one input and compares the answers, in order.
  void expect_transcript(const std::vector<std::pair<std::string, std::string>>& exchanges) {
    std::string input;
    std::vector<std::string> expected;
    for (const auto& [line, answer] : exchanges) {
      input += line;
      if (!answer.empty()) expected.push_back(answer);
    }
    const auto result = run(input);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto written = reader_->lines();
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(written[i], expected[i]) << "answer " << i;
  }

  test::TempDir dir_;
  base::Runtime runtime_;
  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  McpServerParts parts_;
  std::unique_ptr<PipeReader> reader_;
};

const std::string kInitialized2024 =
    R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true},"logging":{}},)"
    R"("serverInfo":{"name":"tavrel-zizaru","version":"0.1.22"}})";
const std::string kInitializedLatest =
    R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true},"logging":{}},)"
    R"("serverInfo":{"name":"tavrel-zizaru","version":"0.1.22"}})";
const std::string kParseErrorLine = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

TEST_F(McpServerLoop, AnswersEveryKindOfLineInInputOrder) {
  // Each line with the answer it gets; "" for none.
  expect_transcript({
      {"\n", ""},
      {" \t\u3000 \n", ""},
      {"\r\n", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\r\n",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitialized2024 + "}"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n",
       R"({"jsonrpc":"2.0","id":2,"result":)" + kInitializedLatest + "}"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":20241105}})" "\n",
       R"({"jsonrpc":"2.0","id":3,"result":)" + kInitializedLatest + "}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})" "\n",
       R"({"jsonrpc":"2.0","id":4,"result":)" + kInitializedLatest + "}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":["2024-11-05"]})" "\n",
       R"({"jsonrpc":"2.0","id":5,"result":)" + kInitializedLatest + "}"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":"notifications/initialized"})" "\n", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"debug"}})" "\n",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel"})" "\n", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      // Any jsonrpc text; ids of every kind echoed as they came; none read as null.
      {R"({"jsonrpc":"1.0","id":"a","method":"logging/setLevel"})" "\n", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"logging/setLevel"})" "\n",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-2.5,"method":"logging/setLevel"})" "\n", R"({"jsonrpc":"2.0","id":-2.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"logging/setLevel"})" "\n", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"ping","params":{"_meta":{}}})" "\n", R"({"jsonrpc":"2.0","id":16,"result":{}})"},
      // Unknown methods, letter case included.
      {R"({"jsonrpc":"2.0","id":9,"method":"Tools/List"})" "\n",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"unknown method: Tools/List"}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"notifications/cancelled"})" "\n",
       R"({"jsonrpc":"2.0","id":17,"error":{"code":-32601,"message":"unknown method: notifications/cancelled"}})"},
      // Without an id a message is a notification: never answered, whatever its method, and never run.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"logging/setLevel"})" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"Tools/List"})" "\n", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"t"}})" "\n", ""},
      // Lines that are no request, among them one whose only fault is a missing jsonrpc.
      {R"({"id":10,"method":"tools/list"})" "\n", kParseErrorLine},
      {R"({"jsonrpc":"2.0","id":11,"method":"logging/setLevel"}{"jsonrpc":"2.0","id":12,"method":"logging/setLevel"})" "\n",
       kParseErrorLine},
      {R"({"jsonrpc":"2.0","id":13,"id":14,"method":"logging/setLevel"})" "\n", kParseErrorLine},
      {"nonsense\n", kParseErrorLine},
      // The last line, without a newline, is answered too.
      {R"({"jsonrpc":"2.0","id":15,"method":"logging/setLevel"})", R"({"jsonrpc":"2.0","id":15,"result":{}})"},
  });
  EXPECT_TRUE(calls().empty());
}

TEST_F(McpServerLoop, NotificationsOfNoUseHereAreLoggedAtDebug) {
  base::log::ScopedCapture capture("tavrel_agent=debug");
  ASSERT_TRUE(run(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                  R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n"
                  R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})" "\n"
                  R"({"jsonrpc":"2.0","method":"tools/call"})" "\n")
                  .has_value());
  EXPECT_TRUE(reader_->lines().empty());
  const auto logged = capture.events_with_message("notification ignored");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, base::log::Level::kDebug);
  EXPECT_EQ(logged[0].field("method"), "notifications/roots/list_changed");
  EXPECT_EQ(logged[1].field("method"), "tools/call");
}

TEST_F(McpServerLoop, ToolsListIsTheCatalogueInOrder) {
  ASSERT_TRUE(run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n").has_value());
  const auto lines = reader_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto answer = ordered_json::parse(lines[0]);
  EXPECT_EQ(answer["jsonrpc"], "2.0");
  EXPECT_EQ(answer["id"], 1);
  ASSERT_EQ(answer["result"].size(), 1u);  // no cursor for a further page
  const auto& tools = answer["result"]["tools"];
  const auto catalogue = tool_catalogue();
  ASSERT_EQ(tools.size(), kCatalogueSize);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(catalogue[i].name);
    std::vector<std::string> members;
    for (const auto& [key, value] : tools[i].items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(tools[i]["name"], catalogue[i].name);
    EXPECT_EQ(tools[i]["description"], catalogue[i].description);
    EXPECT_EQ(tools[i]["inputSchema"].dump(), catalogue[i].input_schema.dump());
  }
  for (const auto& extra : supplementary_tool_catalogue()) EXPECT_EQ(lines[0].find('"' + extra.name + '"'), std::string::npos);
}

// The tools/list answer built from the catalogue afresh and written whole, as one JSON value.
std::string freshly_built_tools_list_answer(const ordered_json& id) {
  ordered_json tools = ordered_json::array();
  for (ToolDescriptor& tool : tool_catalogue()) {
    tools.push_back(ToolListEntry{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)}
                        .to_json());
  }
  ordered_json result = ordered_json::object();
  result["tools"] = std::move(tools);
  return compact_text(JsonRpcResponse{id, std::move(result)}.to_json());
}

// The answer is prepared once and the id spliced in: byte for byte what building it whole gives,
// whatever the id, and still so after the output language has changed.
TEST_F(McpServerLoop, ToolsListAnswerIsTheFreshlyBuiltOneForEveryIdAndLanguage) {
  const std::vector<std::string> ids = {
      "1",
      "0",
      "-42",
      "-9223372036854775808",
      "18446744073709551615",
      "123456789012345678901234567890",
      "2.5e-7",
      R"("")",
      R"("tools-1")",
      R"("quote \" backslash \\ slash \/ tab \t nul \u0000 bell \u0007 e-acute \u00e9 line sep \u2028 pile \ud83d\udca9")",
      "null",
      "true",
      R"({"k":[1,"x",{}],"e":""})",
      "[]",
  };
  std::string input;
  for (const std::string& id : ids) input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})" "\n";
  for (const std::string locale : {"en", "zh-CN"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(core_->db
                    ->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('preferred_locale', ?1)",
                              {std::string(locale)})
                    .has_value());
    ASSERT_TRUE(run(input).has_value());
    const auto lines = reader_->lines();
    ASSERT_EQ(lines.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const std::string expected = freshly_built_tools_list_answer(ordered_json::parse(ids[i]));
      EXPECT_TRUE(lines[i] == expected) << "sizes " << lines[i].size() << " and " << expected.size();
    }
  }
}

TEST_F(McpServerLoop, ToolsCallReachesTheEntryWithoutTheMarker) {
  struct Case {
    std::string params;  // the params member, or "" for none
    std::string seen;    // what the entry received
  };
  const Case cases[] = {
      {"", "|null|mcp_stdio"},
      {R"(,"params":"tavrel_help")", "|null|mcp_stdio"},
      {R"(,"params":{"name":7,"arguments":{"a":1}})", R"(|{"a":1}|mcp_stdio)"},
      {R"(,"params":{"name":"t"})", "t|null|mcp_stdio"},
      {R"(,"params":{"name":"t","arguments":[1,{"__tavrel_confirmed_via_pending_id":true}]})",
       R"(t|[1,{"__tavrel_confirmed_via_pending_id":true}]|mcp_stdio)"},
      {R"(,"params":{"name":"t","arguments":{"a":1,"__tavrel_confirmed_via_pending_id":true,"b":2,"c":3}})",
       R"(t|{"a":1,"c":3,"b":2}|mcp_stdio)"},
      {R"(,"params":{"name":"t","arguments":{"a":1,"b":2,"__tavrel_confirmed_via_pending_id":"yes"}})",
       R"(t|{"a":1,"b":2}|mcp_stdio)"},
      {R"(,"params":{"name":"t","arguments":{"in":{"__tavrel_confirmed_via_pending_id":true}}})",
       R"(t|{"in":{"__tavrel_confirmed_via_pending_id":true}}|mcp_stdio)"},
  };
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call")" + cases[i].params + "}\n";
  }
  ASSERT_TRUE(run(input).has_value());
  const auto seen = calls();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].seen) << cases[i].params;
  EXPECT_EQ(reader_->lines().size(), std::size(cases));
}

TEST_F(McpServerLoop, ToolsCallAnswersThePrettyTextOrTheErrorText) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"ok"}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fails"}})" "\n";
  ASSERT_TRUE(run(input).has_value());
  const auto lines = reader_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"{\n  \"tool\": \"ok\",\n  \"empty\": {},\n  \"none\": []\n}"}]}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"not found: unknown tool: fails"}})");
}

TEST_F(McpServerLoop, StrayBytesInAResultBecomeReplacementCharacters) {
  parts_.call_tool = [](std::shared_ptr<AgentCore>, std::string, ordered_json, std::string,
                        base::AfterAnswer&) -> asio::awaitable<Result<ordered_json>> {
    co_return ordered_json{{"t", std::string("a\xff")}};
  };
  ASSERT_TRUE(run(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n").has_value());
  EXPECT_EQ(reader_->bytes(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\n  \\\"t\\\": "
            "\\\"a\xEF\xBF\xBD\\\"\\n}\"}]}}\n");
}

// The work an entry leaves for after the answer: it notes whether the call's answer was out when it
// ran, waiting a while for it (the reader's thread may not have read it yet).
asio::awaitable<void> work_after(std::shared_ptr<Seen> seen, PipeReader* reader, std::string name) {
  const bool out = reader->saw(R"("id":")" + name + R"(")", 3s);
  std::lock_guard lock(seen->mutex);
  seen->calls.push_back(name + (out ? " after its answer" : " before its answer"));
  co_return;
}

// A tool call's answer is written before the work its entry left (the audit row's commit), and
// that work ends before the next line is read and before the loop returns.
TEST_F(McpServerLoop, WorkLeftForAfterTheAnswerRunsBeforeTheNextLine) {
  parts_.call_tool = [this](std::shared_ptr<AgentCore>, std::string name, ordered_json, std::string,
                            base::AfterAnswer& after) -> asio::awaitable<Result<ordered_json>> {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->calls.push_back("call " + name);
    }
    after.then(work_after(seen_, reader_.get(), name));
    co_return ordered_json::object();
  };
  ASSERT_TRUE(run(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"a"}})" "\n"
                  R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"b"}})" "\n")
                  .has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"call a", "a after its answer", "call b", "b after its answer"}));
  EXPECT_EQ(reader_->lines().size(), 2u);
}

TEST_F(McpServerLoop, EndOfInputCancelsTheTokenOfBothTasks) {
  ASSERT_TRUE(run(R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})").has_value());
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->tokens.size(), 2u);  // the engine task and the bridge, once each
  for (const auto& token : seen_->tokens) EXPECT_TRUE(token.is_cancelled());
  ASSERT_EQ(seen_->bridge_dirs.size(), 1u);
  EXPECT_EQ(seen_->bridge_dirs[0], dir_.path());  // the directory of the core's database
  EXPECT_EQ(reader_->lines(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"}));
}

TEST_F(McpServerLoop, InputThatIsNotUtf8EndsWithIoAndNoAnswer) {
  struct Case {
    std::string input;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"\xff\n", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","x":")" "\xC3\x28" R"("})" "\n", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})" "\n\xE4\xBD\n"
       R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel"})" "\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    {
      std::lock_guard lock(seen_->mutex);
      seen_->tokens.clear();
    }
    const auto result = run(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AgentErrorKind::kIo);
    EXPECT_EQ(result.error().display(), "io: stream did not contain valid UTF-8");
    EXPECT_EQ(reader_->lines(), c.answers);
    std::lock_guard lock(seen_->mutex);
    for (const auto& token : seen_->tokens) EXPECT_FALSE(token.is_cancelled());  // the tasks end with the process
  }
}

TEST_F(McpServerLoop, ALineOverTheBoundIsAnsweredOnceAndTheLoopGoesOn) {
  const std::string input = "[" + std::string(kMaxLineBytes, ' ') + "]\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel"})" "\n";
  ASSERT_TRUE(run(input).has_value());
  EXPECT_EQ(reader_->lines(), (std::vector<std::string>{kParseErrorLine, R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
}

TEST_F(McpServerLoop, ClosedOutputEndsWithIo) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // the host has gone away
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})" "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const auto result = run_on(in[0], out[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "io: Broken pipe");
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

// The caller's cancellation reaches a loop that waits for the next line while the host keeps its
// end of the input open: the loop ends with the read's error instead of waiting on.
TEST_F(McpServerLoop, CancellationReachesALoopWaitingForInput) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  reader_ = std::make_unique<PipeReader>(out[0]);
  parts_.input_fd = in[0];
  parts_.output_fd = out[1];
  asio::cancellation_signal cancel;
  auto ended =
      asio::co_spawn(runtime_.context(), run_server(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(reader_->saw(R"({"jsonrpc":"2.0","id":1,"result":{}})", kBound));
  asio::post(runtime_.context(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  if (ended.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled loop did not return within the bound";
    std::abort();  // it still uses this fixture's descriptors and core
  }
  const std::optional<Result<void>> result = ended.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), "io: Operation canceled");
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

// A terminal's file description is shared with the shell that started the server: the mode the
// reactor gave it must not outlive the loop.
TEST_F(McpServerLoop, LeavesItsDescriptorsBlockingAsItFoundThem) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})" "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  ASSERT_TRUE(run_on(in[0], out[1]).has_value());
  PipeReader reader(out[0]);
  EXPECT_EQ(::fcntl(in[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(in[0]);
  // The output is the tasks' too, so its last holder gives the mode back: seen here on one of its own.
  {
    auto output = McpOutput::over_descriptor(out[1], runtime_.executor());
    auto written = asio::co_spawn(runtime_.context(), output->write_line("{}"), asio::use_future);
    ASSERT_EQ(written.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(written.get());
  }
  EXPECT_EQ(::fcntl(out[1], F_GETFL) & O_NONBLOCK, 0);
  ::close(out[1]);
  EXPECT_EQ(reader.lines(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})", "{}"}));
}

TEST_F(McpServerLoop, InputFromARegularFileOrDevNullAndOutputToAFile) {
  {
    std::ofstream(dir_ / "in", std::ios::binary)
        << R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})" "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})";
  }
  for (const char* source : {"in", "/dev/null"}) {
    SCOPED_TRACE(source);
    const std::filesystem::path from = std::string(source) == "in" ? dir_ / "in" : std::filesystem::path(source);
    const int input = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(input, 0);
    ASSERT_GE(output, 0);
    ASSERT_TRUE(run_on(input, output).has_value());
    ::close(input);
    ::close(output);
    std::ifstream written(dir_ / "out", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    if (std::string(source) == "in") {
      EXPECT_EQ(text,
                R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
                R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\n  \"tool\": \"t\",\n  \"empty\": {},\n  \"none\": []\n}"}]}})" "\n");
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

constexpr int kWriters = 8;
constexpr int kPerWriter = 40;
constexpr int kRequests = 200;

// Past the pipe's atomic write size, so that unlocked writes would mix.
std::string filler() { return std::string(6000, 'n'); }

asio::awaitable<void> write_notifications(std::shared_ptr<McpOutput> output, int writer) {
  for (int k = 0; k < kPerWriter; ++k) {
    const std::string tag = std::to_string(writer) + "/" + std::to_string(k);
    auto hold = co_await output->lock();
    for (const char* method : {"notifications/message", "notifications/tavrel/message"}) {
      const ordered_json line = {{"jsonrpc", "2.0"}, {"method", method}, {"params", {{"tag", tag}, {"text", filler()}}}};
      if (co_await hold.write(line.dump() + "\n")) co_return;
    }
    if (co_await hold.flush()) co_return;
  }
}

asio::awaitable<void> start_writers(std::shared_ptr<McpOutput> output) {
  const auto executor = co_await asio::this_coro::executor;
  for (int w = 0; w < kWriters; ++w) base::spawn_task(executor, write_notifications(output, w));
}

asio::awaitable<Result<ordered_json>> large_result(std::string name) {
  co_return ordered_json{{"name", name}, {"text", filler()}};
}

// Eight writers of two-line notifications on the shared output while the loop answers 200 requests,
// every tenth a tools/list whose answer is larger than the pipe, so that its write waits for room
// while holding the output: every line is one JSON object, the answers come in request order, each
// notification's two lines are adjacent.
TEST_F(McpServerLoop, NotificationWritersNeverInterleaveWithAnswers) {
  parts_.daemon_bridge = [](std::filesystem::path, std::shared_ptr<McpOutput> output, base::CancellationToken) {
    return start_writers(std::move(output));
  };
  parts_.call_tool = [](std::shared_ptr<AgentCore>, std::string name, ordered_json, std::string, base::AfterAnswer&) {
    return large_result(std::move(name));
  };
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             (i % 10 == 0 ? R"(,"method":"tools/list"})" : R"(,"method":"tools/call","params":{"name":"t"}})") + "\n";
  }
  ASSERT_TRUE(run(input).has_value());
  const auto lines = reader_->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests + 2 * kWriters * kPerWriter));
  int next_id = 0;
  std::string pending_tag;
  for (const auto& line : lines) {
    const auto value = ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(value.is_object()) << line.substr(0, 80);
    if (value.contains("id")) {
      EXPECT_TRUE(pending_tag.empty()) << "an answer between the two lines of a notification";
      EXPECT_EQ(value["result"].contains("tools"), next_id % 10 == 0) << line.substr(0, 80);
      EXPECT_EQ(value["id"], next_id++);
    } else if (value["method"] == "notifications/message") {
      EXPECT_TRUE(pending_tag.empty());
      pending_tag = value["params"]["tag"];
    } else {
      EXPECT_EQ(value["params"]["tag"], pending_tag);
      pending_tag.clear();
    }
  }
  EXPECT_EQ(next_id, kRequests);
}

}  // namespace
}  // namespace tavrel::agent::mcp
