/*
 * The whole test support in one header: processes and /proc, the system-log
 * capture, shared byte streams, and the binary under test. A test file may
 * include only the part it needs instead.
 */
#ifndef TOVRIN_TEST_HARNESS_H
#define TOVRIN_TEST_HARNESS_H

#include "processes.h"
#include "streams.h"
#include "system_log.h"
#include "tovrin.h"

#endif
