/* Supervision: the cycles that run the command as a child, and the events of one cycle. */
#ifndef TOVRIN_SUPERVISOR_H
#define TOVRIN_SUPERVISOR_H

#include "state.h"

/* Runs the command again and again as restart asks; ends the process. */
[[noreturn]] void run_supervisor(supervisor_state *state);

/* Waits on the cycle's queue and reacts until the child has ended. */
void dispatch_events(supervisor_state *state, int queue);

/* Collects an ended child and relays what it left in the pipe. */
void reap_children(supervisor_state *state);

#endif
