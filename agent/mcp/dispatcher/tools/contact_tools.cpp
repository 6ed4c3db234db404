/*
 * Answers the contact tools: listing, lookup, search, alias, tags, deletion and capabilities. Most
 * handlers check their arguments, await the contact service and shape its rows into JSON, passing
 * service errors on unchanged. Lookup, alias and tags share one helper that turns an unknown id
 * into an error. The capabilities tool reads the session instead of the contact service.
 */
#include <map>
#include <utility>
#include <vector>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/people_tools.hpp"
#include "agent/services/contact_names.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kCapabilitiesNote =
    "declared = peer envelope _meta.capabilities (static); observed = inferred from runtime peer behavior (e.g. "
    "receipt_supported flips true once peer sends a receipt).";

// Filled by position, so the order here must match the field order of ContactNameFields.
ContactNameFields name_fields(const ContactRow& c) {
  return {c.contact_id, c.alias, c.display_name, c.intro_text, c.tavrel_id_short};
}

// Absent, empty and whitespace-only texts all count as not visible; the trimming covers Unicode
// spaces, not just ASCII ones.
bool has_visible_text(const std::optional<std::string>& text) {
  return text && !trim_unicode_whitespace(*text).empty();
}

// Where the shown name comes from, as hosts explain it; blank names count as none, although the
// shown name itself keeps an alias of spaces.
std::string_view name_source(const ContactRow& c) {
  // The order is the precedence: a contact with both an alias and a display name reports
  // "local_alias".
  if (has_visible_text(c.alias)) return "local_alias";
  if (has_visible_text(c.display_name)) return "peer_display_name";
  return "short_code_fallback";
}

Answer contact_list(ToolContext& context, const ordered_json&) {
  auto rows = co_await context.core->contacts->list_contacts();
  if (!rows) co_return fail(std::move(rows).error());
  std::vector<ContactNameFields> fields;
  fields.reserve(rows->size());
  for (const ContactRow& c : *rows) fields.push_back(name_fields(c));
  // Needs the whole list at once, because whether a name must be told apart depends on the other
  // contacts.
  std::map<std::string, std::string> names = disambiguated_contact_names(fields);

  ordered_json contacts = ordered_json::array();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    ContactRow& c = (*rows)[i];
    ordered_json entry = ordered_json::object();
    // The lookup uses contact_id, so it must come before that string is moved into the entry
    // below. The plain display name serves as fallback for an id that the map does not hold.
    const auto named = names.find(c.contact_id);
    std::string name = named != names.end() ? std::move(named->second) : contact_display_name(fields[i]);
    const std::string_view source = name_source(c);
    entry["contact_id"] = std::move(c.contact_id);
    entry["name"] = std::move(name);
    entry["name_source"] = source;
    entry["pairing_state"] = std::move(c.pairing_state);
    contacts.push_back(std::move(entry));
  }
  ordered_json answer = ordered_json::object();
  answer["contacts"] = std::move(contacts);
  co_return answer;
}

// The contact of `id`; NotFound "contact not found" when no contact has it.
boost::asio::awaitable<Result<ContactRow>> known_contact(ToolContext& context, std::string id) {
  // Two layers: a failed Result is a service error, while a success holding an empty optional
  // means there is no such contact. They are kept apart so that only the second becomes NotFound.
  auto row = co_await context.core->contacts->get_contact(std::move(id));
  if (!row) co_return fail(std::move(row).error());
  if (!*row) co_return fail(AgentError::not_found("contact not found"));
  co_return std::move(**row);
}

Answer contact_get(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_contact_get", "contact_id");
  if (!id) co_return fail(std::move(id).error());
  auto row = co_await known_contact(context, std::move(*id));
  if (!row) co_return fail(std::move(row).error());
  ordered_json answer = ordered_json::object();
  answer["contact_id"] = row->contact_id;
  // Built from this contact alone, so it can differ from the name in the list, where equal names
  // are told apart.
  answer["name"] = contact_display_name(name_fields(*row));
  answer["alias"] = answer_text_or_null(row->alias);
  answer["display_name"] = answer_text_or_null(row->display_name);
  answer["tavrel_id"] = answer_text_or_null(row->tavrel_id);
  answer["pairing_state"] = row->pairing_state;
  co_return answer;
}

