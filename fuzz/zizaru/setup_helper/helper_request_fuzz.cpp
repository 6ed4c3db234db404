// Any request text gets exactly one reply line that is a JSON object with "status" first: the
// invalid-request reply, or (for a request that reads) a reply carrying its strings back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zizaru/setup_helper/request.hpp"

namespace {

using tavrel::zizaru::setup_helper::HelperResponse;

void check_one_line(const std::string& line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!parsed.is_object() || parsed.empty() || parsed.begin().key() != "status") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = tavrel::zizaru::setup_helper::parse_helper_request(text);
  if (!request) {
    check_one_line(reply_line(HelperResponse::failed("invalid JSON: " + request.error())));
    return 0;
  }
  HelperResponse reply;
  reply.status = request->confirm ? "installed" : "requires_confirmation";
  reply.message = request->version;
  reply.current_version = request->url;
  reply.code = request->sha256;
  reply.plugin_status = request->openclaw_profile;
  reply.plugin_message = request->openclaw_user;
  check_one_line(reply_line(reply));
  return 0;
}
