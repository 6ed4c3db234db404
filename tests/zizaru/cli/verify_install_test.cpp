// verify-install against a real token file in a temporary data directory, with a manual clock:
// what verifies, what does not, the issue time's forms, and an unreadable file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/install_proof/install_token.hpp"
#include "base/time.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/verify_install.hpp"

namespace tavrel::zizaru {
namespace {

// Expected ages are counted from this fixed time: a token issued at 1700000000 is 80000000 seconds
// old.
constexpr std::uint64_t kVerifyNow = 1'780'000'000;

// A data directory reached through TAVREL_DATA_DIR, the system files pointed at nothing.
class VerifyInstall : public ::testing::Test {
 protected:
  // The data directory is created but no token file, so a test that writes none starts with a
  // missing file. The seams keep pointers to the clock and both streams, which are declared before
  // them and so are destroyed after them.
  VerifyInstall() : clock_(base::SystemTime{std::chrono::seconds{kVerifyNow}}) {
    std::filesystem::create_directories(data_dir());
    seams_.env = test::env_of({{"TAVREL_DATA_DIR", data_dir().string()}, {"HOME", (dir_ / "home").string()}});
    seams_.data_dir_sources = {dir_ / "no-env-file", dir_ / "no-unit-file"};
    seams_.clock = &clock_;
    seams_.out = &out_;
    seams_.err = &err_;
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path token_file() const { return data_dir() / "install-completed-token.txt"; }
  // Each call truncates the file, so a row never sees the bytes of the row before it. Binary mode
  // keeps CR, NUL and invalid bytes as given.
  void write_token_file(const std::string& bytes) const { std::ofstream(token_file(), std::ios::binary) << bytes; }

  // Both streams are emptied first, so the checks after a call see the output of that call alone.
  int run(const std::string& token) {
    out_.str("");
    err_.str("");
    return run_verify_install(token, seams_);
  }

  test::TempDir dir_;
  base::ManualClock clock_;
  std::ostringstream out_;
  std::ostringstream err_;
  VerifyInstallSeams seams_;
};

std::string verify_line(bool verified, std::uint64_t issued_at, std::uint64_t age) {
  return std::string(R"({"verified":)") + (verified ? "true" : "false") + R"(,"issued_at":)" +
         std::to_string(issued_at) + R"(,"token_age_secs":)" + std::to_string(age) + "}\n";
}

const std::string kToken = "TR-INSTALL-0123456789abcdef0123456789abcdef";

// The file field is the whole content of the token file, while issued_at is the time expected in
// the output, 0 when the second line is missing.
struct VerifyCase {
  const char* name;
  std::string file;
  std::string presented;
  bool verified;
  std::uint64_t issued_at;
};

// The first line is the token and the second the issue time, both trimmed, Unicode spaces
// included. A mismatch is an answer and not a failure: the status is still 0 and the stored issue
// time is still shown. With no second line the time is 0, so the age equals the whole clock value.
TEST_F(VerifyInstall, ComparesThePresentedTokenWithTheFile) {
  const VerifyCase cases[] = {
      {"exact", kToken + "\n1700000000\n", kToken, true, 1700000000},
      {"padded argument", kToken + "\n1700000000\n", "  " + kToken + " \t", true, 1700000000},
      {"CRLF lines", kToken + "\r\n1700000000\r\n", kToken, true, 1700000000},
      {"padded file lines", " \t" + kToken + "  \n  1700000000 \n", kToken, true, 1700000000},
      {"ideographic spaces around the argument", "\u3000" + kToken + "\u3000", "\u3000" + kToken + "\u2003", true, 0},
      {"prefix", kToken + "\n1700000000\n", kToken.substr(0, kToken.size() - 1), false, 1700000000},
      {"longer", kToken + "\n1700000000\n", kToken + "0", false, 1700000000},
      {"other letter case", kToken + "\n1700000000\n", "tr-install-0123456789ABCDEF0123456789ABCDEF", false,
       1700000000},
      {"stored token ends in a NUL byte", kToken + std::string(1, '\0') + "\n1\n", kToken, false, 1},
      {"token line only", kToken, kToken, true, 0},
      {"further lines ignored", kToken + "\n5\nsomething else\n", kToken, true, 5},
      {"any form of token", "not-a-token-form\n", "not-a-token-form", true, 0},
  };
  for (const auto& c : cases) {
    write_token_file(c.file);
    EXPECT_EQ(run(c.presented), 0) << c.name;
    EXPECT_EQ(out_.str(), verify_line(c.verified, c.issued_at, kVerifyNow - c.issued_at)) << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
  }
}

// The time is read as an unsigned 64-bit number with an optional plus sign. 18446744073709551615
// is the largest that fits; one more overflows and counts as 0, as do signs without digits, inner
// spaces and trailing letters.
TEST_F(VerifyInstall, ReadsTheIssueTimeAsUnsignedDecimalOrZero) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"+1700000000", 1700000000},   {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},   {"-5", 0},
      {"+", 0},                      {"", 0},
      {"12a", 0},                    {"1 2", 0},
      {"0x10", 0},                   {"00042", 42},
  };
  for (const auto& [line, issued_at] : cases) {
    write_token_file(kToken + "\n" + line + "\n");
    EXPECT_EQ(run(kToken), 0) << line;
    // The age stops at zero for times ahead of the clock; a plain unsigned subtraction would wrap
    // to a huge number.
    const std::uint64_t age = issued_at < kVerifyNow ? kVerifyNow - issued_at : 0;
    EXPECT_EQ(out_.str(), verify_line(true, issued_at, age)) << line;
  }
}

