#include "base/strict_json.hpp"

#include <locale.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/decode_error.hpp"

namespace tavrel::base::json {

using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNumberOutOfRange = "number out of range";

// Binary subtypes marking the kept values; the byte arrays of ReadOptions::byte_arrays have none.
constexpr std::uint64_t kKeptSubtypeBase = 0x74617600;  // "tav\0"

ordered_json kept_value(KeptKind kind, std::string_view source) {
  return ordered_json::binary(std::vector<std::uint8_t>(source.begin(), source.end()),
                              kKeptSubtypeBase + static_cast<std::uint64_t>(kind));
}

// The members of an ordered_json object as the vector they are: the scanner has already settled
// whether a name repeats, so a member is appended without the map's own linear search.
using MemberVector = ordered_json::object_t::Container;

MemberVector& members_of(ordered_json& object) {
  return static_cast<MemberVector&>(object.get_ref<ordered_json::object_t&>());
}

// Room for one more member. The vector's own growth would copy every member, values and all (a
// member's name is const, so its pair cannot be moved without the risk of a throw); this one copies
// the names and moves the values. An object starts with room for a few members at once.
void make_room_for_member(MemberVector& members) {
  if (members.size() < members.capacity()) return;
  MemberVector grown;
  grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
  for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
  members.swap(grown);
}

// A double the way strtod reads it, in the "C" locale whatever the process's locale says: the slow
// path for the values that std::from_chars reports out of range (underflow gives 0 or a subnormal,
// overflow infinity).
double strtod_c_locale(std::string_view digits) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(digits);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// Builds the document from the scan's events. `open_` holds the open containers with the index of
// their span entry; `slot_` is where an object member's value goes once its name is read.
class DocumentBuilder final : public ScanHandler {
 public:
  static Expected<StrictDocument, std::string> read(std::string_view text, ReadOptions options) {
    StrictDocument document(text);
    // A value takes at least one byte and most take two or more with their separators: room for
    // the places of a short text at once, so that a request line does not regrow them value by value.
    document.spans_.reserve(std::min<std::size_t>(text.size() / 2 + 1, 32));
    DocumentBuilder builder(document, options);
    const auto scanned =
        scan(text, ScanOptions{options.max_depth, options.keep_unreadable_values}, builder);
    if (!scanned) return unexpected(scanned.error().message());
    if (*scanned == ScanEnd::kStoppedByHandler) return unexpected(std::move(builder.error_));
    return document;
  }

  bool null_value(Span span) override {
    slot() = nullptr;
    return leaf(ValueKind::kNull, span);
  }
  bool bool_value(Span span, bool value) override {
    slot() = value;
    return leaf(ValueKind::kBoolean, span);
  }
  bool number_value(Span span, NumberForm form) override {
    if (byte_arrays_ && put_byte(span, form)) return true;
    if (!put_number(span, form)) return false;
    return leaf(ValueKind::kNumber, span);
  }
  bool string_value(Span span, std::string_view decoded) override {
    slot() = ordered_json::string_t(decoded);
    return leaf(ValueKind::kString, span);
  }
  bool kept_string(Span span) override {
    slot() = kept_value(KeptKind::kLoneSurrogate, document_.text_.substr(span.begin, span.size()));
    return leaf(ValueKind::kString, span);
  }
  bool begin_object(std::size_t open_offset) override {
    ordered_json& object = slot();
    object = ordered_json::object();
    return open(object, ValueKind::kObject, open_offset);
  }
  bool member_name(Span span, std::string_view decoded, bool repeated) override {
    name_ = span;
    MemberVector& members = members_of(*open_.back().json);
    if (!repeated) {
      make_room_for_member(members);
      members.emplace_back(ordered_json::string_t(decoded), nullptr);
      member_slot_ = &members.back().second;
      return true;
    }
    if (refuses_repetition(decoded)) return fail(decode_duplicate_field(decoded), span);
    if (repeated_ == RepeatedMembers::kReport) {
      document_.repeated_.push_back({document_.spans_[open_.back().span_index].span.begin, span});
    }
    replace_member(members, decoded);
    return true;
  }
  bool end_object(Span span) override { return close(span); }
  bool begin_array(std::size_t open_offset) override {
    ordered_json& array = slot();
    array = ordered_json::array();
    return open(array, ValueKind::kArray, open_offset);
  }
  bool end_array(Span span) override { return close(span); }

