/*
 * The caller's wait at a supervised start: the process that the user started
 * returns only once the supervisor is ready.
 */
#ifndef TOVRIN_READY_H
#define TOVRIN_READY_H

#include "state.h"

/*
 * Before the detach: the pipe and the fork handlers that make the caller's
 * side of the detach wait. False on failure, with errno set.
 */
bool prepare_caller_wait();

/* Lets the caller return with status 0: this process's part of the start is done. */
void release_caller();

/* Makes the caller return with status 1: the start failed after the detach. */
void report_start_failure();

#endif
