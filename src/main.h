/* The end of the supervisor: everything it holds released. */
#ifndef TOVRIN_MAIN_H
#define TOVRIN_MAIN_H

#include "state.h"

/* Closes what is open, removes the pid files and exits with status 1. */
[[noreturn]] void tovrin_terminate(supervisor_state *state);

#endif
