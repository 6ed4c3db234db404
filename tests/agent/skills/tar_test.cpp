// The tgz codec: what the writer produces is what the reader returns, independent readers (GNU tar,
// gzip -t, zlib) accept the writer's bytes, and the reader refuses damaged streams and hands back
// headers it must not interpret.

#include "agent/skills/tar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/agent/skills/skill_archive_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tar_test {
using namespace tavrel::agent::skills;
namespace fx = tavrel::test::skill_archive;

// One entry for write_tar. The size in header is ignored, because write_tar takes it from content.
struct WrittenEntry {
  TarHeader header;
  std::string path;
  std::string content;
};

// Runs the writer's whole sequence: begin, content and end for each entry, then one finish. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void.
std::string write_tar(const std::vector<WrittenEntry>& entries) {
  StringSink sink;
  TarWriter writer(sink);
  for (const auto& entry : entries) {
    auto header = entry.header;
    header.size = entry.content.size();
    EXPECT_TRUE(writer.begin_entry(header, entry.path));
    EXPECT_TRUE(writer.write_content(entry.content));
    EXPECT_TRUE(writer.end_entry());
  }
  EXPECT_TRUE(writer.finish());
  return sink.bytes();
}

// An entry as the reader returned it, with its content gathered from as many reads as it took.
struct ReadEntry {
  TarEntry entry;
  std::string content;
};

// Every entry with its content, or the first error.
tavrel::base::Expected<std::vector<ReadEntry>, std::string> read_all(std::string_view tar, TarLimits limits = {}) {
  StringSource source(tar);
  TarReader reader(source, limits);
  std::vector<ReadEntry> out;
  for (;;) {
    auto next = reader.next();
    // next() has three outcomes: an error, success without an entry at the end of the archive, and
    // success with an entry. The two tests must stay in this order, since *next is valid only on
    // success.
    if (!next) return tavrel::base::unexpected(next.error());
    if (!*next) return out;
    ReadEntry read{std::move(**next), {}};
    // 700 is not a multiple of the 512-byte block, so reads do not line up with blocks, and a
    // 1000-byte file needs at least two of them.
    char chunk[700];
    for (;;) {
      auto got = reader.read(chunk);
      if (!got) return tavrel::base::unexpected(got.error());
      // Zero bytes marks the end of this entry's content; the outer loop then moves to the next
      // header.
      if (*got == 0) break;
      read.content.append(chunk, *got);
    }
    out.push_back(std::move(read));
  }
}

TEST(SkillTar, WrittenEntriesReadBackWithEveryField) {
  // 100 bytes fill the tar name field exactly, leaving no room for a NUL. The next name, 5 + 145 =
  // 150 bytes, does not fit and has to travel another way.
  const std::string name100(100, 'n');
  const std::string name150 = "demo/" + std::string(145, 'l');
  // The fields run type, mode, uid, gid, mtime, size and the two device numbers. Size stays 0 in
  // these headers because write_tar fills it in.
  TarHeader dir{'5', 040755, 1000, 1000, 1700000000, 0, 0, 0};
  TarHeader file{'0', 0100644, 7, 8, 1, 0, 0, 0};
  TarHeader fifo{'6', 010600, 0, 0, 5, 0, 0, 0};
  TarHeader device{'3', 020660, 0, 0, 5, 0, 4, 64};
  // A uid past seven octal digits and a time past eleven go base-256.
  TarHeader huge{'0', 0100600, 1ull << 40, 3, (1ll << 36), 0, 0, 0};
  // The contents cover the padding cases: nothing, 7 bytes, exactly one block of 512, and 1000
  // bytes, which need 24 bytes of padding to reach 1024.
  const std::vector<WrittenEntry> written = {
      {dir, "demo/", ""},
      {file, "demo/SKILL.md", "# demo\n"},
      {file, name100, std::string(512, 'x')},
      {file, name150, std::string(1000, 'y')},
      {fifo, "demo/pipe", ""},
      {device, "demo/tty", ""},
      {huge, "demo/huge", "z"},
  };
  auto read = read_all(write_tar(written));
  ASSERT_TRUE(read) << read.error();
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(read->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].path);
    const auto& got = (*read)[i];
    EXPECT_EQ(got.entry.path, written[i].path);
    EXPECT_EQ(got.content, written[i].content);
    EXPECT_EQ(got.entry.header.type, written[i].header.type);
    EXPECT_EQ(got.entry.header.mode, written[i].header.mode);
    EXPECT_EQ(got.entry.header.uid, written[i].header.uid);
    EXPECT_EQ(got.entry.header.gid, written[i].header.gid);
    EXPECT_EQ(got.entry.header.mtime, written[i].header.mtime);
    // Compared with the content length, since the headers in written still say 0.
    EXPECT_EQ(got.entry.header.size, written[i].content.size());
    EXPECT_EQ(got.entry.header.dev_major, written[i].header.dev_major);
    EXPECT_EQ(got.entry.header.dev_minor, written[i].header.dev_minor);
  }
}

