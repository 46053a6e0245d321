/*
 * Supervision: the supervisor's whole life as one machine. One event queue
 * reports the child's output, the sinks' room, the first child's start
 * report and the signals; the deadlines of the run come as events too; and
 * one table says, for every phase and every event, what is done.
 */
#include "supervisor.h"

#include "launch.h"
#include "main.h"
#include "ready.h"
#include "output_file.h"
#include "readiness.h"
#include "relay.h"
#include "sink.h"
#include "status.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <iterator>
#include <numeric>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Always watched; SIGINT and SIGQUIT also, unless the program was started ignoring them. */
constexpr int WATCHED_SIGNALS[] = {SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGWINCH};
constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT};

/* How long an end waits for stuck sinks, and for a group's members, without a kill timeout. */
constexpr int STOP_OUTPUT_SECS = 10;

/*
 * A child that ends closes its readiness descriptor a moment before its end
 * is seen here; its end, when it comes in this time, is the better reason.
 */
constexpr long READY_CLOSE_GRACE_NSECS = 100000000L;

/* A group member whose end sends no SIGCHLD here (its parent is in the group) is noticed by looking again. */
constexpr long GROUP_RECHECK_NSECS = 100000000L;

/*
 * The signals whose disposition the supervisor sets for itself: SIGCHLD to
 * its default, so that the kernel does not collect the child unseen; every
 * other to ignored: a lost reader of standard output (SIGPIPE), a file-size
 * limit (SIGXFSZ) or a stray alarm must not kill the supervisor, and the
 * signals that its queue watches must not act by themselves; nor may the
 * terminal stop it (SIGTTOU) when it hands the terminal to the command's
 * group and takes it back. The command gets back what the program was
 * started with.
 */
constexpr int TAKEN_SIGNALS[] = {SIGCHLD, SIGPIPE, SIGXFSZ, SIGALRM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGTTOU};

/*
 * A new program starts with each signal either ignored or at its default
 * (handlers do not survive an exec), so one bit per signal is all there is
 * to give back, and an idle supervisor's statics stay a page smaller.
 */
bool started_ignored[std::size(TAKEN_SIGNALS)];

void set_disposition(int signo, void (*handler)(int))
{
	struct sigaction action {};
	sigemptyset(&action.sa_mask);
	action.sa_handler = handler;
	sigaction(signo, &action, nullptr);
}

void take_signal_settings()
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		struct sigaction inherited {};
		sigaction(TAKEN_SIGNALS[i], nullptr, &inherited);
		started_ignored[i] = inherited.sa_handler == SIG_IGN;
		set_disposition(TAKEN_SIGNALS[i], TAKEN_SIGNALS[i] == SIGCHLD ? SIG_DFL : SIG_IGN);
	}
}

void give_back_signal_settings()
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++)
		set_disposition(TAKEN_SIGNALS[i], started_ignored[i] ? SIG_IGN : SIG_DFL);
}

/*
 * A process started with SIGINT or SIGQUIT ignored (a background job of a
 * shell) keeps it ignored, and so does its command: such a signal stops nothing.
 */
bool started_ignoring(int signo)
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		if (TAKEN_SIGNALS[i] == signo)
			return started_ignored[i];
	}
	return false;
}

[[noreturn]] void end_after_failure(supervisor_state *state);

/* What the supervisor cannot go on without: while the caller waits, it learns of it. */
[[noreturn]] void supervisor_failed(supervisor_state *state, const char *what)
{
	report_start_failure("%s", what);
	end_after_failure(state);
}

/* ---- Time ---- */

struct timespec now()
{
	struct timespec at {};
	clock_gettime(CLOCK_MONOTONIC, &at);
	return at;
}

/* What is left until at; zero once it has passed. */
struct timespec time_left(const struct timespec &at)
{
	struct timespec from = now();
	struct timespec left = {at.tv_sec - from.tv_sec, at.tv_nsec - from.tv_nsec};
	if (left.tv_nsec < 0) {
		left.tv_nsec += 1000000000L;
		left.tv_sec--;
	}
	if (left.tv_sec < 0)
		left = {0, 0};
	return left;
}