Answer contact_search(ToolContext& context, const ordered_json& args) {
  // A missing query is not an error; it reaches the service as an empty string.
  auto rows = co_await context.core->contacts->search_contacts(arg_text(args, "query").value_or(""));
  if (!rows) co_return fail(std::move(rows).error());
  ordered_json results = ordered_json::array();
  for (const ContactRow& c : *rows) {
    ordered_json entry = ordered_json::object();
    entry["contact_id"] = c.contact_id;
    // The raw fields are returned and no shown name is computed, so the caller can see which of
    // them are null.
    entry["alias"] = answer_text_or_null(c.alias);
    entry["display_name"] = answer_text_or_null(c.display_name);
    entry["tavrel_id_short"] = answer_text_or_null(c.tavrel_id_short);
    results.push_back(std::move(entry));
  }
  ordered_json answer = ordered_json::object();
  answer["results"] = std::move(results);
  co_return answer;
}

// An alias or tags for an id that no contact has would change nothing while answering "ok", so the
// contact is looked up first and its absence reported as tavrel_contact_get does.
Answer contact_set_alias(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_contact_set_alias";
  auto id = require_text(args, kTool, "contact_id");
  if (!id) co_return fail(std::move(id).error());
  auto alias = require_text(args, kTool, "alias");
  if (!alias) co_return fail(std::move(alias).error());
  // Passes a copy of the id, because set_alias below still needs it; moving it here would leave an
  // unspecified string for the update.
  auto row = co_await known_contact(context, *id);
  if (!row) co_return fail(std::move(row).error());
  // The alias is passed without a move since the answer returns it afterwards.
  auto done = co_await context.core->contacts->set_alias(std::move(*id), *alias);
  if (!done) co_return fail(std::move(done).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "ok";
  answer["alias"] = std::move(*alias);
  co_return answer;
}

// The list as compact JSON, elements unchanged; anything but a list stores an empty one.
std::string tags_text(const ordered_json& args) {
  const ordered_json* tags = arg_list(args, "tags");
  if (tags == nullptr || !tags->is_array()) return "[]";
  // An indent of -1 gives one line without extra spaces. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default handler would throw.
  return tags->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Answer contact_set_tags(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_contact_set_tags", "contact_id");
  if (!id) co_return fail(std::move(id).error());
  auto row = co_await known_contact(context, std::move(*id));
  if (!row) co_return fail(std::move(row).error());
  std::string tags = tags_text(args);
  // The id was moved into the lookup above, so the one from the found row is used.
  auto done = co_await context.core->contacts->set_tags(std::move(row->contact_id), tags);
  if (!done) co_return fail(std::move(done).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "ok";
  // The tags go out as the stored text: a list holding "a" is answered as the string ["a"], not as
  // a JSON array.
  answer["tags"] = std::move(tags);
  co_return answer;
}

// Deleting an id that no contact has answers "ok": the contact is absent either way.
Answer contact_delete(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_contact_delete", "contact_id");
  if (!id) co_return fail(std::move(id).error());
  // Passes a copy so that the id can be echoed as "deleted". Unlike the alias and tags tools, this
  // one makes no lookup first.
  auto done = co_await context.core->contacts->delete_contact(*id);
  if (!done) co_return fail(std::move(done).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "ok";
  answer["deleted"] = std::move(*id);
  co_return answer;
}

Answer contact_capabilities(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_contact_capabilities", "contact_id");
  if (!id) co_return fail(std::move(id).error());
  // Taken from the session without a wait. The id is not checked against the contacts, so an
  // unknown one does not end in "contact not found".
  const ObservedCapabilities seen = context.session->observed_capabilities(*id);
  // Tells the reader, under the same key names as the answer, how each capability is known; a
  // capability added below needs its entry here as well.
  ordered_json source = ordered_json::object();
  source["push_supported"] = "declared";
  source["fs_ratchet_version"] = "declared";
  source["multi_device_count"] = "declared";
  source["receipt_supported"] = "observed";
  ordered_json answer = ordered_json::object();
  answer["contact_id"] = std::move(*id);
  answer["push_supported"] = seen.push_supported;
  answer["fs_ratchet_version"] = seen.fs_ratchet_version;
  answer["multi_device_count"] = seen.multi_device_count;
  answer["receipt_supported"] = seen.receipt_supported;
  answer["updated_at"] = seen.updated_at;
  answer["source"] = std::move(source);
  answer["note_p12"] = kCapabilitiesNote;
  co_return answer;
}

}  // namespace

void register_contact_tools(ToolRegistry& registry) {
  registry.add("tavrel_contact_list", contact_list);
  registry.add("tavrel_contact_get", contact_get);
  registry.add("tavrel_contact_search", contact_search);
  registry.add("tavrel_contact_set_alias", contact_set_alias);
  registry.add("tavrel_contact_set_tags", contact_set_tags);
  registry.add("tavrel_contact_delete", contact_delete);
  registry.add("tavrel_contact_capabilities", contact_capabilities);
}

}  // namespace tavrel::agent::mcp
