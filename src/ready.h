/*
 * The caller's wait at start: the process that the user started returns only
 * once the command runs, or with status 1 and the message of what failed.
 * Every call does nothing when no wait was prepared (no caller waits).
 */
#ifndef TOVRIN_READY_H
#define TOVRIN_READY_H

#include "state.h"

/*
 * Before the detach: the pipe and the fork handlers that make the caller's
 * side of the detach wait. False on failure, with errno set.
 */
bool prepare_caller_wait(supervisor_state *state);

/* Lets the caller return: this process's part of the start is done. */
void release_caller(supervisor_state *state);

/*
 * A failure of the start, reported as warn() and warnx() would: while a
 * caller waits for this process, the message goes to it (this process's
 * standard error leads there from now on, as the process is about to end),
 * and the caller prints it and exits 1 once it is let go. Otherwise the
 * message goes to standard error as usual, when it takes the message now.
 */
void report_start_failure(const supervisor_state *state, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report_start_failurex(const supervisor_state *state, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* -n in the background: fd gets a newline from the caller as it returns 0, and no other process keeps it. */
void caller_announces_on(supervisor_state *state, int fd);

/*
 * Under -F, where no caller waits: the first child reports all the same
 * whether it became the command, to the supervisor, which passes a failure
 * on to its own standard error.
 */
void want_child_report(supervisor_state *state);

/* Whether a caller waits for what this process does. */
bool start_awaited(const supervisor_state *state);

/*
 * The supervisor's first child: before its fork, the pipe through which it
 * reports (false on failure, with errno set); its read end, to be watched,
 * or -1; each time that has news, what came is passed on to the caller
 * (under -F, to standard error) without waiting for more, and whether the
 * report has ended (its end of file came, or, with child_gone, the child
 * was reaped and what was there is all); once it has, whether the child
 * became the command (its exec closed the pipe after the marker) or failed
 * before. While no caller waits, and not under -F, there is nothing to
 * prepare, there is no descriptor and every child counts as started.
 */
bool prepare_child_wait(supervisor_state *state);
/* In the child, at once: its start is reported to the supervisor, no longer to the caller. */
void report_start_to_supervisor(supervisor_state *state);
/* In the supervisor, once the child is forked: the child alone holds the report's write end. */
void child_report_forked(supervisor_state *state);
int child_report_descriptor(const supervisor_state *state);
bool child_report_ended(supervisor_state *state, bool child_gone);
bool child_became_command(supervisor_state *state);
/* After child_became_command said no: whether the child ended without a message (its wait status tells why). */
bool child_ended_without_word(const supervisor_state *state);
/* In the child, last before its exec: the end of the report that follows is the exec's. */
void report_exec_follows(const supervisor_state *state);

#endif
