#pragma once
// The one rule that names a contact wherever it is shown to a host, and the numbering that makes
// the names of a list unique. Pure functions over the five fields they read.

#include <map>
#include <optional>
#include <span>
#include <string>

namespace tavrel::agent {

struct ContactNameFields {
  std::string contact_id;
  std::optional<std::string> alias;
  std::optional<std::string> display_name;
  std::optional<std::string> intro_text;
  std::optional<std::string> tavrel_id_short;
};

// The alias, else the display name, else the first 20 characters of the introduction (each when
// present and not empty), else "Unknown" without a short ID, else "TR-abcd-efgh" from the short ID.
// A short ID under four characters, or one whose cut falls inside a character, gives "TR-" and the
// whole short ID.
std::string contact_display_name(const ContactNameFields& contact);

// contact_id -> name; a later record with the same id wins.
std::map<std::string, std::string> contact_display_names(std::span<const ContactNameFields> contacts);

// Like contact_display_names, but a name that occurs more than once becomes "name #1", "name #2",
// ... in list order.
std::map<std::string, std::string> disambiguated_contact_names(std::span<const ContactNameFields> contacts);

}  // namespace tavrel::agent
