/*
 * Supervision. Each cycle has its own pipe and event queue; the queue reports
 * the child's output, SIGHUP, SIGTERM and SIGCHLD, also while the restart
 * delay runs, so a stop asked for between two children is not lost.
 */
#include "supervisor.h"

#include "launch.h"
#include "main.h"
#include "ready.h"
#include "relay.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WATCHED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};

/*
 * What the program was started with for the two signals the supervisor must
 * have at their usual settings, given back to the command.
 */
struct sigaction inherited_sigchld;
struct sigaction inherited_sigpipe;

/*
 * An ignored SIGCHLD would have the kernel collect the child unseen, and a
 * reader of standard output that goes away must not kill the supervisor.
 */
void take_signal_settings()
{
	struct sigaction action {};
	sigemptyset(&action.sa_mask);
	action.sa_handler = SIG_DFL;
	sigaction(SIGCHLD, &action, &inherited_sigchld);
	action.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &action, &inherited_sigpipe);
}

void give_back_signal_settings()
{
	sigaction(SIGCHLD, &inherited_sigchld, nullptr);
	sigaction(SIGPIPE, &inherited_sigpipe, nullptr);
}

void add_event(int queue, uintptr_t ident, short filter, unsigned short flags)
{
	struct kevent change;
	std::memset(&change, 0, sizeof change);
	change.ident = ident;
	change.filter = filter;
	change.flags = flags;
	if (kevent(queue, &change, 1, nullptr, 0, nullptr) == -1)
		err(1, "failed to register kevent");
}

void register_events(const supervisor_state *state, int queue)
{
	add_event(queue, static_cast<uintptr_t>(state->output_pipe[0]), EVFILT_READ, EV_ADD | EV_CLEAR);
	for (int signo : WATCHED_SIGNALS)
		add_event(queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
}

void close_descriptor(int *fd)
{
	if (*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

/* Under -H: the output file again by its name; a failed open keeps the old one. */
void reopen_output_file(supervisor_state *state)
{
	if (!state->reopen_on_sighup || state->output_file_fd < 0)
		return;
	int fd = open_output_file(state);
	if (fd == -1) {
		warn("open");
		return;
	}
	close(state->output_file_fd);
	state->output_file_fd = fd;
}

void stop_child(supervisor_state *state)
{
	if (state->run_state != RUN_WATCH)
		return;
	state->restart = false;
	state->run_state = RUN_STOPPING;
	if (state->child_pid > 0)
		kill(state->child_pid, SIGTERM);
}

void react_to_signal(supervisor_state *state, uintptr_t signo)
{
	switch (signo) {
	case SIGHUP:
		reopen_output_file(state);
		break;
	case SIGTERM:
		stop_child(state);
		break;
	case SIGCHLD:
		reap_children(state);
		break;
	default:
		break;
	}
}

/* One event off the queue; false when the wait timed out or was interrupted. */
bool next_event(int queue, const struct timespec *timeout, struct kevent *event)
{
	int n = kevent(queue, nullptr, 0, event, 1, timeout);
	if (n == -1 && errno != EINTR)
		err(1, "kevent wait");
	if (n <= 0)
		return false;
	if ((event->flags & EV_ERROR) != 0)
		errx(1, "Event error: %s", std::strerror(static_cast<int>(event->data)));
	return true;
}

struct timespec time_left(const struct timespec &deadline)
{
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
	if (left.tv_nsec < 0) {
		left.tv_nsec += 1000000000L;
		left.tv_sec--;
	}
	if (left.tv_sec < 0)
		left = {0, 0};
	return left;
}

/* The pause before the next child, on the new cycle's queue: SIGTERM and SIGHUP act at once. */
void wait_restart_delay(supervisor_state *state, int queue)
{
	struct timespec deadline {};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += state->restart_delay_secs;
	while (state->restart) {
		struct timespec left = time_left(deadline);
		struct kevent event {};
		if (next_event(queue, &left, &event)) {
			/* There is no child to reap. */
			if (event.filter == EVFILT_SIGNAL && event.ident != SIGCHLD)
				react_to_signal(state, event.ident);
		} else if (left.tv_sec == 0 && left.tv_nsec == 0) {
			return;
		}
	}
}

[[noreturn]] void wire_child(supervisor_state *state, int queue)
{
	close(queue);
	if ((state->output_mask & 2) != 0 && dup2(state->output_pipe[1], STDERR_FILENO) == -1)
		err(1, "dup2");
	if ((state->output_mask & 1) != 0 && dup2(state->output_pipe[1], STDOUT_FILENO) == -1)
		err(1, "dup2");
	if (state->output_pipe[1] != STDOUT_FILENO && state->output_pipe[1] != STDERR_FILENO)
		close(state->output_pipe[1]);
	close(state->output_pipe[0]);
	give_back_signal_settings();
	exec_command(state);
}

void run_child(supervisor_state *state, int queue)
{
	state->child_pid = fork();
	if (state->child_pid == -1) {
		warn("fork");
		state->run_state = RUN_ENDED;
		release_caller();
		return;
	}
	if (state->child_pid == 0)
		wire_child(state, queue);
	close_descriptor(&state->output_pipe[1]);
	setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
	/* The child keeps its copy until its pid is written; then the caller may go. */
	release_caller();
	setbuf(stdout, nullptr);
	dispatch_events(state, queue);
}

} // namespace

void run_supervisor(supervisor_state *state)
{
	take_signal_settings();
	for (bool first = true;; first = false) {
		state->run_state = RUN_WATCH;
		madvise(nullptr, 0, MADV_PROTECT);
		if (pipe(state->output_pipe) == -1)
			err(1, "pipe");
		int queue = kqueuex(KQUEUE_CLOEXEC);
		register_events(state, queue);
		/*
		 * Without a child pid file the caller may go now: its pid file is
		 * written, and a signal sent from here on waits in the queue.
		 */
		if (state->child_pidfile_handle == nullptr)
			release_caller();
		if (!first)
			wait_restart_delay(state, queue);
		if (state->run_state == RUN_WATCH)
			run_child(state, queue);
		state->run_state = RUN_ENDED;

		close_descriptor(&queue);
		close_descriptor(&state->output_pipe[0]);
		close_descriptor(&state->output_pipe[1]);
		if (!state->restart)
			tovrin_terminate(state);
	}
}

void dispatch_events(supervisor_state *state, int queue)
{
	/* Output left over from a turn is taken up again once the queue has nothing. */
	bool output_left = false;
	const struct timespec no_wait = {0, 0};
	while (state->run_state != RUN_ENDED) {
		struct kevent event {};
		if (!next_event(queue, output_left ? &no_wait : nullptr, &event)) {
			if (output_left)
				output_left = relay_output(state, readable_bytes(state->output_pipe[0]));
			continue;
		}
		if (event.filter == EVFILT_READ) {
			if (event.data > 0)
				output_left = relay_output(state, event.data);
		} else if (event.filter == EVFILT_SIGNAL) {
			react_to_signal(state, event.ident);
		}
	}
}

void reap_children(supervisor_state *state)
{
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid > 0 && pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			state->child_pid = -1;
			state->run_state = RUN_ENDED;
			drain_pipe(state);
			return;
		}
		if (pid == -1) {
			if (errno == EINTR)
				continue;
			warn("waitpid");
			return;
		}
		if (pid == 0)
			return;
	}
}
