/*
 * Supervision: the supervisor's whole life as one machine. One event queue
 * reports the child's output streams, the sinks' room, the first child's
 * start report, the readiness channel and the signals; the deadlines of the
 * run come as events too; and one table says, for every phase and every
 * event, what is done. Everything the machine changes is in the record.
 */
#include "supervisor.h"

#include "cold.h"
#include "descriptor.h"
#include "health.h"
#include "launch.h"
#include "listen.h"
#include "output_file.h"
#include "own_lines.h"
#include "ready.h"
#include "readiness.h"
#include "relay.h"
#include "sink.h"
#include "status.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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

constexpr std::int64_t NSECS_PER_SEC = 1000000000;

/*
 * The signals whose disposition the supervisor sets for itself: SIGCHLD to
 * its default, so that the kernel does not collect the child unseen; every
 * other to ignored: a lost reader of standard output (SIGPIPE), a file-size
 * limit (SIGXFSZ) or a stray alarm must not kill the supervisor, and the
 * signals that its queue watches must not act by themselves; nor may the
 * terminal stop it (SIGTTOU) when it hands the terminal to the command's
 * group and takes it back. The command gets back what the program was
 * started with: a new program starts with each signal either ignored or at
 * its default (handlers do not survive an exec), so one flag per signal in
 * the run is all there is to give back.
 */
constexpr int TAKEN_SIGNALS[] = {SIGCHLD, SIGPIPE, SIGXFSZ, SIGALRM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH, SIGTTOU};
static_assert(std::size(TAKEN_SIGNALS) == TAKEN_SIGNAL_COUNT);

/* -L: the times of the last ends on the monotonic clock, a ring of -L's count; only -L touches it. */
COLD_AREA alignas(4096) constinit std::int64_t end_times[RESTART_LIMIT_MAX]{};

/* ---- Events ---- */

enum supervisor_event : int {
	EVENT_OUTPUT,       /* a stream's pipe reported bytes */
	EVENT_QUIET,        /* the queue has nothing, the sinks are idle, and output waits in a pipe */
	EVENT_SINK_ROOM,    /* a sink that output waits for can take more */
	EVENT_START_REPORT, /* the first child's report: it became the command, or why not */
	EVENT_HANGUP,       /* SIGHUP */
	EVENT_STOP,         /* SIGTERM, SIGINT or SIGQUIT */
	EVENT_PASS_ON,      /* SIGUSR1, SIGUSR2 or SIGWINCH: meant for the command */
	EVENT_CHILDREN,     /* SIGCHLD: something has ended */
	EVENT_CHILD_END,    /* the child was reaped */
	EVENT_ORPHAN_END,   /* something else was reaped */
	EVENT_KILL_DUE,     /* -k: the time after the stop signal has run out */
	EVENT_PAUSE_OVER,   /* the restart delay has run out */
	EVENT_OUTPUT_DUE,   /* the time the sinks had at the end has run out */
	EVENT_RECHECK,      /* -g: time to look at the group again */
	EVENT_REST,         /* the output has rested since the relay last took memory for it */
	EVENT_READY_REPORT, /* -w: the child's readiness channel has news */
	EVENT_READY_DUE,    /* -w: the child's time to be ready has run out */
	EVENT_DRAINED,      /* the ended child's streams are delivered, and the sinks idle */
	EVENT_WATCHDOG_DUE, /* -A: the ready child has not shown in its period that it is alive */
	EVENT_MANAGER_PING, /* under -F: the manager's watchdog is to hear from the supervisor */
	EVENT_HEALTH_DUE,     /* -C: the next health check is due */
	EVENT_HEALTH_OVERDUE, /* -C: the check that runs has run for the whole interval */
	EVENT_HEALTH_OUTPUT,  /* -C: the check's pipe has news */
	EVENT_HEALTH_END,     /* -C: the check was reaped */
	EVENT_RESTART,      /* -Y's signal: the child is to be started again now */
	EVENT_COUNT,
};

/* An event, and which instance it concerns: the stream, the sink, the signal. */
struct event {
	supervisor_event kind = EVENT_COUNT;
	/* EVENT_OUTPUT: the stream's index; EVENT_SINK_ROOM: the sink's number (LOG_SINK for the log). */
	int instance = -1;
	/* The signal of a signal's event. */
	int signo = 0;
	/* EVENT_OUTPUT: the bytes the pipe reported. */
	std::int64_t bytes = 0;
};

using action = void (*)(supervisor_state *state, const event &happened);

/* An event that an action finds (a reaped child, a delivered drain) is served by the table too. */
void raise_event(supervisor_state *state, supervisor_event kind);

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

/* ---- Signals ---- */

void set_disposition(int signo, void (*handler)(int))
{
	struct sigaction disposition {};
	sigemptyset(&disposition.sa_mask);
	disposition.sa_handler = handler;
	sigaction(signo, &disposition, nullptr);
}

/* -Y's signal beside the taken ones: the queue watches it, and by itself it must do nothing here either. */
bool restart_signal_apart(const supervisor_state *state)
{
	int signo = state->restart_signal;
	return signo > 0 && std::find(std::begin(TAKEN_SIGNALS), std::end(TAKEN_SIGNALS), signo) == std::end(TAKEN_SIGNALS);
}

bool ignored_now(int signo)
{
	struct sigaction inherited {};
	sigaction(signo, nullptr, &inherited);
	return inherited.sa_handler == SIG_IGN;
}

void take_signal_settings(supervisor_state *state)
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		state->run.started_ignored[i] = ignored_now(TAKEN_SIGNALS[i]);
		set_disposition(TAKEN_SIGNALS[i], TAKEN_SIGNALS[i] == SIGCHLD ? SIG_DFL : SIG_IGN);
	}
	if (restart_signal_apart(state)) {
		state->run.restart_signal_started_ignored = ignored_now(state->restart_signal);
		set_disposition(state->restart_signal, SIG_IGN);
	}
}

void give_back_signal_settings(const supervisor_state *state)
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++)
		set_disposition(TAKEN_SIGNALS[i], state->run.started_ignored[i] ? SIG_IGN : SIG_DFL);
	if (restart_signal_apart(state))
		set_disposition(state->restart_signal, state->run.restart_signal_started_ignored ? SIG_IGN : SIG_DFL);
}

/*
 * A process started with SIGINT or SIGQUIT ignored (a background job of a
 * shell) keeps it ignored, and so does its command: such a signal stops nothing.
 */
bool started_ignoring(const supervisor_state *state, int signo)
{
	for (size_t i = 0; i < std::size(TAKEN_SIGNALS); i++) {
		if (TAKEN_SIGNALS[i] == signo)
			return state->run.started_ignored[i];
	}
	return false;
}

/* ---- The child's side ---- */

