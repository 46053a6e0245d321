/* The one record of settings and resources of a tovrin process, and its run states. */
#ifndef TOVRIN_STATE_H
#define TOVRIN_STATE_H

#include "compat.h"

#include <csignal>
#include <cstdint>
#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/types.h>

/*
 * The phases of a supervisor's life. Every event is served in every phase
 * by the one table of src/supervisor.cpp; doc/DESIGN.md shows it whole.
 */
enum supervision_phase : int {
	PHASE_STARTING = 0,     /* a child runs, not yet ready: it has not reported its exec or, under -w, its readiness */
	PHASE_RUNNING = 1,      /* a child runs */
	PHASE_STOPPING = 2,     /* the child was sent its stop signal and has not ended */
	PHASE_ENDING_GROUP = 3, /* -g: the child has ended; what is left of its group is told to stop */
	PHASE_DRAINING = 4,     /* no child: what is left in the pipes and in the sinks is delivered */
	PHASE_PAUSING = 5,      /* between two children: the restart delay */
	PHASE_ENDED = 6,        /* the supervisor ends: everything is closed, the exit status is known */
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

/* The child's output streams (pipes) and the sinks of bytes they feed, at most. */
constexpr int STREAMS_MAX = 2;
constexpr int BYTE_SINKS_MAX = 2;

/* The signals whose disposition the supervisor takes for itself, and gives back to each child. */
constexpr int TAKEN_SIGNAL_COUNT = 10;

/*
 * Why the last child ended, beyond its wait status: the end line and the
 * status file's last_exit say it, and the restart options weigh it.
 */
enum child_end_cause : int {
	END_ORDINARY = 0,       /* it exited or was killed, as its wait status says */
	END_WATCHDOG = 1,       /* -A: it missed its watchdog and was stopped */
	END_UNHEALTHY = 2,      /* -C: its health checks failed and it was stopped */
	END_RESTART_SIGNAL = 3, /* -Y: it was stopped to be restarted */
	END_NOT_RESTARTED = 4,  /* -N: it ended with a status or signal that is not restarted */
};

/* -B's addresses at most. */
constexpr int LISTEN_MAX = 8;

/*
 * Texts that only an option's events fill, kept out of the record (which
 * lives in main's frame for the supervisor's whole life) in areas of the
 * modules that write them; the record refers to them.
 */
constexpr std::size_t SERVICE_STATUS_ROOM = 257;
extern char service_status_area[SERVICE_STATUS_ROOM];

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
	/* When the last child was forked. */
	struct timespec child_started {};
	/* SIGKILL follows the stop signal (-k); the pause ends; the sinks' time is up; the group is looked at again. */
	deadline kill_due, pause_over, output_due, recheck;
	/* The output has rested long enough for the relay's memory to go back to the kernel. */
	deadline rest_due;
	/* -w: the child must be ready by then. */
	deadline ready_due;
	/* -w: when the child's time to be ready began (EXTEND_TIMEOUT_USEC may move its end: ready_extended). */
	struct timespec ready_from {};
	/* -A: the ready child must show that it is alive by then; its period now (WATCHDOG_USEC=n may change it). */
	deadline watchdog_due;
	long long watchdog_period_usecs = 0;
	/* Under -F with the manager's WATCHDOG_USEC: the supervisor's own WATCHDOG=1 is due. */
	deadline manager_ping_due;
	/* -C: the next health check is due; the check that runs has had its time. */
	deadline health_due, health_overdue;
	supervision_phase phase = PHASE_STARTING;
	/* The one event queue of the supervisor's life, or -1. */
	int queue = -1;
	/* The watched child, 0 before the first, -1 between two. */
	pid_t child_pid = 0;
	/* Children forked so far. */
	int children_started = 0;
	/* -g: the process group of the last child. */
	pid_t group = 0;
	/* -b: the pause after the next child that fails early; 0 until the first. */
	int backoff_pause_secs = 0;
	/* notify: the last sender whose datagram was dropped as not the command's, warned of once. */
	pid_t foreign_sender = 0;
	/* How the last child ended, as waitpid told. */
	int child_wait_status = 0;
	/* Why the last child ended, as far as the supervisor caused or judged it. */
	child_end_cause end_cause = END_ORDINARY;
	/* n for the last child's exit with status n, 128 + s for its death by signal s; 1 until one ended. */
	int last_child_status = 1;
	/* The child that ended last (its wait status above). */
	pid_t ended_child = 0;
	/* Ends the child reached so far. */
	int children_ended = 0;
	/* -L: where the next end's time goes in the ring, and how many it holds. */
	int limit_next = 0;
	int limit_kept = 0;
	/* Once ended: what the process exits with. */
	int exit_status = 1;
	/* The supervisor's own pid, which its children look for as their parent's. */
	pid_t supervisor_pid = 0;
	/* Why the supervisor stopped the child that runs, if it did: end_cause once that child has ended. */
	child_end_cause stop_cause = END_ORDINARY;
	/* A stop signal came: no further child is started. */
	bool stop_asked = false;
	/* -b: the last child ran for the backoff's maximum or longer. */
	bool last_child_ran_long = false;
	/* The child is ready: it reported so under -w, or it became the command. The status reads it. */
	bool ready = false;
	/* The first ready child was announced: the caller let go, the service manager told. */
	bool ready_announced = false;
	/* -w: EXTEND_TIMEOUT_USEC moved the end of the child's time to be ready. */
	bool ready_extended = false;
	/* The waiting caller was told why the start failed: it exits 1. */
	bool start_failed = false;
	/* The end of the child that ended last is still to be told. */
	bool end_untold = false;
	/* -L's limit was reached: no further child. */
	bool gave_up = false;
	/* -g in the foreground of a terminal: the child's group was given the terminal. */
	bool terminal_handed = false;
	/* Which of the taken signals the program was started ignoring; each child gets them back so. */
	bool started_ignored[TAKEN_SIGNAL_COUNT] = {};
	/* -A: the child missed its watchdog and was sent SIGABRT: its end is the watchdog's. */
	bool watchdog_missed = false;
	/* -Y came: the child is stopped to be started again at once, and its end is no failure. */
	bool restart_asked = false;
	/* -Y's signal, when the supervisor takes it beside the taken signals: whether it was started ignored. */
	bool restart_signal_started_ignored = false;
};

