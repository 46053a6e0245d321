/*
 * Processes as the tests and the benchmark see them: starting programs with
 * their streams captured or wired, waiting with time limits, adopting what
 * detaches (this process is a child subreaper), reading /proc, pid files and
 * other files. Free of the test framework, so that bench/ uses it too.
 */
#ifndef TOVRIN_TEST_PROCESSES_H
#define TOVRIN_TEST_PROCESSES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using milliseconds = std::chrono::milliseconds;

/* A fresh directory, removed with its contents when the object goes. */
class scratch_dir {
public:
	scratch_dir();
	~scratch_dir();
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

struct spawn_options {
	std::vector<std::string> env;    /* NAME=value added to (or replacing in) the environment */
	std::string cwd;                 /* working directory; empty keeps the test's */
	bool close_stdin = false;        /* start with descriptor 0 closed (likewise 1 and 2) */
	bool close_stdout = false;
	bool close_stderr = false;
	std::string syslog_socket;       /* non-empty: run in a private mount namespace whose /dev/log is this socket */
	bool via_binary = true;          /* for spawn (tovrin.h): false makes args[0] the program, not an argument of tovrin */
};

/* A started process with its captured standard output and error. */
struct process {
	pid_t pid = -1;
	std::string out_path, err_path;
	std::string out() const;     /* what it (and whatever inherited the streams) wrote so far */
	std::string err() const;
};

struct outcome {
	bool exited = false;     /* ended by exit: status holds the exit status */
	bool signaled = false;   /* ended by a signal: status holds the signal number */
	bool timed_out = false;  /* still running at the limit (then killed) */
	int status = -1;
	std::string out, err;
};

/*
 * Starts the program at the path argv[0] with standard input from /dev/null
 * and its standard output and error captured; never waits. options.via_binary
 * is not looked at here.
 */
process start_process(const std::vector<std::string> &argv, const spawn_options &options = {});

/* Waits for a child or adopted process; kills it and says timed_out at the limit. */
outcome wait(const process &p, milliseconds limit = 10s);
outcome wait_pid(pid_t pid, milliseconds limit = 10s);

/* Polls cond every few milliseconds until it holds or the limit passes. */
bool wait_until(const std::function<bool()> &cond, milliseconds limit = 10s);

/*
 * Runs body in a forked child, for what needs a process state of its own
 * (the signal mask, the title, a working directory). body returns "" when
 * all is well, else what went wrong; so does in_child, also when the child
 * crashed or did not end within the limit.
 */
std::string in_child(const std::function<std::string()> &body, milliseconds limit = 30s);

/* Files and pid files. */
std::optional<std::string> read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content, mode_t mode = 0666);
std::optional<pid_t> read_pidfile(const std::string &path);   /* "N\n" exactly, else nullopt */
std::optional<pid_t> wait_pidfile(const std::string &path, milliseconds limit = 10s);
bool exists(const std::string &path);
/* Creates path empty, or empties it: opens a gate a shell line waits for. */
void touch(const std::string &path);
/* Size of the file at path, -1 when there is none. */
long long file_size(const std::string &path);
/* Whether some process has the fifo at path open for reading (an open for writing would not block). */
bool fifo_has_reader(const std::string &path);
/* The names in a directory, sorted. */
std::vector<std::string> dir_entries(const std::string &dir);
/* Removes path and, for a directory, everything below it. */
void remove_tree(const std::string &path);

/* /proc. */
bool alive(pid_t pid);                         /* exists and is not a zombie */
std::string proc_status_field(pid_t pid, const std::string &field);  /* "SigIgn" gives its value */
std::string proc_cmdline(pid_t pid);           /* NUL separators kept */
std::string proc_comm(pid_t pid);
bool waiting_for_events(pid_t pid);            /* asleep on its event queue: everything it read is delivered */
std::string proc_cwd(pid_t pid);
std::string proc_fd_target(pid_t pid, int fd);
int proc_fd_count(pid_t pid);
pid_t proc_ppid(pid_t pid);
pid_t proc_sid(pid_t pid);
std::vector<std::string> proc_stat_fields(pid_t pid);   /* /proc/PID/stat after the name: state, ppid, pgrp ... */
char proc_state(pid_t pid);                    /* the state letter (R, S, Z ...), or 0 when it is gone */
long rss_kb(pid_t pid);                        /* resident memory in kB; -1 when unknown */
long cpu_ticks(pid_t pid);                     /* user plus system time in clock ticks; -1 when unknown */
std::int64_t cpu_ns(pid_t pid);                /* CPU time in ns from schedstat, also of a zombie; -1 when unknown */
std::vector<pid_t> children_of(pid_t pid);
std::vector<pid_t> adopted();                  /* processes whose parent is this test */

/* Whether sig is set in a signal mask of /proc/PID/status ("SigIgn", "SigBlk", "SigPnd", "ShdPnd"). */
bool proc_signal_set(pid_t pid, const std::string &field, int sig);

/* Whether sig waits, undelivered, for pid (sent to the process or to its thread). */
bool signal_pending(pid_t pid, int sig);