TEST(SkillTar, HeaderLayoutIsGnu) {
  const auto tar = write_tar({{TarHeader{'0', 0100644, 0, 0, 0, 0, 0, 0}, "demo/a", "hi"}});
  // One header block, one block for the two content bytes with their padding, and two zero blocks
  // that end the archive.
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  // The explicit length of 8 keeps the trailing NUL. This is the GNU form, with two blanks after
  // ustar, where POSIX has a NUL and the version 00.
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar.substr(100, 8), std::string("0100644\0", 8));
  // Seven octal digits and a NUL, equal to the byte sum with the field read as blanks.
  std::string blanked = tar.substr(0, 512);
  // Offsets 148 to 155 are the checksum field itself. It counts as eight blanks in the sum, so it
  // has to be blanked before adding up.
  std::fill(blanked.begin() + 148, blanked.begin() + 156, ' ');
  unsigned sum = 0;
  // The bytes are summed as unsigned; on a platform with signed char, a byte above 127 would
  // otherwise subtract. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits
  // the seven digits.
  for (unsigned char c : blanked) sum += c;
  char expected[9];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(tar.substr(148, 8), std::string(expected, 7) + '\0');
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
}

TEST(SkillTar, WriterRefusesPathsThatLeaveTheArchive) {
  // The expected texts also fix which rule speaks first: "/" is reported as having no component,
  // not as absolute.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "paths in archives must have at least one component"},
      {"/", "paths in archives must have at least one component"},
      {"/etc/passwd", "paths in archives must be relative"},
      {"demo/../../evil", "paths in archives must not have `..`"},
      {"..", "paths in archives must not have `..`"},
  };
  for (const auto& [path, text] : cases) {
    StringSink sink;
    TarWriter writer(sink);
    auto begun = writer.begin_entry(TarHeader{}, path);
    ASSERT_FALSE(begun) << path;
    EXPECT_EQ(begun.error(), text) << path;
    // The path is checked before anything is written, so a refusal leaves no half-written header
    // in the sink.
    EXPECT_TRUE(sink.bytes().empty()) << path;
  }
}

TEST(SkillTar, WriterHoldsContentToTheAnnouncedSize) {
  StringSink sink;
  TarWriter writer(sink);
  TarHeader header{'0', 0100644, 0, 0, 0, 4, 0, 0};
  ASSERT_TRUE(writer.begin_entry(header, "demo/a"));
  // Five bytes against an announced four are refused as a whole. The next call still accepts three
  // bytes, so the refused ones were not counted.
  EXPECT_FALSE(writer.write_content("12345"));
  ASSERT_TRUE(writer.write_content("123"));
  // Three of four bytes have arrived. Ending here would leave the header announcing more than the
  // entry holds, so end_entry fails.
  EXPECT_FALSE(writer.end_entry());
}