/* Under -g every signal for the command goes to its whole process group. */
pid_t signal_target(const supervisor_state *state)
{
	return state->process_group ? -state->run.child_pid : state->run.child_pid;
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

/* ---- Phases ---- */

/* -Y asks for the next child whatever the restart options say; -N's end asks for none. */
bool another_child_follows(const supervisor_state *state)
{
	const supervision_run &run = state->run;
	bool asked = run.restart_asked || (state->restart && run.end_cause != END_NOT_RESTARTED);
	return asked && !run.stop_asked && !run.gave_up;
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
	case PHASE_ENDING_GROUP:
	case PHASE_DRAINING:
	case PHASE_COUNT:
		break;
	}
	return another_child_follows(state) ? "pausing" : "stopping";
}

/* The phase; entering it is shown in the status file, and the end closes everything. */
void enter(supervisor_state *state, supervision_phase phase)
{
	state->run.phase = phase;
	if (phase == PHASE_ENDED) {
		end_run(state);
		return;
	}
	show_status(state, shown_state(state));
}

/*
 * What the supervisor cannot go on without: while the caller waits, it
 * learns of it; a child that runs is stopped, not left unwatched; and the
 * run ends. The caller of a failing step returns at once.
 */
void end_after_failure(supervisor_state *state)
{
	if (state->run.child_pid > 0)
		signal_and_continue(signal_target(state), state->stop_signal);
	enter(state, PHASE_ENDED);
}

void supervisor_failed(supervisor_state *state, const char *what)
{
	report_start_failure(state, "%s", what);
	end_after_failure(state);
}

