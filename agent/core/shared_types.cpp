/*
 * Turns the small enums and the apply outcome into their debug texts. apply_outcome_debug visits
 * the variant and lets DebugStruct assemble the name and fields, reusing task_state_debug for a
 * new state. The functions keep no state between calls.
 */
#include "agent/core/shared_types.hpp"

#include "agent/core/debug_text.hpp"

namespace tavrel::agent {

std::string_view store_outcome_debug(StoreOutcome outcome) {
  return outcome == StoreOutcome::Inserted ? "Inserted" : "Deduplicated";
}

std::string_view task_state_debug(TaskState state) {
  // Indexed by the enumerator's value, so the order here must follow TaskState: Working is 2 and
  // gives kNames[2]. The lookup has no bounds check, so the value must be one of the eight
  // enumerators.
  static constexpr std::string_view kNames[] = {"SubmittedDraft", "Submitted", "Working",  "InputRequired",
                                                "Suspended",      "Canceled",  "Failed",   "Completed"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view profile_mode_debug(ProfileMode mode) {
  return mode == ProfileMode::Independent ? "Independent" : "Shared";
}

std::string apply_outcome_debug(const ApplyOutcome& outcome, bool alternate) {
  struct Writer {
    bool alternate;
    std::string operator()(const ApplyBootstrappedFromInvite& v) const {
      return DebugStruct("BootstrappedFromInvite").field("task_id", debug_quoted(v.task_id)).finish(alternate);
    }
    std::string operator()(const ApplyApplied& v) const {
      // debug_optional takes a pointer, with nullptr for an absent state, so the text sits in a
      // local that outlives the call.
      std::string state;
      if (v.new_state) state = std::string(task_state_debug(*v.new_state));
      return DebugStruct("Applied")
          .field("task_id", debug_quoted(v.task_id))
          .field("event_id", debug_quoted(v.event_id))
          .field("new_state", debug_optional(v.new_state ? &state : nullptr))
          .finish(alternate);
    }
    std::string operator()(const ApplyIdempotentDuplicate& v) const {
      return DebugStruct("IdempotentDuplicate").field("task_id", debug_quoted(v.task_id)).finish(alternate);
    }
    std::string operator()(const ApplyFsmRejected& v) const {
      return DebugStruct("FsmRejected")
          .field("task_id", debug_quoted(v.task_id))
          .field("rejected_event", debug_quoted(v.rejected_event))
          .field("reason", debug_quoted(v.reason))
          .finish(alternate);
    }
    std::string operator()(const ApplyDeadLettered& v) const {
      return DebugStruct("DeadLettered")
          .field("task_id", debug_quoted(v.task_id))
          .field("wire_event", debug_quoted(v.wire_event))
          .field("reason", debug_quoted(v.reason))
          .finish(alternate);
    }
  };
  // A type added to ApplyOutcome without its own operator() in Writer fails to compile here.
  return std::visit(Writer{alternate}, outcome);
}

}  // namespace tavrel::agent
