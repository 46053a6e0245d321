/* Turning the calling process into the command, or into a health check, optionally as another user. */
#ifndef TOVRIN_LAUNCH_H
#define TOVRIN_LAUNCH_H

#include "state.h"

/* Becomes the user named in state, environment included; exits 1 on failure. */
void switch_user(supervisor_state *state);

/* Records the pid, switches user, restores signals and runs the command; exits 1 on failure. */
[[noreturn]] void exec_command(supervisor_state *state);

/* -C: in the check's process, runs /bin/sh -c with the health command as the child's user; exits 127 on failure. */
[[noreturn]] void exec_health_check(supervisor_state *state);

#endif
