#pragma once
// A per-test temporary directory, removed afterwards unless KEEP_TEST_DIR=1 (then its path is
// printed so it can be inspected).

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace tavrel::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    const char* keep = std::getenv("KEEP_TEST_DIR");
    if (keep != nullptr && std::string(keep) == "1") {
      std::cout << "KEEP_TEST_DIR: " << path_.string() << std::endl;
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::test