/*
 * The caller's wait and the first child's report (src/ready.cpp): pipes
 * that are open only while someone waits.
 */
struct start_wait {
	/* The caller's end: open only in the caller, and only until the detach. */
	int caller_read = -1;
	/* Where this process reports its start; the last copy closing releases the waiting side. */
	int ready_write = -1;
	/* The first child's report to the supervisor, between prepare_child_wait and child_became_command. */
	int child_read = -1;
	int child_write = -1;
	/* Between prepare_caller_wait and the detach's fork: the fork handlers act on that fork alone. */
	bool detaching = false;
	/* -n: the caller writes a newline to it as it returns 0; the detached process closes its copy. */
	int caller_notify = -1;
	/* With no caller waiting (-F), the supervisor waits for its first child's start itself. */
	bool report_wanted = false;
	/* In the supervisor's first child: the report goes to the supervisor, which looks for the marker. */
	bool reporting_to_supervisor = false;
	/* The first child's report so far: the marker that says its exec follows, a message of a failure. */
	bool child_marker_seen = false;
	bool child_wrote = false;
	/* The first child's report ended without the marker and without a message. */
	bool child_report_silent = false;
};

/* Readiness's channel to the children, and the announcement to whoever runs the program (src/readiness.cpp). */
struct ready_channel {
	/* Where the child's readiness reports arrive (its pipe, or the notify socket), or -1. */
	int read = -1;
	/* fd:N: the write end of the current child's pipe, until the fork has handed it on. */
	int child_end = -1;
	/* fd:N: the child's pipe closed before a newline; the child's end may yet come. */
	bool closed = false;
	/* notify: the socket's name as NOTIFY_SOCKET gives it ("@" and its abstract name), once made. */
	char socket_name[sizeof(sockaddr_un{}.sun_path)] = "";
	/* Under -F: -n's descriptor, and the manager's socket from NOTIFY_SOCKET. */
	int manager_fd = -1;
	struct sockaddr_un manager_address {};
	socklen_t manager_length = 0;
	/* Under -F: the manager's watchdog period for the supervisor (WATCHDOG_USEC), or 0. */
	long long manager_watchdog_usecs = 0;
	/* The socket the supervisor sends to the manager from, once made; the last send failed (said once); STOPPING=1 went. */
	int manager_sender = -1;
	bool manager_failing = false;
	bool stopping_told = false;
	/* notify, the last reports read: WATCHDOG=1, WATCHDOG=trigger, WATCHDOG_USEC=n (or -1). */
	bool watchdog_pinged = false;
	bool watchdog_triggered = false;
	long long watchdog_period_asked = -1;
	/*
	 * notify: the child's last STATUS=, its first line cut to 256 bytes,
	 * control characters replaced, in an area of src/readiness.cpp's that
	 * only -w notify's STATUS= touches (the record stays small: it lives in
	 * the frame under the supervisor's whole life); how many came.
	 */
	char (&service_status)[SERVICE_STATUS_ROOM] = service_status_area;
	unsigned service_status_count = 0;
};