 private:
  DocumentBuilder(StrictDocument& document, const ReadOptions& options)
      : document_(document),
        repeated_(options.repeated),
        refused_at_top_(options.refused_at_top),
        byte_arrays_(options.byte_arrays),
        places_(options.places),
        keep_unreadable_(options.keep_unreadable_values) {}

  // An integer 0 to 255 inside an array that is empty or already bytes: appended as a byte.
  bool put_byte(Span span, NumberForm form) {
    if (open_.empty() || !form.integral || form.negative) return false;
    ordered_json& parent = *open_.back().json;
    const bool empty_array = parent.is_array() && parent.empty();
    if (!empty_array && !parent.is_binary()) return false;
    const std::string_view digits = document_.text_.substr(span.begin, span.size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 255) return false;
    if (empty_array) parent = ordered_json::binary({});
    parent.get_binary().push_back(static_cast<std::uint8_t>(value));
    return true;
  }

  // A byte array that meets another kind of element turns back into an array of integers, with the
  // places of its elements found again in the text (digits only, between white space and commas).
  void expand_bytes(ordered_json& parent) {
    std::vector<std::uint8_t> bytes = std::move(parent.get_binary());
    parent = ordered_json::array();
    auto& elements = parent.get_ref<ordered_json::array_t&>();
    elements.reserve(bytes.size());
    std::size_t at = document_.spans_[open_.back().span_index].span.begin + 1;
    const std::string_view text = document_.text_;
    for (const std::uint8_t b : bytes) {
      while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
      const std::size_t first = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      elements.emplace_back(static_cast<std::uint64_t>(b));
      document_.spans_.push_back({ValueKind::kNumber, Span{first, at}, Span{}, 1});
    }
  }

  bool refuses_repetition(std::string_view name) const {
    if (repeated_ == RepeatedMembers::kFail) return true;
    if (repeated_ != RepeatedMembers::kRefuseListedAtTop || open_.size() != 1) return false;
    return std::find(refused_at_top_.begin(), refused_at_top_.end(), name) != refused_at_top_.end();
  }

  struct Open {
    ordered_json* json;
    std::size_t span_index;
  };
  // A repeated member whose new value is being read: its old value's spans give way to the new
  // ones once that value is complete, so that the spans keep the order of the members.
  struct Replacement {
    std::size_t depth;      // open containers when the name was read
    std::size_t old_first;  // the old value's span entries
    std::size_t old_size;
    std::size_t new_first;
  };

  ordered_json& slot() {
    if (open_.empty()) return document_.json_;
    ordered_json& parent = *open_.back().json;
    if (parent.is_object()) return *member_slot_;
    if (parent.is_binary()) expand_bytes(parent);
    auto& elements = parent.get_ref<ordered_json::array_t&>();
    if (elements.capacity() == 0) elements.reserve(4);
    elements.emplace_back();
    return elements.back();
  }

  bool leaf(ValueKind kind, Span span) {
    document_.spans_.push_back({kind, span, std::exchange(name_, Span{}), 1});
    settle_replacement();
    return true;
  }

  bool open(ordered_json& container, ValueKind kind, std::size_t open_offset) {
    open_.push_back({&container, document_.spans_.size()});
    document_.spans_.push_back({kind, Span{open_offset, open_offset + 1}, std::exchange(name_, Span{}), 1});
    return true;
  }

  bool close(Span span) {
    const std::size_t index = open_.back().span_index;
    ValueSpan& place = document_.spans_[index];
    place.span = span;
    place.subtree_size = static_cast<std::uint32_t>(document_.spans_.size() - index);
    if (!places_) {
      // The container stands for its whole subtree from here on: the sibling walks of a repeated
      // member and its replacement count it as one entry.
      place.subtree_size = 1;
      document_.spans_.resize(index + 1);
    }
    open_.pop_back();
    settle_replacement();
    return true;
  }

  // The member keeps its place and takes the new value; its old spans are marked for replacement.
  void replace_member(MemberVector& members, std::string_view name) {
    std::size_t position = 0;
    while (members[position].first != name) ++position;
    member_slot_ = &members[position].second;
    std::size_t entry = open_.back().span_index + 1;
    for (std::size_t i = 0; i < position; ++i) entry += document_.spans_[entry].subtree_size;
    replacements_.push_back({open_.size(), entry, document_.spans_[entry].subtree_size, document_.spans_.size()});
  }

