/*
 * The caller's wait at a supervised start.
 *
 * The caller returns to its own caller only when the supervisor pid file
 * and, with -p, the child pid file hold their pids. A close-on-exec pipe
 * carries the news: the detached side holds the write end (the supervisor,
 * and the first child until it has written its pid), and the caller reads
 * until the last copy of it closes. A byte read instead says that the start
 * failed after the detach, and the caller exits 1.
 *
 * The caller waits inside the detach itself: a fork handler runs in the
 * parent between the detach's fork and its exit, so no process is added for
 * the wait. In every new process the read end is closed at once.
 */
#include "ready.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

/* The caller's end: open only in the caller, and only until the detach. */
int caller_read = -1;
/* The detached side's end: its last copy closing releases the caller. */
int ready_write = -1;

/* In the caller, after the detach's fork. */
void wait_until_ready()
{
	if (caller_read < 0)
		return;
	/* Nothing is left to clean up here: a signal may end the wait. */
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	close(ready_write);
	char byte = 0;
	ssize_t n = 0;
	do
		n = read(caller_read, &byte, 1);
	while (n == -1 && errno == EINTR);
	if (n == 1)
		_exit(1);
}

/* In every new process: only the caller waits. */
void forget_caller_read()
{
	if (caller_read >= 0) {
		close(caller_read);
		caller_read = -1;
	}
}

} // namespace

bool prepare_caller_wait()
{
	int ends[2] = {-1, -1};
	if (pipe2(ends, O_CLOEXEC) == -1)
		return false;
	caller_read = ends[0];
	ready_write = ends[1];
	if (pthread_atfork(nullptr, wait_until_ready, forget_caller_read) != 0) {
		forget_caller_read();
		release_caller();
		errno = ENOMEM;
		return false;
	}
	return true;
}

void release_caller()
{
	if (ready_write >= 0) {
		close(ready_write);
		ready_write = -1;
	}
}

void report_start_failure()
{
	if (ready_write >= 0) {
		const char failed = 1;
		(void)!write(ready_write, &failed, 1);
	}
	release_caller();
}
