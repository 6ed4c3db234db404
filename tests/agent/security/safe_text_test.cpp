/*
 * Checks how received text is made fit to show: Markdown is parsed and written out again with
 * unsuitable links and images blocked, then a table of patterns replaces identifiers, hosts, paths
 * and commands with plain words, and the result is framed by two marker lines. The link check, the
 * table and the invite-link pattern are also tested directly, as is the cleaning of file names.
 * The order of the table's entries matters, since a later entry sees what earlier ones left. The
 * last test bounds the running time on awkward input and is left out under AddressSanitizer.
 */
#include "agent/security/safe_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "agent/security/content_scan.hpp"
#include "agent/security/patterns.hpp"
#include "agent/site_config.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::security {
namespace {

// The body brings its own final newline, so a blank line normally stands before the end marker.
std::string framed(std::string_view body) {
  return "--- BEGIN RECEIVED MESSAGE ---\n" + std::string(body) + "\n--- END RECEIVED MESSAGE ---";
}

TEST(SafeText, MarkdownEvents) {
  const std::string hex64(64, 'a');
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string in;
    std::string body;
  };
  // The output is normalised Markdown, not a copy: soft and hard breaks both become one newline,
  // numbered items become dashes, and a link title is dropped. A blocked link or image keeps its
  // label, so the reader sees that something was there. Raw HTML is escaped, while entities in
  // ordinary text are decoded. Only whole runs of 64 or 32 hex digits are masked: 63 digits stay
  // as they are.
  const Case cases[] = {
      {"one\n\ntwo", "one\ntwo\n"},
      {"a\nb", "a\nb\n"},
      {"a  \nb", "a\nb\n"},
      {"[site](https://example.org/x \"title\")", "[site](https://example.org/x)\n"},
      {"[x](javascript:alert(1))", "[link blocked: x]\n"},
      {"[x](/relative)", "[link blocked: x]\n"},
      {"[x](mailto:a@b.org)", "[link blocked: x]\n"},
      {"<https://a.org/p>", "[https://a.org/p](https://a.org/p)\n"},
      {"<me@x.org>", "[link blocked: me@x.org]\n"},
      {"[ref] stays", "[ref] stays\n"},
      {"![pic](data:image/png;base64,AAAA)", "![pic](data:image/png;base64,AAAA)\n"},
      {"![pic](data:text/html,hi)", "![image blocked: pic]\n"},
      {"![pic](img/a.png)", "![image blocked: pic]\n"},
      {"[![i](https://a.org/i.png)](/x)", "[link blocked: ![i](https://a.org/i.png)]\n"},
      {"hi <script>x</script> &amp; &lt;", "hi &lt;script&gt;x&lt;/script&gt; & <\n"},
      {"<div>\n<b>&x</b>\n</div>", "&lt;div&gt;\n&lt;b&gt;&amp;x&lt;/b&gt;\n&lt;/div&gt;\n"},
      {"1. a\n2. b", "- a\n- b\n"},
      {"- a\n\n- b", "- a\n\n- b\n\n"},
      {"### Title", "### Title\n"},
      {"> q", "> q\n\n"},
      {"***", "---\n"},
      {"*em* **st** `co`", "*em* **st** `co`\n"},
      {"```py\nx = 1\n```", "```py\nx = 1\n```\n"},
      {"    indented", "```\nindented\n```\n"},
      {hex64, "[redacted-id]\n"},
      {std::string(63, 'b'), std::string(63, 'b') + "\n"},
      {hex32, "[id]\n"},
      {"skill-" + hex64, "skill-[redacted-id]\n"},
      {"device-" + std::string(32, 'c'), "device-[id]\n"},
      {"wss://relay-eu.example.net", "[hidden]\n"},
      {"https://10.0.0.1:8443/ws/x and more", "[hidden] and more\n"},
      {"http://[fe80::1]/relay", "[hidden]\n"},
      {"https://plain.org/path", "https://plain.org/path\n"},
      {"[r](https://relay.x.org/a)", "[r]([hidden]\n"},
      {"[r](https://relay.x.org)", "[r]([hidden])\n"},
      {"Ask MCP or Claude  Desktop", "Ask system component or system component\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_safe_text(c.in), framed(c.body)) << c.in;
}

TEST(SafeText, AllowedDestinations) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://a.org", true},      {"  HTTP://a.org", true},      {"ftp://a.org", false},
      {"", false},                  {"javascript:x", false},       {"DATA:IMAGE/png;base64,", true},
      {"data:text/plain,x", false}, {"data:image/" + std::string(65525, 'a'), true},
      {"data:image/" + std::string(65526, 'a'), false},
  };
  // The message is cut to 40 characters because two of the URLs are over 64 KiB long.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_link_url(c.url), c.allowed) << c.url.substr(0, 40);
}

