/*
 * Checks how an agent process finds its IPC endpoint from the data directory and the environment.
 * A socket file in the directory selects the Unix socket; failing that, a token file selects TCP,
 * with host and port from TAVREL_IPC_ADDR or the default; with neither, the socket path is
 * returned anyway. The tests lay out real files in temporary directories and pass the environment
 * as a map, so the process's own variables play no part. The last two tests cover the rule that
 * picks the data directory and the masking of the token in printed output.
 */
#include "agent/mcp/dispatcher/ipc_endpoint.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/core/data_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_env.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

using test::env_of;

// Creates missing parent directories first. The stream is a temporary, so it is flushed and closed
// before the function returns and the code under test sees the whole content.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Since printed endpoints mask the token, two that differ only in the token look alike in a
// failure message.
ipc::IpcEndpoint tcp(std::string host, std::uint16_t port, std::string_view token) {
  return ipc::Tcp{std::move(host), port, ipc::BearerToken(token)};
}

// Resolves where success is expected. ASSERT macros need a void function, so an error is recorded
// as a failure and a default endpoint is returned to let the caller go on.
ipc::IpcEndpoint resolved(const fs::path& data_dir, const Env& env) {
  auto endpoint = resolve_ipc_endpoint(data_dir, env_of(env));
  if (!endpoint) ADD_FAILURE() << endpoint.error();
  return endpoint ? *endpoint : ipc::IpcEndpoint{};
}

TEST(IpcEndpoint, AddressFromTheEnvironment) {
  test::TempDir dir;
  // Without a token file and with no socket the result would be the Unix socket, and the address
  // would not show.
  write_file(dir / "ipc-token", "tok");
  struct Case {
    std::optional<std::string> addr;
    std::string host;
    std::uint16_t port;
  };
  // The text is split at the last colon, so "a:b:9" gives host "a:b" and port 9. The port may have
  // one leading plus and leading zeros but must fit 16 bits: 65535 passes and 65536 does not. A
  // bad port discards the host too, and the whole default address is used.
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", 7179},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"localhost", "127.0.0.1", 7179},
      {"host:", "127.0.0.1", 7179},
      {"host:+", "127.0.0.1", 7179},
      {"host:-1", "127.0.0.1", 7179},
      {"host:70000", "127.0.0.1", 7179},
      {"host:65536", "127.0.0.1", 7179},
      {"host:65535", "host", 65535},
      {"host:12ab", "127.0.0.1", 7179},
      {"host:++80", "127.0.0.1", 7179},
      {"host: 80", "127.0.0.1", 7179},
      {"host:\xd9\xa3", "127.0.0.1", 7179},  // ARABIC-INDIC DIGIT THREE is no decimal here
      {"host:+80", "host", 80},
      {"host:000080", "host", 80},
      {"host:0", "host", 0},
      {":81", "", 81},
      {"[::1]:7179", "[::1]", 7179},
      {"a:b:9", "a:b", 9},
      {"h\xff:80", "127.0.0.1", 7179},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    Env env;
    // An unset address is left out of the map altogether, which is a different case from an empty
    // value.
    if (c.addr) env["TAVREL_IPC_ADDR"] = *c.addr;
    EXPECT_EQ(resolved(dir.path(), env), tcp(c.host, c.port, "tok")) << c.addr.value_or("(unset)");
  }
}

TEST(IpcEndpoint, FilesDecideTheTransport) {
  struct Case {
    const char* name;
    std::optional<std::string> token;  // content of ipc-token
    bool socket;                       // ipc.sock present
    // A function rather than a value, because the directory is only created when the case runs.
    std::function<ipc::IpcEndpoint(const fs::path&)> expected;
  };
  const auto uds = [](const fs::path& dir) { return ipc::IpcEndpoint{ipc::Uds{dir / "ipc.sock"}}; };
  const auto tcp_with = [](std::string token) {
    // The token is captured by copy, as the returned function outlives this call.
    return [token](const fs::path&) { return tcp("127.0.0.1", 7179, token); };
  };
  // White space is trimmed at both ends only. A blank or empty token file still counts as present
  // and selects TCP with an empty token.
  const Case cases[] = {
      {"neither file", std::nullopt, false, uds},
      {"socket only", std::nullopt, true, uds},
      {"both: the socket wins", "tok", true, uds},
      {"token only", " tok\n", false, tcp_with("tok")},
      {"inner white space kept", "\ta b\r\n", false, tcp_with("a b")},
      {"Unicode white space trimmed", "\xc2\xa0tok\xe3\x80\x80", false, tcp_with("tok")},
      {"blanks only", " \t\n\xc2\xa0", false, tcp_with("")},
      {"empty file", "", false, tcp_with("")},
      {"a token larger than the first buffer", std::string(1000, 'k'), false, tcp_with(std::string(1000, 'k'))},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps one case's files from deciding the next.
    test::TempDir dir;
    if (c.token) write_file(dir / "ipc-token", *c.token);
    if (c.socket) write_file(dir / "ipc.sock", "");
    EXPECT_EQ(resolved(dir.path(), {}), c.expected(dir.path())) << c.name;
  }
}

