/* Supervision: the supervisor's life, from its first child to its end, as one machine. */
#ifndef TOVRIN_SUPERVISOR_H
#define TOVRIN_SUPERVISOR_H

#include "state.h"

/* Opens the queue, starts the first child and supervises it and those that follow; ends the process. */
[[noreturn]] void run_supervisor(supervisor_state *state);

/*
 * The machine's loop: takes the run's next event, on state->run.queue or
 * from its deadlines, and does what the table says for it in the current
 * phase, until an action ends the process.
 */
[[noreturn]] void dispatch_events(supervisor_state *state);

#endif
