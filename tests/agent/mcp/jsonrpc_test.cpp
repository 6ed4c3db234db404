// Reading a request out of a line (members, types, repetitions, depth), writing answers and tool
// texts, and reading lines from standard input as a pipe, a regular file and /dev/null.
#include "agent/mcp/jsonrpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

using ordered_json = nlohmann::ordered_json;

// A request as one comparable line: jsonrpc|id|method|params, "-" for an absent member.
std::string describe(const std::optional<JsonRpcRequest>& request) {
  if (!request) return "unparseable";
  const auto member = [](const std::optional<ordered_json>& v) { return v ? v->dump() : std::string("-"); };
  return request->jsonrpc + "|" + member(request->id) + "|" + request->method + "|" + member(request->params);
}

TEST(JsonRpcRequest, MembersTypesAndRepetitions) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"tools/list"})", "2.0|-|tools/list|-"},
      {R"({"jsonrpc":"1.0","id":7,"method":"m","params":{"a":[]}})", R"(1.0|7|m|{"a":[]})"},
      {R"({"jsonrpc":"","id":"seven","method":""})", R"(|"seven"||-)"},
      {R"({"id":{"k":[1,2]},"method":"m","jsonrpc":"x","params":3})", R"(x|{"k":[1,2]}|m|3)"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})", "2.0|null|m|null"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"m"})", "2.0|-1.5|m|-"},
      // Members other than the four are read past, a repeated one included.
      {R"({"jsonrpc":"2.0","x":1,"method":"m","x":{"y":2}})", "2.0|-|m|-"},
      // A repetition below the top level keeps the first place with the last value.
      {R"({"jsonrpc":"2.0","method":"m","params":{"id":1,"b":0,"id":2}})", R"(2.0|-|m|{"id":2,"b":0})"},
      {R"({"jsonrpc":"2.0","method":"m","id":{"method":1,"method":[]}})", R"(2.0|{"method":[]}|m|-)"},
      // The four members repeated at the top level, even with equal values.
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"m"})", "unparseable"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","id":1})", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m","method":"m"})", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m","params":{},"params":{}})", "unparseable"},
      // Missing or mistyped members, other top levels, anything after the object.
      {R"({"id":1,"method":"m"})", "unparseable"},
      {R"({"jsonrpc":"2.0","id":1})", "unparseable"},
      {R"({"jsonrpc":2,"method":"m"})", "unparseable"},
      {R"({"jsonrpc":"2.0","method":["m"]})", "unparseable"},
      {R"({"jsonrpc":"2.0","method":null})", "unparseable"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", "unparseable"},
      {R"("{\"jsonrpc\":\"2.0\",\"method\":\"m\"}")", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m"}{"jsonrpc":"2.0","method":"m"})", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m")", "unparseable"},
      {R"({"jsonrpc":"2.0","method":"m","id":1e400})", "unparseable"},
      {"nonsense", "unparseable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(parse_request(c.text)), c.expected);
  }
}

// `levels` nested containers counting the request object as the first: arrays under params, or
// objects under id.
std::string nested_request(std::size_t levels, bool objects) {
  std::string inner;
  for (std::size_t i = 1; i < levels; ++i) inner += objects ? "{\"k\":" : "[";
  inner += "0";
  for (std::size_t i = 1; i < levels; ++i) inner += objects ? "}" : "]";
  return std::string(R"({"jsonrpc":"2.0","method":"m",)") + (objects ? "\"id\":" : "\"params\":") + inner + "}";
}

TEST(JsonRpcRequest, DepthCountsTheRequestObjectAsLevelOne) {
  struct Case {
    std::size_t levels;
    bool objects;
    bool accepted;
  };
  const Case cases[] = {
      {2, false, true}, {127, false, true}, {128, false, true}, {129, false, false}, {4096, false, false},
      {128, true, true}, {129, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.objects ? " objects" : " arrays"));
    const auto request = parse_request(nested_request(c.levels, c.objects));
    EXPECT_EQ(request.has_value(), c.accepted);
  }
}