/*
 * The pipe of a stream, as the relay sizes it: its room as made, its room
 * now, and whether the host refused it more since the last rest.
 */
struct pipe_sizing {
	int fd = -1;
	int made_room = 0;
	int room = 0;
	bool refused = false;
};

/* The longest stamp, "2026-12-18T17:39:44.705123Z ", stored as whole chunks. */
constexpr std::size_t STAMP_STORED = 32;

/*
 * One stream of the child's output (src/relay.cpp): a pipe of its own, the
 * unfinished piece that waits in the stream's line area (a static one per
 * stream, relay.h), and where its bytes go.
 */
struct child_stream {
	/* The read end is watched; the write end is open only until the fork. */
	int pipe[2] = {-1, -1};
	/* The byte sink that gets its bytes, or -1. */
	int sink = 0;
	/* Bytes of the unfinished piece, at the start of the stream's line area. */
	std::uint32_t pending = 0;
	/* The next byte for the file or standard output begins a line (under -d, its stamp is due). */
	bool at_line_start = true;
	/*
	 * Under -d: the last child's stream ended in the middle of a line, which
	 * a newline ends in front of the next child's first stamp, so that every
	 * line of the file has its stamp.
	 */
	bool ended_mid_line = false;
	/* Under -d: the time of the read that brought the pending line's first byte. */
	char line_stamp[STAMP_STORED] = {};
	pipe_sizing sizing;
	/* A turn of the relay left output in the pipe. */
	bool output_left = false;
	/* After the child's end: bytes of the pipe still to take, and whether all are taken. */
	std::int64_t drain_left = 0;
	bool drained = false;
	/* The priority of its lines in the system log; -1: the log's (-s). */
	int priority = -1;
	/* -x: the next piece for the log begins a line, and the level the line in progress is logged at (-1: none of its own). */
	bool log_line_start = true;
	int log_line_level = -1;
};

/* What the relay keeps between reads of any stream: the clock of the stamps and how far its areas were touched. */
struct relay_scratch {
	/* The time of the latest read, and the second its date part shows. */
	char read_stamp[STAMP_STORED] = {};
	time_t stamp_second = 0;
	bool stamp_dated = false;
	/* How much of the stamp area is filled. */
	std::size_t stamp_used = 0;
	/* How far reads and stamps have come into their areas since these were last given back. */
	std::size_t read_touched = 0;
	std::size_t stamp_touched = 0;
};

/* A writability report asked of a queue, until it comes. */
struct sink_watch {
	int queue = -1;
	int fd = -1;
};

/* How standard output is written when it is a sink. */
enum class stdout_way : unsigned char {
	plain,     /* a file: writes do not wait for a reader */
	own,       /* a description of our own, non-blocking */
	socket,    /* each send told not to wait */
	what_fits, /* a pipe we cannot open again: at most PIPE_BUF bytes once it has room */
};

/* Bytes that wait in a sink's area: from start to end; touched, how far the area was used since it was given back. */
struct waiting_bytes {
	std::size_t start = 0, end = 0;
	std::size_t touched = 0;
};

/* What the rotation knows of an output file being written (src/output_file.cpp). */
struct rotation_state {
	/* Bytes in the file: its size when it was opened, and what was written to it since. */
	std::uint64_t size = 0;
	/* The size it is rotated at: the rotation size, or that much more than it had when a rotation failed. */
	std::uint64_t limit = 0;
	/* The last byte written ended no line: the rest of the line goes into this file too. */
	bool mid_line = false;
	/* Kept names beyond the count, left by an earlier, larger count, are still to be removed. */
	bool sweep_due = true;
};

