/* What the start-up leaves to the rest: the caller's release, and the end of the supervisor. */
#ifndef TOVRIN_MAIN_H
#define TOVRIN_MAIN_H

#include "state.h"

/* Lets the caller of a supervised start return: this process's pid files are written. */
void release_caller(supervisor_state *state);

/* Closes what is open, removes the pid files and exits with status 1. */
[[noreturn]] void tovrin_terminate(supervisor_state *state);

#endif