  void settle_replacement() {
    if (replacements_.empty() || replacements_.back().depth != open_.size()) return;
    const Replacement r = replacements_.back();
    replacements_.pop_back();
    auto& spans = document_.spans_;
    const auto old_first = spans.begin() + static_cast<std::ptrdiff_t>(r.old_first);
    const std::size_t new_size = spans.size() - r.new_first;
    std::rotate(old_first, spans.begin() + static_cast<std::ptrdiff_t>(r.new_first), spans.end());
    const auto old_moved = old_first + static_cast<std::ptrdiff_t>(new_size);
    spans.erase(old_moved, old_moved + static_cast<std::ptrdiff_t>(r.old_size));
  }

  // Integers as nlohmann reads them: unsigned when not negative, signed when negative, a double
  // when they fit neither.
  bool put_number(Span span, NumberForm form) {
    const std::string_view digits = document_.text_.substr(span.begin, span.size());
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (form.integral) {
      if (!form.negative) {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          slot() = value;
          return true;
        }
      } else {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc{}) {
          slot() = value;
          return true;
        }
      }
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc{}) value = strtod_c_locale(digits);
    if (!std::isfinite(value) && keep_unreadable_) {
      slot() = kept_value(KeptKind::kNumberOutOfRange, digits);
      return true;
    }
    if (!std::isfinite(value)) return fail(std::string(kNumberOutOfRange), span);
    slot() = value;
    return true;
  }

  bool fail(std::string reason, Span span) {
    error_ = std::move(reason) + document_.after(span);
    return false;
  }

  StrictDocument& document_;
  const RepeatedMembers repeated_;
  const std::span<const std::string_view> refused_at_top_;
  const bool byte_arrays_;
  const bool places_;
  const bool keep_unreadable_;
  boost::container::small_vector<Open, 8> open_;  // no allocation for a text a few levels deep
  std::vector<Replacement> replacements_;
  ordered_json* member_slot_ = nullptr;
  Span name_;
  std::string error_;
};

Expected<StrictDocument, std::string> read_strict(std::string_view text, ReadOptions options) {
  return DocumentBuilder::read(text, options);
}

Expected<ordered_json, std::string> read_tree(std::string_view text, ReadOptions options) {
  options.places = false;
  auto document = DocumentBuilder::read(text, options);
  if (!document) return unexpected(std::move(document).error());
  return std::move(*document).take_json();
}

std::optional<KeptKind> kept_value_kind(const ordered_json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  const std::uint64_t subtype = value.get_binary().subtype();
  for (const KeptKind kind : {KeptKind::kLoneSurrogate, KeptKind::kNumberOutOfRange}) {
    if (subtype == kKeptSubtypeBase + static_cast<std::uint64_t>(kind)) return kind;
  }
  return std::nullopt;
}

std::string_view kept_kind_text(KeptKind kind) {
  return kind == KeptKind::kLoneSurrogate ? "string with an unpaired surrogate escape" : "number out of range";
}

const ordered_json* first_kept_value(const ordered_json& value) {
  if (kept_value_kind(value)) return &value;
  if (!value.is_structured()) return nullptr;
  for (const auto& child : value) {
    if (const ordered_json* found = first_kept_value(child)) return found;
  }
  return nullptr;
}

ValueRef StrictDocument::root() const { return ValueRef(*this, 0, json_); }

std::optional<ValueRef> ValueRef::member(std::string_view name) const {
  if (!json_->is_object()) return std::nullopt;
  std::size_t entry = index_ + 1;
  for (const auto& [key, value] : json_->get_ref<const ordered_json::object_t&>()) {
    if (key == name) return ValueRef(*document_, entry, value);
    entry += document_->spans()[entry].subtree_size;
  }
  return std::nullopt;
}

std::vector<ValueRef> ValueRef::children() const {
  std::vector<ValueRef> out;
  if (!json_->is_structured()) return out;
  out.reserve(json_->size());
  std::size_t entry = index_ + 1;
  for (const auto& child : *json_) {
    out.push_back(ValueRef(*document_, entry, child));
    entry += document_->spans()[entry].subtree_size;
  }
  return out;
}