/*
 * A sink of bytes (src/sink.cpp): an output file by its name, or, without
 * one, standard output where that is a sink. What it does not take now
 * waits in its area (a static one per sink, sink.h).
 */
struct byte_sink {
	/* The output file's name as given, or null. */
	const char *path = nullptr;
	/* The output file, or -1. */
	int fd = -1;
	/* fd duplicates a socket of the caller's: its flags are the caller's, so each write is told not to wait. */
	bool shared_socket = false;
	/* Standard output, when that is the sink: how it is written, and the descriptor it is written to. */
	stdout_way way = stdout_way::plain;
	int out_fd = 1;
	waiting_bytes waiting;
	sink_watch watch;
	rotation_state rotation;
	/* The last byte given to this sink ended no line: the line in progress belongs to this file. */
	bool open_line = false;
	/*
	 * -H: the file opened again by its name, which takes over once the line
	 * in progress has ended in the old one (and what waits is written); -1:
	 * none. Its shared_socket, until then.
	 */
	int replacement = -1;
	bool replacement_shared_socket = false;
	/* -v: bytes of the supervisor's own lines held (in the sink's own-line area) until the child's line ends. */
	std::uint32_t held_own = 0;
	/* -v: bytes are being handed to the sink now, or the held own lines: an own line said meanwhile waits. */
	bool writing = false;
	bool releasing = false;
	/*
	 * The output file's writes fail for lack of space: what was given since
	 * is dropped, told once when it began and once when a write goes again.
	 */
	bool out_of_room = false;
	std::uint64_t dropped_bytes = 0;
};

/*
 * The system log (src/sink.cpp): a connection of our own to the host's log
 * socket, and the pieces that wait for it, as one relay read left them.
 */
struct log_sink {
	int fd = -1;
	/* A log socket of the stream kind: each message ends with a zero byte, as the host library sends it. */
	bool stream = false;
	/*
	 * How much of the first waiting message a stream has taken: the rest goes
	 * before any other message, or the two would run into each other.
	 */
	std::size_t sent_part = 0;
	/* Messages carry the pid of the process that opened the log, or that prepared the sinks after it. */
	pid_t pid = 0;
	/* The log socket's name (the host's constant one), or null; each connection makes its address from it. */
	const char *path = nullptr;
	sink_watch watch;
	/* The waiting pieces' bytes one after the other; whole: they are whole pieces, else one unfinished piece. */
	waiting_bytes waiting;
	bool whole = true;
	time_t stamp = 0;
	/* A message's head and pid part, for the second, pid and priority they were formatted for. */
	char head[64] = {};
	int head_len = 0;
	char pid_part[32] = {};
	int pid_len = 0;
	time_t head_second = 0;
	pid_t head_pid = 0;
	int head_priority = -1;
	/* The priority of the stream whose pieces wait; each piece may carry a level of its own (-x). */
	int waiting_priority = -1;
	/* The log could not be reached: the messages dropped since, told when it is reached again. */
	bool unreachable = false;
	std::uint64_t dropped_messages = 0;
};

struct supervisor_state;

/* The supervisor's own lines on standard error (src/own_lines.cpp). */
struct own_lines_state {
	/* Standard error of the caller's, kept while descriptor 2 is a non-blocking description of our own. */
	int caller_stderr = -1;
	/*
	 * -v: each line, whole and with its newline, is also handed to copy_line
	 * with copy_to, which puts it beside the child's output.
	 */
	void (*copy_line)(supervisor_state *state, const char *line, std::size_t len) = nullptr;
	supervisor_state *copy_to = nullptr;
	/* What the lines begin with, as the host's messages on standard error do. */
	const char *program_name = "tovrin";
};

/* -C: the health of a child that no check has judged yet. */
constexpr int HEALTH_UNKNOWN = -1;

/* What the status file of -a says now (src/status.cpp), so that it is replaced only when that changes. */
constexpr std::size_t SINCE_LEN = 27;
struct shown_status {
	/* Nothing is shown while state is null. */
	const char *state = nullptr;
	pid_t child = 0;
	int restarts = 0;
	int ends = 0;
	char since[SINCE_LEN + 1] = "";
	unsigned long long start = 0;
	bool start_known = false;
	/* The last replacement failed: said once, until one succeeds. */
	bool failing = false;
	/* How many of the child's STATUS= the file has shown. */
	unsigned service_status_seen = 0;
	/* -C: the health shown: HEALTH_UNKNOWN, or the checks failed in a row (0: ok). */
	int health = HEALTH_UNKNOWN;
};

