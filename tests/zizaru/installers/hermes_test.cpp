// The Hermes YAML edits and the uninstall over every layout, on real files: quoted scalars keep
// their quotes, flat remains go, a sequence root is refused, and an unreadable first layout does
// not stop the second.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "agent/host_adapters/host_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/installers/hermes.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// With with_env false, server_env keeps its default and the expected entries below hold just
// command and args. The two pairs are given with TAVREL_PROFILE_ID first, yet the edit is expected
// to print TAVREL_DATA_DIR first, so the output order must not depend on the order here.
HostStepInput hermes_input(bool with_env) {
  HostStepInput in;
  in.executable = "/opt/t/tavrel-zizaru";
  if (with_env) in.server_env = ServerEnv{{"TAVREL_PROFILE_ID", "hermes"}, {"TAVREL_DATA_DIR", "/d"}};
  return in;
}

// The lambda holds its own copy of home, so the reader stays usable after the argument is gone.
// Names other than HOME read as unset, which keeps the variables of the machine running the test
// out of the result.
base::EnvReader hermes_env(const fs::path& home) {
  return [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
}

std::string hermes_read(const fs::path& path) {
  auto text = agent::host_adapters::read_host_file(path);
  return text ? *text : "<missing>";
}

// This pins the yaml-cpp behaviour that tells a quoted 123 from a plain one. Both quote styles
// give the same tag, so the tag cannot say which style was used; in the table below 'yes'
// accordingly comes back as "yes".
TEST(HermesInstaller, QuotedScalarsAreReportedWithTheNonSpecificTag) {
  const YAML::Node doc = YAML::Load("a: \"123\"\nb: 'yes'\nc: 123\n");
  EXPECT_EQ(doc["a"].Tag(), "!");
  EXPECT_EQ(doc["b"].Tag(), "!");
  EXPECT_EQ(doc["c"].Tag(), "?");
}

TEST(HermesInstaller, InstallEditTable) {
  struct Row {
    const char* name;
    const char* before;
    const char* after;
  };
  // Outputs are compared as whole texts, so key order and indentation count. The second row shows
  // that YAML comments do not survive the edit and that tavrel goes after existing servers. In the
  // last row command and args sit directly under mcp_servers and are dropped, while env, being a
  // mapping, stays.
  const Row rows[] = {
      {"empty", " \n",
       "mcp_servers:\n  tavrel:\n    command: \"/opt/t/tavrel-zizaru\"\n    args:\n      - \"mcp-server\"\n"},
      {"quoted scalars stay strings, others keep their form",
       "# comment\nport: \"123\"\nflag: 'yes'\ncount: 7\nmcp_servers:\n  other:\n    command: x\n",
       "port: \"123\"\nflag: \"yes\"\ncount: 7\nmcp_servers:\n  other:\n    command: x\n  tavrel:\n    command: "
       "\"/opt/t/tavrel-zizaru\"\n    args:\n      - \"mcp-server\"\n"},
      {"mcp_servers a string is replaced in place", "mcp_servers: none\nz: 1\n",
       "mcp_servers:\n  tavrel:\n    command: \"/opt/t/tavrel-zizaru\"\n    args:\n      - \"mcp-server\"\nz: 1\n"},
      {"flat remains removed, a mapping env stays",
       "mcp_servers:\n  command: x\n  args: [a]\n  env:\n    A: b\n",
       "mcp_servers:\n  env:\n    A: b\n  tavrel:\n    command: \"/opt/t/tavrel-zizaru\"\n    args:\n      - \"mcp-server\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto edited = hermes_install_edit(row.before, hermes_input(false));
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(*edited, row.after);
    auto reread = YAML::Load(*edited);
    EXPECT_EQ(reread["mcp_servers"]["tavrel"]["args"][0].as<std::string>(), "mcp-server");
  }
  auto with_env = hermes_install_edit("", hermes_input(true));
  ASSERT_TRUE(with_env);
  EXPECT_NE(with_env->find("    env:\n      \"TAVREL_DATA_DIR\": \"/d\"\n      \"TAVREL_PROFILE_ID\": \"hermes\"\n"),
            std::string::npos)
      << *with_env;
}

TEST(HermesInstaller, RefusalsAndUninstallEdits) {
  EXPECT_EQ(hermes_install_edit("- a\n- b\n", hermes_input(false)).error(), "top-level YAML must be a mapping");
  // The flow sequence is left unclosed. The middle of the message is left open by the checks,
  // which fix just the prefix and the closing refusal.
  const auto broken = hermes_install_edit("a: [b\n", hermes_input(false));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse existing YAML: ")) << broken.error();
  EXPECT_TRUE(broken.error().ends_with(". Refusing to overwrite potentially hand-edited non-YAML content."));

  // A sequence root makes the install fail, but an uninstall hands the text back unchanged. The
  // next lines show that an mcp_servers left empty goes too, and that a surviving {command: c} is
  // written out in block style.
  EXPECT_EQ(*hermes_uninstall_edit("- a\n"), "- a\n");
  EXPECT_EQ(*hermes_uninstall_edit("x: 1\nmcp_servers:\n  tavrel:\n    command: c\n"), "x: 1\n");
  EXPECT_EQ(*hermes_uninstall_edit("mcp_servers:\n  o: {command: c}\n  tavrel: {}\n"), "mcp_servers:\n  o:\n    command: c\n");
  EXPECT_EQ(*hermes_uninstall_edit("  "), "");
}

TEST(HermesInstaller, UninstallWalksEveryLayout) {
  test::TempDir home;
  std::ostringstream out;
  std::ostringstream err;
  const HostIo io{out, err};
  uninstall_hermes(hermes_env(home.path()), false, io);
  EXPECT_EQ(err.str(),
            "no Hermes config found at any of [\"~/.hermes/config.yaml\", \"~/.hermes/config.yml\", "
            "\"~/.hermes/hermes-agent/config.yaml\", \"~/.hermes/hermes-agent/config.yml\"] — already absent\n");
  err.str("");

  const fs::path first = home.path() / ".hermes" / "config.yaml";
  const fs::path second = home.path() / ".hermes" / "hermes-agent" / "config.yml";
  // This makes config.yaml itself a directory: it exists, so hermes_config_path still picks it,
  // but reading it fails.
  fs::create_directories(first);  // status readable, contents not
  fs::create_directories(second.parent_path());
  std::ofstream(second) << "mcp_servers:\n  tavrel:\n    command: c\nkeep: 1\n";
  EXPECT_EQ(hermes_config_path(hermes_env(home.path())), first);

  uninstall_hermes(hermes_env(home.path()), false, io);
  EXPECT_EQ(hermes_read(second), "keep: 1\n");
  EXPECT_EQ(hermes_read(agent::host_adapters::backup_path_for(second)), "mcp_servers:\n  tavrel:\n    command: c\nkeep: 1\n");
  // The same failure is expected twice, as a warning when the layout is skipped and again in the
  // closing note, after the second layout was cleaned.
  const std::string read_failure = "read " + first.string() + ": Is a directory (os error 21)";
  EXPECT_EQ(err.str(), "warning: " + read_failure + " (skipping; other layouts still processed)\nremoved tavrel entry from " +
                           second.string() + "\nnote: at least one layout had errors during uninstall: " + read_failure +
                           "\n");
}

}  // namespace
}  // namespace tavrel::zizaru::installers
