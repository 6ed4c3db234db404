/*
 * Checks a presented token against the stored one and reports the result for a calling program.
 * The token file has to be read first, because the issue time and the age come from it as well as
 * the comparison. Both outcomes go through one printer, and the exit code tells only whether the
 * file could be read.
 */
#include "zizaru/cli/verify_install.hpp"

#include <nlohmann/json.hpp>

#include "agent/install_proof/install_token.hpp"

namespace tavrel::zizaru {
namespace {

namespace proof = agent::install_proof;

void print_document(std::ostream& out, const nlohmann::ordered_json& document) {
  out << document.dump() << '\n';
  out.flush();
}

}  // namespace

int run_verify_install(std::string_view token, const VerifyInstallSeams& seams) {
  const auto path = agent::resolve_data_dir(seams.data_dir_sources, seams.env) / proof::kInstallTokenFileName;
  const auto stored = proof::read_install_token_file(path);
  if (!stored) {
    *seams.err << "verify-install: cannot read " << path.string() << ": " << stored.error() << '\n';
    seams.err->flush();
    // Carries the same three fields as the normal answer, zeroed, so a reader of the JSON finds
    // them here too.
    print_document(*seams.out, {{"verified", false},
                                {"issued_at", 0},
                                {"token_age_secs", 0},
                                {"reason", "token_file_unreadable"}});
    return 1;
  }
  const std::uint64_t age = proof::token_age_secs(stored->issued_at, seams.clock->unix_seconds_now());
  print_document(*seams.out, {{"verified", proof::verify_install_token(token, *stored)},
                              {"issued_at", stored->issued_at},
                              {"token_age_secs", age}});
  return 0;
}

}  // namespace tavrel::zizaru