/* -C: the bytes of a check's output that are kept; the rest is read and dropped. */
constexpr std::size_t HEALTH_OUTPUT_MAX = 256;
constexpr std::size_t HEALTH_FAILURE_ROOM = HEALTH_OUTPUT_MAX + 64;
extern char health_output_area[HEALTH_OUTPUT_MAX];
extern char health_failure_area[HEALTH_FAILURE_ROOM];

/*
 * -C: the health checks of the child that runs (src/health.cpp): the check
 * in flight, what it wrote, and how the checks went.
 */
struct health_check {
	/* The check that runs, or -1; it leads a process group of its own. */
	pid_t pid = -1;
	/* The read end of the pipe its standard output and error go to, or -1. */
	int output = -1;
	/* The first bytes of its output, in an area of src/health.cpp's that only -C touches. */
	char (&text)[HEALTH_OUTPUT_MAX] = health_output_area;
	std::size_t text_len = 0;
	/* Its process group, which what it left behind may still be in. */
	pid_t group = 0;
	/* It ran past the interval and was killed. */
	bool timed_out = false;
	/* It was reaped, and how it ended: its end is still to be judged. */
	bool reaped = false;
	int wait_status = 0;
	/* When it started, on the monotonic clock. */
	struct timespec started {};
	/* The child's checks failed this many times in a row; HEALTH_UNKNOWN before the first ended. */
	int failures = HEALTH_UNKNOWN;
	/* When the first of the failures in a row started: the child was healthy until then. */
	struct timespec failing_since {};
	/* How the last check failed, for the line that tells the child's end; likewise in src/health.cpp's area. */
	char (&last_failure)[HEALTH_FAILURE_ROOM] = health_failure_area;
};

/*
 * The listening sockets every child gets (src/listen.cpp): those that socket
 * activation passed to this program at descriptors 3 and up, then -B's,
 * right after them, held for the supervisor's whole life.
 */
struct listen_sockets {
	/* LISTEN_PID named this program: descriptors 3 .. 3 + passed - 1 are the manager's sockets for the children. */
	int passed = 0;
	/* -B's sockets made so far, at descriptors 3 + passed and up, in the order of the addresses. */
	int made = 0;
	/* A unix socket's file that this program made: removed at the end only while its name still leads to it. */
	bool file_made[LISTEN_MAX] = {};
	dev_t file_dev[LISTEN_MAX] = {};
	ino_t file_ino[LISTEN_MAX] = {};
};

/*
 * Everything a tovrin process holds: the options, read from the command
 * line and constant afterwards, then the parts that a run changes, each
 * written by the module named beside it. Strings are borrowed from the
 * argument vector or are constant text; descriptor fields hold an open
 * descriptor or -1.
 */