bool earlier(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void set_deadline(deadline *d, time_t secs, long nsecs = 0)
{
	d->at = now();
	d->at.tv_sec += secs;
	d->at.tv_nsec += nsecs;
	if (d->at.tv_nsec >= 1000000000L) {
		d->at.tv_nsec -= 1000000000L;
		d->at.tv_sec++;
	}
	d->set = true;
}

/* Whether the deadline has come; a deadline that has come is taken, as its event. */
bool take_due(deadline *d)
{
	if (!d->set)
		return false;
	struct timespec left = time_left(d->at);
	if (left.tv_sec != 0 || left.tv_nsec != 0)
		return false;
	d->set = false;
	return true;
}

/* ---- The queue ---- */

bool change_event(int queue, uintptr_t ident, short filter, unsigned short flags)
{
	struct kevent change;
	std::memset(&change, 0, sizeof change);
	change.ident = ident;
	change.filter = filter;
	change.flags = flags;
	return kevent(queue, &change, 1, nullptr, 0, nullptr) != -1;
}

void watch_descriptor(supervisor_state *state, int fd)
{
	if (!change_event(state->run.queue, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_CLEAR))
		supervisor_failed(state, "failed to register kevent");
}

/* Before a watched descriptor is closed; one that was never watched is no error. */
void forget_descriptor(const supervisor_state *state, int fd)
{
	if (fd >= 0)
		(void)change_event(state->run.queue, static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE);
}

void open_queue(supervisor_state *state)
{
	state->run.queue = kqueuex(KQUEUE_CLOEXEC);
	if (state->run.queue == -1)
		supervisor_failed(state, "kqueue");
	bool added = true;
	for (int signo : WATCHED_SIGNALS)
		added = added && change_event(state->run.queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	for (int signo : STOP_SIGNALS) {
		if (!started_ignoring(signo))
			added = added &&
				change_event(state->run.queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	}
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

/* ---- The child's side ---- */

/* Under -g every signal for the command goes to its whole process group. */
pid_t signal_target(const supervisor_state *state)
{
	return state->process_group ? -state->child_pid : state->child_pid;
}

/*
 * A stopped process acts on a signal that ends it only once it is
 * continued: whatever is told to stop is continued too.
 */
void signal_and_continue(pid_t target, int signo)
{
	kill(target, signo);
	kill(target, SIGCONT);
}

/* A failure may end the supervisor while a child runs: the child is stopped, not left unwatched. */
[[noreturn]] void end_after_failure(supervisor_state *state)
{
	if (state->child_pid > 0)
		signal_and_continue(signal_target(state), state->stop_signal);
	tovrin_terminate(state);
}

/*
 * Under -g in the foreground of a terminal, the command's group gets the
 * terminal, so that the command can read it instead of being stopped by
 * SIGTTIN, and the interrupt character reaches the command.
 */
bool terminal_for_group(const supervisor_state *state)
{
	return state->process_group && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

/* Back to the supervisor's group, if the command's group still has it; whether it had. */
bool take_terminal_back(const supervisor_state *state)
{
	if (!state->run.terminal_handed || tcgetpgrp(STDIN_FILENO) != state->run.group)
		return false;
	tcsetpgrp(STDIN_FILENO, getpgrp());
	return true;
}

/* In the child the pipe's write end is left only as its standard output or error, if at all. */
void wire_output_streams(supervisor_state *state)
{
	if ((state->output_mask & 2) != 0 && dup2(state->output_pipe[1], STDERR_FILENO) == -1)
		err(1, "dup2");
	if ((state->output_mask & 1) != 0 && dup2(state->output_pipe[1], STDOUT_FILENO) == -1)
		err(1, "dup2");
	if (state->output_pipe[1] != STDOUT_FILENO && state->output_pipe[1] != STDERR_FILENO)
		close(state->output_pipe[1]);
	close_descriptor(&state->output_pipe[0]);
	state->output_pipe[1] = (state->output_mask & 1) != 0   ? STDOUT_FILENO
				: (state->output_mask & 2) != 0 ? STDERR_FILENO
								: -1;
}

/* In the forked child: what of the supervisor it must not keep, given back step by step. */
[[noreturn]] void become_child(supervisor_state *state)
{
	/* On both sides of the fork: no signal for the group can come before it exists. */
	if (state->process_group)
		setpgid(0, 0);
	if (state->run.terminal_handed)
		tcsetpgrp(STDIN_FILENO, getpgrp());
	report_start_to_supervisor();
	close(state->run.queue);
	give_back_caller_stderr();
	wire_output_streams(state);
	hand_ready_channel_to_child(state);
	give_back_signal_settings();
	drop_inherited_protection();
	exec_command(state);
}

/* ---- Phases ---- */

bool another_child_follows(const supervisor_state *state)
{
	return state->restart && !state->run.stop_asked && !state->run.gave_up;
}

/* The state the status file names: between two children, or on the way to the end, no child is up. */
const char *shown_state(const supervisor_state *state)
{
	switch (state->run.phase) {
	case PHASE_STARTING:
		return "starting";
	case PHASE_RUNNING:
		return "running";
	case PHASE_PAUSING:
		return "pausing";
	case PHASE_ENDED:
		return state->run.gave_up ? "gave-up" : "stopped";
	case PHASE_STOPPING:
		return "stopping";
	default:
		return another_child_follows(state) ? "pausing" : "stopping";
	}
}

/* The phase, and the run state that the rest of the program reads. */
void enter(supervisor_state *state, int phase)
{
	state->run.phase = phase;
	switch (phase) {
	case PHASE_STARTING:
	case PHASE_RUNNING:
		state->run_state = RUN_WATCH;
		break;
	case PHASE_STOPPING:
		state->run_state = RUN_STOPPING;
		break;
	default:
		state->run_state = RUN_ENDED;
		break;
	}
	show_status(state, shown_state(state));
}

/* How long a supervisor that is to end waits for stuck sinks or a group's members: the kill timeout, if there is one. */
int stop_output_secs(const supervisor_state *state)
{
	return state->kill_timeout_secs > 0 ? state->kill_timeout_secs : STOP_OUTPUT_SECS;
}

void start_kill_timer(supervisor_state *state)
{
	if (state->kill_timeout_secs > 0)
		set_deadline(&state->run.kill_due, state->kill_timeout_secs);
}

/* The child is told to stop, and SIGKILL follows under -k. */
void send_stop(supervisor_state *state, int signo)
{
	enter(state, PHASE_STOPPING);
	if (state->child_pid > 0) {
		signal_and_continue(signal_target(state), signo);
		start_kill_timer(state);
	}
}

/*
 * Under -b the pause doubles after each child that ran less than the
 * maximum, up to it; a child that ran longer starts it over: the delay
 * again, and doubling from there.
 */
int restart_pause(supervisor_state *state)
{
	supervision_run *run = &state->run;
	if (state->restart_backoff_max_secs <= 0)
		return state->restart_delay_secs;
	if (run->last_child_ran_long || run->backoff_pause_secs == 0)
		run->backoff_pause_secs = state->restart_delay_secs;
	int pause = run->backoff_pause_secs;
	long long doubled = 2LL * pause;
	run->backoff_pause_secs = doubled < state->restart_backoff_max_secs ? static_cast<int>(doubled)
									: state->restart_backoff_max_secs;
	return pause;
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

/* A zombie whose parent never waits for it is no member that could hold the group's end. */
bool group_alive(pid_t group)
{
	reap_strays();
	return group_has_live_member(group);
}

/*
 * Until the next child writes its own, the child pid file is empty (its
 * lock kept) and the title names no child: a dead child's pid may soon be
 * another process's.
 */
void forget_child_pid(supervisor_state *state)
{
	if (state->child_pidfile_handle != nullptr && ftruncate(pidfile_fileno(state->child_pidfile_handle), 0) == -1)
		warn("pidfile ``%s''", state->child_pidfile);
	setproctitle("%s", state->title);
}

void note_child_end(supervisor_state *state, int status)
{
	supervision_run *run = &state->run;
	run->kill_due.set = false;
	state->last_child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	run->child_wait_status = status;
	struct timespec at = now();
	time_t ran = at.tv_sec - run->child_started.tv_sec - (at.tv_nsec < run->child_started.tv_nsec ? 1 : 0);
	run->last_child_ran_long = ran >= state->restart_backoff_max_secs;
	run->ended_child = state->child_pid;
	run->end_untold = true;
	run->children_ended++;
	state->child_pid = -1;
	forget_child_pid(state);
	/* The interrupt character reached the command's group, not the supervisor: it meant the supervisor too. */
	if (take_terminal_back(state) && WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
		run->stop_asked = true;
}

/*
 * Under a restart option, the end of a child that the supervisor did not
 * stop is told, after its output, with what follows it.
 */
void tell_end(supervisor_state *state, int restart_in_secs)
{
	supervision_run *run = &state->run;
	if (run->end_untold && state->restart && !run->stop_asked)
		tell_child_end(state, run->ended_child, run->child_wait_status, restart_in_secs);
	run->end_untold = false;
}

void close_cycle_pipe(supervisor_state *state)
{
	forget_descriptor(state, state->output_pipe[0]);
	close_descriptor(&state->output_pipe[0]);
	close_descriptor(&state->output_pipe[1]);
}

/* The child's life is over and its output delivered: the next child after a pause, or the end. */
void end_of_child(supervisor_state *state)
{
	supervision_run *run = &state->run;
	close_cycle_pipe(state);
	run->output_left = false;
	run->drained = false;
	run->drain_left = 0;
	run->kill_due.set = run->output_due.set = run->recheck.set = false;
	if (!another_child_follows(state)) {
		tell_end(state, GIVING_UP);
		enter(state, PHASE_ENDED);
		tovrin_terminate(state);
	}
	int pause = restart_pause(state);
	tell_end(state, pause);
	enter(state, PHASE_PAUSING);
	/* What ended together with the last child; its SIGCHLD was taken with the child's. */
	reap_strays();
	set_deadline(&run->pause_over, pause);
}

/* To a waiting caller: what happened to a child, then how it ended, as its wait status says. */
void report_how_it_ended(const char *what, int status)
{
	if (WIFSIGNALED(status))
		report_start_failurex("%s: killed by signal %d", what, WTERMSIG(status));
	else
		report_start_failurex("%s: exit status %d", what, WEXITSTATUS(status));
}

/* ---- Readiness ---- */

bool readiness_reported(const supervisor_state *state)
{
	return state->ready_mode != READY_NONE;
}

/* fd:N: the current child's pipe, once it has said what it had to say or the child has ended. */
void close_ready_pipe(supervisor_state *state)
{
	if (state->ready_mode != READY_FD || state->run.ready_read < 0)
		return;
	forget_descriptor(state, state->run.ready_read);
	close_descriptor(&state->run.ready_read);
}

/* The child is ready; the first one to be lets the caller go and tells the service manager. */
void child_is_ready(supervisor_state *state)
{
	supervision_run *run = &state->run;
	run->ready = true;
	run->ready_due.set = false;
	/* Before the caller goes: the status file says running by the time it returns. */
	if (run->phase == PHASE_STARTING)
		enter(state, PHASE_RUNNING);
	if (run->ready_announced)
		return;
	run->ready_announced = true;
	announce_ready();
	release_caller();
}

/*
 * A child that will not be ready is stopped as at SIGTERM (-k applies).
 * While the caller waits, the start has failed: it hears why, and nothing
 * follows; a later child's end is an ordinary one.
 */
void stop_unready_child(supervisor_state *state, const char *why)
{
	supervision_run *run = &state->run;
	run->ready_due.set = false;
	close_ready_pipe(state);
	if (start_awaited()) {
		report_start_failurex("%s", why);
		run->start_failed = true;
		run->stop_asked = true;
	} else if (stderr_takes_message()) {
		warnx("%s", why);
	}
	send_stop(state, state->stop_signal);
}

/* The child has ended: if it never was ready, a waiting caller hears so, and nothing follows. */
void note_end_before_ready(supervisor_state *state)
{
	supervision_run *run = &state->run;
	/* It may have said so just before it ended: its end can come off the queue first. */
	long long extend_usecs = -1;
	if (!run->ready && run->ready_read >= 0 && !run->ready_closed &&
	    read_ready_reports(state, run->ready_read, &extend_usecs) == READY_NEWS_READY)
		child_is_ready(state);
	run->ready_due.set = false;
	close_ready_pipe(state);
	if (run->ready || !readiness_reported(state) || !start_awaited() || run->start_failed)
		return;
	report_how_it_ended("command ended before it was ready", run->child_wait_status);
	run->start_failed = true;
	run->stop_asked = true;
}

/* Before each fork under -w: the child's channel, watched, and the time it has. */
void prepare_ready_report(supervisor_state *state)
{
	supervision_run *run = &state->run;
	run->ready = false;
	run->ready_closed = false;
	if (!readiness_reported(state))
		return;
	int channel = open_ready_channel(state, run->ready_read);
	if (channel == -1)
		supervisor_failed(state, state->ready_mode == READY_FD ? "pipe" : "notify socket");
	if (channel != run->ready_read) {
		run->ready_read = channel;
		watch_descriptor(state, channel);
	}
	set_deadline(&run->ready_due, state->ready_timeout_secs);
	run->ready_from = now();
	run->ready_extended = false;
}

/*
 * What the first child reported: once it is the command, the caller may go;
 * if it failed before, the start has failed: no restart, and the caller
 * (under -F, the supervisor's own standard error) hears why. The child ends
 * right after its report.
 */
void take_start_report(supervisor_state *state)
{
	int report = child_report_descriptor();
	if (report < 0)
		return;
	forget_descriptor(state, report);
	bool became_command = child_became_command();
	if (!became_command) {
		int status = 0;
		pid_t waited = -1;
		while (state->child_pid > 0 && (waited = waitpid(state->child_pid, &status, 0)) == -1 && errno == EINTR) {
		}
		if (waited > 0)
			note_child_end(state, status);
		state->child_pid = -1;
		if (child_ended_without_word())
			report_how_it_ended("child ended before it became the command", state->run.child_wait_status);
		enter(state, PHASE_ENDED);
		tovrin_terminate(state);
	}
	if (!readiness_reported(state))
		child_is_ready(state);
}

void open_cycle_pipe(supervisor_state *state)
{
	if (pipe(state->output_pipe) == -1)
		supervisor_failed(state, "pipe");
	size_child_pipe(state->output_pipe[0]);
	watch_descriptor(state, state->output_pipe[0]);
}

void start_child(supervisor_state *state)
{
	supervision_run *run = &state->run;
	madvise(nullptr, 0, MADV_PROTECT);
	open_cycle_pipe(state);
	run->terminal_handed = terminal_for_group(state);
	prepare_ready_report(state);
	/* The first child's report comes on the queue too, so signals are seen while it starts. */
	if (!prepare_child_wait())
		supervisor_failed(state, "pipe");
	if (child_report_descriptor() >= 0)
		watch_descriptor(state, child_report_descriptor());
	state->child_pid = fork();
	if (state->child_pid == -1) {
		if (start_awaited())
			supervisor_failed(state, "fork");
		warn("fork");
		run->last_child_ran_long = false;
		end_of_child(state);
		return;
	}
	if (state->child_pid == 0)
		become_child(state);
	child_report_forked();
	ready_channel_forked();
	run->children_started++;
	run->child_started = now();
	run->group = state->child_pid;
	if (state->process_group)
		setpgid(run->group, run->group);
	/* On both sides of the fork, as for the group: the command may read at once. */
	if (run->terminal_handed)
		tcsetpgrp(STDIN_FILENO, run->group);
	close_descriptor(&state->output_pipe[1]);
	setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
	bool starting = child_report_descriptor() >= 0 || readiness_reported(state);
	if (!starting)
		child_is_ready(state);
	enter(state, starting ? PHASE_STARTING : PHASE_RUNNING);
}

/* Output moved: the relay's memory goes back only once it has rested from now on. */
void output_moved(supervisor_state *state)
{
	if (relay_holds_memory())
		set_deadline(&state->run.rest_due, RELAY_REST_SECS);
}

/* The child has ended: what it left in the pipe goes to the sinks, with bounded time if nothing follows. */
void begin_draining(supervisor_state *state)
{
	supervision_run *run = &state->run;
	enter(state, PHASE_DRAINING);
	run->kill_due.set = run->recheck.set = false;
	run->drain_left = readable_bytes(state->output_pipe[0]);
	run->drained = drain_pipe(state, &run->drain_left);
	output_moved(state);
	if (!another_child_follows(state))
		set_deadline(&run->output_due, stop_output_secs(state));
}

/*
 * Under -g: what the child left of its process group is told to stop; its
 * output is still read, and the group is looked at again until it is empty
 * or SIGKILL has gone out, after the kill timeout or, without one, the
 * bound of every end. Orphans come to the supervisor as their reaper and
 * are collected here.
 */
void begin_group_end(supervisor_state *state)
{
	supervision_run *run = &state->run;
	if (!group_alive(run->group) || kill(-run->group, state->stop_signal) == -1) {
		begin_draining(state);
		return;
	}
	kill(-run->group, SIGCONT);
	enter(state, PHASE_ENDING_GROUP);
	set_deadline(&run->kill_due, stop_output_secs(state));
	set_deadline(&run->recheck, 0, GROUP_RECHECK_NSECS);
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
			warn("open %s", state->output_file);
		return;
	}
	if (!rotatable_output_file(state, fd)) {
		bool renamed = renamed_since_opened(state, fd);
		close(fd);
		if (stderr_takes_message() && renamed)
			warnx("%s was renamed while it was reopened", state->output_file);
		else if (stderr_takes_message())
			warnx("cannot rotate %s: not a regular file", state->output_file);
		return;
	}
	replacing_output_file(state->output_file_fd);
	close(state->output_file_fd);
	state->output_file_fd = fd;
	output_file_taken(state, fd);
}

/* ---- Events ---- */

enum supervisor_event : int {
	EVENT_OUTPUT,       /* the pipe reported bytes */
	EVENT_QUIET,        /* the queue has nothing, the sinks are idle, and output waits in the pipe */
	EVENT_SINK_ROOM,    /* a sink that output waits for can take more */
	EVENT_START_REPORT, /* the first child's report: it became the command, or why not */
	EVENT_HANGUP,       /* SIGHUP */
	EVENT_STOP,         /* SIGTERM, SIGINT or SIGQUIT */
	EVENT_PASS_ON,      /* SIGUSR1, SIGUSR2 or SIGWINCH: meant for the command */
	EVENT_CHILD_END,    /* the child was reaped */
	EVENT_ORPHAN_END,   /* something else was reaped */
	EVENT_KILL_DUE,     /* -k: the time after the stop signal has run out */
	EVENT_PAUSE_OVER,   /* the restart delay has run out */
	EVENT_OUTPUT_DUE,   /* the time the sinks had at the end has run out */
	EVENT_RECHECK,      /* -g: time to look at the group again */
	EVENT_REST,         /* the output has rested since the relay last took memory for it */
	EVENT_READY_REPORT, /* -w: the child's readiness channel has news */
	EVENT_READY_DUE,    /* -w: the child's time to be ready has run out */
	EVENT_COUNT,
};

/* The SIGCHLD reaction: collects what has ended; whether the child was among it. */
bool reap_children(supervisor_state *state)
{
	bool ended = false;
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid > 0 && pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			note_child_end(state, status);
			ended = true;
			continue;
		}
		if (pid == -1 && errno == EINTR)
			continue;
		/* ECHILD: nothing is left to collect, which is no fault. */
		if (pid == -1 && errno != ECHILD)
			warn("waitpid");
		if (pid <= 0)
			return ended;
	}
}

/* What a queue report means; false for a report that asks for nothing (the pipe's end of file). */
bool classify(supervisor_state *state, const struct kevent &report, supervisor_event *event)
{
	if (report.filter == EVFILT_READ) {
		if (static_cast<int>(report.ident) == child_report_descriptor())
			*event = EVENT_START_REPORT;
		else if (static_cast<int>(report.ident) == state->run.ready_read)
			*event = EVENT_READY_REPORT;
		else if (report.data > 0)
			*event = EVENT_OUTPUT;
		else
			return false;
		return true;
	}
	if (report.filter == EVFILT_WRITE) {
		*event = EVENT_SINK_ROOM;
		return true;
	}
	if (report.filter != EVFILT_SIGNAL)
		return false;
	switch (report.ident) {
	case SIGHUP:
		*event = EVENT_HANGUP;
		return true;
	case SIGTERM:
	case SIGINT:
	case SIGQUIT:
		*event = EVENT_STOP;
		return true;
	case SIGUSR1:
	case SIGUSR2:
	case SIGWINCH:
		*event = EVENT_PASS_ON;
		return true;
	case SIGCHLD:
		*event = reap_children(state) ? EVENT_CHILD_END : EVENT_ORPHAN_END;
		return true;
	default:
		return false;
	}
}

/* Output that waits for the queue to be quiet: a turn's rest, or the drain once the sinks are idle. */
bool quiet_work(const supervisor_state *state)
{
	return (state->run.phase == PHASE_DRAINING || state->run.output_left) && sinks_idle();
}

/* Of a deadline found so far (or none) and another, the one that comes first; unset ones never come. */
const deadline *sooner(const deadline *found, const deadline *other)
{
	if (!other->set)
		return found;
	return found == nullptr || earlier(other->at, found->at) ? other : found;
}

/* How long the queue may be waited on: not past the next deadline, not at all while quiet work waits. */
const struct timespec *wait_limit(const supervisor_state *state, struct timespec *room)
{
	if (quiet_work(state)) {
		*room = {0, 0};
		return room;
	}
	const deadline *const all[] = {&state->run.kill_due, &state->run.pause_over, &state->run.output_due,
				       &state->run.recheck, &state->run.rest_due, &state->run.ready_due};
	const deadline *nearest = std::accumulate(std::begin(all), std::end(all), static_cast<const deadline *>(nullptr), sooner);
	if (nearest == nullptr)
		return nullptr;
	*room = time_left(nearest->at);
	return room;
}

/* The next event of the run: a deadline that has come first, then what the queue reports. */
supervisor_event next_event(supervisor_state *state, struct kevent *report)
{
	supervision_run *run = &state->run;
	for (;;) {
		/* A sink may have room again without a report: a new output file after SIGHUP. */
		if (!sinks_idle() && !flush_sinks(state) && !watch_sinks(run->queue, state))
			supervisor_failed(state, "failed to register kevent");
		if (take_due(&run->kill_due))
			return EVENT_KILL_DUE;
		if (take_due(&run->output_due))
			return EVENT_OUTPUT_DUE;
		if (take_due(&run->pause_over))
			return EVENT_PAUSE_OVER;
		if (take_due(&run->recheck))
			return EVENT_RECHECK;
		if (take_due(&run->rest_due))
			return EVENT_REST;
		if (take_due(&run->ready_due))
			return EVENT_READY_DUE;
		struct timespec room {};
		bool quiet = quiet_work(state);
		*report = {};
		int n = kevent(run->queue, nullptr, 0, report, 1, wait_limit(state, &room));
		if (n == -1 && errno != EINTR)
			supervisor_failed(state, "kevent wait");
		if (n > 0 && (report->flags & EV_ERROR) != 0) {
			report_start_failurex("Event error: %s", std::strerror(static_cast<int>(report->data)));
			end_after_failure(state);
		}
		supervisor_event event = EVENT_COUNT;
		if (n > 0 && classify(state, *report, &event))
			return event;
		if (n == 0 && quiet)
			return EVENT_QUIET;
	}
}

/* ---- Actions: one for each (phase, event) of the table below ---- */

using action = void (*)(supervisor_state *state, const struct kevent &report);

void ignore(supervisor_state *, const struct kevent &) {}

void relay_reported(supervisor_state *state, const struct kevent &report)
{
	state->run.output_left = relay_output(state, report.data);
	output_moved(state);
}

void relay_rest(supervisor_state *state, const struct kevent &)
{
	state->run.output_left = relay_output(state, readable_bytes(state->output_pipe[0]));
	output_moved(state);
}

void take_sink_room(supervisor_state *state, const struct kevent &report)
{
	sink_writable(report.ident);
	flush_sinks(state);
	output_moved(state);
}

/*
 * The stack below the frames in use is dead, but its pages stay with the
 * process: start-up (the loader's above all) and a busy turn of the relay go
 * deeper than a supervisor that waits ever does. The pages wholly below
 * this call's own few frames are given back, down to deeper than anything
 * here goes; what the waiting needs of them comes back as it is used. The
 * stack reaches that far: at its start the host gives it 128 KiB beyond
 * the arguments.
 */
[[gnu::noinline]] void give_back_dead_stack()
{
	constexpr std::uintptr_t DEAD_PAGES = 16;
	/* More than this frame's callees, down to the host's call, take. */
	constexpr std::uintptr_t CALL_ROOM = 1024;
	const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
	char *frame = static_cast<char *>(__builtin_frame_address(0));
	/* Down to the start of the page that holds the byte CALL_ROOM below the frame. */
	std::uintptr_t into_page = (reinterpret_cast<std::uintptr_t>(frame) - CALL_ROOM) & (page - 1);
	char *end = frame - CALL_ROOM - into_page;
	(void)madvise(end - DEAD_PAGES * page, DEAD_PAGES * page, MADV_DONTNEED);
}

/* Sinks that still hold output keep the memory it sits in. */
void give_back_memory(supervisor_state *state, const struct kevent &)
{
	if (sinks_idle()) {
		give_back_relay_memory(state);
		give_back_dead_stack();
	} else {
		output_moved(state);
	}
}

void reopen(supervisor_state *state, const struct kevent &)
{
	reopen_output_file(state);
}

void confirm_start(supervisor_state *state, const struct kevent &)
{
	take_start_report(state);
	if (state->run.ready)
		enter(state, PHASE_RUNNING);
}

void take_report(supervisor_state *state, const struct kevent &)
{
	take_start_report(state);
}

/* SIGINT and SIGQUIT are passed on as they are; in place of SIGTERM the child gets its stop signal (-K). */
int signal_for_child(const supervisor_state *state, int received)
{
	return received == SIGTERM ? state->stop_signal : received;
}

/* The child gets the signal that stopped the supervisor. */
void stop_child(supervisor_state *state, const struct kevent &report)
{
	state->run.stop_asked = true;
	send_stop(state, signal_for_child(state, static_cast<int>(report.ident)));
}

/* Once the child has ended, and its output or its group is still on its way, a stop means no restart. */
void note_stop(supervisor_state *state, const struct kevent &)
{
	state->run.stop_asked = true;
	show_status(state, shown_state(state));
}

void note_stop_while_draining(supervisor_state *state, const struct kevent &)
{
	state->run.stop_asked = true;
	show_status(state, shown_state(state));
	if (!state->run.output_due.set)
		set_deadline(&state->run.output_due, stop_output_secs(state));
}

void end_now(supervisor_state *state, const struct kevent &)
{
	state->run.stop_asked = true;
	end_of_child(state);
}

/* Meant for the command. */
void pass_on(supervisor_state *state, const struct kevent &report)
{
	if (state->child_pid > 0)
		kill(signal_target(state), static_cast<int>(report.ident));
}

void child_ended(supervisor_state *state, const struct kevent &)
{
	/* A child that ended before its report was taken off the queue. */
	take_start_report(state);
	note_end_before_ready(state);
	if (another_child_follows(state) && restart_limit_reached(state))
		state->run.gave_up = true;
	if (state->process_group)
		begin_group_end(state);
	else
		begin_draining(state);
}

void kill_stuck_child(supervisor_state *state, const struct kevent &)
{
	if (state->child_pid <= 0)
		return;
	kill(signal_target(state), SIGKILL);
	if (stderr_takes_message())
		warnx("child %d did not stop in %d s: killed", static_cast<int>(state->child_pid), state->kill_timeout_secs);
}

void kill_stuck_group(supervisor_state *state, const struct kevent &)
{
	kill(-state->run.group, SIGKILL);
	if (stderr_takes_message())
		warnx("process group %d did not stop in %d s: killed", static_cast<int>(state->run.group),
		      stop_output_secs(state));
	begin_draining(state);
}

void look_at_group(supervisor_state *state, const struct kevent &)
{
	if (group_alive(state->run.group))
		set_deadline(&state->run.recheck, 0, GROUP_RECHECK_NSECS);
	else
		begin_draining(state);
}

void start_next_child(supervisor_state *state, const struct kevent &)
{
	start_child(state);
}

void drain_more(supervisor_state *state, const struct kevent &)
{
	supervision_run *run = &state->run;
	if (!run->drained)
		run->drained = drain_pipe(state, &run->drain_left);
	output_moved(state);
	if (run->drained && sinks_idle())
		end_of_child(state);
}

void give_up_output(supervisor_state *state, const struct kevent &)
{
	const char *sink = drop_waiting_output(state);
	/* Standard error may be the very pipe that is stuck. */
	if (stderr_takes_message())
		warnx("%s: output not taken in %d s, dropped", sink != nullptr ? sink : "output",
		      stop_output_secs(state));
	end_of_child(state);
}

/* EXTEND_TIMEOUT_USEC=n: the child may take until n microseconds from now, if that is later; never less. */
void extend_ready_time(supervisor_state *state, long long usecs)
{
	supervision_run *run = &state->run;
	deadline extended;
	set_deadline(&extended, static_cast<time_t>(usecs / 1000000), static_cast<long>(usecs % 1000000) * 1000L);
	if (run->ready_due.set && earlier(run->ready_due.at, extended.at)) {
		run->ready_due = extended;
		run->ready_extended = true;
	}
}

/*
 * Under -w, while the child is not yet ready: its exec is taken first (a
 * report may overtake it on the queue, and a closed channel may mean a
 * failed exec), then what its channel says.
 */
void take_ready_report(supervisor_state *state, const struct kevent &)
{
	supervision_run *run = &state->run;
	long long extend_usecs = -1;
	ready_news news = read_ready_reports(state, run->ready_read, &extend_usecs);
	if (news == READY_NEWS_NONE && extend_usecs < 0)
		return;
	take_start_report(state);
	if (news == READY_NEWS_READY) {
		child_is_ready(state);
		enter(state, PHASE_RUNNING);
	} else if (news == READY_NEWS_CLOSED) {
		close_ready_pipe(state);
		run->ready_closed = true;
		set_deadline(&run->ready_due, 0, READY_CLOSE_GRACE_NSECS);
	} else {
		extend_ready_time(state, extend_usecs);
	}
}

/*
 * A report that no longer counts (the child is ready, stopping or gone) is
 * read and dropped: a command that writes to its descriptor again after its
 * newline must not die of a closed pipe.
 */
void drop_ready_report(supervisor_state *state, const struct kevent &)
{
	long long extend_usecs = -1;
	if (read_ready_reports(state, state->run.ready_read, &extend_usecs) == READY_NEWS_CLOSED)
		close_ready_pipe(state);
}

/* After an extension, the time that the child was allowed in all, to the tenth of a second. */
void describe_extended_time(const supervisor_state *state, char (&why)[64])
{
	const struct timespec &from = state->run.ready_from, &to = state->run.ready_due.at;
	long long tenths = (static_cast<long long>(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec) +
			    50000000LL) / 100000000LL;
	std::snprintf(why, sizeof why, "command not ready in %lld.%lld s", tenths / 10, tenths % 10);
}

void ready_timed_out(supervisor_state *state, const struct kevent &)
{
	char why[64];
	if (state->run.ready_closed)
		std::snprintf(why, sizeof why, "readiness descriptor %d closed before ready", state->ready_fd);
	else if (!state->run.ready_extended)
		std::snprintf(why, sizeof why, "command not ready in %d s", state->ready_timeout_secs);
	else
		describe_extended_time(state, why);
	stop_unready_child(state, why);
}

/* clang-format off */
/*
 * The whole behaviour, one row per phase, one column per event, in the
 * order of supervision_phase and supervisor_event.
 */
constexpr action ACTIONS[PHASE_COUNT][EVENT_COUNT] = {
	/*                  OUTPUT          QUIET       SINK_ROOM       START_REPORT   HANGUP  STOP                      PASS_ON  CHILD_END    ORPHAN_END     KILL_DUE          PAUSE_OVER        OUTPUT_DUE      RECHECK        REST              READY_REPORT       READY_DUE */
	/* STARTING */     {relay_reported, relay_rest, take_sink_room, confirm_start, reopen, stop_child,               pass_on, child_ended, ignore,        ignore,           ignore,           ignore,         ignore,        give_back_memory, take_ready_report, ready_timed_out},
	/* RUNNING */      {relay_reported, relay_rest, take_sink_room, ignore,        reopen, stop_child,               pass_on, child_ended, ignore,        ignore,           ignore,           ignore,         ignore,        give_back_memory, drop_ready_report, ignore},
	/* STOPPING */     {relay_reported, relay_rest, take_sink_room, take_report,   reopen, note_stop,                pass_on, child_ended, ignore,        kill_stuck_child, ignore,           ignore,         ignore,        give_back_memory, drop_ready_report, ignore},
	/* ENDING_GROUP */ {relay_reported, relay_rest, take_sink_room, ignore,        reopen, note_stop,                ignore,  ignore,      look_at_group, kill_stuck_group, ignore,           ignore,         look_at_group, give_back_memory, drop_ready_report, ignore},
	/* DRAINING */     {ignore,         drain_more, take_sink_room, ignore,        reopen, note_stop_while_draining, ignore,  ignore,      ignore,        ignore,           ignore,           give_up_output, ignore,        give_back_memory, drop_ready_report, ignore},
	/* PAUSING */      {ignore,         ignore,     take_sink_room, ignore,        reopen, end_now,                  ignore,  ignore,      ignore,        ignore,           start_next_child, ignore,         ignore,        give_back_memory, drop_ready_report, ignore},
	/* ENDED */        {ignore,         ignore,     ignore,         ignore,        ignore, ignore,                   ignore,  ignore,      ignore,        ignore,           ignore,           ignore,         ignore,        ignore,           ignore,            ignore},
};
/* clang-format on */

/*
 * The table as the program holds it: each cell is the number of its action
 * in this list. The loader relocates every pointer in a table when the
 * program starts, which makes the table's page a copy of each process's
 * own; the numbers stay on the program's shared pages.
 */
constexpr action ACTION_LIST[] = {
	ignore, relay_reported, relay_rest, take_sink_room, confirm_start, reopen, stop_child, pass_on, child_ended,
	give_back_memory, take_ready_report, ready_timed_out, drop_ready_report, take_report, note_stop,
	kill_stuck_child, look_at_group, kill_stuck_group, drain_more, note_stop_while_draining, give_up_output,
	end_now, start_next_child,
};
static_assert(std::size(ACTION_LIST) <= UINT8_MAX);

struct action_numbers {
	std::uint8_t at[PHASE_COUNT][EVENT_COUNT];
};

// cppcheck-suppress constParameter ; a function's address, not data
consteval std::uint8_t number_of(action wanted)
{
	std::size_t i = 0;
	while (ACTION_LIST[i] != wanted) /* past the end, when an action is not listed: no constant */
		i++;
	return static_cast<std::uint8_t>(i);
}

consteval action_numbers number_actions()
{
	action_numbers numbers{};
	for (std::size_t phase = 0; phase < PHASE_COUNT; phase++) {
		for (std::size_t event = 0; event < EVENT_COUNT; event++)
			numbers.at[phase][event] = number_of(ACTIONS[phase][event]);
	}
	return numbers;
}

constexpr action_numbers ACTION_NUMBERS = number_actions();

} // namespace

void run_supervisor(supervisor_state *state)
{
	state->run.supervisor_pid = getpid();
	take_signal_settings();
	prepare_sinks(state);
	if (state->process_group && procctl(P_PID, 0, PROC_REAP_ACQUIRE, nullptr) == -1)
		warn("procctl");
	setbuf(stdout, nullptr);
	open_queue(state);
	/* In the foreground nobody else waits: a first child that fails to start ends the supervisor, as it would the caller's wait. */
	if (state->foreground)
		want_child_report();
	start_child(state);
	give_back_dead_stack();
	dispatch_events(state);
}

void dispatch_events(supervisor_state *state)
{
	for (;;) {
		struct kevent report {};
		supervisor_event event = next_event(state, &report);
		ACTION_LIST[ACTION_NUMBERS.at[state->run.phase][event]](state, report);
	}
}