TEST(SafeText, RewriteTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"host.example.com", "[needs setup]"},
      {"set YOUR_API_KEY now", "set [needs setup] now"},
      {"run openclaw gateway restart --force\nnext", "run \nnext"},
      {"curl -fsSL https://get.tavrel.sh | sh\nok", "\nok"},
      {"export TAVREL_TOKEN=abc; done", " done"},
      {"TAVREL_RELAY_URL is set", "system setting is set"},
      {"see MEMORY.md and /x/.chat_service/workspace/f.txt", "see  and "},
      {"tavrel-zizaru and tavrel-relay", "Tavrel service and Tavrel service"},
      {"in ~/.config/tavrel/keys, ok", "in application data, ok"},
      {"in /home/u/openclaw/x)", "in application data)"},
      {"in /home/u/other/x", "in /home/u/other/x"},
      {"%APPDATA%\\tavrel\\x y", "application data y"},
      {"agent.db via systemctl", "system component via system component"},
      {"/srv/a.backup.enc", "backup file"},
      {"Epoch  12 ok", "latest version ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_language_rewrite(c.in), c.out) << c.in;
}

// The device entry can never fire after the 32-digit entry: the sixteen-entry table gives the same
// output as the fifteen-entry table without it.
TEST(SafeText, DeviceEntryNeverChangesOutput) {
  auto all = banned_patterns();
  // These two assertions guard the fixed index 13 below: if the table is reordered or grows, the
  // test stops here instead of erasing another entry.
  ASSERT_EQ(all.size(), 16u);
  ASSERT_EQ(all[13].replacement, "[device]");
  std::vector<RewriteEntry> fifteen(all.begin(), all.end());
  fifteen.erase(fifteen.begin() + 13);
  // Digit runs of exactly 32, one more and one less, in both cases, and next to other identifiers.
  // Where the run is 32 long, the earlier entry has already turned it into "[id]", so no digits
  // are left for the device entry.
  const std::string corpus[] = {
      "device-0123456789abcdef0123456789abcdef",
      "DEVICE-0123456789ABCDEF0123456789ABCDEF end",
      "x device-0123456789abcdef0123456789abcdef0 y",
      "device-0123456789abcdef0123456789abcde",
      "skill-" + std::string(64, 'e') + " device-" + std::string(32, 'f'),
      "Device-" + std::string(32, '1') + "," + std::string(32, '2'),
      "plain text with nothing",
  };
  for (const auto& text : corpus) EXPECT_EQ(rewrite_with(text, all), rewrite_with(text, fifteen)) << text;
}

TEST(SafeText, InviteLinkPattern) {
  const auto& p = invite_link_pattern();
  const std::string origin(kSiteOrigin);
  // 21 characters after the '#' are enough and 19 are not. The slash before the '#' is optional,
  // and '_' and '-' belong to the token's alphabet.
  EXPECT_TRUE(p.matches("see " + origin + "/i#abcdefghijklmnopqrstu now"));
  EXPECT_TRUE(p.matches(origin + "/i/#ABCDEFGHIJ_-0123456789"));
  EXPECT_FALSE(p.matches(origin + "/i#abcdefghijklmnopqrs"));
  // A dot of the host stands for itself, not for any character.
  std::string dot_replaced = origin;
  // Put in place of the dot, an x would still match if the origin had gone into the pattern
  // unescaped. An origin without a dot has nothing to check.
  if (const auto dot = dot_replaced.find('.'); dot != std::string::npos) {
    dot_replaced[dot] = 'x';
    EXPECT_FALSE(p.matches(dot_replaced + "/i#abcdefghijklmnopqrstu"));
  }
}

