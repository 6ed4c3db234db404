/*
 * Reads an agent-task envelope either from JSON text or from a JSON value already in memory. For
 * text, the SAX parser drives EnvelopeSax, which tracks depth and builds a tree only for the
 * members it knows; for a value, envelope_from_value walks it directly. Both hand each field to a
 * FieldCollector, so type checks and messages are the same, and both end in check, which tests the
 * discriminator and then the event-intent gate. The collected envelope may be taken only after the
 * whole input has been accepted.
 */
#include "protocol/task_envelope.hpp"

#include <cstddef>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "base/decode_error.hpp"

namespace tavrel::protocol {

namespace {

using nlohmann::json;

constexpr std::string_view kExpecting = "struct TrAgentTaskV1Envelope";
constexpr std::size_t kFieldCount = 6;
constexpr std::size_t kRequiredCount = 3;
// The position in this list is the index used by accept and the slot in the array form. The
// required fields must come first, since finish_object and check_array_length look only at the
// leading kRequiredCount.
constexpr std::string_view kFieldNames[kFieldCount] = {"tr_agent_task", "event",    "task_id",
                                                       "semantic_intent", "sla_terms", "sla_result"};

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<int>(i);
  }
  return -1;
}

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return base::describe_bool(v.get<bool>());
    case json::value_t::number_integer: return base::describe_signed(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return base::describe_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_float: return base::describe_float(v.get<double>());
    case json::value_t::string: return base::describe_string(v.get_ref<const std::string&>());
    case json::value_t::array: return std::string(base::kDescribeSequence);
    case json::value_t::object: return std::string(base::kDescribeMap);
    default: return "value";
  }
}

// Collects the six fields, from object members or array elements, and checks each as it arrives.
// Every failure is a message for a Json error.
class FieldCollector {
 public:
  // A null fails the three string fields but counts as absent for the other three. The last case
  // is the default, so callers must keep index below kFieldCount.
  std::optional<std::string> accept(std::size_t index, json&& value) {
    seen_ |= 1u << index;
    switch (index) {
      case 0: return take_string(value, envelope_.tr_agent_task);
      case 1: return take_string(value, envelope_.event);
      case 2: return take_string(value, envelope_.task_id);
      case 3: return take_intent(value);
      case 4: return take_any(std::move(value), envelope_.sla_terms);
      default: return take_any(std::move(value), envelope_.sla_result);
    }
  }

  // With only event and task_id given, seen_ is binary 110; bit 0 is clear, so tr_agent_task is
  // reported as missing.
  std::optional<std::string> finish_object() const {
    for (std::size_t i = 0; i < kRequiredCount; ++i) {
      if (!(seen_ & (1u << i))) return base::decode_missing_field(kFieldNames[i]);
    }
    return std::nullopt;
  }

  // Tests the lower bound only; callers refuse a seventh element themselves. No seen_ check is
  // needed, because array elements fill the fields from the front.
  static std::optional<std::string> check_array_length(std::size_t count) {
    if (count < kRequiredCount) {
      return base::decode_invalid_length(count, base::record_length_expectation(kExpecting, kFieldCount));
    }
    return std::nullopt;
  }

  static std::string too_many_elements(std::size_t count) {
    return base::decode_invalid_length(count, "fewer elements in array");
  }

  // Moves the envelope out, so call it once, after the final checks.
  TrAgentTaskV1Envelope take() { return std::move(envelope_); }

 private:
  static std::optional<std::string> take_string(const json& v, std::string& out) {
    if (!v.is_string()) return base::decode_invalid_type(describe_json(v), "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
  }

  // Storing null as absent keeps a present value from ever being null.
  static std::optional<std::string> take_any(json&& v, std::optional<json>& out) {
    if (v.is_null()) {
      out.reset();
    } else {
      out = std::move(v);
    }
    return std::nullopt;
  }

  std::optional<std::string> intent_name(const std::string& name) {
    if (auto intent = semantic_intent_from_name(name)) {
      envelope_.semantic_intent = intent;
      return std::nullopt;
    }
    // The name comes from the input, so the message quotes at most 64 bytes of it.
    return base::decode_unknown_variant(name.substr(0, 64), kSemanticIntentNames);
  }

  // An intent may be a plain name or an object with that name as its single key and null as its
  // value, as in {"name": null}. The intent is stored before the null is checked, which does no
  // harm because a failure discards the envelope.
  std::optional<std::string> take_intent(const json& v) {
    if (v.is_null()) {
      envelope_.semantic_intent.reset();
      return std::nullopt;
    }
    if (v.is_string()) return intent_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return base::decode_invalid_length(v.size(), "map with a single key");
      const auto member = v.begin();
      if (auto failure = intent_name(member.key())) return failure;
      const json& unit = member.value();
      if (!unit.is_null()) return base::decode_invalid_type(describe_json(unit), "unit variant");
      return std::nullopt;
    }
    return base::decode_invalid_type(describe_json(v), "enum SemanticIntent");
  }

