// The install context's file: its exact form, the restamping, the private whole-file write and what
// a reader refuses.
#include "zizaru/setup_helper/install_context.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/zizaru/setup_helper/helper_fixture.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

// Covers the life of install-context.json: a context is saved into its own data_dir, read back by
// load_install_context from that directory, and parsed directly from text for the forms a reader
// must accept or refuse. Saving replaces installed_at with the current time, so comparisons mask
// that member or copy it over first. context_sample supplies a filled-in context whose program
// path holds a space and quotes, so that escaping is tested too, and whose time "12" can be told
// from a real stamp.
InstallContext context_sample(const fs::path& data_dir) {
  InstallContext context;
  context.installed_at = "12";
  context.platform = ServicePlatform::kMacosLaunchd;
  context.service_user = "alice";
  context.service_home = fs::path("/Users/alice");
  context.data_dir = data_dir;
  context.config_targets = {{"/Users/alice", "alice", ConfigTargetReason::kPluginOwner},
                            {"/Users/bob", "bob", ConfigTargetReason::kGatewayUser}};
  context.zizaru_path = "/usr/local/bin/tavrel-zizaru \"q\"";
  return context;
}

// Only a quoted run of digits is masked, with exactly one space after the colon: "installed_at":
// "1700000000" becomes "installed_at": "<masked>". A stamp in another form stays as it is and
// makes the golden comparison fail.
std::string context_masked(std::string text) {
  return std::regex_replace(text, std::regex(R"("installed_at": "[0-9]+")"), R"("installed_at": "<masked>")");
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop: "a" to "aa" in "a" continues at index 2 and ends. The searched text must not be
// empty, as that would match at every position.
std::string context_replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(InstallContext, SavedFileMatchesTheGoldenFormPrivatelyWritten) {
  helper_test::HelperMachine machine;
  // Neither "new" nor "data" exists yet, so the save has to create both levels.
  const fs::path data_dir = machine.root() / "new" / "data";
  ASSERT_TRUE(save_install_context(context_sample(data_dir)));
  const fs::path file = data_dir / "install-context.json";
  // The data directory differs on each run, so the golden file holds a placeholder that is filled
  // in before comparing.
  const std::string golden = context_replace_all(
      helper_test::read_text_file(fs::path(TAVREL_SETUP_HELPER_GOLDEN) / "install-context.json"), "@DATA_DIR@",
      data_dir.string());
  const std::string saved = helper_test::read_text_file(file);
  EXPECT_EQ(context_masked(saved), golden);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);  // it names users and paths, and is written whole
  // The context file is the sole entry: no temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);

  const auto loaded = load_install_context(data_dir);
  ASSERT_TRUE(loaded);
  InstallContext expected = context_sample(data_dir);
  // The stamp is the one member that saving changes; with it copied over, equality covers all the
  // others, including the escaped path and the order of the targets.
  expected.installed_at = loaded->installed_at;
  EXPECT_EQ(*loaded, expected);
}

TEST(InstallContext, EverySaveRestampsTheTime) {
  helper_test::HelperMachine machine;
  InstallContext context = context_sample(machine.data_dir());
  // A past time, a future time and an empty one: whatever the caller put in is ignored. From the
  // second round on, the save also replaces an existing file.
  for (const char* given : {"12", "99999999999", ""}) {
    context.installed_at = given;
    ASSERT_TRUE(save_install_context(context));
    const auto loaded = load_install_context(machine.data_dir());
    ASSERT_TRUE(loaded);
    const long long stamped = std::stoll(loaded->installed_at);
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock is read after the save, so the stamp cannot be later than now; the five seconds
    // leave room for a slow machine.
    EXPECT_LE(now - stamped, 5) << given;
    EXPECT_GE(now, stamped) << given;
  }
}

TEST(InstallContext, EmptyTargetsAndAbsentMembers) {
  helper_test::HelperMachine machine;
  InstallContext context;
  context.data_dir = machine.data_dir();
  context.zizaru_path = "/bin/z";
  context.platform = ServicePlatform::kUnsupported;
  ASSERT_TRUE(save_install_context(context));
  const std::string text = helper_test::read_text_file(machine.data_dir() / "install-context.json");
  // An empty list is written as [] and an absent optional as null, so every member shows up in the
  // file. The searched texts also fix the two-space indent, the member order and the final
  // newline.
  EXPECT_NE(text.find("\"config_targets\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"service_user\": null,\n  \"service_home\": null,"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"installed_target\": null\n}\n")) << text;
  const auto loaded = load_install_context(machine.data_dir());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->config_targets.empty());
  EXPECT_EQ(loaded->platform, ServicePlatform::kUnsupported);
}

