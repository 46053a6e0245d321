/*
 * Supervision. Each cycle has its own pipe and event queue; the queue reports
 * the child's output, the signals that stop the supervisor (SIGTERM, SIGINT,
 * SIGQUIT), SIGHUP, SIGCHLD and the signals meant for the command (SIGUSR1,
 * SIGUSR2, SIGWINCH), also while the restart delay runs, so a stop asked for
 * between two children is not lost.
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
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Always watched; SIGINT and SIGQUIT also, unless the program was started ignoring them. */
constexpr int WATCHED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH};
constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT};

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
 * The signals whose disposition the supervisor sets for itself: SIGCHLD to
 * its default, so that the kernel does not collect the child unseen; every
 * other to ignored: a lost reader of standard output (SIGPIPE), a file-size
 * limit (SIGXFSZ) or a stray alarm must not kill the supervisor, and the
 * signals that its queue watches must not act by themselves. The command
 * gets back what the program was started with.
 */
constexpr int TAKEN_SIGNALS[] = {SIGCHLD, SIGPIPE, SIGXFSZ, SIGALRM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
struct sigaction inherited_actions[std::size(TAKEN_SIGNALS)];

void take_signal_settings()
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		struct sigaction action {};
		sigemptyset(&action.sa_mask);
		action.sa_handler = TAKEN_SIGNALS[i] == SIGCHLD ? SIG_DFL : SIG_IGN;
		sigaction(TAKEN_SIGNALS[i], &action, &inherited_actions[i]);
	}
}

void give_back_signal_settings()
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++)
		sigaction(TAKEN_SIGNALS[i], &inherited_actions[i], nullptr);
}

/* What the supervisor cannot go on without: while the caller waits, it learns of it. */
[[noreturn]] void supervisor_failed(supervisor_state *state, const char *what)
{
	report_start_failure("%s", what);
	tovrin_terminate(state);
}

/*
 * A process started with SIGINT or SIGQUIT ignored (a background job of a
 * shell) keeps it ignored, and so does its command: such a signal stops nothing.
 */
bool started_ignoring(int signo)
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		if (TAKEN_SIGNALS[i] == signo)
			return inherited_actions[i].sa_handler == SIG_IGN;
	}
	return false;
}

/*
 * The current child's run: when it was forked, and, once it was sent its
 * stop signal under -k, when SIGKILL follows. The timer runs as the timeout
 * of the waits on the cycle's queue.
 */
struct timespec child_started;
struct timespec kill_deadline;
bool kill_timer_running = false;
/* Under -b: the pause after the next child that fails early; 0 until the first. */
int backoff_pause_secs = 0;
bool last_child_ran_long = false;

bool add_event(int queue, uintptr_t ident, short filter, unsigned short flags)
{
	struct kevent change;
	std::memset(&change, 0, sizeof change);
	change.ident = ident;
	change.filter = filter;
	change.flags = flags;
	return kevent(queue, &change, 1, nullptr, 0, nullptr) != -1;
}