struct supervisor_state {
	/* ---- The options ---- */
	char **command_argv = nullptr;
	const char *child_pidfile = nullptr;
	const char *supervisor_pidfile = nullptr;
	const char *output_file = nullptr;
	const char *syslog_tag = "tovrin";
	const char *title = nullptr;
	const char *user = nullptr;
	/* -a: the file the supervisor keeps its status in; -Q: the status file to print and judge. */
	const char *status_file = nullptr;
	const char *status_query = nullptr;
	/* -Z: the output file is moved aside before a write would take it past this many bytes; 0: never. */
	std::uint64_t rotate_size = 0;
	/* -A: a ready child shows within this many microseconds, again and again, that it is alive; 0: no watchdog. */
	long long watchdog_usecs = 0;
	/* -C: the command that /bin/sh runs to check the ready child's health; null: none. */
	const char *health_command = nullptr;
	/* -O: the child's standard error goes to this file, on a pipe of its own. */
	const char *error_file = nullptr;
	/* -N: a child that ends on its own with one of these exit statuses (bit n) or signals (bit s) is not started again. */
	std::uint64_t no_restart_statuses[4] = {};
	std::uint64_t no_restart_signals[2] = {};
	/* -B: the addresses the supervisor listens on for its children, as given. */
	const char *listen_addresses[LISTEN_MAX] = {};
	int no_chdir = 1;
	int restart_delay_secs = 1;
	int output_mask = 3;
	int syslog_priority = LOG_NOTICE;
	int syslog_facility = LOG_DAEMON;
	int no_close = 1;
	/* After the child was sent its stop signal, SIGKILL follows in this many seconds; 0: never. */
	int kill_timeout_secs = 0;
	/* Under restart: the pause doubles up to this many seconds while children fail early; 0: fixed. */
	int restart_backoff_max_secs = 0;
	/* -w: READY_NONE, READY_FD or READY_NOTIFY; the child's descriptor under READY_FD. */
	int ready_mode = READY_NONE;
	int ready_fd = -1;
	/* -W: how long a child may take to be ready. */
	int ready_timeout_secs = 60;
	/* -n: this program's descriptor that gets a newline once the first child is ready; -1: none. */
	int notify_fd = -1;
	/* -Z: the files moved aside that are kept, FILE.1 (the newest) to FILE.rotate_count. */
	int rotate_count = 10;
	/* -L: no further child once this many ends fell within the last restart_limit_secs; 0: no limit. */
	int restart_limit_count = 0;
	int restart_limit_secs = 0;
	/* -K: what the child (its group under -g) gets where a stop asks it to end. */
	int stop_signal = SIGTERM;
	/* -I: a check every so many seconds, which may take as long; so many failures in a row stop the child. */
	int health_interval_secs = 30;
	int health_retries = 3;
	/* -E: the priority of standard error's lines in the log; -1: -s's. */
	int error_priority = -1;
	/* -M: the mode (-1: 0600) and group (-1: the creator's) of each output file tovrin creates. */
	int file_mode = -1;
	gid_t file_group = static_cast<gid_t>(-1);
	/* -Y: the signal that restarts the child at once; 0: none. */
	int restart_signal = 0;
	int listen_address_count = 0;
	/* A supervisor stays (an option that asks for one was given); otherwise the process becomes the command. */
	bool supervised = false;
	/* -r, -R, -b: a child that ends is started again (unless a stop signal came, see run.stop_asked). */
	bool restart = false;
	bool use_syslog = false;
	bool reopen_on_sighup = false;
	/* The command leads a process group of its own, and every signal for it goes to the group. */
	bool process_group = false;
	/* The supervisor ends with the last child's status instead of 1. */
	bool exit_with_child_status = false;
	/* -d: each line to the file or standard output starts with the time it was read. */
	bool timestamps = false;
	/* -F: the process that was started is the supervisor; nothing detaches. */
	bool foreground = false;
	bool health_interval_given = false;
	/* -x: a line that begins with <N> is logged at level N, without the prefix. */
	bool level_prefix = false;
	/* -v: the supervisor's own lines go into the output file too. */
	bool supervisor_lines = false;
	bool no_restart_given = false;

	/* ---- What the start opens (src/main.cpp) ---- */
	struct pidfh *supervisor_pidfile_handle = nullptr;
	struct pidfh *child_pidfile_handle = nullptr;

	/* ---- What a run changes ---- */
	/* The supervisor's own lines (src/own_lines.cpp). */
	own_lines_state own_lines;
	/* The supervisor's machine (src/supervisor.cpp). */
	supervision_run run;
	/* Readiness (src/readiness.cpp). */
	ready_channel ready;
	/* The child's output streams, the first stream_count in use (src/relay.cpp). */
	child_stream streams[STREAMS_MAX];
	relay_scratch relay;
	/* The sinks (src/sink.cpp, src/output_file.cpp): the first byte_sink_count in use. */
	byte_sink byte_sinks[BYTE_SINKS_MAX];
	log_sink log;
	/* The status file of -a (src/status.cpp). */
	shown_status status;
	/* -C's checks (src/health.cpp). */
	health_check health;
	/* The listening sockets for the children (src/listen.cpp). */
	listen_sockets listen;
	/* The caller's wait and the first child's report (src/ready.cpp). */
	start_wait start;
	/* The directory a relative output or status file is named in, once -c may leave it (src/main.cpp). */
	int start_dir_fd = -1;
	/* The child's output streams and the byte sinks in use (above). */
	int stream_count = 1;
	int byte_sink_count = 1;
};

#endif
