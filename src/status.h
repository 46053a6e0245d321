/*
 * What the supervisor tells of its children: a line for each end that it did
 * not cause, and the status file that a later query reads.
 */
#ifndef TOVRIN_STATUS_H
#define TOVRIN_STATUS_H

#include "state.h"

/* What the line says follows the end: a restart in so many seconds, or none. */
constexpr int GIVING_UP = -1;

/*
 * "child 1234 exited with status 3; restart in 4 s", or "killed by signal 11
 * (core dumped)", or "; giving up (5 ends in 30 s)" when -L's limit gave up:
 * on standard error and, with -S, in the system log at warning (notice after
 * status 0).
 */
void tell_child_end(supervisor_state *state, pid_t child, int wait_status, int restart_in_secs);

/* -a, while the caller still waits: what is in the status file's place can be replaced; exits 7 otherwise. */
void check_status_file(const supervisor_state *state);

/*
 * -a: the status file replaced, if anything in it changed, with the shown
 * state (since now, if that changed) and what the run says of the child.
 */
void show_status(supervisor_state *state, const char *shown_state);

/* At the end, once more: stopped or gave-up, without a child. */
void show_end_status(supervisor_state *state);

/* -Q: prints the status file and exits with the status a service's status action gives. */
[[noreturn]] void query_status(const char *path);

#endif
