/*
 * Turns a peer's signal text into a P2PSignal and back, and reads the candidate record carried
 * inside an IceCandidate's text. The kind decides the name of the payload member, "candidate" for
 * an IceCandidate and "sdp" otherwise; parser and writer each make that choice, so they must
 * change together. The two readers differ in strictness: a signal may repeat a member, a candidate
 * record may not.
 */
#include "agent/p2p/signal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iterator>

#include "agent/core/record_forms.hpp"
#include "base/decode_error.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::p2p {

base::Expected<P2PSignal, std::string> parse_p2p_signal(std::string_view json) {
  // A peer's text: nesting is bounded before anything is built, and a repeated member keeps its
  // last value.
  base::json::ReadOptions options;
  options.repeated = base::json::RepeatedMembers::kKeepLast;
  options.places = false;
  auto document = base::json::read_strict(json, options);
  if (!document) return base::unexpected(std::move(document).error());
  const auto& doc = document->json();
  if (!doc.is_object()) return base::unexpected(std::string("P2PSignal must be a JSON object"));
  const auto type = doc.find("type");
  if (type == doc.end()) return base::unexpected(std::string("missing field `type`"));
  // Checked before it is read or written out: only a string names a kind.
  if (!type->is_string()) {
    return base::unexpected(base::decode_invalid_type(base::json::describe_json(*type), "variant identifier"));
  }
  const auto& name = type->get_ref<const std::string&>();
  const auto known = std::find(std::begin(kP2PSignalKindTexts), std::end(kP2PSignalKindTexts), name);
  if (known == std::end(kP2PSignalKindTexts)) {
    return base::unexpected(base::decode_unknown_variant(name, kP2PSignalKindTexts));
  }
  // The index in kP2PSignalKindTexts becomes the enum value, so the table must list its texts in
  // the order of enumerators that count up from 0 without gaps.
  const auto kind = static_cast<P2PSignalKind>(known - std::begin(kP2PSignalKindTexts));
  const char* member = kind == P2PSignalKind::IceCandidate ? "candidate" : "sdp";
  const auto text = doc.find(member);
  if (text == doc.end()) return base::unexpected("missing field `" + std::string(member) + "`");
  if (!text->is_string()) return base::unexpected("field `" + std::string(member) + "` must be a string");
  return P2PSignal{kind, text->get<std::string>()};
}

std::string write_p2p_signal(const P2PSignal& signal) {
  // Built by hand: an object's member order is not the text order for nlohmann::json.
  const char* member = signal.type == P2PSignalKind::IceCandidate ? "candidate" : "sdp";
  // dump() adds the quotes and escapes, so a line break in an sdp leaves as an escape. The text
  // has to be valid UTF-8: dump() in its default mode throws on other bytes.
  return std::string("{\"type\":") + nlohmann::json(std::string(json_text(signal.type))).dump() + ",\"" + member +
         "\":" + nlohmann::json(signal.text).dump() + "}";
}

base::Expected<CandidateInfo, std::string> read_candidate_info(std::string_view json) {
  static constexpr std::array<std::string_view, 2> kFields = {"candidate", "usernameFragment"};
  auto document = base::json::read_strict(json);
  if (!document) return base::unexpected(std::move(document).error());
  // Handed to the reader at open; its later failures put their text here too, so it must outlive
  // `record`.
  std::string error;
  auto record = base::json::RecordReader::open(document->root(), "struct CandidateInfo", kFields, error,
                                                base::json::RecordForm::kObjectOrArray);
  if (!record) return base::unexpected(std::move(error));
  CandidateInfo info;
  if (!record->text("candidate", info.candidate)) return base::unexpected(std::move(error));
  // An absent fragment and a null one both leave username_fragment unset, while an empty string
  // sets it.
  if (const auto fragment = record->optional("usernameFragment")) {
    if (fragment->json().is_string()) {
      info.username_fragment = fragment->json().get<std::string>();
    } else if (!fragment->json().is_null()) {
      (void)record->mistyped(*fragment, "a string or null");
      return base::unexpected(std::move(error));
    }
  }
  return info;
}

}  // namespace tavrel::agent::p2p