bool ended(const supervisor_state *state)
{
	return state->run.phase == PHASE_ENDED;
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

bool watch_descriptor(supervisor_state *state, int fd)
{
	if (change_event(state->run.queue, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_CLEAR))
		return true;
	supervisor_failed(state, "failed to register kevent");
	return false;
}

/* Before a watched descriptor is closed; one that was never watched is no error. */
void forget_descriptor(const supervisor_state *state, int fd)
{
	if (fd >= 0)
		(void)change_event(state->run.queue, static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE);
}

/* -C: the check's pipe, no longer read. */
void close_check_output(supervisor_state *state)
{
	forget_descriptor(state, state->health.output);
	close_descriptor(&state->health.output);
}

/* -C: once the child is ready, a check every interval, the first an interval from now. */
void begin_health_checks(supervisor_state *state)
{
	if (state->health_command == nullptr)
		return;
	forget_health(state);
	set_deadline(&state->run.health_due, state->health_interval_secs);
}

/* -C: no child to check: no check follows, and one that runs is killed. */
void end_health_checks(supervisor_state *state)
{
	state->run.health_due.set = state->run.health_overdue.set = false;
	kill_health_check(state);
	close_check_output(state);
}

bool open_queue(supervisor_state *state)
{
	state->run.queue = kqueuex(KQUEUE_CLOEXEC);
	if (state->run.queue == -1) {
		supervisor_failed(state, "kqueue");
		return false;
	}
	bool added = true;
	for (int signo : WATCHED_SIGNALS)
		added = added && change_event(state->run.queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	for (int signo : STOP_SIGNALS) {
		if (!started_ignoring(state, signo))
			added = added &&
				change_event(state->run.queue, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
	}
	if (state->restart_signal > 0)
		added = added && change_event(state->run.queue, static_cast<uintptr_t>(state->restart_signal),
					      EVFILT_SIGNAL, EV_ADD);
	if (!added)
		supervisor_failed(state, "failed to register kevent");
	return added;
}

/* Output moved: the relay's memory goes back only once it has rested from now on; a sink that waits is watched. */
bool output_moved(supervisor_state *state)
{
	if (relay_holds_memory(state))
		set_deadline(&state->run.rest_due, RELAY_REST_SECS);
	if (sinks_idle(state) || watch_sinks(state))
		return true;
	supervisor_failed(state, "failed to register kevent");
	return false;
}

/* ---- The child ---- */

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

/*
 * In the child each stream's write end is left only as its standard output
 * or error, if at all: the first stream takes what the mask names, a second
 * one standard error.
 */
void wire_output_streams(supervisor_state *state)
{
	int first_takes = state->stream_count > 1 ? (state->output_mask & 1) : state->output_mask;
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		int takes = i == 0 ? first_takes : (state->output_mask & 2);
		if (((takes & 2) != 0 && dup2(stream->pipe[1], STDERR_FILENO) == -1) ||
		    ((takes & 1) != 0 && dup2(stream->pipe[1], STDOUT_FILENO) == -1)) {
			report_start_failure(state, "dup2");
			_exit(1);
		}
		if (stream->pipe[1] != STDOUT_FILENO && stream->pipe[1] != STDERR_FILENO)
			close(stream->pipe[1]);
		close_descriptor(&stream->pipe[0]);
		stream->pipe[1] = (takes & 1) != 0 ? STDOUT_FILENO : (takes & 2) != 0 ? STDERR_FILENO : -1;
	}
}

/* In the forked child: what of the supervisor it must not keep, given back step by step. */
[[noreturn]] void become_child(supervisor_state *state)
{
	/* On both sides of the fork: no signal for the group can come before it exists. */
	if (state->process_group)
		setpgid(0, 0);
	if (state->run.terminal_handed)
		tcsetpgrp(STDIN_FILENO, getpgrp());
	report_start_to_supervisor(state);
	close(state->run.queue);
	give_back_caller_stderr(state);
	wire_output_streams(state);
	hand_ready_channel_to_child(state);
	give_back_signal_settings(state);
	drop_inherited_protection();
	exec_command(state);
}

/* How long a supervisor that is to end waits for stuck sinks or a group's members: the kill timeout, if there is one. */
int stop_output_secs(const supervisor_state *state)
{
	return state->kill_timeout_secs > 0 ? state->kill_timeout_secs : STOP_OUTPUT_SECS;
}

/* The child is told to stop, and SIGKILL follows under -k. */
void send_stop(supervisor_state *state, int signo)
{
	enter(state, PHASE_STOPPING);
	if (state->run.child_pid > 0) {
		signal_and_continue(signal_target(state), signo);
		if (state->kill_timeout_secs > 0)
			set_deadline(&state->run.kill_due, state->kill_timeout_secs);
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

/* -L: counts one more end; whether the limit's count of ends fell within its seconds. */
bool restart_limit_reached(supervisor_state *state)
{
	supervision_run *run = &state->run;
	int count = state->restart_limit_count;
	if (count == 0)
		return false;
	assert(count > 0 && count <= RESTART_LIMIT_MAX);
	struct timespec at = now();
	std::int64_t when = std::int64_t{at.tv_sec} * NSECS_PER_SEC + at.tv_nsec;
	end_times[run->limit_next] = when;
	run->limit_next = (run->limit_next + 1) % count;
	run->limit_kept = std::min(run->limit_kept + 1, count);
	if (run->limit_kept < count)
		return false;
	/* The slot written next holds the oldest of the last count ends. */
	return when - end_times[run->limit_next] <= std::int64_t{state->restart_limit_secs} * NSECS_PER_SEC;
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
		own_line_errno(state, "pidfile ``%s''", state->child_pidfile);
	setproctitle("%s", state->title);
}

void note_child_end(supervisor_state *state, int status)
{
	supervision_run *run = &state->run;
	run->kill_due.set = false;
	run->watchdog_due.set = false;
	run->last_child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	run->child_wait_status = status;
	struct timespec at = now();
	time_t ran = at.tv_sec - run->child_started.tv_sec - (at.tv_nsec < run->child_started.tv_nsec ? 1 : 0);
	run->end_cause = run->watchdog_missed ? END_WATCHDOG : run->stop_cause;
	run->stop_cause = END_ORDINARY;
	/* -b: an unhealthy child ran for as long as its checks passed. */
	if (run->end_cause == END_UNHEALTHY)
		ran = state->health.failing_since.tv_sec - run->child_started.tv_sec;
	run->last_child_ran_long = ran >= state->restart_backoff_max_secs;
	run->ended_child = run->child_pid;
	run->end_untold = true;
	run->children_ended++;
	run->child_pid = -1;
	forget_child_pid(state);
	/* The interrupt character reached the command's group, not the supervisor: it meant the supervisor too. */
	if (take_terminal_back(state) && WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
		run->stop_asked = true;
}

/* -N: an end on the child's own, with a status or signal of the list. */
bool listed_end(const supervisor_state *state)
{
	int status = state->run.child_wait_status;
	if (WIFEXITED(status)) {
		int code = WEXITSTATUS(status);
		return (state->no_restart_statuses[code / 64] >> (code % 64) & 1U) != 0;
	}
	int signo = WTERMSIG(status);
	return signo > 0 && signo < 128 && (state->no_restart_signals[signo / 64] >> (signo % 64) & 1U) != 0;
}

/*
 * Why the child ended, as far as -Y and -N judge it: stopped to be
 * restarted, or ended on its own as -N lists (a child that the supervisor
 * was stopping did not end on its own). What an earlier child's end left of
 * these causes goes.
 */
void weigh_end(supervisor_state *state)
{
	supervision_run *run = &state->run;
	if (run->end_cause == END_RESTART_SIGNAL || run->end_cause == END_NOT_RESTARTED)
		run->end_cause = END_ORDINARY;
	if (run->restart_asked)
		run->end_cause = END_RESTART_SIGNAL;
	else if (run->end_cause == END_ORDINARY && run->phase != PHASE_STOPPING && state->restart && listed_end(state))
		run->end_cause = END_NOT_RESTARTED;
}

/*
 * Under a restart option, the end of a child that the supervisor did not
 * stop is told, after its output, with what follows it.
 */
void tell_end(supervisor_state *state, int restart_in_secs)
{
	supervision_run *run = &state->run;
	if (run->end_untold && (state->restart || run->restart_asked) && !run->stop_asked)
		tell_child_end(state, run->ended_child, run->child_wait_status, restart_in_secs);
	run->end_untold = false;
}

void close_streams(supervisor_state *state)
{
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		forget_descriptor(state, stream->pipe[0]);
		close_descriptor(&stream->pipe[0]);
		close_descriptor(&stream->pipe[1]);
		stream->output_left = false;
		stream->drained = false;
		stream->drain_left = 0;
	}
	end_held_own_lines(state);
}

/* The child's life is over and its output delivered: the next child after a pause, or the end. */
void after_child(supervisor_state *state)
{
	supervision_run *run = &state->run;
	close_streams(state);
	run->kill_due.set = run->output_due.set = run->recheck.set = false;
	if (!another_child_follows(state)) {
		tell_end(state, GIVING_UP);
		enter(state, PHASE_ENDED);
		return;
	}
	/* -Y's next child comes at once, and the backoff does not grow for it. */
	int pause = run->restart_asked ? 0 : restart_pause(state);
	tell_end(state, pause);
	enter(state, PHASE_PAUSING);
	/* What ended together with the last child; its SIGCHLD was taken with the child's. */
	reap_strays();
	set_deadline(&run->pause_over, pause);
}

/* To a waiting caller: what happened to a child, then how it ended, as its wait status says. */
void report_how_it_ended(const supervisor_state *state, const char *what, int status)
{
	if (WIFSIGNALED(status))
		report_start_failurex(state, "%s: killed by signal %d", what, WTERMSIG(status));
	else
		report_start_failurex(state, "%s: exit status %d", what, WEXITSTATUS(status));
}

/* ---- Readiness ---- */

bool readiness_reported(const supervisor_state *state)
{
	return state->ready_mode != READY_NONE;
}

void set_deadline_usecs(deadline *d, long long usecs)
{
	set_deadline(d, static_cast<time_t>(usecs / 1000000), static_cast<long>(usecs % 1000000) * 1000L);
}

/* -A: a ready child's next sign of life is due a period from now. */
void arm_watchdog(supervisor_state *state)
{
	supervision_run *run = &state->run;
	if (state->watchdog_usecs > 0 && run->child_pid > 0)
		set_deadline_usecs(&run->watchdog_due, run->watchdog_period_usecs);
}

/* WATCHDOG_USEC=n: the child's period from now on, counted from now once it is ready. */
void take_watchdog_period(supervisor_state *state)
{
	supervision_run *run = &state->run;
	if (state->watchdog_usecs <= 0 || state->ready.watchdog_period_asked <= 0)
		return;
	run->watchdog_period_usecs = state->ready.watchdog_period_asked;
	if (run->ready)
		arm_watchdog(state);
}

/*
 * A ready child that missed its watchdog is hung: SIGABRT leaves a core
 * where cores are on, and SIGKILL follows after the kill timeout or the
 * bound of every end. Its end is an ordinary one, told as the watchdog's.
 */
void miss_watchdog(supervisor_state *state)
{
	supervision_run *run = &state->run;
	run->watchdog_due.set = false;
	run->watchdog_missed = true;
	enter(state, PHASE_STOPPING);
	if (run->child_pid > 0) {
		signal_and_continue(signal_target(state), SIGABRT);
		set_deadline(&run->kill_due, stop_output_secs(state));
	}
}

/* A STATUS= from the child is in the status file at once. */
void show_service_status(supervisor_state *state)
{
	if (!ended(state))
		show_status(state, shown_state(state));
}

/* Under -F with the manager's watchdog: its next WATCHDOG=1, half its period from now. */
void arm_manager_ping(supervisor_state *state)
{
	long long usecs = manager_ping_usecs(state);
	if (usecs > 0)
		set_deadline_usecs(&state->run.manager_ping_due, usecs);
}

/* fd:N: the current child's pipe, once it has said what it had to say or the child has ended. */
void close_ready_pipe(supervisor_state *state)
{
	if (state->ready_mode != READY_FD || state->ready.read < 0)
		return;
	forget_descriptor(state, state->ready.read);
	close_descriptor(&state->ready.read);
}

/* The child is ready; the first one to be lets the caller go and tells the service manager. */
void child_is_ready(supervisor_state *state)
{
	supervision_run *run = &state->run;
	run->ready = true;
	run->ready_due.set = false;
	arm_watchdog(state);
	begin_health_checks(state);
	/* Before the caller goes: the status file says running by the time it returns. */
	if (run->phase == PHASE_STARTING)
		enter(state, PHASE_RUNNING);
	if (run->ready_announced)
		return;
	run->ready_announced = true;
	announce_ready(state);
	release_caller(state);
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
	if (start_awaited(state)) {
		report_start_failurex(state, "%s", why);
		run->start_failed = true;
		run->stop_asked = true;
	} else {
		own_line(state, "%s", why);
	}
	send_stop(state, state->stop_signal);
}

/* The child has ended: if it never was ready, a waiting caller hears so, and nothing follows. */
void note_end_before_ready(supervisor_state *state)
{
	supervision_run *run = &state->run;
	/* It may have said so just before it ended: its end can come off the queue first. */
	long long extend_usecs = -1;
	if (!run->ready && state->ready.read >= 0 && !state->ready.closed &&
	    read_ready_reports(state, &extend_usecs) == READY_NEWS_READY)
		child_is_ready(state);
	run->ready_due.set = false;
	close_ready_pipe(state);
	if (run->ready || !readiness_reported(state) || !start_awaited(state) || run->start_failed)
		return;
	report_how_it_ended(state, "command ended before it was ready", run->child_wait_status);
	run->start_failed = true;
	run->stop_asked = true;
}

/* Before each fork under -w: the child's channel, watched, and the time it has. */
bool prepare_ready_report(supervisor_state *state)
{
	supervision_run *run = &state->run;
	run->ready = false;
	state->ready.closed = false;
	run->watchdog_due.set = false;
	run->watchdog_missed = false;
	run->watchdog_period_usecs = state->watchdog_usecs;
	if (!readiness_reported(state))
		return true;
	int channel = open_ready_channel(state);
	if (channel == -1) {
		supervisor_failed(state, state->ready_mode == READY_FD ? "pipe" : "notify socket");
		return false;
	}
	if (channel != state->ready.read) {
		state->ready.read = channel;
		if (!watch_descriptor(state, channel))
			return false;
	}
	set_deadline(&run->ready_due, state->ready_timeout_secs);
	run->ready_from = now();
	run->ready_extended = false;
	return true;
}

/*
 * What the first child reported: once it is the command, the caller may go;
 * if it failed before, the start has failed: no restart, and the caller
 * (under -F, the supervisor's own standard error) hears why, and the run
 * ends. The child ends right after its report. Until the report's end, the
 * start waits for more, on the queue. False once the run ended.
 */
bool take_start_report(supervisor_state *state, bool child_gone = false)
{
	int report = child_report_descriptor(state);
	if (report < 0 || !child_report_ended(state, child_gone))
		return true;
	forget_descriptor(state, report);
	if (!child_became_command(state)) {
		int status = 0;
		pid_t waited = -1;
		while (state->run.child_pid > 0 && (waited = waitpid(state->run.child_pid, &status, 0)) == -1 &&
		       errno == EINTR) {
		}
		if (waited > 0)
			note_child_end(state, status);
		state->run.child_pid = -1;
		if (child_ended_without_word(state))
			report_how_it_ended(state, "child ended before it became the command", state->run.child_wait_status);
		enter(state, PHASE_ENDED);
		return false;
	}
	if (!readiness_reported(state))
		child_is_ready(state);
	return true;
}

bool open_streams(supervisor_state *state)
{
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		if (pipe(stream->pipe) == -1) {
			supervisor_failed(state, "pipe");
			return false;
		}
		size_child_pipe(stream);
		if (!watch_descriptor(state, stream->pipe[0]))
			return false;
	}
	return true;
}

/* A fork that failed is an end like any other: no child to wait for, a restart if one follows. */
void fork_failed(supervisor_state *state)
{
	if (start_awaited(state)) {
		supervisor_failed(state, "fork");
		return;
	}
	own_line_errno(state, "fork");
	state->run.child_pid = -1;
	state->run.last_child_ran_long = false;
	after_child(state);
}

void start_child(supervisor_state *state)
{
	supervision_run *run = &state->run;
	/* What -Y asked for is this child; a restart signal for it comes anew. */
	run->restart_asked = false;
	madvise(nullptr, 0, MADV_PROTECT);
	if (!open_streams(state))
		return;
	run->terminal_handed = terminal_for_group(state);
	if (!prepare_ready_report(state))
		return;
	/* The first child's report comes on the queue too, so signals are seen while it starts. */
	if (!prepare_child_wait(state)) {
		supervisor_failed(state, "pipe");
		return;
	}
	if (child_report_descriptor(state) >= 0 && !watch_descriptor(state, child_report_descriptor(state)))
		return;
	run->child_pid = fork();
	if (run->child_pid == -1) {
		fork_failed(state);
		return;
	}
	if (run->child_pid == 0)
		become_child(state);
	child_report_forked(state);
	ready_channel_forked(state);
	run->children_started++;
	run->child_started = now();
	run->group = run->child_pid;
	if (state->process_group)
		setpgid(run->group, run->group);
	/* On both sides of the fork, as for the group: the command may read at once. */
	if (run->terminal_handed)
		tcsetpgrp(STDIN_FILENO, run->group);
	for (int i = 0; i < state->stream_count; i++)
		close_descriptor(&state->streams[i].pipe[1]);
	setproctitle("%s[%d]", state->title, static_cast<int>(run->child_pid));
	bool starting = child_report_descriptor(state) >= 0 || readiness_reported(state);
	if (!starting)
		child_is_ready(state);
	enter(state, starting ? PHASE_STARTING : PHASE_RUNNING);
}

/* Each stream's rest, as far as the sinks take it; whether all of them are delivered. */
bool drain_streams(supervisor_state *state)
{
	bool all = true;
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		if (!stream->drained)
			stream->drained = drain_pipe(state, stream, &stream->drain_left);
		all = all && stream->drained;
	}
	return all;
}

/* The child has ended: what it left in the pipes goes to the sinks, with bounded time if nothing follows. */
void begin_draining(supervisor_state *state)
{
	supervision_run *run = &state->run;
	enter(state, PHASE_DRAINING);
	run->kill_due.set = run->recheck.set = false;
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		stream->drain_left = readable_bytes(stream->pipe[0]);
		stream->drained = false;
	}
	/* What is left once the sinks are idle is taken when the queue is quiet (drain_more). */
	drain_streams(state);
	if (!output_moved(state))
		return;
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

/*
 * Under -H: each output file again by its name; a failed open keeps the old
 * one. The line in progress belongs to the old file and ends there (the
 * newline owed to a last child's unfinished line too): the new one takes
 * over at a line's start.
 */
void reopen_output_files(supervisor_state *state)
{
	if (!state->reopen_on_sighup)
		return;
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		if (sink->fd < 0)
			continue;
		/* A FIFO without a reader fails here instead of keeping us from the queue. */
		bool shared = false;
		int fd = open_output_file(state, sink, O_NONBLOCK, &shared);
		if (fd == -1) {
			own_line_errno(state, "open %s", sink->path);
			continue;
		}
		if (!rotatable_output_file(state, sink, fd)) {
			bool renamed = renamed_since_opened(state, sink, fd);
			close(fd);
			if (renamed)
				own_line(state, "%s was renamed while it was reopened", sink->path);
			else
				own_line(state, "cannot rotate %s: not a regular file", sink->path);
			continue;
		}
		replace_output_file(state, sink, fd, shared);
	}
}

/* ---- The next event ---- */

/* The SIGCHLD reaction: collects what has ended; whether the child was among it. */
bool reap_children(supervisor_state *state)
{
	bool ended_child = false;
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid > 0 && pid == state->run.child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
			note_child_end(state, status);
			ended_child = true;
			continue;
		}
		if (note_check_end(state, pid, status))
			continue;
		if (pid == -1 && errno == EINTR)
			continue;
		/* ECHILD: nothing is left to collect, which is no fault. */
		if (pid == -1 && errno != ECHILD)
			own_line_errno(state, "waitpid");
		if (pid <= 0)
			return ended_child;
	}
}