std::string describe_json(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return describe_bool(value.get<bool>());
    case ordered_json::value_t::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case ordered_json::value_t::number_integer: return describe_signed(value.get<std::int64_t>());
    case ordered_json::value_t::number_float: return describe_float(value.get<double>());
    case ordered_json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case ordered_json::value_t::array: return std::string(kDescribeSequence);
    case ordered_json::value_t::binary: return std::string(kDescribeSequence);  // a JSON byte array
    case ordered_json::value_t::object: return std::string(kDescribeMap);
    default: return std::string(kDescribeBytes);
  }
}

RecordReader::RecordReader(ValueRef record, std::string_view expectation, std::span<const std::string_view> fields,
                           std::string& error)
    : record_(record), expectation_(expectation), fields_(fields), error_(error) {}

std::optional<RecordReader> RecordReader::open(ValueRef value, std::string_view expectation,
                                               std::span<const std::string_view> fields, std::string& error,
                                               RecordForm form) {
  RecordReader reader(value, expectation, fields, error);
  if (value.json().is_object()) return reader;
  if (form == RecordForm::kObjectOrArray && value.json().is_array()) {
    reader.elements_ = value.children();
    if (reader.elements_.size() > fields.size()) {
      const Span surplus = reader.elements_[fields.size()].place().span;
      error = decode_invalid_length(reader.elements_.size(), record_length_expectation(expectation, fields.size())) +
              position_suffix(position_of(value.document().text(), surplus.begin));
      return std::nullopt;
    }
    return reader;
  }
  reader.mistyped(value, expectation);
  return std::nullopt;
}

std::optional<ValueRef> RecordReader::find(std::string_view name) const {
  if (record_.json().is_object()) return record_.member(name);
  const auto field = std::find(fields_.begin(), fields_.end(), name);
  const auto index = static_cast<std::size_t>(field - fields_.begin());
  if (index >= elements_.size()) return std::nullopt;
  return elements_[index];
}

std::optional<ValueRef> RecordReader::required(std::string_view name) {
  if (auto found = find(name)) return found;
  const StrictDocument& document = record_.document();
  if (record_.json().is_object()) {
    error_ = decode_missing_field(name) + document.after(record_.place().span);
  } else {
    error_ = decode_invalid_length(elements_.size(), record_length_expectation(expectation_, fields_.size())) +
             document.after(record_.place().span);
  }
  return std::nullopt;
}

std::optional<ValueRef> RecordReader::optional(std::string_view name) const { return find(name); }

bool RecordReader::text(std::string_view name, std::string& out) {
  const auto value = required(name);
  if (!value) return false;
  if (!value->json().is_string()) return mistyped(*value, "a string");
  out = value->json().get<std::string>();
  return true;
}

bool RecordReader::variant(std::string_view name, std::span<const std::string_view> accepted, std::size_t& index) {
  const auto value = required(name);
  if (!value) return false;
  if (!value->json().is_string()) return mistyped(*value, "a string");
  const auto& given = value->json().get_ref<const std::string&>();
  const auto found = std::find(accepted.begin(), accepted.end(), given);
  if (found == accepted.end()) {
    error_ = decode_unknown_variant(given, accepted) + record_.document().after(value->place().span);
    return false;
  }
  index = static_cast<std::size_t>(found - accepted.begin());
  return true;
}

bool RecordReader::mistyped(ValueRef value, std::string_view expected) {
  error_ = decode_invalid_type(describe_json(value.json()), expected) + record_.document().after(value.place().span);
  return false;
}

ordered_json RecordReader::extras() const {
  ordered_json out = ordered_json::object();
  if (!record_.json().is_object()) return out;
  MemberVector& members = members_of(out);
  for (const auto& [key, value] : record_.json().get_ref<const ordered_json::object_t&>()) {
    if (std::find(fields_.begin(), fields_.end(), key) == fields_.end()) members.emplace_back(key, value);
  }
  return out;
}

std::string describe_value(const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::null: return std::string(kDescribeNil);
    case value_t::boolean: return describe_bool(v.get<bool>());
    case value_t::number_integer: return describe_signed(v.get<std::int64_t>());
    case value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
    case value_t::number_float: return describe_float(v.get<double>());
    case value_t::string: return describe_string(v.get_ref<const std::string&>());
    case value_t::array: return std::string(kDescribeSequence);
    case value_t::object: return std::string(kDescribeMap);
    default: return std::string(kDescribeBytes);
  }
}

}  // namespace tavrel::base::json
