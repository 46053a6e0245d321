/* The one record of settings and resources of a tovrin process, and its run states. */
#ifndef TOVRIN_STATE_H
#define TOVRIN_STATE_H

#include "compat.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <syslog.h>
#include <sys/types.h>

enum run_state_value : int {
	RUN_EXEC = 0,     /* no supervisor: become the command after detaching */
	RUN_WATCH = 1,    /* a supervisor is wanted; during a cycle the child is watched */
	RUN_STOPPING = 2, /* SIGTERM received: the child was told to stop, no restart */
	RUN_ENDED = 3,    /* no child: the cycle ends */
};

/*
 * The phases of a supervisor's life. Every event is served in every phase
 * by the one table of src/supervisor.cpp; doc/DESIGN.md shows it whole.
 */
enum supervision_phase : int {
	PHASE_STARTING = 0,     /* a child runs, not yet ready: it has not reported its exec or, under -w, its readiness */
	PHASE_RUNNING = 1,      /* a child runs */
	PHASE_STOPPING = 2,     /* the child was sent its stop signal and has not ended */
	PHASE_ENDING_GROUP = 3, /* -g: the child has ended; what is left of its group is told to stop */
	PHASE_DRAINING = 4,     /* no child: what is left in the pipe and in the sinks is delivered */
	PHASE_PAUSING = 5,      /* between two children: the restart delay */
	PHASE_ENDED = 6,        /* the supervisor ends */
	PHASE_COUNT = 7,
};

/* How each child tells that it is ready (-w); without, it is ready once it is the command. */
enum ready_mode_value : int {
	READY_NONE = 0,
	READY_FD = 1,     /* a newline on its descriptor ready_fd */
	READY_NOTIFY = 2, /* READY=1 in a datagram to the socket named by NOTIFY_SOCKET */
};
/*
 * -L's COUNT at most: the times of the last COUNT ends are kept in a ring
 * of this many entries.
 */
constexpr int RESTART_LIMIT_MAX = 1000;

/* A point of the monotonic clock that an event is due at, if set. */
struct deadline {
	bool set = false;
	struct timespec at {};
};

/*
 * The supervision's run, apart from the options: written only by the
 * supervisor's machine (src/supervisor.cpp), read by the tests.
 */
struct supervision_run {
	int phase = PHASE_STARTING;
	/* The one event queue of the supervisor's life, or -1. */
	int queue = -1;
	/* A stop signal came: no further child is started. */
	bool stop_asked = false;
	/* Children forked so far. */
	int children_started = 0;
	struct timespec child_started {};
	/* -g: the process group of the last child. */
	pid_t group = 0;
	/* SIGKILL follows the stop signal (-k); the pause ends; the sinks' time is up; the group is looked at again. */
	deadline kill_due, pause_over, output_due, recheck;
	/* The output has rested long enough for the relay's memory to go back to the kernel. */
	deadline rest_due;
	/* -b: the pause after the next child that fails early; 0 until the first. */
	int backoff_pause_secs = 0;
	bool last_child_ran_long = false;
	/* A turn of the relay left output in the pipe. */
	bool output_left = false;
	/* After the child's end: bytes of the pipe still to take, and whether all are taken. */
	std::int64_t drain_left = 0;
	bool drained = false;
	/* The child is ready: it reported so under -w, or it became the command. The status reads it. */
	bool ready = false;
	/* The first ready child was announced: the caller let go, the service manager told. */
	bool ready_announced = false;
	/* -w: EXTEND_TIMEOUT_USEC moved the end of the child's time to be ready. */
	bool ready_extended = false;
	/* -w: the child must be ready by then. */
	deadline ready_due;
	/* -w: when the child's time to be ready began (EXTEND_TIMEOUT_USEC may move its end: ready_extended). */
	struct timespec ready_from {};
	/* -w: where the child's readiness reports arrive (its pipe, or the notify socket), or -1. */
	int ready_read = -1;
	/* notify: the last sender whose datagram was dropped as not the command's, warned of once. */
	pid_t foreign_sender = 0;
	/* fd:N: the child's pipe closed before a newline; the child's end may yet come. */
	bool ready_closed = false;
	/* How the last child ended, as waitpid told. */
	int child_wait_status = 0;
	/* The waiting caller was told why the start failed: it exits 1. */
	bool start_failed = false;
	/* The child that ended last (its wait status above), until its end is told. */
	pid_t ended_child = 0;
	bool end_untold = false;
	/* Ends the child reached so far, and -L's limit was reached: no further child. */
	int children_ended = 0;
	bool gave_up = false;
	/* -g in the foreground of a terminal: the child's group was given the terminal. */
	bool terminal_handed = false;
	/* The supervisor's own pid, which its children look for as their parent's. */
	pid_t supervisor_pid = 0;
};