/* The stream whose pipe fd is, or -1. */
int stream_reading(const supervisor_state *state, int fd)
{
	for (int i = 0; i < state->stream_count; i++)
		if (state->streams[i].pipe[0] == fd)
			return i;
	return -1;
}

/* What a queue report means; false for a report that asks for nothing (a pipe's end of file). */
bool classify(const supervisor_state *state, const struct kevent &report, event *happened)
{
	auto ident = static_cast<int>(report.ident);
	if (report.filter == EVFILT_READ) {
		int stream = stream_reading(state, ident);
		if (ident == child_report_descriptor(state))
			happened->kind = EVENT_START_REPORT;
		else if (ident == state->ready.read)
			happened->kind = EVENT_READY_REPORT;
		else if (ident == state->health.output)
			happened->kind = EVENT_HEALTH_OUTPUT;
		else if (stream >= 0 && report.data > 0)
			*happened = {EVENT_OUTPUT, stream, 0, static_cast<std::int64_t>(report.data)};
		else
			return false;
		return true;
	}
	if (report.filter == EVFILT_WRITE) {
		*happened = {EVENT_SINK_ROOM, sink_watching(state, ident), 0, 0};
		return true;
	}
	if (report.filter != EVFILT_SIGNAL)
		return false;
	happened->signo = ident;
	/* Named by -Y, SIGUSR1, SIGUSR2 or SIGWINCH is the supervisor's, no longer passed on. */
	if (ident == state->restart_signal) {
		happened->kind = EVENT_RESTART;
		return true;
	}
	switch (ident) {
	case SIGHUP:
		happened->kind = EVENT_HANGUP;
		return true;
	case SIGTERM:
	case SIGINT:
	case SIGQUIT:
		happened->kind = EVENT_STOP;
		return true;
	case SIGUSR1:
	case SIGUSR2:
	case SIGWINCH:
		happened->kind = EVENT_PASS_ON;
		return true;
	case SIGCHLD:
		happened->kind = EVENT_CHILDREN;
		return true;
	default:
		return false;
	}
}