void register_events(supervisor_state *state, int queue)
{
	bool added = add_event(queue, static_cast<uintptr_t>(state->output_pipe[0]), EVFILT_READ, EV_ADD | EV_CLEAR);
	for (int signo : WATCHED_SIGNALS)
		added = added && add_event(queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	for (int signo : STOP_SIGNALS) {
		if (!started_ignoring(signo))
			added = added && add_event(queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	}
	if (child_report_descriptor() >= 0)
		added = added && add_event(queue, static_cast<uintptr_t>(child_report_descriptor()), EVFILT_READ,
					   EV_ADD | EV_CLEAR);
	if (!added)
		supervisor_failed(state, "failed to register kevent");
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

struct timespec time_left(const struct timespec &deadline);

bool is_stop_signal(uintptr_t signo)
{
	return signo == SIGTERM || signo == SIGINT || signo == SIGQUIT;
}

/* Under -g every signal for the command goes to its whole process group. */
pid_t signal_target(const supervisor_state *state)
{
	return state->process_group ? -state->child_pid : state->child_pid;
}

void start_kill_timer(const supervisor_state *state)
{
	if (state->kill_timeout_secs <= 0)
		return;
	clock_gettime(CLOCK_MONOTONIC, &kill_deadline);
	kill_deadline.tv_sec += state->kill_timeout_secs;
	kill_timer_running = true;
}

bool kill_timer_expired()
{
	if (!kill_timer_running)
		return false;
	struct timespec left = time_left(kill_deadline);
	return left.tv_sec == 0 && left.tv_nsec == 0;
}

/* The wait's timeout while the kill timer runs, at most limit; limit itself otherwise. */
const struct timespec *kill_timer_wait(const struct timespec *limit, struct timespec *room)
{
	if (!kill_timer_running)
		return limit;
	*room = time_left(kill_deadline);
	if (limit != nullptr && (limit->tv_sec < room->tv_sec ||
				 (limit->tv_sec == room->tv_sec && limit->tv_nsec < room->tv_nsec)))
		*room = *limit;
	return room;
}

/* The child gets the signal that stopped the supervisor: SIGTERM, SIGINT or SIGQUIT. */
void stop_child(supervisor_state *state, int signo)
{
	/* Once the child has ended, and its output is still on its way, a stop means no restart. */
	if (state->run_state == RUN_ENDED)
		state->restart = false;
	if (state->run_state != RUN_WATCH)
		return;
	state->restart = false;
	state->run_state = RUN_STOPPING;
	if (state->child_pid > 0) {
		kill(signal_target(state), signo);
		start_kill_timer(state);
	}
}

void kill_stuck_child(const supervisor_state *state)
{
	kill_timer_running = false;
	if (state->child_pid <= 0)
		return;
	kill(signal_target(state), SIGKILL);
	if (stderr_takes_message())
		warnx("child %d did not stop in %d s: killed", static_cast<int>(state->child_pid), state->kill_timeout_secs);
}

/* Meant for the command; with no child (between two children) it is dropped. */
void pass_on(const supervisor_state *state, int signo)
{
	if (state->child_pid > 0)
		kill(signal_target(state), signo);
}

/*
 * Whatever has ended besides a watched child: under -g the command's orphans
 * come here, and as the first process of a PID namespace every orphan in it.
 */
void reap_strays()
{
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid == 0 || (pid == -1 && errno != EINTR))
			return;
	}
}

void react_to_signal(supervisor_state *state, uintptr_t signo)
{
	switch (signo) {
	case SIGHUP:
		reopen_output_file(state);
		break;
	case SIGTERM:
	case SIGINT:
	case SIGQUIT:
		stop_child(state, static_cast<int>(signo));
		break;
	case SIGUSR1:
	case SIGUSR2:
	case SIGWINCH:
		pass_on(state, static_cast<int>(signo));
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
void wait_restart_delay(supervisor_state *state, int queue, int secs)
{
	struct timespec deadline {};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += secs;
	/* What ended together with the last child; its SIGCHLD was taken with the child's. */
	reap_strays();
	while (state->restart) {
		struct timespec left = time_left(deadline);
		struct kevent event {};
		if (next_event(queue, &left, &event)) {
			/* There is no child to reap, only what was left to us. */
			if (event.filter == EVFILT_SIGNAL && event.ident == SIGCHLD)
				reap_strays();
			else if (event.filter == EVFILT_SIGNAL)
				react_to_signal(state, event.ident);
		} else if (left.tv_sec == 0 && left.tv_nsec == 0) {
			return;
		}
	}
}

/*
 * Under -b the pause doubles after each child that ran less than the
 * maximum, up to it; a child that ran longer starts it over.
 */
int restart_pause(const supervisor_state *state)
{
	if (state->restart_backoff_max_secs <= 0)
		return state->restart_delay_secs;
	if (last_child_ran_long || backoff_pause_secs == 0)
		backoff_pause_secs = state->restart_delay_secs;
	int pause = backoff_pause_secs;
	if (!last_child_ran_long) {
		long long doubled = 2LL * pause;
		backoff_pause_secs = doubled < state->restart_backoff_max_secs ? static_cast<int>(doubled)
									   : state->restart_backoff_max_secs;
	}
	return pause;
}

void note_child_end(supervisor_state *state, int status)
{
	kill_timer_running = false;
	state->last_child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	time_t ran = now.tv_sec - child_started.tv_sec - (now.tv_nsec < child_started.tv_nsec ? 1 : 0);
	last_child_ran_long = ran >= state->restart_backoff_max_secs;
}

bool group_alive(pid_t group)
{
	reap_strays();
	return kill(-group, 0) == 0;
}

/*
 * Under -g: what the child left of its process group is told to stop, and
 * the cycle ends once the group is empty, or once SIGKILL has gone out under
 * -k. Orphans come to the supervisor as their reaper and are collected here.
 */
void end_process_group(supervisor_state *state, int queue, pid_t group)
{
	if (!group_alive(group) || kill(-group, SIGTERM) == -1)
		return;
	start_kill_timer(state);
	/* A member whose end sends no SIGCHLD here (its parent is in the group) is noticed by looking again. */
	const struct timespec recheck = {0, 100000000L};
	while (group_alive(group)) {
		if (kill_timer_expired()) {
			kill_timer_running = false;
			kill(-group, SIGKILL);
			if (stderr_takes_message())
				warnx("process group %d did not stop in %d s: killed", static_cast<int>(group),
				      state->kill_timeout_secs);
			return;
		}
		struct timespec room {};
		struct kevent event {};
		if (!next_event(queue, kill_timer_wait(&recheck, &room), &event) || event.filter != EVFILT_SIGNAL)
			continue;
		if (event.ident == SIGCHLD)
			reap_strays();
		else if (is_stop_signal(event.ident))
			state->restart = false;
		else
			react_to_signal(state, event.ident);
	}
	kill_timer_running = false;
}

[[noreturn]] void wire_child(supervisor_state *state, int queue)
{
	/* On both sides of the fork: no signal for the group can come before it exists. */
	if (state->process_group)
		setpgid(0, 0);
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

/*
 * What the first child reported: once it is the command, the caller may go;
 * if it failed before, the start has failed: no restart, and the caller
 * hears why. The child ends right after its report.
 */
void take_start_report(supervisor_state *state)
{
	if (!child_became_command()) {
		int status = 0;
		pid_t waited = -1;
		while (state->child_pid > 0 && (waited = waitpid(state->child_pid, &status, 0)) == -1 && errno == EINTR) {
		}
		if (waited > 0)
			note_child_end(state, status);
		state->child_pid = -1;
		tovrin_terminate(state);
	}
	release_caller();
}

void run_child(supervisor_state *state, int queue)
{
	state->child_pid = fork();
	if (state->child_pid == -1) {
		if (start_awaited())
			supervisor_failed(state, "fork");
		warn("fork");
		state->run_state = RUN_ENDED;
		last_child_ran_long = false;
		return;
	}
	if (state->child_pid == 0)
		wire_child(state, queue);
	clock_gettime(CLOCK_MONOTONIC, &child_started);
	pid_t group = state->child_pid;
	if (state->process_group)
		setpgid(group, group);
	close_descriptor(&state->output_pipe[1]);
	setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
	setbuf(stdout, nullptr);
	dispatch_events(state, queue);
	if (state->process_group)
		end_process_group(state, queue, group);
	/* A child that ended before its report was taken off the queue. */
	take_start_report(state);
}

/* How long a supervisor that is to end waits for stuck sinks: the kill timeout, if there is one. */
int stop_output_secs(const supervisor_state *state)
{
	return state->kill_timeout_secs > 0 ? state->kill_timeout_secs : STOP_OUTPUT_SECS;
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
		ending.deadline.tv_sec += stop_output_secs(state);
		ending.deadline_set = true;
	}
	return false;
}

void give_up_output(supervisor_state *state)
{
	const char *sink = drop_waiting_output(state);
	int secs = stop_output_secs(state);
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
	if (state->process_group && procctl(P_PID, 0, PROC_REAP_ACQUIRE, nullptr) == -1)
		warn("procctl");
	for (bool first = true;; first = false) {
		state->run_state = RUN_WATCH;
		madvise(nullptr, 0, MADV_PROTECT);
		if (pipe(state->output_pipe) == -1)
			supervisor_failed(state, "pipe");
		/* Room for a whole read: a flood then costs one read and one write per READ_SIZE. */
		pipe_room(state->output_pipe[0], static_cast<int>(READ_SIZE));
		int queue = kqueuex(KQUEUE_CLOEXEC);
		if (queue == -1)
			supervisor_failed(state, "kqueue");
		/* The first child's report comes on the queue too, so signals are seen while it starts. */
		if (!prepare_child_wait())
			supervisor_failed(state, "pipe");
		register_events(state, queue);
		if (!first)
			wait_restart_delay(state, queue, restart_pause(state));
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
		struct timespec room {};
		bool taken = next_event(queue, kill_timer_wait(timeout, &room), &event);
		if (kill_timer_expired())
			kill_stuck_child(state);
		if (!taken) {
			if (more && ending.draining)
				ending.drained = drain_pipe(state, &ending.drain_left);
			else if (more)
				output_left = relay_output(state, readable_bytes(state->output_pipe[0]));
			else if (ending.deadline_set && left.tv_sec == 0 && left.tv_nsec == 0)
				give_up_output(state);
			continue;
		}
		if (event.filter == EVFILT_READ) {
			if (static_cast<int>(event.ident) == child_report_descriptor())
				take_start_report(state);
			else if (event.data > 0 && !ending.draining)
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
			note_child_end(state, status);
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
