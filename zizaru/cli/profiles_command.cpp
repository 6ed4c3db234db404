/*
 * Runs one action on the profile registry and reports its result. dispatch picks a handler by the
 * action's name, and the handler returns an Outcome holding either the text to print or an error.
 * run_profiles alone writes to the streams and turns the Outcome into the exit status, so handlers
 * can return early without printing. No state is kept between calls: the environment, clock,
 * streams and program path come in through ProfilesSeams.
 */
#include "zizaru/cli/profiles_command.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <system_error>

#include "base/expected.hpp"
#include "base/file_bytes.hpp"
#include "base/utf8.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Outcome = base::Expected<std::string, std::string>;  // the document to print, or the error

// Keys appear in the order they were assigned, because Json is ordered_json. dump throws on a
// string that is not valid UTF-8, so text placed in a document must be valid.
std::string document(const Json& json) { return json.dump(2); }

Outcome list(const ProfilesSeams& seams) {
  const auto registry = load_registry(seams.env);
  if (!registry) return base::unexpected(registry.error());
  return render_registry(*registry);
}

// Builds one profile's row from its record plus checks made at this moment, so two runs over the
// same registry can differ.
Json status_row(const ProfileRecord& record) {
  const fs::path data_dir = record.data_dir;
  Json row = Json::object();
  row["profile_id"] = record.profile_id;
  row["host_kind"] = host_kind_text(record.host_kind);
  row["daemon"] = probe_daemon_state(record);
  // Either file is enough to count as an identity; the second is checked only when the first is
  // not found.
  row["identity_exists"] =
      base::status_readable(data_dir / "agent.db") || base::status_readable(data_dir / "master_key.enc");
  // A record without a config path gives "unknown", since there is nothing to check; "missing" is
  // kept for a recorded path that fails the check.
  if (!record.mcp_config_path) {
    row["mcp_config_status"] = "unknown";
  } else {
    row["mcp_config_status"] = base::status_readable(*record.mcp_config_path) ? "installed" : "missing";
  }
  row["service_label"] = record.service_label;
  row["service_managed"] = record.service_managed;
  row["data_dir"] = record.data_dir;
  return row;
}

Outcome status(const ProfilesSeams& seams) {
  const auto registry = load_registry(seams.env);
  if (!registry) return base::unexpected(registry.error());
  Json rows = Json::array();
  // Rows are built one after another, so connect times add up: five tcp profiles at 200 ms each
  // take about a second. An empty registry gives an empty "profiles" array, not an error.
  for (const auto& record : registry->profiles) rows.push_back(status_row(record));
  Json out = Json::object();
  out["profiles"] = std::move(rows);
  return document(out);
}

// An injected program wins. Otherwise the Linux /proc link gives the full path, and where it
// cannot be read the bare name is used. The error_code overload keeps that failure from throwing.
fs::path running_program(const ProfilesSeams& seams) {
  if (seams.program) return *seams.program;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("tavrel-zizaru") : self;
}

Json status_document(std::string_view status, std::string_view profile_id) {
  Json out = Json::object();
  out["status"] = status;
  out["profile_id"] = profile_id;
  return out;
}

Outcome register_one(const ProfilesOptions& options, const ProfilesSeams& seams) {
  // Refused before a plan is made, because a shared profile does not choose its own directory.
  if (options.profile_mode == ProfileMode::Shared && options.data_dir) {
    return base::unexpected(std::string(
        "--data-dir is only valid for independent profiles; shared mode uses the canonical Tavrel data dir"));
  }
  auto plan = plan_profile(options.host_kind, options.profile, running_program(seams), options.profile_mode,
                           options.mcp_config_path, seams.env);
  if (!plan) return base::unexpected(plan.error());
  if (options.data_dir) {
    plan->data_dir = *options.data_dir;
    // A Unix socket lives inside the data directory, so the planned endpoint must follow the
    // override; another transport keeps its planned endpoint.
    if (plan->ipc_transport == IpcTransport::kUds) {
      plan->ipc_endpoint = base::to_utf8_lossy((plan->data_dir / "ipc.sock").string());
      // The length is checked again because the path has just changed. It counts bytes of the
      // converted text: "/srv/t" gives "/srv/t/ipc.sock", 15 bytes. Without a trailing slash, the
      // directory can use at most kMaxSocketPathBytes minus 9.
      if (plan->ipc_endpoint.size() > kMaxSocketPathBytes) {
        return base::unexpected(fmt::format("IPC socket path is too long for macOS sun_path ({} bytes, max {} before NUL): {}",
                                            plan->ipc_endpoint.size(), kMaxSocketPathBytes, plan->ipc_endpoint));
      }
    }
  }
  // Comes after the checks above, so a refused --data-dir never reaches register_profile.
  const auto written = register_profile(new_profile_record(*plan, *seams.clock), seams.env);
  if (!written) return base::unexpected(written.error());
  return document(status_document("registered", plan->profile_id));
}

// The validated id, not the raw option, is used both for the removal and in the printed document.
Outcome remove_one(const ProfilesOptions& options, const ProfilesSeams& seams) {
  const auto id = validate_profile_id(options.profile);
  if (!id) return base::unexpected(id.error());
  const auto written = remove_profile(*id, seams.env);
  if (!written) return base::unexpected(written.error());
  return document(status_document("removed", *id));
}

// Names are compared exactly, including case, so "List" ends as an unknown subcommand with exit
// status 1.
Outcome dispatch(const ProfilesOptions& options, const ProfilesSeams& seams) {
  if (options.action == "list") return list(seams);
  if (options.action == "status") return status(seams);
  if (options.action == "register") return register_one(options, seams);
  if (options.action == "remove") return remove_one(options, seams);
  return base::unexpected(fmt::format("unknown profiles subcommand {}", options.action));
}

}  // namespace

int run_profiles(const ProfilesOptions& options, const ProfilesSeams& seams) {
  const auto outcome = dispatch(options, seams);
  if (!outcome) {
    *seams.err << "error: " << outcome.error() << "\n";
    seams.err->flush();
    return 1;
  }
  *seams.out << *outcome << "\n";
  seams.out->flush();
  return 0;
}

}  // namespace tavrel::zizaru