TEST(SkillTar, GzipMemberHasFixedHeaderAndPassesGzipAndGnuTar) {
  GzipWriter gzip;
  TarWriter writer(gzip);
  // 5 + 150 + 4 = 159 bytes, past the 100-byte name field, so GNU tar has to understand the
  // long-name form the writer chose.
  const std::string long_name = "demo/" + std::string(150, 'q') + ".txt";
  ASSERT_TRUE(writer.begin_entry(TarHeader{'5', 040755, 0, 0, 0, 0, 0, 0}, "demo/"));
  ASSERT_TRUE(writer.end_entry());
  ASSERT_TRUE(writer.begin_entry(TarHeader{'0', 0100644, 0, 0, 0, 5, 0, 0}, long_name));
  ASSERT_TRUE(writer.write_content("hello"));
  ASSERT_TRUE(writer.end_entry());
  ASSERT_TRUE(writer.finish());
  // The tar writer must finish first: its end blocks go through gzip, and this call then closes
  // the compressed stream and hands over the bytes.
  auto archive = gzip.finish();
  ASSERT_TRUE(archive) << archive.error();
  // The time field is zero and no file name is stored, so the header is the same on every run. The
  // length of 10 keeps the embedded NULs.
  EXPECT_EQ(archive->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));

  tavrel::test::TempDir dir;
  fx::write_file(dir / "a.tgz", *archive);
  // gzip -t unpacks the stream and compares it with the checksum and length in the trailer.
  EXPECT_EQ(tavrel::testing::run_child({"/usr/bin/gzip", "-t", (dir / "a.tgz").string()}).status, 0);
  const auto listed = tavrel::testing::run_child({"/usr/bin/tar", "-tzf", (dir / "a.tgz").string()});
  EXPECT_EQ(listed.out, "demo/\n" + long_name + "\n") << listed.err;

  GzipReader reader(*archive);
  TarReader tar(reader);
  auto first = tar.next();
  // Two conditions in one: the call succeeded, and it returned an entry and not the end of the
  // archive.
  ASSERT_TRUE(first && *first);
  auto second = tar.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, long_name);
}

TEST(SkillTar, MetaHeadersApplyOnlyUnderArchiveMagic) {
  const std::string pax_path = "demo/from-pax";
  const std::string pax_body = " path=" + pax_path + "\n";
  // A pax record starts with its own total length. The body here is 6 + 13 + 1 = 20 bytes, and two
  // digits make 22, giving "22 path=demo/from-pax". Adding 2 holds only while the total has two
  // digits.
  const std::string pax_record = std::to_string(pax_body.size() + 2) + pax_body;
  // stoul stops at the blank after the digits, so this compares the announced length with the real
  // one.
  ASSERT_EQ(pax_record.size(), std::stoul(pax_record));
  // The length of 15 keeps the NUL after the 14 characters, as these long-name bodies carry one.
  // The link below does the same with 11 + 1.
  const std::string long_name("demo/long-name\0", 15);
  const std::string long_link("demo/target\0", 12);
  struct Case {
    std::string label;
    std::vector<fx::RawEntry> entries;
    std::vector<std::pair<char, std::string>> expected;  // type and path of each returned entry
    std::string expected_link;                           // link path of the last entry
  };
  // A raw entry is name, type, content, mode, magic flag and link. The cases with the flag set to
  // false show that L and x lose their meaning without the archive magic and come back as ordinary
  // entries.
  const std::vector<Case> cases = {
      {"L names the next entry", {{"././@LongLink", 'L', long_name}, {"demo/short", '0', "x"}}, {{'0', "demo/long-name"}}, ""},
      {"K links the next entry",
       {{"././@LongLink", 'K', long_link}, {"demo/l", '2', "", 0777, true, "short"}},
       {{'2', "demo/l"}},
       "demo/target"},
      {"x sets the path", {{"pax", 'x', pax_record}, {"demo/short", '0', "x"}}, {{'0', pax_path}}, ""},
      {"L without magic is an entry",
       {{"././@LongLink", 'L', long_name, 0644, false}, {"demo/short", '0', "x"}},
       {{'L', "././@LongLink"}, {'0', "demo/short"}},
       ""},
      {"x without magic is an entry",
       {{"pax", 'x', pax_record, 0644, false}, {"demo/short", '0', "x"}},
       {{'x', "pax"}, {'0', "demo/short"}},
       ""},
      {"g is always an entry", {{"global", 'g', pax_record}, {"demo/short", '0', "x"}}, {{'g', "global"}, {'0', "demo/short"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_all(fx::raw_tar(c.entries));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*read)[i].entry.header.type, c.expected[i].first);
      EXPECT_EQ((*read)[i].entry.path, c.expected[i].second);
    }
    // An empty expected_link compares the link with itself, so the K case alone checks one: its
    // "short" must have been replaced by the long target.
    EXPECT_EQ(read->back().entry.link_path, c.expected_link.empty() ? read->back().entry.link_path : c.expected_link);
  }
}

