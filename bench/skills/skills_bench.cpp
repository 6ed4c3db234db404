// Skill packages and the marketplace search, each beside its floor: packing against reading the
// same files, one deflate and one digest; the scan against one inflate and the scanner on every
// file's content, read as UTF-8 with bad bytes replaced; unpacking against the same directories and files made by hand; the catalogue search
// against lower-casing the same fields. The fixture skill has 40 files and 300 KiB, in a tmpfs
// directory. Medians of five interleaved repetitions; exits 1 when a ratio misses its target.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/security/content_scan.hpp"
#include "agent/security/unicode.hpp"
#include "agent/skills/catalog.hpp"
#include "agent/skills/package.hpp"
#include "agent/skills/unpack.hpp"
#include "base/alloc/process_allocator.hpp"
#include "base/utf8.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
namespace skills = tavrel::agent::skills;

constexpr int kFiles = 40;
constexpr std::size_t kFileBytes = 300 * 1024 / kFiles;

std::string skills_bench_words(std::mt19937& random, std::size_t bytes) {
  static const char* kWords[] = {"skill", "render", "pdf", "table", "export", "the", "page", "layout", "font",
                                 "image", "merge", "split", "text", "note", "step", "run", "input", "output"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[random() % (sizeof kWords / sizeof *kWords)];
    out += (random() % 12 == 0) ? '\n' : ' ';
  }
  out.resize(bytes);
  return out;
}

struct SkillFixture {
  SkillFixture() {
    const fs::path shm = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (shm / "tavrel-skills-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    skill = root / "bench-skill";
    std::mt19937 random(7);
    for (int i = 0; i < kFiles; ++i) {
      const bool binary = i % 4 == 3;
      const fs::path dir = skill / (i < 20 ? "" : "scripts");
      fs::create_directories(dir);
      const std::string name = i == 0 ? "SKILL.md" : "file" + std::to_string(i) + (binary ? ".bin" : i % 2 ? ".md" : ".py");
      std::string content = skills_bench_words(random, kFileBytes);
      if (binary) {
        for (char& c : content) c = static_cast<char>(random());
      }
      contents.push_back(content);
      std::ofstream(dir / name, std::ios::binary) << content;
      files.push_back(dir / name);
      sizes.push_back(content.size());
    }
    auto packed = skills::pack_skill_dir(skill, "bench-skill");
    if (!packed) std::abort();
    archive = packed->archive;
    digest = packed->sha256;
    tar = inflate_all(archive);
  }
  ~SkillFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string inflate_all(std::string_view compressed) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) std::abort();
    std::string out;
    std::vector<char> buffer(32 * 1024);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
      out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    inflateEnd(&z);
    return out;
  }

  fs::path root;
  fs::path skill;
  std::vector<fs::path> files;
  std::vector<std::size_t> sizes;
  std::vector<std::string> contents;  // every file's bytes, binary ones included
  std::string archive;
  std::string digest;
  std::string tar;
};

SkillFixture& fixture() {
  static SkillFixture f;
  return f;
}

void BM_PackSkill(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto packed = skills::pack_skill_dir(f.skill, "bench-skill");
    if (!packed) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(packed);
  }
}

std::string deflate_level9(std::string_view plain) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&z, &header);
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

void BM_PackSkillFloor(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& file : f.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    const std::string compressed = deflate_level9(f.tar);
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size());
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(hash);
  }
}

// The scan and its floor side by side (see run_sides_in_pairs). On a quiet machine eleven
// repetitions of each, measured apart, ran at two speeds, 13.7-14.8 and 18.2-19.4 ms (CPU time as
// well as wall), seven of the row's in the slow spell against three of the floor's: 1.294.
void BM_ScanArchive(benchmark::State& state) {
  auto& f = fixture();
  const auto scan = [&f] { return skills::scan_skill_archive(f.archive).kind == skills::ScanOutcome::Kind::Clean; };
  const auto floor = [&f] {
    const std::string tar = SkillFixture::inflate_all(f.archive);
    benchmark::DoNotOptimize(tar);
    for (const auto& content : f.contents) {
      const std::string text =
          tavrel::base::is_valid_utf8(content) ? content : tavrel::base::to_utf8_lossy(content);
      benchmark::DoNotOptimize(tavrel::agent::security::scan_for_injection(text));
    }
    return true;
  };
  tavrel::bench::time_sides_in_pairs(state, "scan not clean", scan, floor);
}

// A fresh workspace root per iteration; removing it is left out of both timings.
fs::path next_root(const SkillFixture& f, const char* kind) {
  static unsigned counter = 0;
  return f.root / (std::string(kind) + std::to_string(++counter));
}