TEST_F(VerifyInstall, AnIssueTimeAheadOfTheClockHasAgeZero) {
  write_token_file(kToken + "\n" + std::to_string(kVerifyNow + 3600) + "\n");
  EXPECT_EQ(run(kToken), 0);
  EXPECT_EQ(out_.str(), verify_line(true, kVerifyNow + 3600, 0));
  // Two hours are 7200 seconds, so a token issued 3600 seconds ahead is now 3600 seconds old.
  clock_.advance(std::chrono::hours(2));
  EXPECT_EQ(run(kToken), 0);
  EXPECT_EQ(out_.str(), verify_line(true, kVerifyNow + 3600, 3600));
}

// Here both sides are empty after trimming. The comparison function calls two empty strings equal,
// so the command has to refuse an empty stored token itself. The file was readable, so the status
// stays 0 and no reason is given.
TEST_F(VerifyInstall, AnEmptyStoredTokenNeverVerifies) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"", "  "}, {"\n1700000000\n", ""}, {" \t\r\n1700000000\n", " "}, {"\u3000\n", "\u3000"},
  };
  for (const auto& [file, presented] : cases) {
    write_token_file(file);
    EXPECT_EQ(run(presented), 0) << "file " << ::testing::PrintToString(file);
    EXPECT_NE(out_.str().find(R"({"verified":false,)"), std::string::npos) << out_.str();
    EXPECT_EQ(out_.str().find("reason"), std::string::npos) << out_.str();
  }
}

// Three read failures share one JSON document on the output and status 1; only the message on the
// error stream tells them apart.
TEST_F(VerifyInstall, AnUnreadableFileGivesTheReasonDocumentAndStatusOne) {
  const std::string unreadable =
      R"({"verified":false,"issued_at":0,"token_age_secs":0,"reason":"token_file_unreadable"})"
      "\n";
  const std::string prefix = "verify-install: cannot read " + token_file().string() + ": ";

  EXPECT_EQ(run(kToken), 1);
  EXPECT_EQ(err_.str(), prefix + "No such file or directory (os error 2)\n");
  EXPECT_EQ(out_.str(), unreadable);

  // A directory in the file's place exists but cannot be read as a file, which gives a different
  // system error from a missing one.
  std::filesystem::create_directory(token_file());
  EXPECT_EQ(run(kToken), 1);
  EXPECT_EQ(err_.str(), prefix + "Is a directory (os error 21)\n");
  EXPECT_EQ(out_.str(), unreadable);

  // The directory must go first, or the token file could not be created under the same name.
  std::filesystem::remove(token_file());
  write_token_file(kToken + "\xff\n1\n");
  EXPECT_EQ(run(kToken), 1);
  EXPECT_EQ(err_.str(), prefix + "stream did not contain valid UTF-8\n");
  EXPECT_EQ(out_.str(), unreadable);
}

TEST_F(VerifyInstall, FindsTheFileThroughTheDataDirectoryRule) {
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home / ".tavrel");
  std::ofstream(home / ".tavrel" / "install-completed-token.txt") << kToken << "\n7\n";
  // The new environment has no TAVREL_DATA_DIR, so the lookup falls back to .tavrel under HOME.
  // The fixture's own data directory holds no token file, so success can only come from there.
  seams_.env = test::env_of({{"HOME", home.string()}});
  EXPECT_EQ(run(kToken), 0);
  EXPECT_EQ(out_.str(), verify_line(true, 7, kVerifyNow - 7));
}

// Lengths 1 and 257 differ by XOR in 256, whose low byte is 0. With missing bytes counted as 0, a
// length difference cut to one byte would make "a" equal to "a" followed by 256 NULs.
TEST_F(VerifyInstall, ComparisonFoldsInTheWholeLengthDifference) {
  using agent::install_proof::tokens_equal_constant_time;
  struct {
    std::string a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", std::string("abc\0", 4), false},               // the missing byte counts as 0
      {"a", "a" + std::string(256, '\0'), false},            // lengths 1 and 257 share their low byte
      {std::string(300, 'x'), std::string(300, 'x'), true},
      {"", std::string(1, '\0'), false},
  };
  // Both argument orders are tried, so the result cannot depend on which side is the shorter one.
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_equal_constant_time(c.a, c.b), c.equal) << c.a.size() << " vs " << c.b.size();
    EXPECT_EQ(tokens_equal_constant_time(c.b, c.a), c.equal) << c.b.size() << " vs " << c.a.size();
  }
}

}  // namespace
}  // namespace tavrel::zizaru
