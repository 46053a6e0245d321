/* -C: the health checks of a ready child, one process at a time, and how they went. */
#ifndef TOVRIN_HEALTH_H
#define TOVRIN_HEALTH_H

#include "state.h"

/* A new child is ready: no check of it has ended yet. */
void forget_health(supervisor_state *state);

/* The pipe a check writes to: its read end, non-blocking, in health.output; the write end, or -1 with errno. */
int open_check_output(supervisor_state *state);

/* In the forked check: its own group, /dev/null in, the pipe out, then /bin/sh -c COMMAND. */
[[noreturn]] void become_health_check(supervisor_state *state, int write_end);

/* In the supervisor, once forked: the check runs; the pipe's write end is closed. */
void health_check_forked(supervisor_state *state, pid_t pid, int write_end);

/* What the check wrote, the first bytes kept, the rest dropped; whether the pipe has ended. */
bool read_check_output(supervisor_state *state);

/* The reaping found the check's end, as waitpid told it (only one that exited or was killed). */
bool note_check_end(supervisor_state *state, pid_t pid, int wait_status);

/* The check ran out of time: killed, with what it started. */
void kill_overdue_check(supervisor_state *state);

/*
 * The check's end counted (a pass starts the count over) and what it left
 * killed; whether the failures in a row have reached -I's retries.
 */
bool judge_check_end(supervisor_state *state);

/* No check follows: one still running is killed with what it started, and forgotten. */
void kill_health_check(supervisor_state *state);

/* A check was started and is not reaped yet. */
bool check_running(const supervisor_state *state);

#endif
