// The child-process helper itself: a child that outlives its limit is killed and fails the case,
// whatever it does with its output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/child_process.hpp"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessHelper, ChildStillRunningAtTheLimitIsKilledAndFailsTheCase) {
  struct Case {
    const char* name;
    const char* script;
    const char* out;  // what it wrote before the kill
  };
  const Case cases[] = {
      {"pipes open", "echo started; exec sleep 15", "started\n"},
      {"pipes closed", "echo started; exec >&- 2>&-; exec sleep 15", "started\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChildOptions options;
    options.limit = 1s;
    ChildResult result;
    EXPECT_NONFATAL_FAILURE(result = run_child({"/bin/sh", "-c", tc.script}, options),
                            "/bin/sh still running 1 s after it started; killed");
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(result.out, tc.out);
  }
}

}  // namespace
}  // namespace tavrel::testing