TEST(IpcEndpoint, LinksAreFollowed) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  // The final newline is trimmed from the linked file's content just as from a plain token file.
  write_file(dir / "elsewhere/token", "linked\n");
  fs::create_directories(data);
  fs::create_symlink(dir / "elsewhere/token", data / "ipc-token");
  EXPECT_EQ(resolved(data, {}), tcp("127.0.0.1", 7179, "linked"));

  fs::create_symlink(dir / "gone.sock", data / "ipc.sock");
  EXPECT_EQ(resolved(data, {}), tcp("127.0.0.1", 7179, "linked")) << "a dangling socket link is no socket";

  fs::remove(data / "ipc-token");
  // Now both links dangle, which counts as having neither file, so the result is the socket path
  // inside the data directory.
  fs::create_symlink(dir / "gone-token", data / "ipc-token");
  EXPECT_EQ(resolved(data, {}), ipc::IpcEndpoint{ipc::Uds{data / "ipc.sock"}}) << "nor is a dangling token link";
}

TEST(IpcEndpoint, SocketPathKeptWhateverItsBytes) {
  test::TempDir dir;
  // Nothing exists at this path; the endpoint is still returned without an error, so a missing
  // socket can only show up on connecting.
  EXPECT_EQ(resolved(dir / "not/there", {}), ipc::IpcEndpoint{ipc::Uds{dir / "not/there/ipc.sock"}});
  // Never a shared fallback such as a socket in /tmp that anyone could create.
  const fs::path odd = dir / "data-\xff";
  write_file(odd / "ipc.sock", "");
  EXPECT_EQ(resolved(odd, {}), ipc::IpcEndpoint{ipc::Uds{odd / "ipc.sock"}});
}

// Both cases put something at the token path that cannot be read as text. The exact comparison
// also shows that the token's content is not repeated in the message: "secret-9d2" does not appear
// in it.
TEST(IpcEndpoint, UnreadableTokenIsTheOneError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& token)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& token) { fs::create_directories(token); }, "Is a directory"},
      {"bytes that are not UTF-8", [](const fs::path& token) { write_file(token, "secret-9d2\xff\n"); },
       "content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path token = dir / "ipc-token";
    c.make(token);
    auto endpoint = resolve_ipc_endpoint(dir.path(), env_of({}));
    ASSERT_FALSE(endpoint) << c.name;
    EXPECT_EQ(endpoint.error(), "cannot read IPC token at " + token.string() + ": " + c.reason) << c.name;
  }
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a blocking open
// would hang this test instead of failing it. The expected result is TCP with an empty token.
TEST(IpcEndpoint, FifoInPlaceOfTheTokenDoesNotBlock) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "ipc-token").c_str(), 0600), 0);
  EXPECT_EQ(resolved(dir.path(), {}), tcp("127.0.0.1", 7179, ""));
}

// The data directory comes from the one rule every process shares, read through the reader.
TEST(IpcEndpoint, DataDirectoryRule) {
  test::TempDir dir;
  const DataDirSources sources{dir / "zizaru.env", dir / "tavrel-zizaru.service"};
  // The test never creates this directory; the rule is expected to derive the path from HOME
  // without needing it to exist.
  const fs::path home = dir / "home";
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> env_file;
    fs::path expected;
  };
  const Case cases[] = {
      {"the variable first", {{"TAVREL_DATA_DIR", "/x"}, {"HOME", home.string()}}, "TAVREL_DATA_DIR=/from-file\n", "/x"},
      {"an empty variable is ignored", {{"TAVREL_DATA_DIR", ""}, {"HOME", home.string()}}, "TAVREL_DATA_DIR=/from-file\n",
       "/from-file"},
      {"a variable that is not UTF-8 is ignored", {{"TAVREL_DATA_DIR", "/x\xff"}, {"HOME", home.string()}}, std::nullopt,
       home / ".tavrel"},
      {"the service environment file", {{"HOME", home.string()}}, "TAVREL_DATA_DIR=/from-file\n", "/from-file"},
      {"then HOME", {{"HOME", home.string()}}, std::nullopt, home / ".tavrel"},
  };
  for (const Case& c : cases) {
    // The directory is shared by all cases, so a file left by the previous one would otherwise
    // take precedence over HOME.
    fs::remove(sources.env_file);
    if (c.env_file) write_file(sources.env_file, *c.env_file);
    const fs::path data_dir = resolve_data_dir(sources, env_of(c.env));
    EXPECT_EQ(data_dir, c.expected) << c.name;
    // "/x" and "/from-file" are real absolute paths here, so the expected socket result relies on
    // the machine having no token file in them.
    EXPECT_EQ(resolved(data_dir, c.env), ipc::IpcEndpoint{ipc::Uds{c.expected / "ipc.sock"}}) << c.name;
  }

  // Neither variable: the user database's home, never a directory relative to the current one.
  fs::remove(sources.env_file);
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(resolve_data_dir(sources, env_of({})), fs::path(entry->pw_dir) / ".tavrel");
}

// gtest prints the operands of a failed comparison in this same way, so the masking also keeps
// tokens out of test logs.
TEST(IpcEndpoint, PrintedFormsHideTheToken) {
  const ipc::IpcEndpoint endpoint = tcp("127.0.0.1", 7179, "tok-5e1c0a");
  const std::string printed = testing::PrintToString(endpoint);
  EXPECT_EQ(printed.find("tok-5e1c0a"), std::string::npos) << printed;
  EXPECT_NE(printed.find("***"), std::string::npos) << printed;
  // The endpoint is a variant; taking out the alternative checks that it masks the token by itself
  // as well.
  EXPECT_EQ(testing::PrintToString(std::get<ipc::Tcp>(endpoint)),
            "Tcp { host: \"127.0.0.1\", port: 7179, token: \"***\" }");
  EXPECT_EQ(testing::PrintToString(ipc::Uds{"/x/ipc.sock"}), "Uds { path: \"/x/ipc.sock\" }");
}

}  // namespace
}  // namespace tavrel::agent::mcp