/*
 * Strings are borrowed from the argument vector or are constant text;
 * descriptor fields hold an open descriptor or -1.
 */
struct supervisor_state {
	int output_pipe[2] = {-1, -1};
	char **command_argv = nullptr;
	const char *child_pidfile = nullptr;
	const char *supervisor_pidfile = nullptr;
	const char *output_file = nullptr;
	const char *syslog_tag = "tovrin";
	const char *title = nullptr;
	const char *user = nullptr;
	struct pidfh *supervisor_pidfile_handle = nullptr;
	struct pidfh *child_pidfile_handle = nullptr;
	int run_state = RUN_EXEC;
	pid_t child_pid = 0;
	int no_chdir = 1;
	int restart_delay_secs = 1;
	int output_mask = 3;
	int syslog_priority = LOG_NOTICE;
	int syslog_facility = LOG_DAEMON;
	int no_close = 1;
	int output_file_fd = -1;
	/* -r, -R, -b: a child that ends is started again (unless a stop signal came, see run.stop_asked). */
	bool restart = false;
	bool use_syslog = false;
	bool reopen_on_sighup = false;
	/* The directory a relative output file is named in, once -c may leave it. */
	int start_dir_fd = -1;
	/* After the child was sent its stop signal, SIGKILL follows in this many seconds; 0: never. */
	int kill_timeout_secs = 0;
	/* The command leads a process group of its own, and every signal for it goes to the group. */
	bool process_group = false;
	/* Under restart: the pause doubles up to this many seconds while children fail early; 0: fixed. */
	int restart_backoff_max_secs = 0;
	/* The supervisor ends with last_child_status instead of 1. */
	bool exit_with_child_status = false;
	/* n for the last child's exit with status n, 128 + s for its death by signal s; 1 until one ended. */
	int last_child_status = 1;
	/* -d: each line to the file or standard output starts with the time it was read. */
	bool timestamps = false;
	/* -F: the process that was started is the supervisor; nothing detaches. */
	bool foreground = false;
	/* -w: READY_NONE, READY_FD or READY_NOTIFY; the child's descriptor under READY_FD. */
	int ready_mode = READY_NONE;
	int ready_fd = -1;
	/* -W: how long a child may take to be ready. */
	int ready_timeout_secs = 60;
	/* -n: this program's descriptor that gets a newline once the first child is ready; -1: none. */
	int notify_fd = -1;
	/* -Z: the output file is moved aside before a write would take it past this many bytes; 0: never. */
	std::uint64_t rotate_size = 0;
	/* -Z: the files moved aside that are kept, FILE.1 (the newest) to FILE.rotate_count. */
	int rotate_count = 10;
	/* -L: no further child once this many ends fell within the last restart_limit_secs; 0: no limit. */
	int restart_limit_count = 0;
	int restart_limit_secs = 0;
	/* -a: the file the supervisor keeps its status in; -Q: the status file to print and judge. */
	const char *status_file = nullptr;
	const char *status_query = nullptr;
	/* -K: what the child (its group under -g) gets where a stop asks it to end. */
	int stop_signal = SIGTERM;
	/* Written by the supervisor's machine alone, as are run_state, child_pid and last_child_status. */
	supervision_run run;
};

#endif