/*
 * Waits until sig is no longer pending for pid. The supervisor takes its
 * signals off its queue one at a time and acts on each before it looks at
 * anything else, so afterwards, output that the child writes is handled after it.
 */
bool signal_taken(pid_t pid, int sig, milliseconds limit = 10s);

/* Sends sig to pid if it is still alive. */
void signal_pid(pid_t pid, int sig);

/* Kills and reaps every process this test has adopted or spawned and not yet reaped. */
void reap_everything();

/*
 * Processes wired by the caller, as the benchmark runs them. start_wired
 * starts argv[0] (searched in PATH) with the given descriptors as its
 * standard streams (-1: /dev/null), the signal mask empty and every signal
 * at its default; -1 with errno on failure. Descriptors of this process are
 * not inherited unless they are the three given.
 */
pid_t start_wired(const std::vector<std::string> &argv, int in = -1, int out = -1, int err = -1,
		  const std::string &cwd = "", const std::vector<std::string> &extra_env = {});
/* Reaps pid, a child; its wait status, or -1. */
int reap(pid_t pid);
/* Reaps whatever has ended and waits up to limit for the rest of the children; false if some are left. */
bool reap_all(milliseconds limit);
/* Kills a process that was recorded and everything below it that can be seen now. */
void kill_tree(pid_t pid);
/*
 * Waits for pid (a child, or an adopted process) to end without reaping it:
 * the CLOCK_MONOTONIC time in ns at which its end was seen, or -1 at the
 * limit, or when progress() has not changed for stall.
 */
std::int64_t wait_end(pid_t pid, milliseconds limit, const std::function<std::uint64_t()> &progress = {},
		      milliseconds stall = 3s);
/* CLOCK_MONOTONIC in ns. */
std::int64_t monotonic_ns();

/* Test users, created with the system's tools and removed again. */
class temporary_user {
public:
	/* shell may be empty; groups are supplementary groups created for it. */
	temporary_user(const std::string &name, const std::string &shell,
		       const std::vector<std::string> &groups = {});
	~temporary_user();
	temporary_user(const temporary_user &) = delete;
	temporary_user &operator=(const temporary_user &) = delete;
	bool ok() const { return ok_; }
	const std::string &name() const { return name_; }

private:
	std::string name_;
	std::vector<std::string> groups_;
	bool ok_ = false;
};

/* Runs a shell command line, returning its exit status. */
int shell(const std::string &command);

/* Whether a program of that name is in PATH; its path when it is. */
std::optional<std::string> find_program(const std::string &name);

/* ---- Small pieces the test files share ---- */

/* a followed by b: for putting options in front of a command. */
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b);

/* The lines of text, without their newlines. */
std::vector<std::string> lines_of(const std::string &text);

/* How many places in text part starts at. */
size_t count_of(const std::string &text, const std::string &part);

/* Test names from the name field of a table row (for INSTANTIATE_TEST_SUITE_P). */
struct by_name {
	template <class Info> std::string operator()(const Info &row) const { return row.param.name; }
};

/* The running program itself, to be named as a command when it doubles as one. */
std::string self_path();

/* The running program's own arguments, argv[0] first: how a test binary sees that it runs as a command. */
std::vector<std::string> own_arguments();

/* Pointers to strings for execv, ending in a null pointer; valid while strings lives unchanged. */
std::vector<char *> argv_pointers(std::vector<std::string> &strings);

/* The words of a command and the argument vector pointing into them, for execv and the like. */
class command_line {
public:
	explicit command_line(std::vector<std::string> words)
		: words_(std::move(words)), argv_(argv_pointers(words_))
	{
	}
	command_line(const command_line &) = delete;
	command_line &operator=(const command_line &) = delete;
	char **argv() { return argv_.data(); }

private:
	std::vector<std::string> words_;
	std::vector<char *> argv_;
};

/* A pipe whose two ends (close-on-exec) are closed when the object goes; -1 where pipe2 failed. */
struct pipe_ends {
	int fds[2] = {-1, -1};
	pipe_ends();
	~pipe_ends();
	pipe_ends(const pipe_ends &) = delete;
	pipe_ends &operator=(const pipe_ends &) = delete;
};

/* text with every from replaced by to; how many there were in count. */
std::string replace_all(std::string text, const std::string &from, const std::string &to, size_t *count = nullptr);

/* In a forked child, before an exec: what failed and errno on standard error after the test
 * program's name, then the end with status 127. Safe after fork, as it allocates nothing. */
[[noreturn]] void child_fail(const char *what);

/* An executable shell script at path. */
void write_script(const std::string &path, const std::string &body);

/* The words of line, split at white space. */
std::vector<std::string> words(const std::string &line);

/* Where a tool is: the search path, then the system directories that a non-root path may lack; "" if nowhere. */
std::string find_tool(const std::string &name);

/* A shell line that waits, for a bounded time (30 s), until path exists; ends with "; ". */
std::string await(const std::string &path);

/* A command that waits (boundedly) for the file gate to appear, then runs the shell line tail. */
std::vector<std::string> gated(const std::string &gate, const std::string &tail);

/* A TCP port of the loopback that nothing listens on now (-1 if none could be had). */
int free_port();

} // namespace harness

#endif