bool output_left(const supervisor_state *state)
{
	for (int i = 0; i < state->stream_count; i++)
		if (state->streams[i].output_left)
			return true;
	return false;
}

/* Output that waits for the queue to be quiet: a turn's rest, or the drain once the sinks are idle. */
bool quiet_work(const supervisor_state *state)
{
	return (state->run.phase == PHASE_DRAINING || output_left(state)) && sinks_idle(state);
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
				       &state->run.recheck, &state->run.rest_due, &state->run.ready_due,
				       &state->run.watchdog_due, &state->run.manager_ping_due,
				       &state->run.health_due, &state->run.health_overdue};
	const deadline *nearest = std::accumulate(std::begin(all), std::end(all), static_cast<const deadline *>(nullptr), sooner);
	if (nearest == nullptr)
		return nullptr;
	*room = time_left(nearest->at);
	return room;
}

/* The run's deadlines, in the order they are served when several have come. */
struct deadline_event {
	deadline supervision_run::*due;
	supervisor_event kind;
};
constexpr deadline_event DEADLINES[] = {
	{&supervision_run::kill_due, EVENT_KILL_DUE},     {&supervision_run::output_due, EVENT_OUTPUT_DUE},
	{&supervision_run::pause_over, EVENT_PAUSE_OVER}, {&supervision_run::recheck, EVENT_RECHECK},
	{&supervision_run::rest_due, EVENT_REST},         {&supervision_run::ready_due, EVENT_READY_DUE},
	{&supervision_run::watchdog_due, EVENT_WATCHDOG_DUE}, {&supervision_run::manager_ping_due, EVENT_MANAGER_PING},
	{&supervision_run::health_overdue, EVENT_HEALTH_OVERDUE}, {&supervision_run::health_due, EVENT_HEALTH_DUE},
};

/* The next event of the run: a deadline that has come first, then what the queue reports. False once the run ended. */
bool next_event(supervisor_state *state, event *happened)
{
	supervision_run *run = &state->run;
	for (;;) {
		const deadline_event *due = std::find_if(std::begin(DEADLINES), std::end(DEADLINES),
							 [run](const deadline_event &d) { return take_due(&(run->*d.due)); });
		if (due != std::end(DEADLINES)) {
			*happened = {due->kind, -1, 0, 0};
			return true;
		}
		struct timespec room {};
		bool quiet = quiet_work(state);
		struct kevent report {};
		int n = kevent(run->queue, nullptr, 0, &report, 1, wait_limit(state, &room));
		if (n == -1 && errno != EINTR) {
			supervisor_failed(state, "kevent wait");
			return false;
		}
		if (n > 0 && (report.flags & EV_ERROR) != 0) {
			report_start_failurex(state, "Event error: %s", std::strerror(static_cast<int>(report.data)));
			end_after_failure(state);
			return false;
		}
		*happened = event{};
		if (n > 0 && classify(state, report, happened))
			return true;
		if (n == 0 && quiet) {
			*happened = {EVENT_QUIET, -1, 0, 0};
			return true;
		}
	}
}