TEST(InstallContext, ReaderAcceptsAndRefuses) {
  // The members shared by most rows, without installed_at, so that a row can give that one a wrong
  // type or bad bytes and can append further members.
  const std::string base_members =
      R"("platform":"linux_systemd_user","data_dir":"/d",)"
      R"("config_targets":[{"home":"/h","user":"u","reason":"current_user"}],"zizaru_path":"/z")";
  struct ContextCase {
    std::string text;
    bool loads;
  };
  // Unknown members, missing optional ones and trailing white space are accepted. A second value
  // after the object, a repeated member, a missing required one, a wrong type, an array in place
  // of the object and bytes that are not UTF-8 are refused. Platform and reason names must match
  // exactly, including their case.
  const ContextCase cases[] = {
      {"{\"installed_at\":\"1\"," + base_members + "}", true},  // optional members left out
      {"{\"extra\":{\"a\":[1]},\"installed_at\":\"1\"," + base_members + ",\"installed_target\":\"x86_64\"}", true},
      {"{\"installed_at\":\"1\"," + base_members + "}\n\t ", true},
      {"{\"installed_at\":\"1\"," + base_members + "} {}", false},
      {"{\"installed_at\":\"1\"," + base_members + ",\"data_dir\":\"/e\"}", false},
      {"{\"installed_at\":\"1\",\"platform\":\"linux_systemd_user\",\"data_dir\":\"/d\",\"config_targets\":[]}", false},
      {"{\"installed_at\":\"1\",\"platform\":\"Linux_systemd_user\",\"data_dir\":\"/d\",\"config_targets\":[],"
       "\"zizaru_path\":\"/z\"}",
       false},
      {"{\"installed_at\":\"1\",\"platform\":\"solaris\",\"data_dir\":\"/d\",\"config_targets\":[],"
       "\"zizaru_path\":\"/z\"}",
       false},
      {"{\"installed_at\":\"1\",\"platform\":\"windows\",\"data_dir\":\"/d\",\"config_targets\":[{\"home\":\"/h\","
       "\"user\":\"u\",\"reason\":\"PLUGIN_OWNER\"}],\"zizaru_path\":\"/z\"}",
       false},
      {"{\"installed_at\":1," + base_members + "}", false},
      {"{\"installed_at\":\"1\"," + base_members + ",\"service_user\":5}", false},
      {"[\"1\",\"windows\",null,null,\"/d\",[],\"/z\",null]", false},
      {"{\"installed_at\":\"\xff\"," + base_members + "}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_context(c.text).has_value(), c.loads) << c.text;

  // Loading alone does not show what was stored, so the shortest accepted form is checked again
  // member by member: optional members left out come back empty.
  const auto loaded = parse_install_context("{\"installed_at\":\"1\"," + base_members + "}");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->platform, ServicePlatform::kLinuxSystemdUser);
  EXPECT_FALSE(loaded->service_user);
  EXPECT_FALSE(loaded->service_home);
  EXPECT_FALSE(loaded->installed_target);
  ASSERT_EQ(loaded->config_targets.size(), 1u);
  EXPECT_EQ(loaded->config_targets[0], (ConfigTarget{"/h", "u", ConfigTargetReason::kCurrentUser}));
}

TEST(InstallContext, ExtraKeyLoadsAndTheNextSaveDropsIt) {
  helper_test::HelperMachine machine;
  // The data_dir inside the text must be the machine's own, because the save below writes to the
  // directory named in the context, not to the one it was loaded from.
  helper_test::write_text_file(machine.data_dir() / "install-context.json",
                               "{\"installed_at\":\"1\",\"platform\":\"windows\",\"data_dir\":\"" +
                                   machine.data_dir().string() +
                                   "\",\"config_targets\":[],\"zizaru_path\":\"/z\",\"keep_me\":true}");
  auto loaded = load_install_context(machine.data_dir());
  ASSERT_TRUE(loaded);
  // The loaded context has no place for an unknown member, so writing it back loses keep_me.
  ASSERT_TRUE(save_install_context(*loaded));
  const std::string saved = helper_test::read_text_file(machine.data_dir() / "install-context.json");
  EXPECT_EQ(saved.find("keep_me"), std::string::npos) << saved;
  EXPECT_FALSE(load_install_context(machine.root() / "nowhere"));
}

TEST(InstallContext, SaveFailures) {
  helper_test::HelperMachine machine;
  InstallContext context = context_sample(machine.data_dir());
  // The byte 0xff cannot occur in UTF-8, so the context cannot be turned into JSON. This happens
  // before the data directory is created, and HelperMachine does not create it either, so its
  // absence proves that nothing was touched. The check has to come before the last block, which
  // creates that directory.
  context.zizaru_path = "/usr/bin/\xff";
  const auto not_utf8 = save_install_context(context);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("failed to serialize install context: ")) << not_utf8.error();
  EXPECT_FALSE(fs::exists(machine.data_dir()));  // nothing written

  helper_test::write_text_file(machine.root() / "plain", "x");
  // The data directory would lie below a regular file, so the failure comes from creating the
  // directory, one step before the write.
  context = context_sample(machine.root() / "plain" / "data");
  const auto under_file = save_install_context(context);
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("failed to create data dir ")) << under_file.error();

  // A directory where the file must go: the write fails and names the file.
  fs::create_directories(machine.data_dir() / "install-context.json" / "x");
  const auto blocked = save_install_context(context_sample(machine.data_dir()));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("failed to write install-context.json: ")) << blocked.error();
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
