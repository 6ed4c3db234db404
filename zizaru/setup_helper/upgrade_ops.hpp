#pragma once
// The setup helper's upgrade operations: the check (is a newer release published for this agent,
// and is the running executable the published one) and the apply (download a release, verify it
// and put it in place of the executable with a rollback copy). Synchronous; the manifest fetch runs
// on a runtime made for it.
//
// Every apply is bound to the signed manifest: whichever route named the binary, its digest must be
// the one the manifest lists for this build, so a caller of `setup-helper` cannot put an arbitrary
// file in place of the executable.

#include <optional>
#include <string>
#include <vector>

#include "agent/services/upgrade/download.hpp"
#include "base/time.hpp"
#include "zizaru/relay/release_fetch.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

// What the operations reach besides SetupPaths. The defaults are the real ones; tests hand in the
// release test key and a local manifest address, never through a setting or variable.
struct UpgradeSeams {
  // Verifies the manifest; empty: the release key built into the program.
  std::string release_key_hex;
  ReleaseFetchOptions fetch;
  agent::DownloadOptions download;
  const base::Clock* clock = nullptr;  // the system clock when null
};

// The reply to {"op":"upgrade_check"}. Writes a "[setup-helper] upgrade_check: ..." line to standard
// error when the key store, the master key or the database fails.
HelperResponse helper_upgrade_check(const SetupPaths& paths, const UpgradeSeams& seams = {});

// The reply to {"op":"upgrade_apply",...}. Writes nothing to standard error.
HelperResponse helper_upgrade_apply(const HelperRequest& request, const SetupPaths& paths,
                                    const UpgradeSeams& seams = {});

// The download entry of the first of this build's targets that the manifest's "download_urls" holds
// as {"zizaru":{"url":text,"sha256":text}}.
struct ReleaseEntry {
  std::string url;
  std::string sha256;
};
std::optional<ReleaseEntry> release_entry_for_build(const nlohmann::json& download_urls);

// "no download entry for targets [\"t1\", \"t2\"] in manifest" for this build's targets.
std::string no_release_entry_message();

}  // namespace tavrel::zizaru::setup_helper
