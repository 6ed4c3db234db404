/*
 * Checks how assess_file_risk() turns base64 text and a file name into an inline JSON body, a risk
 * assessment or an error. Most tests describe content as raw bytes in a RiskCase; expect_outcome()
 * encodes them, runs the assessment and compares the result with a message built by detected().
 * The cases move from signatures to content with two formats, the text heuristic and script
 * extensions, then to name cleaning, the size limit and malformed base64. The last test also
 * bounds memory use while oversized input is refused.
 */
#include "agent/mcp/dispatcher/file_risk.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/agent/mcp/dispatcher/allocation_probe.hpp"

namespace tavrel::agent::mcp {
namespace {

using quarantine::RiskLevel;

// Encodes in the standard alphabet with padding. The length macro counts the terminating NUL and
// sodium needs room for it, so the string is made one longer and then cut: 5 bytes give 8
// characters plus the NUL, 9 in total, and 8 after pop_back().
std::string base64_of(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// `head` followed by `filler` up to `length` bytes.
std::string padded(std::string_view head, std::size_t length, char filler = '\0') {
  // The string_view keeps NUL bytes inside the head. A head longer than length would be cut by
  // resize(), so a TAR name must stay within 257 bytes to leave the marker in place.
  std::string bytes(head);
  bytes.resize(length, filler);
  return bytes;
}

// A TAR member header: `name` at the start and the marker at byte 257.
std::string tar_starting_with(std::string_view name) { return padded(padded(name, 257) + "ustar", 512); }

// Gives a successful verdict a text of its own, so comparing it with an expected error fails with
// a readable message instead of reading an error that is not there.
std::string error_text(const base::Expected<FileRiskVerdict, FileIntakeError>& verdict) {
  return verdict ? std::string("(no error)") : std::string(file_intake_error_text(verdict.error()));
}

struct RiskCase {
  std::string label;
  std::string bytes;
  std::string file_name;
  // "safe" for an inline body; otherwise the assessment's message and signature count.
  std::string outcome;
  // Compared only for a risky outcome; a "safe" row returns before this is looked at.
  bool multiple_signatures = false;
};

// A failed ASSERT leaves just this helper, so the loop in the calling test goes on with its next
// row; the trace puts the row's label on the failure.
void expect_outcome(const RiskCase& c) {
  SCOPED_TRACE(c.label);
  const auto verdict = assess_file_risk(base64_of(c.bytes), c.file_name);
  ASSERT_TRUE(verdict.has_value()) << error_text(verdict);
  if (c.outcome == "safe") {
    EXPECT_TRUE(std::holds_alternative<InlineFileBody>(*verdict));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<FileRiskAssessment>(*verdict));
  const auto& assessment = std::get<FileRiskAssessment>(*verdict);
  EXPECT_EQ(assessment.message, c.outcome);
  EXPECT_EQ(assessment.multiple_signatures, c.multiple_signatures);
  // The assessment has to hold the decoded content unchanged, including NUL bytes, and not the
  // base64 text it came from.
  EXPECT_EQ(assessment.bytes, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
  EXPECT_EQ(assessment.file_name, c.file_name);
  EXPECT_NE(assessment.risk, RiskLevel::kSafe);
}

// Builds the exact message of an assessment, so the type and risk words in the tables are compared
// literally.
std::string detected(std::string_view name, std::string_view type, std::string_view risk) {
  return "file '" + std::string(name) + "' detected as " + std::string(type) + " (risk: " + std::string(risk) + ")";
}

TEST(FileRisk, EachSignatureAtItsLeastLength) {
  // Literals with a NUL are built with an explicit length, because the const char* constructor
  // would stop at it: "MZ\x90\x00" would shrink to three bytes. "\x7F" stands apart from "ELF"
  // because E is a hex digit and would otherwise be read as part of the escape.
  const std::vector<RiskCase> cases = {
      {"ELF", "\x7F" "ELF", "a.bin", detected("a.bin", "ELF executable", "dangerous")},
      {"PE", std::string("MZ\x90\x00", 4), "a.bin", detected("a.bin", "PE executable", "dangerous")},
      {"Mach-O 32", "\xFE\xED\xFA\xCE", "a", detected("a", "Mach-O executable", "dangerous")},
      {"Mach-O 64", "\xFE\xED\xFA\xCF", "a", detected("a", "Mach-O executable", "dangerous")},
      {"Mach-O 32 LE", "\xCE\xFA\xED\xFE", "a", detected("a", "Mach-O executable", "dangerous")},
      {"Mach-O 64 LE", "\xCF\xFA\xED\xFE", "a", detected("a", "Mach-O executable", "dangerous")},
      {"Mach-O fat", "\xCA\xFE\xBA\xBE", "a", detected("a", "Mach-O executable", "dangerous")},
      {"shebang", "#!/b", "setup.sh", detected("setup.sh", "script (shebang)", "suspicious")},
      {"shebang by another name", "#!/b", "notes.txt", detected("notes.txt", "script (shebang)", "suspicious")},
      {"ZIP", "PK\x03\x04", "a.zip", detected("a.zip", "ZIP archive", "suspicious")},
      {"PDF", "%PDF", "doc.pdf", "safe"},
      {"PDF named as a script", "%PDF", "doc.js", detected("doc.js", "PDF document", "suspicious")},
      {"7z", "7z\xBC\xAF\x27\x1C", "a.7z", detected("a.7z", "7z archive", "suspicious")},
      {"RAR", "Rar!\x1A\x07", "a.rar", detected("a.rar", "RAR archive", "suspicious")},
      {"TAR", tar_starting_with(""), "a.tar", detected("a.tar", "TAR archive", "suspicious")},
      {"PNG", "\x89PNG", "photo.png", "safe"},
      {"PNG named as a script", "\x89PNG", "photo.sh", detected("photo.sh", "image (PNG)", "suspicious")},
      {"GIF", "GIF8", "a.gif", "safe"},
      {"GIF named as a script", "GIF8", "a.py", detected("a.py", "image (GIF)", "suspicious")},
      {"JPEG named as a script", "\xFF\xD8\xFF\xE0", "a.rb", detected("a.rb", "image (JPEG)", "suspicious")},
      {"WebP named as a script", std::string("RIFF\0\0\0\0WEBP", 12), "a.pl",
       detected("a.pl", "image (WebP)", "suspicious")},
      {"BMP named as a script", std::string("BM\0\0", 4), "a.bat", detected("a.bat", "image (BMP)", "suspicious")},
      // one byte short of a signature's least length: the content is judged as text or unknown
      {"7z one short", "7z\xBC\xAF\x27", "a.7z", detected("a.7z", "unknown", "suspicious")},
      {"RIFF without WEBP", std::string("RIFF\0\0\0\0WEBX", 12), "a", detected("a", "unknown", "suspicious")},
      {"MZ alone is text", "MZ", "a.exe", "safe"},
      {"MZ alone named as a script", "MZ", "run.sh", detected("run.sh", "text", "suspicious")},
      {"#! alone is text", "#!", "a.txt", "safe"},
      {"GIF of three bytes is text", "GIF", "a.gif", "safe"},
      {"two binary bytes", std::string("\0\x01", 2), "a", detected("a", "unknown", "suspicious")},
      {"empty", "", "empty.txt", "safe"},
      {"empty named as a script", "", "run.sh", detected("run.sh", "text", "suspicious")},
  };
  for (const auto& c : cases) expect_outcome(c);
}

TEST(FileRisk, CountingLengthsFindContentOfTwoFormats) {
  // The TAR marker ends at byte 262, so these heads leave room for a second signature at the
  // start. The first match in the order of types names the file, while multiple_signatures reports
  // that another one counted. The PNG row is 600 bytes long, so the marker's position exists but
  // holds zeros, and one signature is counted.
  const std::vector<RiskCase> cases = {
      {"TAR whose first name begins with #!", tar_starting_with("#!/bin/sh"), "a.tar",
       detected("a.tar", "script (shebang)", "suspicious"), true},
      {"ELF with a TAR marker", tar_starting_with("\x7F" "ELF"), "a", detected("a", "ELF executable", "dangerous"), true},
      // "MZ" and "BM" count from two bytes although they decide the type only from four
      {"MZ with a TAR marker", tar_starting_with("MZ"), "a", detected("a", "PE executable", "dangerous"), true},
      // TAR comes before BMP in the order of the primary type
      {"BMP with a TAR marker", tar_starting_with("BM"), "a", detected("a", "TAR archive", "suspicious"), true},
      {"a plain TAR", tar_starting_with("notes.txt"), "a", detected("a", "TAR archive", "suspicious"), false},
      {"a PNG alone", padded("\x89PNG", 600), "a.sh", detected("a.sh", "image (PNG)", "suspicious"), false},
  };
  for (const auto& c : cases) expect_outcome(c);
}

TEST(FileRisk, TextByPrintableShareAndByName) {
  // Also shows that line breaks and tabs count as printable: 4 of these 39 bytes are \r, \n or \t,
  // and without them 35 of 39 is about 89.7 percent, too little for text.
  const std::string plain = "Deploy steps:\r\n\tssh in, pull, restart.\n";
  // 461 of the first 512 bytes printable is more than nine in ten; 460 is not.
  const std::string mostly_printable = padded(std::string(52 - 1, '\0'), 512, 'a');
  // 52 NUL bytes leave 460 of 512, about 89.8 percent, while the 51 above leave 461, about 90.04
  // percent.
  const std::string too_binary = padded(std::string(52, '\0'), 512, 'a');
  // The share must exceed nine tenths: 90 printable bytes of 100 are still unknown. Plain text
  // turns suspicious through a script extension alone, in whatever case it is written.
  const std::vector<RiskCase> cases = {
      {"plain text", plain, "notes.txt", "safe"},
      {"plain text named .PS1", plain, "deploy.PS1", detected("deploy.PS1", "text", "suspicious")},
      {"plain text named .Sh", plain, "x.Sh", detected("x.Sh", "text", "suspicious")},
      {"51 of 512 not printable", mostly_printable, "a.txt", "safe"},
      {"52 of 512 not printable", too_binary, "a.txt", detected("a.txt", "unknown", "suspicious")},
      {"exactly nine in ten printable", padded(std::string(10, '\x01'), 100, 'a'), "a",
       detected("a", "unknown", "suspicious")},
      {"only the first 512 bytes count", padded(std::string(512, 'a'), 4096, '\0'), "a.txt", "safe"},
      {"non-ASCII text counts as not printable", std::string(20, '\xC3') + "abc", "a",
       detected("a", "unknown", "suspicious")},
  };
  for (const auto& c : cases) expect_outcome(c);
}

TEST(FileRisk, ScriptExtensionsDecideRiskByName) {
  // What counts is the part from the last dot, compared without regard to case: "notes.txt.sh" is
  // a script and "run.sh.txt" is not. A name that is nothing but ".sh" counts, "sh" without a dot
  // does not, and a longer extension such as ".shx" is no match.
  const struct {
    std::string name;
    bool script;
  } cases[] = {
      {"a.sh", true},       {"a.py", true},     {"a.rb", true},      {"a.pl", true},       {"a.js", true},
      {"a.ps1", true},      {"a.bat", true},    {"a.cmd", true},     {"a.vbs", true},      {"a.wsh", true},
      {"A.CMD", true},      {"x.Ps1", true},    {".sh", true},       {"notes.txt.sh", true}, {"sh", false},
      {"run.sh.txt", false}, {"a.shx", false},  {"a.", false},       {"", false},          {"archive.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quarantine::is_script_extension(c.name), c.script) << c.name;
}

TEST(FileRisk, SafeFileBecomesCompactInlineBody) {
  // The base64 text decodes to the five bytes of "hello", hence "s":5. The directories are dropped
  // from the name and the data goes out as it came in.
  auto verdict = assess_file_risk("aGVsbG8=", "../../etc/notes.txt");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(std::get<InlineFileBody>(*verdict).json, R"({"f":"notes.txt","s":5,"d":"aGVsbG8="})");

  // Backslashes separate directories too, and the control byte before "report" is removed. Quotes
  // stay in the name and are escaped in the JSON, while the UTF-8 letter passes through as raw
  // bytes.
  verdict = assess_file_risk("", "C:\\Users\\ann\\\x01report \"v2\" \xC3\xBC.txt");
  ASSERT_TRUE(verdict.has_value());
  // A reference into verdict: it must not be used after verdict is assigned again below, when the
  // variant comes to hold an assessment instead.
  const std::string& json = std::get<InlineFileBody>(*verdict).json;
  EXPECT_EQ(json, "{\"f\":\"report \\\"v2\\\" \xC3\xBC.txt\",\"s\":0,\"d\":\"\"}");
  const auto parsed = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(parsed["f"], "report \"v2\" \xC3\xBC.txt");

  // A risky file's message carries the sanitised name too.
  verdict = assess_file_risk(base64_of("#!/bin/sh\n"), "/tmp/evil/setup.sh");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(std::get<FileRiskAssessment>(*verdict).message, detected("setup.sh", "script (shebang)", "suspicious"));
}

TEST(FileRisk, SizeLimitIsExclusive) {
  // One byte below the limit is the largest size accepted; the last check of this test shows that
  // the limit itself is refused.
  const std::string largest = std::string(kInlineFileLimit - 1, 'a');
  auto verdict = assess_file_risk(base64_of(largest), "big.txt");
  ASSERT_TRUE(verdict.has_value()) << error_text(verdict);
  const auto body = nlohmann::json::parse(std::get<InlineFileBody>(*verdict).json);
  EXPECT_EQ(body["s"], kInlineFileLimit - 1);
  EXPECT_EQ(body["d"], base64_of(largest));

  // The same size with binary content, to reach the other kind of verdict. Random bytes are
  // printable in well under nine of ten cases, so the content does not pass for text, and the zero
  // set at the front keeps a chance signature from matching there.
  std::string binary(kInlineFileLimit - 1, '\0');
  randombytes_buf(binary.data(), binary.size());
  binary[0] = '\0';  // no signature
  verdict = assess_file_risk(base64_of(binary), "blob");
  ASSERT_TRUE(verdict.has_value()) << error_text(verdict);
  EXPECT_EQ(std::get<FileRiskAssessment>(*verdict).bytes.size(), kInlineFileLimit - 1);

  EXPECT_EQ(error_text(assess_file_risk(base64_of(std::string(kInlineFileLimit, 'a')), "big.txt")),
            "file too large (limit: 256KB)");
}

TEST(FileRisk, MalformedBase64IsRefused) {
  // Decoding is strict: padding must be exact, and blanks, line ends, the URL alphabet and data
  // after the padding are refused. "aGVsbG9=" differs from the valid "aGVsbG8=" in its spare bits:
  // 8 has the value 60, binary 111100, and 9 has 61, binary 111101, so its last two bits are not
  // zero.
  for (const std::string text : {"aGVsbG8", "aGVsbG8==", "aGVs bG8=", "aGVsbG8=\n", "\taGVsbG8=", "aGVsbG9=",
                                 "-_8=", "aGVs_G8=", "aGVsbG8=aGVsbG8=", "a===", "!!!!", "aGVsbG\xC2\xA0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text(assess_file_risk(text, "a.txt")), "invalid base64 encoding");
  }
}

TEST(FileRisk, OversizeWithoutFullDecode) {
  constexpr std::size_t kEightMiB = 8 * 1024 * 1024;
  // A multiple of four characters without padding, so it is well formed and would decode to 6 MiB
  // of zero bytes.
  const std::string valid(kEightMiB, 'A');
  std::string invalid_inside = valid;
  // The blank lies far beyond the point where the size limit is passed. The expected encoding
  // error therefore shows that the text is checked to its end before its size is reported.
  invalid_inside[kEightMiB / 2] = ' ';
  std::string trailing_bits = valid;
  // With two padding characters the last four bits of the second letter are spare. B has the value
  // 1, so they are 0001 where they must be zero.
  trailing_bits.replace(kEightMiB - 4, 4, "AB==");
  // The shortest texts that are too large whatever they decode to, and the longest decoded.
  const std::string shortest_oversize = std::string(349'524, 'A') + "AA==";
  // 349,524 characters are 87,381 groups of three bytes, 262,143 in total. "AA==" adds one byte
  // and reaches the limit of 262,144 exactly; "AAAA" adds three and gives 262,146.
  const std::string just_past = std::string(349'524, 'A') + "AAAA";
  struct Case {
    std::string label;
    // Points at the strings above, which outlive the list, so the rows do not copy the 8 MiB
    // texts.
    const std::string* text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"8 MiB valid", &valid, "file too large (limit: 256KB)"},
      {"8 MiB with a blank inside", &invalid_inside, "invalid base64 encoding"},
      {"8 MiB with non-zero trailing bits", &trailing_bits, "invalid base64 encoding"},
      {"262,144 bytes", &shortest_oversize, "file too large (limit: 256KB)"},
      {"262,146 bytes", &just_past, "file too large (limit: 256KB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Created after the large texts, so that their own allocations stay out of the measurement.
    test::LargestAllocationProbe probe;
    const auto verdict = assess_file_risk(*c.text, "big.bin");
    EXPECT_EQ(error_text(verdict), c.error);
    // A buffer for the full 6 MiB result would break this bound, so the refusal has to come
    // without one.
    EXPECT_LE(probe.largest(), kInlineFileLimit);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
