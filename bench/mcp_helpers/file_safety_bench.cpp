// Inline files and path checks, each beside the irreducible work it stands on, files in tmpfs:
//   AssessFileRisk256K    assess_file_risk of 262,143 printable bytes (a safe file: body built)  <= 1.3x
//                         floor: sodium_base642bin of the text + one printable count over 512 bytes
//   DecodeFileInline256K  decode_file_inline of that file's body                                 <= 1.3x
//                         floor: sodium_base642bin of the same text
//   CheckPathAllowed      check_path_allowed of an existing six-component path                   <= 1.25x
//                         floor: realpath of the path, the data-directory provider and realpath
//                         of its answer, ICU lower-casing of the three texts, one memmem per
//                         pattern (17), timed beside it in the same benchmark
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/data_dir.hpp"
#include "agent/mcp/dispatcher/file_risk.hpp"
#include "agent/mcp/dispatcher/inline_file_view.hpp"
#include "agent/mcp/dispatcher/path_safety.hpp"
#include "agent/security/unicode.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::agent;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "file_safety_bench: %s\n", what);
    std::abort();
  }
}

// 262,143 printable bytes (text with line breaks), as a host would send a large note.
const std::string& inline_text() {
  static const std::string text = [] {
    std::string content;
    const std::string line = "Quarterly figures, region by region, with the notes the auditors asked for.\n";
    while (content.size() < mcp::kInlineFileLimit - 1) content += line;
    content.resize(mcp::kInlineFileLimit - 1);
    std::string b64(sodium_base64_ENCODED_LEN(content.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    return b64;
  }();
  return text;
}

bool is_printable(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E); }

void AssessFileRisk256K(benchmark::State& state) {
  const std::string& text = inline_text();
  for (auto _ : state) {
    auto verdict = mcp::assess_file_risk(text, "notes.txt");
    check(verdict && std::holds_alternative<mcp::InlineFileBody>(*verdict), "the note is not a safe file");
    benchmark::DoNotOptimize(verdict);
  }
}

void AssessFileRisk256KFloor(benchmark::State& state) {
  const std::string& text = inline_text();
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  for (auto _ : state) {
    std::size_t length = 0;
    check(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) == 0,
          "floor decode");
    std::size_t printable = 0;
    for (std::size_t i = 0; i < 512; ++i) printable += is_printable(bytes[i]) ? 1 : 0;
    benchmark::DoNotOptimize(printable);
    benchmark::DoNotOptimize(length);
  }
}

const std::string& inline_body() {
  static const std::string body =
      R"({"f":"notes.txt","s":)" + std::to_string(mcp::kInlineFileLimit - 1) + R"(,"d":")" + inline_text() + R"("})";
  return body;
}

void DecodeFileInline256K(benchmark::State& state) {
  const std::string& body = inline_body();
  for (auto _ : state) {
    auto view = mcp::decode_file_inline(body, "0190a1b2-msg");
    check(view && !(*view)["oversize"].get<bool>(), "the body is not a small inline file");
    benchmark::DoNotOptimize(view);
  }
}

void DecodeFileInline256KFloor(benchmark::State& state) {
  const std::string& text = inline_text();
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  for (auto _ : state) {
    std::size_t length = 0;
    check(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) == 0,
          "floor decode");
    benchmark::DoNotOptimize(length);
  }
}

// A tmpfs tree: a data directory named by a service environment file, and a document six
// components deep beside it.
struct PathFixture {
  fs::path root;
  fs::path document;
  DataDirSources sources;

  PathFixture() {
    const fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (shm / "tavrel-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = pattern;
    document = root / "docs" / "2024" / "report.txt";
    fs::create_directories(document.parent_path());
    std::ofstream(document) << "figures";
    fs::create_directories(root / "state");
    sources.env_file = root / "zizaru.env";
    sources.unit_file = root / "missing.service";
    std::ofstream(sources.env_file) << "TAVREL_DATA_DIR=" << (root / "state").string() << "\n";
  }
  ~PathFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  mcp::DataDirProvider provider() const {
    return [sources = sources] { return resolve_data_dir(sources); };
  }
};

const PathFixture& path_fixture() {
  static const PathFixture fixture;
  return fixture;
}

constexpr const char* kFloorPatterns[17] = {
    "/.ssh/",      "/.aws/",          "/.gnupg/",        "/.config/gcloud/",   "/.docker/", "/.kube/",
    "/.netrc",     "/.gitconfig",     "/keychain-db",    "/library/keychains/", "/secret-service/",
    "/.tavrel/",   "/etc/shadow",     "/etc/ssh/",       "/proc/",             "/.local/share/keyrings/",
    "/tmp/nothing-here/"};

bool check_path_pass(const std::string& path, const mcp::DataDirProvider& provider) {
  auto reason = mcp::check_path_allowed(path, provider);
  benchmark::DoNotOptimize(reason);
  return !reason.has_value();
}

bool check_path_floor_pass(const std::string& path, const mcp::DataDirProvider& provider) {
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  const fs::path data_dir = provider();
  std::unique_ptr<char, decltype(&std::free)> data(::realpath(data_dir.c_str(), nullptr), &std::free);
  if (!canonical || !data) return false;
  const std::string lowered[3] = {security::full_lower(path), security::full_lower(canonical.get()),
                                  security::full_lower(data.get())};
  std::size_t found = 0;
  for (const char* pattern : kFloorPatterns) {
    found += ::memmem(lowered[1].data(), lowered[1].size(), pattern, std::strlen(pattern)) != nullptr ? 1 : 0;
  }
  benchmark::DoNotOptimize(lowered);
  return found == 0;
}

// The check and its floor side by side (see run_sides_in_pairs), a block of passes per side so that
// reading the clock stays a small part of a side's time. A pass is some 17 us; on a quiet machine
// both sides' repetitions, measured apart, ran at 16-38 us (CPU time as well as wall) in spells
// that fell on more of the row's than the floor's: 1.314 where a pair reads about 1.05.
constexpr int kPathPassesPerSide = 32;
void CheckPathAllowed(benchmark::State& state) {
  const PathFixture& fixture = path_fixture();
  const std::string path = fixture.document.string();
  const mcp::DataDirProvider provider = fixture.provider();
  const auto passes = [&](bool (*pass)(const std::string&, const mcp::DataDirProvider&)) {
    return [&, pass] {
      bool ok = true;
      for (int i = 0; i < kPathPassesPerSide; ++i) ok = pass(path, provider) && ok;
      return ok;
    };
  };
  tavrel::bench::time_sides_in_pairs(state, "the document is refused, or the floor's realpath failed",
                                     passes(check_path_pass), passes(check_path_floor_pass));
}

BENCHMARK(AssessFileRisk256K);
BENCHMARK(AssessFileRisk256KFloor);
BENCHMARK(DecodeFileInline256K);
BENCHMARK(DecodeFileInline256KFloor);
BENCHMARK(CheckPathAllowed)->Repetitions(11);

const tavrel::bench::RatioRegistration kAssess({"AssessFileRisk256K", "AssessFileRisk256KFloor", 1.3});
const tavrel::bench::RatioRegistration kView({"DecodeFileInline256K", "DecodeFileInline256KFloor", 1.3});
// The check and its floor make the same two realpath calls and the same ICU lower-casing, which
// dominate. The floor against itself (medians of five repetitions, two interleaved halves of ten)
// differed by up to 1.24 at load average 15-22, hence 1.25; this row's ratio was 0.85-1.11.
const tavrel::bench::RatioRegistration kPath(tavrel::bench::paired_check("CheckPathAllowed", 1.25));

}  // namespace
