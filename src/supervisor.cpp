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
#include "sink.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WATCHED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD};

/* How long a stop waits for stuck sinks without a kill timeout. */
constexpr int STOP_OUTPUT_SECS = 10;

/* What is left of a cycle's output once its child has ended. */
struct cycle_end {
	bool draining = false;         /* the child has ended: what it left in the pipe is taken */
	bool drained = false;          /* ... all of it, up to the sinks */
	std::int64_t drain_left = 0;   /* bytes of the pipe still to take */
	bool deadline_set = false;     /* the supervisor ends: the sinks have until then */
	struct timespec deadline {};
	bool given_up = false;
};
cycle_end ending;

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
	/* A FIFO without a reader fails here instead of keeping us from the queue. */
	int fd = open_output_file(state, O_NONBLOCK);
	if (fd == -1) {
		if (stderr_takes_message())
			warn("open");
		return;
	}
	replacing_output_file(state->output_file_fd);
	close(state->output_file_fd);
	state->output_file_fd = fd;
}

void stop_child(supervisor_state *state)
{
	/* Once the child has ended, and its output is still on its way, a stop means no restart. */
	if (state->run_state == RUN_ENDED)
		state->restart = false;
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

/*
 * The cycle ends once the child has ended and its output is delivered.
 * When the supervisor is to end then, stuck sinks get a bounded time.
 */
bool cycle_over(const supervisor_state *state)
{
	if (state->run_state != RUN_ENDED)
		return false;
	if (ending.given_up || !ending.draining || (ending.drained && sinks_idle()))
		return true;
	if (!state->restart && !ending.deadline_set) {
		clock_gettime(CLOCK_MONOTONIC, &ending.deadline);
		ending.deadline.tv_sec += state->kill_timeout_secs > 0 ? state->kill_timeout_secs : STOP_OUTPUT_SECS;
		ending.deadline_set = true;
	}
	return false;
}

void give_up_output(supervisor_state *state)
{
	const char *sink = drop_waiting_output(state);
	int secs = state->kill_timeout_secs > 0 ? state->kill_timeout_secs : STOP_OUTPUT_SECS;
	/* Standard error may be the very pipe that is stuck. */
	if (stderr_takes_message())
		warnx("%s: output not taken in %d s, dropped", sink != nullptr ? sink : "output", secs);
	ending.given_up = true;
}

} // namespace

void run_supervisor(supervisor_state *state)
{
	take_signal_settings();
	prepare_sinks(state);
	for (bool first = true;; first = false) {
		state->run_state = RUN_WATCH;
		madvise(nullptr, 0, MADV_PROTECT);
		if (pipe(state->output_pipe) == -1)
			err(1, "pipe");
		/* Room for a whole read: a flood then costs one read and one write per READ_SIZE. */
		pipe_room(state->output_pipe[0], static_cast<int>(READ_SIZE));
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
		forget_sink_watches();
		close_descriptor(&state->output_pipe[0]);
		close_descriptor(&state->output_pipe[1]);
		if (!state->restart)
			tovrin_terminate(state);
	}
}

void dispatch_events(supervisor_state *state, int queue)
{
	ending = cycle_end{};
	/* Output left over from a turn is taken up again once the queue has nothing and the sinks have room. */
	bool output_left = false;
	const struct timespec no_wait = {0, 0};
	while (!cycle_over(state)) {
		/* A sink may have room again without a report: a new output file after SIGHUP. */
		bool idle = sinks_idle() || flush_sinks(state);
		if (!idle)
			watch_sinks(queue, state);
		bool more = idle && (ending.draining ? !ending.drained : output_left);
		struct timespec left {};
		const struct timespec *timeout = nullptr;
		if (more) {
			timeout = &no_wait;
		} else if (ending.deadline_set) {
			left = time_left(ending.deadline);
			timeout = &left;
		}
		struct kevent event {};
		if (!next_event(queue, timeout, &event)) {
			if (more && ending.draining)
				ending.drained = drain_pipe(state, &ending.drain_left);
			else if (more)
				output_left = relay_output(state, readable_bytes(state->output_pipe[0]));
			else if (ending.deadline_set && left.tv_sec == 0 && left.tv_nsec == 0)
				give_up_output(state);
			continue;
		}
		if (event.filter == EVFILT_READ) {
			if (event.data > 0 && !ending.draining)
				output_left = relay_output(state, event.data);
		} else if (event.filter == EVFILT_WRITE) {
			sink_writable(event.ident);
			flush_sinks(state);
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
			ending.draining = true;
			ending.drain_left = readable_bytes(state->output_pipe[0]);
			ending.drained = drain_pipe(state, &ending.drain_left);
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
