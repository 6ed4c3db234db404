#pragma once
// In-place edits of a host's JSON configuration file: a member is set or removed and every byte the
// edit does not concern stays as it was, so a user's layout, member order and hand edits survive an
// install. A new member goes last in its object, laid out like its siblings (own line with their
// indentation in a multi-line object, compact text in a compact one); a removal takes the member
// with one separating comma and the white space joining it to its neighbour. Each result is parsed
// again and must equal the original tree with exactly the edit applied.
// Pure functions on borrowed text; safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace tavrel::agent::host_adapters {

// Member names from the top-level object down to the edited member.
using JsonMemberPath = std::vector<std::string>;

struct JsonEditError {
  enum class Kind {
    kParse,      // not JSON, or a name on the edited path repeated in its object: the reader's text with its place
    kShape,      // the top level or a container on the path is no object: "{name}: expected an object"
    kSelfCheck,  // the edited text did not read back as the expected tree
    kKeptValue,  // the edit would write anew a value kept as written: "cannot rewrite the {kind}{place}"
  };
  Kind kind;
  std::string message;
};

template <class T>
using JsonEditResult = base::Expected<T, JsonEditError>;

// Lets a test spoil the edited text before the self-check reads it back.
struct JsonEditSeams {
  std::function<void(std::string&)> before_check;
};

// The parsed tree of `text` as the editors see it (white space only: an empty object). Repeated
// member names are kept (the last value wins); the editors refuse them only on their own path.
// A value string with an unpaired surrogate escape and a number too large for a double are kept
// as written (base::json::KeptKind): edits splice around them and the self-check compares them as
// text, but a value handed to an editor that holds one is refused (kKeptValue), as it cannot be
// written anew.
JsonEditResult<nlohmann::ordered_json> read_host_json(std::string_view text);

// Sets the member at `path` (not empty) to `value`. Missing objects on the path are created with
// the member; an existing member keeps its place. A value already equal (member order counts)
// leaves the text byte for byte as it was. White-space-only text becomes the whole new document,
// pretty-printed with two spaces and a final line feed.
JsonEditResult<std::string> json_set_member(std::string_view text, const JsonMemberPath& path,
                                            const nlohmann::ordered_json& value, const JsonEditSeams& seams = {});

// Removes the member at `path` when it is there; otherwise the text is returned unchanged. Removing
// the only member leaves "{}". White-space-only text is returned unchanged.
JsonEditResult<std::string> json_remove_member(std::string_view text, const JsonMemberPath& path,
                                               const JsonEditSeams& seams = {});

// Removes element `index` of the array at `path` with one separating comma; removing the only
// element leaves "[]". Error kShape when the path holds no array or the index is past its end.
JsonEditResult<std::string> json_remove_element(std::string_view text, const JsonMemberPath& path, std::size_t index,
                                                const JsonEditSeams& seams = {});

// One step into a document: an object member's name or an array element's index.
using JsonStep = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonStep>;

// json_remove_element for an array reached through members and elements alike (a group's list
// inside a list of groups). Error kShape when a step finds no such member or element, or the
// path ends on no array, or the index is past its end.
JsonEditResult<std::string> json_remove_element_at(std::string_view text, const JsonPath& path, std::size_t index,
                                                   const JsonEditSeams& seams = {});

// Appends `value` to the array at `path`, laid out like its elements (an empty array in a
// multi-line document opens onto lines). Error kShape when the path holds no array.
JsonEditResult<std::string> json_append_element(std::string_view text, const JsonMemberPath& path,
                                                const nlohmann::ordered_json& value, const JsonEditSeams& seams = {});

}  // namespace tavrel::agent::host_adapters
