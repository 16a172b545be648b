#pragma once

// Loads the computer's group policy from the server and, when a new policy
// was applied, recomputes the agent's feature flags. Thread body; the
// argument is not used.
void* reload_group_policy_thread(void* unused);

// Starts it on a command thread; false when the thread could not be made.
bool StartGroupPolicyReload();
