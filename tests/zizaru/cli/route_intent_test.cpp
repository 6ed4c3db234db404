// route-intent run as the built executable: the router's decision as one line of JSON, and the
// command line's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace tavrel::zizaru {
namespace {

using tavrel::testing::ChildOptions;
using tavrel::testing::run_child;

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;           // exact standard output
  std::string err_contains;  // "" = standard error stays empty
};

TEST(RouteIntentCommand, PrintsTheDecisionOrRefuses) {
  const CommandCase cases[] = {
      {{""}, 0, "{\"should_handle\":false,\"confidence\":\"low\"}\n", ""},
      {{"reset tavrel"},
       0,
       R"({"should_handle":true,"intent":"needs_disambiguation","category":"reset_scope_ambiguous",)"
       R"("clarification_prompt":"What would you like to reset? (a) Remove all your local Tavrel data and start )"
       R"(fresh. (b) Just reconnect to the Tavrel network. (c) Re-pair with a friend by generating a new invite )"
       R"(link.","option_tools":["tavrel_setup_uninstall","tavrel_status","tavrel_pairing_invite_link_create"],)"
       R"("option_args":[{"mode":"purge"},null,null],"confidence":"high"})"
       "\n",
       ""},
      // Two words as one argument are one message.
      {{"hello world"}, 0, "{\"should_handle\":false,\"confidence\":\"low\"}\n", ""},
      {{"show my contacts"}, 0, "{\"should_handle\":true,\"tool\":\"tavrel_contact_list\",\"confidence\":\"high\"}\n",
       ""},
      // A message that starts like an option is taken after "--".
      {{"--", "-h tavrel"}, 0, "{\"should_handle\":true,\"confidence\":\"low\"}\n", ""},
      // Usage errors: nothing on standard output, status 2.
      {{"hello", "world"}, 2, "", "world"},
      {{}, 2, "", "MESSAGE"},
      {{std::string("caf\xc3")}, 2, "", "UTF-8"},
      {{"--bogus", "x"}, 2, "", "--bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TAVREL_ZIZARU_BINARY, "route-intent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // The router touches no data directory; one that cannot exist shows any attempt.
    ChildOptions options;
    options.extra_env = {"TAVREL_DATA_DIR=/dev/null/tavrel", "NO_COLOR=1"};
    const auto result = run_child(argv, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.err_contains.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
    }
  }
}

TEST(RouteIntentCommand, HelpNamesTheArgument) {
  const auto result = run_child({TAVREL_ZIZARU_BINARY, "route-intent", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("The user message to route"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Route a user message through the deterministic intent router (for L3 tests)"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace tavrel::zizaru