  TrAgentTaskV1Envelope envelope_;
  unsigned seen_ = 0;
};

// Input iterator over the text that publishes how far the JSON lexer has read, so that failures
// found by the handler can name a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // Publishes the position just past the last character read. Copies share one cursor, so the
  // position survives the parser copying its iterators.
  TrackingIterator& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Handler for the parser's events, where returning false stops the parse. depth_ decides what an
// event means: 0 is outside the envelope, 1 is directly inside it, and 2 or more is inside a
// member's value.
class EnvelopeSax {
 public:
  EnvelopeSax(const char* begin, const char* const* cursor) : begin_(begin), cursor_(cursor) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ == 1) {
      // Top-level member names must be unique, payload members included, so that this reader and
      // the task protocol (which reads the payload members from the same object) never disagree.
      if (!top_keys_.insert(k).second) return fail(base::decode_duplicate_field(k.substr(0, 64)));
      // Stays in force until the member's value has been read; -1 marks a value to drop.
      member_ = field_index(k);
      return true;
    }
    if (building_) pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Cuts the library's bracketed exception id, so "[json.exception.parse_error.101] parse error
    // ..." starts at "parse error".
    if (const auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    error_ = std::string(what);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  TrAgentTaskV1Envelope take() { return collector_.take(); }

 private:
  enum class Top : std::uint8_t { kNone, kObject, kArray };

  bool fail(std::string message) {
    const std::size_t offset = static_cast<std::size_t>(*cursor_ - begin_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
    return false;
  }

  // Called when a value starts directly inside the top-level container.
  bool begin_member() {
    // In object form key() has already set member_. In array form the position is the field index,
    // and a seventh value is refused as it starts, before its contents are read.
    if (top_ == Top::kArray) {
      if (elements_ == kFieldCount) return fail(FieldCollector::too_many_elements(elements_ + 1));
      member_ = static_cast<int>(elements_++);
    }
    return true;
  }

  bool finish_member(json&& value) {
    if (member_ >= 0) {
      if (auto failure = collector_.accept(static_cast<std::size_t>(member_), std::move(value))) {
        return fail(*failure);
      }
    }
    return true;
  }

  bool scalar(json&& value) {
    // A bare scalar such as 42 is not an envelope.
    if (depth_ == 0) return fail(base::decode_invalid_type(describe_json(value), kExpecting));
    if (depth_ == 1) return begin_member() && finish_member(std::move(value));
    if (building_) insert(std::move(value));
    return true;
  }

  // Returns the address of the stored value for open to push. The addresses in stack_ stay valid
  // because a container gains new elements only while it is innermost, when none of its children
  // are on the stack.
  json* insert(json&& value) {
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[pending_key_];  // last wins inside member values
    slot = std::move(value);
    return &slot;
  }

  bool open(json::value_t type) {
    // Counted for skipped members too, so unknown content cannot nest deeper than known content:
    // level 1024 opens, level 1025 fails.
    if (++depth_ > kTaskEnvelopeMaxDepth) return fail("recursion limit exceeded");
    if (depth_ == 1) {
      top_ = type == json::value_t::object ? Top::kObject : Top::kArray;
      return true;
    }
    if (depth_ == 2) {
      if (!begin_member()) return false;
      // A container under an unknown name is followed for depth only, and nothing in it is stored.
      building_ = member_ >= 0;
      if (building_) {
        root_ = json(type);
        stack_.assign(1, &root_);
      }
      return true;
    }
    // The empty container is attached to its parent at once and filled in place. This also uses up
    // pending_key_ before the inner keys overwrite it.
    if (building_) stack_.push_back(insert(json(type)));
    return true;
  }

  bool close() {
    // Holds the level of the container being closed, while depth_ already names its parent's
    // level.
    const std::size_t closing = depth_--;
    if (closing == 1) {
      auto failure = top_ == Top::kObject ? collector_.finish_object() : FieldCollector::check_array_length(elements_);
      return failure ? fail(*failure) : true;
    }
    if (!building_) return true;
    stack_.pop_back();
    // The member's own value is complete, so the tree leaves root_ for the collector and the next
    // member starts afresh.
    if (closing == 2) {
      building_ = false;
      return finish_member(std::move(root_));
    }
    return true;
  }

  const char* begin_;
  const char* const* cursor_;
  Top top_ = Top::kNone;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  int member_ = -1;
  bool building_ = false;
  json root_;
  std::vector<json*> stack_;
  std::string pending_key_;
  std::unordered_set<std::string> top_keys_;
  FieldCollector collector_;
  std::optional<std::string> error_;
};

// Whether `v` nests deeper than `limit` levels (a container is one level).
template <class Value>
bool deeper_than(const Value& v, std::size_t limit) {
  if (!v.is_structured()) return false;
  // Reached at the first container past the limit, which also bounds the recursion. With limit 1,
  // [1] passes and [[1]] does not.
  if (limit == 0) return true;
  for (const auto& child : v) {
    if (deeper_than(child, limit - 1)) return true;
  }
  return false;
}

using Result = base::Expected<TrAgentTaskV1Envelope, AgentTaskEnvelopeError>;

Result json_error(std::string message) {
  return base::unexpected(AgentTaskEnvelopeError{AgentTaskEnvelopeError::Json{std::move(message)}});
}

Result check(TrAgentTaskV1Envelope envelope) {
  if (envelope.tr_agent_task != "v1") {
    return base::unexpected(
        AgentTaskEnvelopeError{AgentTaskEnvelopeError::Discriminator{"v1", std::move(envelope.tr_agent_task)}});
  }
  // The result is only tested for failure; an undeclared intent stays absent in the returned
  // envelope.
  auto gate = gate_event_intent(envelope.event, envelope.semantic_intent);
  if (!gate) return base::unexpected(AgentTaskEnvelopeError{std::move(gate).error()});
  return envelope;
}

}  // namespace