/* ---- Actions: one for each (phase, event) of the table below ---- */

void ignore(supervisor_state *, const event &) {}

void relay_reported(supervisor_state *state, const event &happened)
{
	child_stream *stream = &state->streams[happened.instance];
	stream->output_left = relay_output(state, stream, happened.bytes);
	output_moved(state);
}

void relay_rest(supervisor_state *state, const event &)
{
	for (int i = 0; i < state->stream_count; i++) {
		child_stream *stream = &state->streams[i];
		if (stream->output_left)
			stream->output_left = relay_output(state, stream, readable_bytes(stream->pipe[0]));
	}
	output_moved(state);
}

void take_sink_room(supervisor_state *state, const event &happened)
{
	sink_writable(state, happened.instance);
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
void give_back_memory(supervisor_state *state, const event &)
{
	if (sinks_idle(state)) {
		give_back_relay_memory(state);
		give_back_dead_stack();
	} else {
		output_moved(state);
	}
}

/* A new output file may take at once what waited for the old one: no report of room would come for it. */
void reopen(supervisor_state *state, const event &)
{
	reopen_output_files(state);
	flush_sinks(state);
	output_moved(state);
}

void confirm_start(supervisor_state *state, const event &)
{
	if (take_start_report(state) && state->run.ready && state->run.phase == PHASE_STARTING)
		enter(state, PHASE_RUNNING);
}

void take_report(supervisor_state *state, const event &)
{
	take_start_report(state);
}

/* SIGINT and SIGQUIT are passed on as they are; in place of SIGTERM the child gets its stop signal (-K). */
int signal_for_child(const supervisor_state *state, int received)
{
	return received == SIGTERM ? state->stop_signal : received;
}

/* The child gets the signal that stopped the supervisor. */
void stop_child(supervisor_state *state, const event &happened)
{
	state->run.stop_asked = true;
	announce_stopping(state);
	send_stop(state, signal_for_child(state, happened.signo));
}

/* Once the child has ended, and its output or its group is still on its way, a stop means no restart. */
void note_stop(supervisor_state *state, const event &)
{
	state->run.stop_asked = true;
	announce_stopping(state);
	show_status(state, shown_state(state));
}

void note_stop_while_draining(supervisor_state *state, const event &)
{
	state->run.stop_asked = true;
	announce_stopping(state);
	show_status(state, shown_state(state));
	if (!state->run.output_due.set)
		set_deadline(&state->run.output_due, stop_output_secs(state));
}

void end_now(supervisor_state *state, const event &)
{
	state->run.stop_asked = true;
	announce_stopping(state);
	after_child(state);
}

/* Meant for the command. */
void pass_on(supervisor_state *state, const event &happened)
{
	if (state->run.child_pid > 0)
		kill(signal_target(state), happened.signo);
}

/* What has ended is collected; the child's end, or another's, is the next event. */
void reap(supervisor_state *state, const event &)
{
	raise_event(state, reap_children(state) ? EVENT_CHILD_END : EVENT_ORPHAN_END);
	/* After the child's end: a check that ended with it is not weighed against it. */
	if (!ended(state) && state->health.reaped)
		raise_event(state, EVENT_HEALTH_END);
}

/* Between children and on the way to the end, whatever ends is a stray. */
void reap_stray(supervisor_state *, const event &)
{
	reap_strays();
}

void child_ended(supervisor_state *state, const event &)
{
	/* A child that ended before its report was taken off the queue. */
	if (!take_start_report(state, true))
		return;
	end_health_checks(state);
	note_end_before_ready(state);
	weigh_end(state);
	/* An end that -Y asked for is no failure: -L does not count it. */
	if (another_child_follows(state) && state->run.end_cause != END_RESTART_SIGNAL && restart_limit_reached(state))
		state->run.gave_up = true;
	if (state->process_group)
		begin_group_end(state);
	else
		begin_draining(state);
}

/* -Y: the child is sent its stop signal (-k applies) and the next one starts as soon as it has ended. */
void restart_child(supervisor_state *state, const event &)
{
	/* The first child's start is still reported to whoever waits for it. */
	if (start_awaited(state))
		return;
	state->run.restart_asked = true;
	send_stop(state, state->stop_signal);
}

/* -Y once the child has ended: the next child follows without a pause, even after an end that -N lists. */
void restart_after_end(supervisor_state *state, const event &)
{
	supervision_run *run = &state->run;
	if (run->stop_asked)
		return;
	run->restart_asked = true;
	if (run->end_cause == END_NOT_RESTARTED)
		run->end_cause = END_ORDINARY;
	show_status(state, shown_state(state));
}

/* -Y in the pause: the next child now. */
void end_pause_now(supervisor_state *state, const event &)
{
	state->run.pause_over.set = false;
	start_child(state);
}

void kill_stuck_child(supervisor_state *state, const event &)
{
	if (state->run.child_pid <= 0)
		return;
	kill(signal_target(state), SIGKILL);
	own_line(state, "child %d did not stop in %d s: killed", static_cast<int>(state->run.child_pid),
		 stop_output_secs(state));
}

void kill_stuck_group(supervisor_state *state, const event &)
{
	kill(-state->run.group, SIGKILL);
	own_line(state, "process group %d did not stop in %d s: killed", static_cast<int>(state->run.group),
		 stop_output_secs(state));
	begin_draining(state);
}

void look_at_group(supervisor_state *state, const event &)
{
	if (group_alive(state->run.group))
		set_deadline(&state->run.recheck, 0, GROUP_RECHECK_NSECS);
	else
		begin_draining(state);
}

void start_next_child(supervisor_state *state, const event &)
{
	start_child(state);
}

void drain_more(supervisor_state *state, const event &)
{
	bool all = drain_streams(state);
	if (output_moved(state) && all && sinks_idle(state))
		raise_event(state, EVENT_DRAINED);
}

void drained(supervisor_state *state, const event &)
{
	after_child(state);
}

void give_up_output(supervisor_state *state, const event &)
{
	const char *sink = drop_waiting_output(state);
	/* Standard error may be the very pipe that is stuck: the line never waits for it. */
	own_line(state, "%s: output not taken in %d s, dropped", sink != nullptr ? sink : "output",
		 stop_output_secs(state));
	after_child(state);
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
void take_ready_report(supervisor_state *state, const event &)
{
	supervision_run *run = &state->run;
	long long extend_usecs = -1;
	ready_news news = read_ready_reports(state, &extend_usecs);
	show_service_status(state);
	take_watchdog_period(state);
	if (news == READY_NEWS_NONE && extend_usecs < 0)
		return;
	if (!take_start_report(state))
		return;
	if (news == READY_NEWS_READY) {
		child_is_ready(state);
	} else if (news == READY_NEWS_CLOSED) {
		close_ready_pipe(state);
		state->ready.closed = true;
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
void drop_ready_report(supervisor_state *state, const event &)
{
	long long extend_usecs = -1;
	if (read_ready_reports(state, &extend_usecs) == READY_NEWS_CLOSED)
		close_ready_pipe(state);
	show_service_status(state);
}

/*
 * A ready child's reports: under -A a further newline on its descriptor, or
 * WATCHDOG=1, shows that it is alive; WATCHDOG=trigger is a miss at once.
 */
void take_alive_report(supervisor_state *state, const event &)
{
	long long extend_usecs = -1;
	ready_news news = read_ready_reports(state, &extend_usecs);
	if (news == READY_NEWS_CLOSED)
		close_ready_pipe(state);
	show_service_status(state);
	if (state->watchdog_usecs <= 0)
		return;
	take_watchdog_period(state);
	bool alive = state->ready_mode == READY_FD ? news == READY_NEWS_READY : state->ready.watchdog_pinged;
	if (state->ready.watchdog_triggered)
		miss_watchdog(state);
	else if (alive)
		arm_watchdog(state);
}

void watchdog_missed(supervisor_state *state, const event &)
{
	miss_watchdog(state);
}

void ping_manager_now(supervisor_state *state, const event &)
{
	ping_manager(state);
	arm_manager_ping(state);
}

/* The time that the child was allowed in all: -W's, or after an extension to the tenth of a second. */
void describe_allowed_time(const supervisor_state *state, char (&text)[32])
{
	if (!state->run.ready_extended) {
		std::snprintf(text, sizeof text, "%d", state->ready_timeout_secs);
		return;
	}
	const struct timespec &from = state->run.ready_from, &to = state->run.ready_due.at;
	long long tenths = (static_cast<long long>(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec) +
			    50000000LL) / 100000000LL;
	std::snprintf(text, sizeof text, "%lld.%lld", tenths / 10, tenths % 10);
}

void ready_timed_out(supervisor_state *state, const event &)
{
	char why[96];
	char allowed[32];
	describe_allowed_time(state, allowed);
	if (state->ready.closed)
		std::snprintf(why, sizeof why, "readiness descriptor %d closed before ready", state->ready_fd);
	else if (state->ready_mode == READY_NOTIFY)
		std::snprintf(why, sizeof why, "command (pid %d) not ready in %s s (notify)",
			      static_cast<int>(state->run.child_pid), allowed);
	else
		std::snprintf(why, sizeof why, "command (pid %d) not ready in %s s (fd:%d)",
			      static_cast<int>(state->run.child_pid), allowed, state->ready_fd);
	stop_unready_child(state, why);
}

/* -C: a check, with a pipe for its output, as the ready child's user; a check that cannot start is tried at the next. */
void start_check(supervisor_state *state, const event &)
{
	supervision_run *run = &state->run;
	set_deadline(&run->health_due, state->health_interval_secs);
	if (check_running(state))
		return;
	int write_end = open_check_output(state);
	if (write_end == -1) {
		own_line_errno(state, "health check: pipe");
		return;
	}
	if (!watch_descriptor(state, state->health.output)) {
		close(write_end);
		return;
	}
	pid_t pid = fork();
	if (pid == -1) {
		own_line_errno(state, "health check: fork");
		close(write_end);
		close_check_output(state);
		return;
	}
	if (pid == 0) {
		give_back_signal_settings(state);
		drop_inherited_protection();
		become_health_check(state, write_end);
	}
	health_check_forked(state, pid, write_end);
	run->health_due.set = false;
	set_deadline(&run->health_overdue, state->health_interval_secs);
}

void kill_slow_check(supervisor_state *state, const event &)
{
	kill_overdue_check(state);
}

void take_check_output(supervisor_state *state, const event &)
{
	if (read_check_output(state))
		close_check_output(state);
}

/*
 * The check has ended: the next is due an interval after this one started
 * (at once after one that ran out of time); a pass starts the count of
 * failures over, and -I's retries of them in a row stop the child as at a
 * stop, an ordinary end.
 */
void weigh_check(supervisor_state *state, const event &)
{
	supervision_run *run = &state->run;
	(void)read_check_output(state);
	close_check_output(state);
	run->health_overdue.set = false;
	bool unhealthy = judge_check_end(state);
	show_status(state, shown_state(state));
	if (!unhealthy) {
		run->health_due.at = state->health.started;
		run->health_due.at.tv_sec += state->health_interval_secs;
		run->health_due.set = true;
		return;
	}
	run->stop_cause = END_UNHEALTHY;
	send_stop(state, state->stop_signal);
}

/* A check that ends once the child is being stopped, or is gone, says nothing more of it. */
void drop_check(supervisor_state *state, const event &)
{
	(void)read_check_output(state);
	close_check_output(state);
	state->run.health_overdue.set = false;
	kill_health_check(state);
}

/* clang-format off */
/*
 * The whole behaviour, one row per event, one column per phase, in the
 * order of supervisor_event and supervision_phase.
 */
constexpr action ACTIONS[EVENT_COUNT][PHASE_COUNT] = {
	/*                  STARTING           RUNNING            STOPPING           ENDING_GROUP       DRAINING                  PAUSING            ENDED */
	/* OUTPUT */       {relay_reported,    relay_reported,    relay_reported,    relay_reported,    ignore,                   ignore,            ignore},
	/* QUIET */        {relay_rest,        relay_rest,        relay_rest,        relay_rest,        drain_more,               ignore,            ignore},
	/* SINK_ROOM */    {take_sink_room,    take_sink_room,    take_sink_room,    take_sink_room,    take_sink_room,           take_sink_room,    ignore},
	/* START_REPORT */ {confirm_start,     ignore,            take_report,       ignore,            ignore,                   ignore,            ignore},
	/* HANGUP */       {reopen,            reopen,            reopen,            reopen,            reopen,                   reopen,            ignore},
	/* STOP */         {stop_child,        stop_child,        note_stop,         note_stop,         note_stop_while_draining, end_now,           ignore},
	/* PASS_ON */      {pass_on,           pass_on,           pass_on,           ignore,            ignore,                   ignore,            ignore},
	/* CHILDREN */     {reap,              reap,              reap,              reap,              reap_stray,               reap_stray,        ignore},
	/* CHILD_END */    {child_ended,       child_ended,       child_ended,       ignore,            ignore,                   ignore,            ignore},
	/* ORPHAN_END */   {ignore,            ignore,            ignore,            look_at_group,     ignore,                   ignore,            ignore},
	/* KILL_DUE */     {ignore,            ignore,            kill_stuck_child,  kill_stuck_group,  ignore,                   ignore,            ignore},
	/* PAUSE_OVER */   {ignore,            ignore,            ignore,            ignore,            ignore,                   start_next_child,  ignore},
	/* OUTPUT_DUE */   {ignore,            ignore,            ignore,            ignore,            give_up_output,           ignore,            ignore},
	/* RECHECK */      {ignore,            ignore,            ignore,            look_at_group,     ignore,                   ignore,            ignore},
	/* REST */         {give_back_memory,  give_back_memory,  give_back_memory,  give_back_memory,  give_back_memory,         give_back_memory,  ignore},
	/* READY_REPORT */ {take_ready_report, take_alive_report, drop_ready_report, drop_ready_report, drop_ready_report,        drop_ready_report, ignore},
	/* READY_DUE */    {ready_timed_out,   ignore,            ignore,            ignore,            ignore,                   ignore,            ignore},
	/* DRAINED */      {ignore,            ignore,            ignore,            ignore,            drained,                  ignore,            ignore},
	/* WATCHDOG_DUE */ {ignore,            watchdog_missed,   ignore,            ignore,            ignore,                   ignore,            ignore},
	/* MANAGER_PING */ {ping_manager_now,  ping_manager_now,  ping_manager_now,  ping_manager_now,  ping_manager_now,         ping_manager_now,  ignore},
	/* HEALTH_DUE */   {ignore,            start_check,       ignore,            ignore,            ignore,                   ignore,            ignore},
	/* HEALTH_OVERDUE */ {ignore,          kill_slow_check,   kill_slow_check,   ignore,            ignore,                   ignore,            ignore},
	/* HEALTH_OUTPUT */{take_check_output, take_check_output, take_check_output, take_check_output, take_check_output,        take_check_output, ignore},
	/* HEALTH_END */   {drop_check,        weigh_check,       drop_check,        drop_check,        drop_check,               drop_check,        ignore},
	/* RESTART */      {restart_child,     restart_child,     ignore,            restart_after_end, restart_after_end,        end_pause_now,     ignore},
};
/* clang-format on */

consteval bool every_cell_filled()
{
	return std::all_of(std::begin(ACTIONS), std::end(ACTIONS), [](const auto &row) {
		return std::all_of(std::begin(row), std::end(row), [](const action cell) { return cell != nullptr; });
	});
}
static_assert(every_cell_filled(), "every event has an action in every phase, if only ignore");

/*
 * The table as the program holds it: each cell the number of its action
 * among the table's distinct actions, which the build lists. The loader
 * relocates every pointer in a table when the program starts, and those
 * pages become each process's own copy: a table of pointers for every
 * phase and event would take the relocated data past one page; the
 * numbers stay on the program's shared pages.
 */
// cppcheck-suppress constParameter ; a function's address, not data
consteval bool listed(const action *list, std::size_t count, action wanted)
{
	return std::find(list, list + count, wanted) != list + count;
}

consteval std::size_t count_actions()
{
	action seen[std::size_t{EVENT_COUNT} * std::size_t{PHASE_COUNT}] = {};
	std::size_t count = 0;
	for (const auto &row : ACTIONS)
		for (const action cell : row)
			if (!listed(seen, count, cell))
				seen[count++] = cell;
	return count;
}

struct action_list {
	action at[count_actions()];
};

consteval action_list list_actions()
{
	action_list list{};
	std::size_t count = 0;
	for (const auto &row : ACTIONS)
		for (const action cell : row)
			if (!listed(list.at, count, cell))
				list.at[count++] = cell;
	return list;
}

constexpr action_list ACTION_LIST = list_actions();
static_assert(std::size(ACTION_LIST.at) <= UINT8_MAX);

struct action_numbers {
	std::uint8_t at[EVENT_COUNT][PHASE_COUNT];
};

consteval action_numbers number_actions()
{
	action_numbers numbers{};
	for (std::size_t kind = 0; kind < EVENT_COUNT; kind++)
		for (std::size_t phase = 0; phase < PHASE_COUNT; phase++)
			numbers.at[kind][phase] = static_cast<std::uint8_t>(
				std::find(std::begin(ACTION_LIST.at), std::end(ACTION_LIST.at), ACTIONS[kind][phase]) -
				std::begin(ACTION_LIST.at));
	return numbers;
}

constexpr action_numbers ACTION_NUMBERS = number_actions();

/* What the table says for the event in the current phase, done. */
void act(supervisor_state *state, const event &happened)
{
	ACTION_LIST.at[ACTION_NUMBERS.at[happened.kind][state->run.phase]](state, happened);
}

void raise_event(supervisor_state *state, supervisor_event kind)
{
	event happened;
	happened.kind = kind;
	act(state, happened);
}

} // namespace

int end_run(supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	state->run.phase = PHASE_ENDED;
	announce_stopping(state);
	end_health_checks(state);
	/* The last end survives the supervisor. */
	show_end_status(state);
	for (int i = 0; i < state->byte_sink_count; i++) {
		close_descriptor(&state->byte_sinks[i].fd);
		close_descriptor(&state->byte_sinks[i].replacement);
	}
	for (int i = 0; i < state->stream_count; i++) {
		close_descriptor(&state->streams[i].pipe[0]);
		close_descriptor(&state->streams[i].pipe[1]);
	}
	if (state->use_syslog)
		close_log(state);
	pidfile_remove(state->child_pidfile_handle);
	state->child_pidfile_handle = nullptr;
	pidfile_remove(state->supervisor_pidfile_handle);
	state->supervisor_pidfile_handle = nullptr;
	release_caller(state);
	close_listen_sockets(state);
	close_descriptor(&state->start_dir_fd);
	close_descriptor(&state->run.queue);
	if (state->exit_with_child_status)
		state->run.exit_status = state->run.last_child_status;
	else
		state->run.exit_status = state->run.gave_up ? 8 : 1;
	return state->run.exit_status;
}

int run_supervisor(supervisor_state *state)
{
	state->run.supervisor_pid = getpid();
	take_signal_settings(state);
	prepare_sinks(state);
	if (state->process_group && procctl(P_PID, 0, PROC_REAP_ACQUIRE, nullptr) == -1)
		own_line_errno(state, "procctl");
	setbuf(stdout, nullptr);
	if (!open_queue(state))
		return state->run.exit_status;
	arm_manager_ping(state);
	/* In the foreground nobody else waits: a first child that fails to start ends the supervisor, as it would the caller's wait. */
	if (state->foreground)
		want_child_report(state);
	start_child(state);
	give_back_dead_stack();
	return dispatch_events(state);
}

int dispatch_events(supervisor_state *state)
{
	event happened;
	while (!ended(state) && next_event(state, &happened))
		act(state, happened);
	return state->run.exit_status;
}
