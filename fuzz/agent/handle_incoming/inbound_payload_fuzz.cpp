// Decrypted payloads from other agents, as the inbound routing reads them: the first byte is the
// content type, the rest the body. Nothing crashes or throws, previews stay valid UTF-8 within their
// bounds, and only well-formed signals and nonces are accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/session_envelope.hpp"
#include "agent/p2p/signal.hpp"
#include "agent/security/unicode.hpp"
#include "agent/use_cases/handle_incoming_payload.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  if (size == 0) return 0;
  const auto type = tavrel::protocol::content_type_from_code(data[0]);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string body = security::lossy_utf8(raw);
  if (!tavrel::base::is_valid_utf8(body)) std::abort();

  const std::string stored = stored_content_type(type);
  if (stored.empty()) std::abort();
  for (const std::string& preview : {file_preview(body), skill_preview(body), first_chars(body, kInboundPreviewChars)}) {
    if (!tavrel::base::is_valid_utf8(preview)) std::abort();
  }
  if (char_count(first_chars(body, kInboundPreviewChars)) > kInboundPreviewChars) std::abort();

  if (auto signal = p2p::parse_p2p_signal(raw)) {
    const auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) std::abort();
  }
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    if (const auto it = doc.find("resync_nonce"); it != doc.end()) (void)parse_resync_nonce(*it);
  }
  (void)read_subscription_body(body);
  if (auto card = mcp::render_session_envelope(body)) {
    if (!card->is_object() || !card->contains("kind")) std::abort();
  }
  return 0;
}
