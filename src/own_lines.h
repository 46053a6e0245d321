/*
 * The supervisor's own lines: every warning, end line and failure it tells
 * on its standard error goes through here, and none of them ever waits for
 * a reader that has stopped reading: a line that cannot go now is dropped.
 */
#ifndef TOVRIN_OWN_LINES_H
#define TOVRIN_OWN_LINES_H

#include "state.h"

#include <cstddef>

/*
 * Once, before the first child: where standard error is a pipe or a
 * terminal, descriptor 2 becomes a non-blocking description of our own of
 * the same file, and the caller's is kept for the children.
 */
void take_own_stderr(supervisor_state *state);

/* In a forked child that becomes the command: the caller's standard error again, as it was passed to us. */
void give_back_caller_stderr(supervisor_state *state);

/* Whether a short line to standard error would be written without waiting (or be dropped, not wait). */
bool stderr_takes_line(const supervisor_state *state);

/*
 * -v: from now on each line also goes to copy, whole, with its newline;
 * the lines' own module knows nothing of where copy puts it. Null: no more.
 */
void copy_own_lines(supervisor_state *state, void (*copy)(supervisor_state *, const char *, std::size_t));

/* The name the lines begin with, as standard error's: argv0's last part. */
void name_own_lines(supervisor_state *state, const char *argv0);

/*
 * As warnx() and warn() would, when standard error takes the line now; errno is kept.
 * Under -v each line is also handed whole to own_lines.copy_line.
 */
void own_line(const supervisor_state *state, const char *format, ...) __attribute__((format(printf, 2, 3)));
void own_line_errno(const supervisor_state *state, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