void BM_UnpackSkill(benchmark::State& state) {
  auto& f = fixture();
  const skills::OriginSidecar sidecar{"tavrel", "mb", "Bench", 1, f.digest, "bench-skill", "m1"};
  for (auto _ : state) {
    const fs::path workspace = next_root(f, "unpack");
    auto installed = skills::unpack_skill(f.archive, f.digest, "bench-skill", skills::SkillInstallTarget::workspace(workspace), sidecar);
    if (!installed) state.SkipWithError(installed.error().display().c_str());
    state.PauseTiming();
    fs::remove_all(workspace);
    state.ResumeTiming();
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void BM_UnpackSkillFloor(benchmark::State& state) {
  auto& f = fixture();
  const std::string sidecar_text = skills::origin_sidecar_text({"tavrel", "mb", "Bench", 1, f.digest, "bench-skill", "m1"});
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  for (auto _ : state) {
    const fs::path workspace = next_root(f, "floor");
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(f.archive.data()), f.archive.size());
    benchmark::DoNotOptimize(hash);
    const std::string tar = SkillFixture::inflate_all(f.archive);
    benchmark::DoNotOptimize(tar);
    const fs::path skills_root = workspace / "skills";
    fs::create_directories(skills_root);
    const fs::path probe = skills_root / ".probe";
    ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ::unlink(probe.c_str());
    const fs::path staging = skills_root / ".staging";
    const fs::path top = staging / "bench-skill";
    fs::create_directories(top / "scripts");
    std::size_t offset = 0;
    for (std::size_t i = 0; i < f.files.size(); ++i) {
      const fs::path target = top / fs::relative(f.files[i], f.skill);
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      write_all(fd, tar.data() + (offset % (tar.size() - f.sizes[i])), f.sizes[i]);
      ::fchmod(fd, 0644);
      ::futimens(fd, times);
      ::close(fd);
      offset += f.sizes[i];
    }
    const fs::path sidecar = top / ".tavrel-origin";
    const int fd = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    write_all(fd, sidecar_text.data(), sidecar_text.size());
    ::close(fd);
    fs::rename(top, skills_root / "bench-skill");
    fs::remove(staging);
    state.PauseTiming();
    fs::remove_all(workspace);
    state.ResumeTiming();
  }
}

std::vector<skills::MarketplaceCatalogEntry> bench_catalog() {
  std::mt19937 random(11);
  std::vector<skills::MarketplaceCatalogEntry> entries(5000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    e.slug = "skill-" + std::to_string(i);
    e.name = "Skill Number " + std::to_string(i) + (i % 97 == 0 ? " PDF" : "");
    e.description = skills_bench_words(random, 80);
    e.tags = {i % 50 == 0 ? "Pdf-Tools" : "utility"};
  }
  return entries;
}

void BM_SearchCatalog(benchmark::State& state) {
  static const auto entries = bench_catalog();
  for (auto _ : state) {
    auto found = skills::search_catalog(entries, "pdf", 5000);
    benchmark::DoNotOptimize(found);
  }
}

void BM_SearchCatalogFloor(benchmark::State& state) {
  static const auto entries = bench_catalog();
  using tavrel::agent::security::full_lower;
  for (auto _ : state) {
    std::size_t matches = 0;
    for (const auto& e : entries) {
      const bool hit = full_lower(e.slug).find("pdf") != std::string::npos ||
                       full_lower(e.name).find("pdf") != std::string::npos ||
                       full_lower(e.description).find("pdf") != std::string::npos ||
                       full_lower(e.tags.front()).find("pdf") != std::string::npos;
      matches += hit ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
}

BENCHMARK(BM_PackSkill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackSkillFloor)->Unit(benchmark::kMicrosecond);
// Eleven repetitions rather than five, so that a burst of load has to last through six of them to
// decide the ratio: the target leaves little room above the floor's own spread.
BENCHMARK(BM_ScanArchive)->Unit(benchmark::kMicrosecond)->Repetitions(11);
BENCHMARK(BM_UnpackSkill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackSkillFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCatalog)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCatalogFloor)->Unit(benchmark::kMicrosecond);

const tavrel::bench::RatioRegistration kPackRatio{{"BM_PackSkill", "BM_PackSkillFloor", 1.3}};
// The scan and its floor run the injection scanner over every file whole, which dominates both; the
// scan adds only the tar walk. The floor against itself (medians of five repetitions, two
// interleaved halves of ten) differed by up to 1.10 at load average 8-10, and the row's ratio was
// 0.98-1.05 at load 12: 1.05 times that spread gives the target. Measured again, the floor against
// itself read 0.96-1.12 at load 15-35 with five repetitions and 1.00 at load 8 with eleven, but 1.57
// at load 32-37 with eleven beside eight busy processes, when the row read 0.83: the target holds
// beside a build, not on a machine four times over its cores.
// Since then the floor is timed beside the scan in the same benchmark.
const tavrel::bench::RatioRegistration kScanRatio(tavrel::bench::paired_check("BM_ScanArchive", 1.15));
const tavrel::bench::RatioRegistration kUnpackRatio{{"BM_UnpackSkill", "BM_UnpackSkillFloor", 1.5}};
const tavrel::bench::RatioRegistration kSearchRatio{{"BM_SearchCatalog", "BM_SearchCatalogFloor", 1.3}};

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
