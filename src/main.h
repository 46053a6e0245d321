/* What the start-up leaves to the rest: the end of the supervisor. */
#ifndef TOVRIN_MAIN_H
#define TOVRIN_MAIN_H

#include "state.h"

/*
 * Closes what is open, removes the pid files and exits with status 1, 8 when
 * the restart limit gave up, or under -e the last child's.
 */
[[noreturn]] void tovrin_terminate(supervisor_state *state);

#endif