TEST(JsonRpcRequest, AnswerTexts) {
  const ordered_json value = ordered_json::parse(R"({"b":{},"a":[],"n":[1,{"x":null}],"s":"é\n"})");
  EXPECT_EQ(pretty_text(value),
            "{\n  \"b\": {},\n  \"a\": [],\n  \"n\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"s\": \"é\\n\"\n}");
  EXPECT_EQ(pretty_text(ordered_json::object()), "{}");
  EXPECT_EQ(compact_text(value), R"({"b":{},"a":[],"n":[1,{"x":null}],"s":"é\n"})");

  // Stray bytes in a text become U+FFFD in both forms rather than costing the answer.
  const ordered_json stray = {{"t", std::string("a\xff" "b")}};
  EXPECT_EQ(compact_text(stray), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(pretty_text(stray), "{\n  \"t\": \"a\xEF\xBF\xBD" "b\"\n}");

  EXPECT_EQ(compact_text(JsonRpcResponse{7, ordered_json::object()}.to_json()), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(compact_text(JsonRpcErrorResponse{nullptr, {kParseError, "parse error", std::nullopt}}.to_json()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(compact_text(JsonRpcError{kInternalError, "m", ordered_json{1}}.to_json()),
            R"({"code":-32603,"message":"m","data":[1]})");
  EXPECT_EQ(compact_text(ToolListEntry{"t", "d", ordered_json::object()}.to_json()),
            R"({"name":"t","description":"d","inputSchema":{}})");
  EXPECT_EQ(serialize_error_line("a"), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"serialize error"}})");
  EXPECT_EQ(serialize_error_line({{"k", 1}}),
            R"({"jsonrpc":"2.0","id":{"k":1},"error":{"code":-32603,"message":"serialize error"}})");
}

// The lines an McpInput reads from `fd` until the end or an error: "L:<bytes>", "LONG", "END", or
// "ERR:<display>".
std::vector<std::string> read_all_lines(base::Runtime& runtime, int fd) {
  auto input = McpInput::over_descriptor(fd, runtime.executor());
  std::vector<std::string> out;
  for (;;) {
    auto line = test::block_on(runtime, input->read_line());
    if (!line) {
      out.push_back("ERR:" + line.error().display());
      return out;
    }
    switch (line->kind) {
      case InputLine::Kind::kLine: out.push_back("L:" + line->bytes); break;
      case InputLine::Kind::kTooLong: out.push_back("LONG"); break;
      case InputLine::Kind::kEnd: out.push_back("END"); return out;
    }
  }
}

// Reads `bytes` written into a pipe by a thread of its own (they may pass the pipe's capacity).
std::vector<std::string> lines_through_pipe(base::Runtime& runtime, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;  // the reader stopped early: its case reports why
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto lines = read_all_lines(runtime, fds[0]);
  ::close(fds[0]);
  writer.join();
  return lines;
}

TEST(JsonRpcRequest, InputLinesFromAPipe) {
  base::Runtime runtime(2);
  const std::string longest(kMaxLineBytes - 1, 'x');  // with its "\n", exactly the bound
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty input", "", {"END"}},
      {"lines, blank ones and a last line without a newline", "a\n\n \r\nb\r\nc",
       {"L:a", "L:", "L: \r", "L:b\r", "L:c", "END"}},
      {"one line longer than the buffer", std::string(20000, 'y') + "\nz\n",
       {"L:" + std::string(20000, 'y'), "L:z", "END"}},
      {"the longest line kept", longest + "\nz\n", {"L:" + longest, "L:z", "END"}},
      {"one byte more is dropped to its newline", longest + "x\nz\n", {"LONG", "L:z", "END"}},
      {"a far longer line", std::string(3 * kMaxLineBytes, '{') + "\n\n", {"LONG", "L:", "END"}},
      {"a long last line without a newline", longest + "xx", {"LONG", "END"}},
      {"valid UTF-8", "\xE4\xBD\xA0\xE5\xA5\xBD\n", {"L:\xE4\xBD\xA0\xE5\xA5\xBD", "END"}},
      {"a stray byte ends the input with an error", "ok\n\xff\nnever\n",
       {"L:ok", "ERR:io: stream did not contain valid UTF-8"}},
      {"a truncated sequence at the end", "ok\n\xE4\xBD", {"L:ok", "ERR:io: stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = lines_through_pipe(runtime, c.bytes);
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Compare the long ones by size and edges only, so a failure prints something readable.
      EXPECT_EQ(lines[i].size(), c.expected[i].size()) << i;
      EXPECT_EQ(lines[i].substr(0, 40), c.expected[i].substr(0, 40)) << i;
      EXPECT_TRUE(lines[i] == c.expected[i]) << i;
    }
  }
}

TEST(JsonRpcRequest, InputLinesFromARegularFileAndDevNull) {
  base::Runtime runtime(2);
  test::TempDir dir;
  {
    std::ofstream(dir / "in", std::ios::binary) << "first\r\n\nsecond";
  }
  const int file = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(read_all_lines(runtime, file), (std::vector<std::string>{"L:first\r", "L:", "L:second", "END"}));
  ::close(file);

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(read_all_lines(runtime, null), (std::vector<std::string>{"END"}));
  ::close(null);
}

TEST(JsonRpcRequest, AFailedReadIsAnIoError) {
  base::Runtime runtime(2);
  // A write-only descriptor cannot be read: the read's own error comes back.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(read_all_lines(runtime, null), (std::vector<std::string>{"ERR:io: Bad file descriptor"}));
  ::close(null);
}

}  // namespace
}  // namespace tavrel::agent::mcp