TEST(SkillTar, ReaderRefusesDamagedStreams) {
  // Offsets used below: the header of demo/ at 0, the header of demo/a at 512, and its 600 content
  // bytes from 1024.
  const auto good = fx::raw_tar({{"demo/", '5'}, {"demo/a", '0', std::string(600, 'a')}});
  auto bad_checksum = good;
  bad_checksum[512 + 10] ^= 1;  // a name byte of the second header
  auto bad_size = good;
  // Offset 124 is the start of the size field, and 9 is not an octal digit. The header is then
  // resealed so that its checksum fits; otherwise the checksum error would come first and hide
  // this one.
  bad_size[512 + 124] = '9';
  fx::reseal(bad_size, 512);
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;
  };
  // The cuts fall at 1124 bytes, 100 bytes into the content of demo/a, and at 712 bytes, 200 bytes
  // into its header.
  const std::vector<Case> cases = {
      {"checksum", bad_checksum, "archive header checksum mismatch"},
      {"size not octal", bad_size, "numeric field size is not octal"},
      {"cut inside content", good.substr(0, 512 + 512 + 100), "unexpected end of archive"},
      {"cut inside a header", good.substr(0, 512 + 200), "unexpected end of archive"},
      {"oversized long name",
       [] {
         // The header announces 077777777777 bytes, one less than 8 GiB, but just 1024 follow. The
         // expected error is about size and not about a missing end, so the reader judges the
         // announced size before it tries to read that much.
         auto header = fx::raw_header({"././@LongLink", 'L'});
         fx::put_octal(header, 124, 12, 077777777777ull);
         fx::reseal(header, 0);
         return header + std::string(1024, '\0');
       }(),
       "long name or pax entry too large"},
  };
  for (const auto& c : cases) {
    auto read = read_all(c.bytes);
    ASSERT_FALSE(read) << c.label;
    // Compares the start alone, so an error may carry further detail after the expected text.
    EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.label << ": " << read.error();
  }
  // The gzip layer: a member cut short, and bytes that are no gzip at all.
  const auto archive = fx::gzip_bytes(good);
  // The gzip trailer is 8 bytes, so cutting 12 also takes the last 4 bytes of compressed data.
  for (const auto& [bytes, error] : std::vector<std::pair<std::string, std::string>>{
           {archive.substr(0, archive.size() - 12), "unexpected end of gzip stream"},
           {"plain text, not gzip", "incorrect header check"}}) {
    GzipReader gzip(bytes);
    TarReader reader(gzip);
    std::string failure;
    // The good archive has two entries, so the third call would reach its end; five rounds are
    // enough and the loop cannot hang. If no error appears, failure stays empty and the comparison
    // below fails.
    for (int i = 0; i < 5 && failure.empty(); ++i) {
      auto next = reader.next();
      if (!next) failure = next.error();
      else if (!*next) break;
    }
    EXPECT_EQ(failure, error);
  }
}