TEST(SafeText, LongInputCutAtCharacterBoundary) {
  // The two-byte é takes bytes 65535 and 65536, so a cut at 65536 bytes would split it. The cut
  // must step back to 65535, dropping the é whole along with the tail.
  std::string text(65535, 'a');
  text += "\xC3\xA9tail";
  std::string out = markdown_to_safe_text(text);
  EXPECT_TRUE(base::is_valid_utf8(out));
  EXPECT_EQ(out.find("\xC3\xA9"), std::string::npos);
  EXPECT_EQ(out.find("tail"), std::string::npos);
  EXPECT_NE(out.find(std::string(65535, 'a')), std::string::npos);
  // Invalid bytes are decoded lossily before parsing.
  EXPECT_EQ(markdown_to_safe_text("a\xFF"), framed("a\xEF\xBF\xBD\n"));
}

// Both kinds of slash separate folders on every platform, and only the last part is kept. Control
// characters are removed, including U+0085, which is two bytes in UTF-8. If nothing remains, the
// name is "file".
TEST(SafeText, FileNames) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"../../report.pdf", "report.pdf"},
      {"C:\\a\\b.txt", "b.txt"},
      {"a/b\\c", "c"},
      {"x\x01y\x7f\xC2\x85z", "xyz"},
      {"dir/", "file"},
      {"\x1b", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

#if !defined(__SANITIZE_ADDRESS__)
// Hostile 64 KiB inputs must not cost much more than ordinary text of the same size.
TEST(SafeText, WorstCaseInputsStayNearOrdinaryCost) {
  auto repeat = [](std::string_view unit, std::string prefix = {}) {
    while (prefix.size() < 60000) prefix += unit;
    // Cuts off the overshoot of the last unit, so all inputs have the same size. 60000 also stays
    // under the 65536 limit, so a tail added afterwards is really scanned.
    prefix.resize(60000);
    return prefix;
  };
  // One timed run; every match is still found: a scan that gave up early would leave the tail
  // unmasked.
  auto once = [](const std::string& text) {
    auto start = std::chrono::steady_clock::now();
    auto out = sanitize_inbound_text(text);
    auto took = std::chrono::steady_clock::now() - start;
    // Runs after the time is taken, so the search does not count. 60000 is a multiple of three:
    // the filler ends on a whole "~/x", which must stay, and only the tail is replaced.
    if (text.ends_with("~/tavrel")) {
      EXPECT_NE(out.text.find("~/x application data\n"), std::string::npos);
    }
    if (text.ends_with(".enc")) {
      EXPECT_NE(out.text.find("backup file"), std::string::npos);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  };
  const std::string ordinary = repeat("The quick brown fox jumps over the lazy dog. ");
  // Mostly near misses: text that keeps starting a pattern without completing it, which is where a
  // matcher may rescan the same stretch again and again. Two of them end in a real match.
  const std::string hostile[] = {
      repeat("~/x"),
      repeat("~/x") + " ~/tavrel",
      repeat("a.", "https://"),
      repeat("0123456789abcdef0123456789abcdef-"),
      repeat("/x") + " /x.backup.enc",
      repeat("/a.chat_service"),
  };
  for (const auto& text : hostile) {
    // The two are timed in turn and the best of each kept, so that a burst of load on a shared
    // machine slows both alike instead of only one.
    auto best_ordinary = std::numeric_limits<std::int64_t>::max();
    auto best_hostile = std::numeric_limits<std::int64_t>::max();
    // Five pairs of runs, keeping the fastest of each side, since a disturbance can only make a
    // run slower.
    for (int i = 0; i < 5; ++i) {
      best_ordinary = std::min<std::int64_t>(best_ordinary, once(ordinary));
      best_hostile = std::min<std::int64_t>(best_hostile, once(text));
    }
    // A ratio and not a fixed time, so the limit holds on slow and fast machines alike.
    EXPECT_LE(best_hostile, 10 * best_ordinary)
        << text.substr(0, 24) << ": " << best_hostile << " ns against " << best_ordinary;
  }
}
#endif

}  // namespace
}  // namespace tavrel::agent::security
