#pragma once
// The ground both agent-task targets stand on: a paired contact "peer" without a session and a
// working review task "t1" that the local agent leads and "peer" responds to.

namespace tavrel::fuzz {

inline constexpr const char* kOneWorkingTaskSql =
    "INSERT INTO contacts (contact_id, pubkey, mailbox_id, pairing_state, created_at) VALUES ('peer', "
    "zeroblob(32), '', 'paired', 1);"
    "INSERT INTO agent_tasks (task_id, kind, topic, state, created_at, updated_at, max_rounds) VALUES "
    "('t1', 'review', 't', 'working', 1, 1, 3);"
    "INSERT INTO agent_task_participants (task_id, contact_id, role, joined_at) VALUES ('t1', 'self', "
    "'initiator', 1), ('t1', 'peer', 'responder', 2);";

}  // namespace tavrel::fuzz