TEST(SkillTar, ReaderCountsEveryByteAndEntryAgainstTheLimits) {
  // 4096 bytes and 4 entries, small enough to work out each case by hand.
  const TarLimits limits{8 * 512, 4};
  const std::string over_bytes = "skill package unpacks to more than 4096 bytes";
  const std::string over_entries = "skill package holds more than 4 entries";
  // 5 + 2990 + 1 = 2996 bytes, which take six blocks or 3072 bytes. With the header of demo/ and
  // the long name's own header that makes 4096, so the next header passes the limit.
  const std::string long_name = "demo/" + std::string(2990, 'n') + std::string(1, '\0');
  struct Case {
    std::string label;
    std::string tar;
    std::string error;  // empty: read whole
  };
  // Padding and headers count too. 2561 bytes take six blocks, so with two headers the limit is
  // reached before the end block. The two files together need 3 * 512 + 1024 + 2048 = 4608. Five
  // empty entries are just 2560 bytes, so there the entry limit has to be the one that speaks.
  const std::vector<Case> cases = {
      // Two headers, 2560 content bytes and the first end block: 4096 bytes read.
      {"exactly the limit", fx::raw_tar({{"demo/", '5'}, {"demo/a", '0', std::string(2560, 'a')}}), ""},
      {"one content byte more", fx::raw_tar({{"demo/", '5'}, {"demo/a", '0', std::string(2561, 'a')}}), over_bytes},
      {"files each below it, together past it",
       fx::raw_tar({{"demo/", '5'}, {"demo/a", '0', std::string(1024, 'a')}, {"demo/b", '0', std::string(2048, 'b')}}),
       over_bytes},
      {"a long name counts", fx::raw_tar({{"demo/", '5'}, {"././@LongLink", 'L', long_name}, {"x", '0', "x"}}),
       over_bytes},
      {"as many entries as allowed", fx::raw_tar({{"demo/", '5'}, {"demo/a"}, {"demo/b"}, {"demo/c"}}), ""},
      {"one entry more", fx::raw_tar({{"demo/", '5'}, {"demo/a"}, {"demo/b"}, {"demo/c"}, {"demo/d"}}), over_entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_all(c.tar, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // The default limit is worded in MiB, while the 4096 above is given in bytes.
  EXPECT_EQ(tar_bytes_limit_text(TarLimits{}), "skill package unpacks to more than 64 MiB");
  EXPECT_EQ(tar_entries_limit_text(TarLimits{}), "skill package holds more than 10000 entries");
}

TEST(SkillTar, WriterStopsBeforeAnEntryThatPassesTheLimits) {
  const TarLimits limits{8 * 512, 4};
  StringSink sink;
  TarWriter writer(sink, limits);
  // Writes one whole entry and returns the first failure of the three calls. The size is announced
  // from the content, so a failure here comes from the limits and not from a length mismatch.
  const auto append = [&](std::string_view path, std::string_view content) {
    TarHeader header{'0', 0100644, 0, 0, 0, content.size(), 0, 0};
    if (auto begun = writer.begin_entry(header, path); !begun) return begun;
    if (auto wrote = writer.write_content(content); !wrote) return wrote;
    return writer.end_entry();
  };
  // 512 + 2048 = 2560 bytes so far; demo/b adds a bare header and makes it 3072. The 1024 bytes of
  // end blocks bring that to exactly 4096.
  ASSERT_TRUE(append("demo/a", std::string(2048, 'a')));
  ASSERT_TRUE(append("demo/b", ""));
  // With the two end blocks still to come, one more header does not fit.
  const auto before = sink.bytes().size();
  auto refused = append("demo/c", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "skill package unpacks to more than 4096 bytes");
  // The refusal happens before the header is written, so the archive so far stays whole.
  EXPECT_EQ(sink.bytes().size(), before);
  // A refused entry does not spoil the writer: it can still close the archive, at 3072 + 1024 =
  // 4096 bytes.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(sink.bytes().size(), 4096u);
  // The reader, given the same limits, must accept what the writer let through.
  EXPECT_TRUE(read_all(sink.bytes(), limits));

  StringSink many_sink;
  TarWriter many(many_sink, limits);
  // Four bare headers and the end blocks take 3072 bytes. A fifth would make 3584, still under
  // 4096, so the refusal below comes from the entry count.
  for (const char* path : {"demo/a", "demo/b", "demo/c", "demo/d"}) ASSERT_TRUE(many.begin_entry(TarHeader{}, path) && many.end_entry());
  auto fifth = many.begin_entry(TarHeader{}, "demo/e");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), "skill package holds more than 4 entries");
}

TEST(SkillTar, TypeNames) {
  // Unknown types show the byte as an unsigned number: Z is 90, and \xfe must give 254 and not -2
  // where char is signed.
  const std::vector<std::pair<char, std::string>> cases = {
      {'3', "Char"},       {'4', "Block"},       {'6', "Fifo"},          {'7', "Continuous"},
      {'L', "GNULongName"}, {'K', "GNULongLink"}, {'S', "GNUSparse"},     {'g', "XGlobalHeader"},
      {'x', "XHeader"},    {'Z', "__Nonexhaustive(90)"}, {'\xfe', "__Nonexhaustive(254)"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(tar_type_name(type), name);
}

}  // namespace tar_test
