/* Supervision: the supervisor's life, from its first child to its end, as one machine. */
#ifndef TOVRIN_SUPERVISOR_H
#define TOVRIN_SUPERVISOR_H

#include "state.h"

/*
 * Opens the queue, starts the first child and supervises it and those that
 * follow, until the run has ended; the status the process exits with.
 */
int run_supervisor(supervisor_state *state);

/*
 * The machine's loop: takes the run's next event, on state->run.queue or
 * from its deadlines, and does what the table says for it in the current
 * phase, until the run has ended; the exit status.
 */
int dispatch_events(supervisor_state *state);

/*
 * The end of a run, also one that ends before its supervisor started:
 * closes what is open, removes the pid files and the notify socket, lets a
 * waiting caller go, and says the status to exit with: 1, 8 when the
 * restart limit gave up, or under -e the last child's.
 */
int end_run(supervisor_state *state);

#endif
