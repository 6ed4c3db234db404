/*
 * Keeps two write-once values in file-level optionals under one mutex; a setter fails if its value
 * is already present, and nothing here clears either.
 */
#include "agent/core/process_once.hpp"

#include <mutex>

namespace tavrel::agent {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_data_dir;  // guarded by g_mutex
std::optional<bool> g_independent;               // guarded by g_mutex

}  // namespace

base::Expected<void, std::string> set_process_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mutex);
  if (g_data_dir) return base::unexpected(std::string("data_dir already initialized for this process"));
  g_data_dir = std::move(dir);
  return {};
}

std::optional<std::filesystem::path> process_data_dir() {
  std::lock_guard lock(g_mutex);
  // The copy is made while the lock is held, so callers do not read the guarded object itself.
  return g_data_dir;
}

base::Expected<void, std::string> set_keystore_policy(bool independent_profile) {
  std::lock_guard lock(g_mutex);
  // Tests presence, not the flag, so a stored false also blocks a later call.
  if (g_independent) return base::unexpected(std::string("keystore policy already initialized for this process"));
  g_independent = independent_profile;
  return {};
}

bool keystore_independent_policy() {
  std::lock_guard lock(g_mutex);
  return g_independent.value_or(false);
}

}  // namespace tavrel::agent