std::string AgentTaskEnvelopeError::text() const {
  struct Visitor {
    std::string operator()(const Json& e) const { return "JSON deserialize failed: " + e.message; }
    std::string operator()(const Discriminator& e) const {
      return "tr_agent_task envelope discriminator must be '" + e.expected + "'; got '" + e.received + "'";
    }
    std::string operator()(const IntentGateError& e) const {
      return "ACP event-intent gate rejected envelope: " + e.text();
    }
  };
  return std::visit(Visitor{}, reason);
}

Result parse_task_envelope(std::string_view text) {
  const char* begin = text.data();
  const char* cursor = begin;
  EnvelopeSax sax(begin, &cursor);
  // Both iterators share the cursor that sax reads for its messages. Strict mode makes text after
  // the value an error, even when the envelope itself was complete.
  const bool ok = json::sax_parse(TrackingIterator(begin, &cursor), TrackingIterator(begin + text.size(), &cursor),
                                  &sax, json::input_format_t::json, /*strict=*/true);
  if (!ok || sax.error()) return json_error(sax.error().value_or("malformed JSON"));
  return check(sax.take());
}

namespace {

// Only the header members are copied into the envelope; the payload members beside them are not.
template <class Value>
Result envelope_from_value(const Value& value) {
  // Comes before the copies below, which recurse through the nesting, and covers unknown members
  // as the text reader does.
  if (deeper_than(value, kTaskEnvelopeMaxDepth)) return json_error("recursion limit exceeded");
  FieldCollector collector;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const int index = field_index(it.key());
      if (index < 0) continue;
      if (auto failure = collector.accept(static_cast<std::size_t>(index), json(it.value()))) return json_error(*failure);
    }
    if (auto failure = collector.finish_object()) return json_error(*failure);
  } else if (value.is_array()) {
    // Checked first so that accept never gets an index past the last field.
    if (value.size() > kFieldCount) return json_error(FieldCollector::too_many_elements(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto failure = collector.accept(i, json(value[i]))) return json_error(*failure);
    }
    // The lower bound comes after the elements, as in the text reader: [1] is reported as a wrong
    // type, not as too short.
    if (auto failure = FieldCollector::check_array_length(value.size())) return json_error(*failure);
  } else {
    return json_error(base::decode_invalid_type(describe_json(json(value)), kExpecting));
  }
  return check(collector.take());
}

}  // namespace

Result task_envelope_from_value(const json& value) { return envelope_from_value(value); }

// The SLA values are converted to plain json, whose objects sort their keys, so the original
// member order is not kept.
Result task_envelope_from_value(const nlohmann::ordered_json& value) { return envelope_from_value(value); }

}  // namespace tavrel::protocol
