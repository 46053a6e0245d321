/*
 * Black-box harness: runs the built tovrin as a user would, with its
 * standard output and error captured in files, waits with time limits,
 * adopts what detaches (the test process is a child subreaper), reads /proc,
 * pid files and system-log datagrams.
 */
#ifndef TOVRIN_TEST_HARNESS_H
#define TOVRIN_TEST_HARNESS_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using milliseconds = std::chrono::milliseconds;

/* The tovrin binary under test. */
const char *binary();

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
	bool via_binary = true;          /* false: args[0] is the program to run, not an argument of tovrin */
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

/* Starts tovrin with args (or args[0] itself without via_binary); never waits. */
process spawn(const std::vector<std::string> &args, const spawn_options &options = {});

/* Waits for a child or adopted process; kills it and says timed_out at the limit. */
outcome wait(const process &p, milliseconds limit = 10s);
outcome wait_pid(pid_t pid, milliseconds limit = 10s);

/* spawn and wait in one. */
outcome run(const std::vector<std::string> &args, const spawn_options &options = {},
	    milliseconds limit = 10s);

/* Polls cond every few milliseconds until it holds or the limit passes. */
bool wait_until(const std::function<bool()> &cond, milliseconds limit = 10s);

/* Pid files. */
std::optional<std::string> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::optional<pid_t> read_pidfile(const std::string &path);   /* "N\n" exactly, else nullopt */
std::optional<pid_t> wait_pidfile(const std::string &path, milliseconds limit = 10s);
bool exists(const std::string &path);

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
std::vector<pid_t> children_of(pid_t pid);
std::vector<pid_t> adopted();                  /* processes whose parent is this test */

/* Sends sig to pid if it is still alive. */
void signal_pid(pid_t pid, int sig);

/* Kills and reaps every process this test has adopted or spawned and not yet reaped. */
void reap_everything();

/*
 * The fixture of a test of the binary: a scratch directory of its own, and
 * whatever the test started reaped when it ends. Base is ::testing::Test or
 * a ::testing::TestWithParam.
 */
template <class Base>
class binary_test : public Base {
protected:
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
};

/* A datagram socket standing in for the system log. */
class syslog_capture {
public:
	explicit syslog_capture(const std::string &path);
	~syslog_capture();
	syslog_capture(const syslog_capture &) = delete;
	syslog_capture &operator=(const syslog_capture &) = delete;
	const std::string &path() const { return path_; }
	/* The next datagram, or nullopt when none arrives in time. */
	std::optional<std::string> next(milliseconds limit = 5s);
	/* Every datagram until none arrives for quiet. */
	std::vector<std::string> drain(milliseconds quiet = 300ms);

private:
	std::string path_;
	int fd_ = -1;
};

/*
 * For a forked child, before it runs what is tested: a private mount
 * namespace whose /dev leads to the real devices but whose /dev/log is
 * socket_path. stage is an unused path for the real /dev's view.
 * Exits the child with status 127 on failure.
 */
void enter_private_dev_log(const std::string &socket_path, const std::string &stage);

/* Whether private mount namespaces can be made here (root); the reason when not. */
std::optional<std::string> namespaces_unavailable();

/* A parsed system-log datagram: "<PRI>timestamp tag[pid]: text". */
struct log_message {
	int pri = -1;
	std::string tag;
	pid_t pid = -1;
	std::string text;
};
std::optional<log_message> parse_log_message(const std::string &datagram);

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

/* The test binary itself, to be named as a command when it doubles as one. */
std::string self_path();

/* Pointers to strings for execv, ending in a null pointer; valid while strings lives unchanged. */
std::vector<char *> argv_pointers(std::vector<std::string> &strings);

/* Creates path empty, or empties it: opens a gate a shell line waits for. */
void touch(const std::string &path);

/* Size of the file at path, -1 when there is none. */
long long file_size(const std::string &path);

/* Whether some process has the fifo at path open for reading (an open for writing would not block). */
bool fifo_has_reader(const std::string &path);

/* A shell line that waits, for a bounded time (30 s), until path exists; ends with "; ". */
std::string await(const std::string &path);

/* A command that waits (boundedly) for the file gate to appear, then runs the shell line tail. */
std::vector<std::string> gated(const std::string &gate, const std::string &tail);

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

/* The one process a run left behind (the command in plain mode, else the supervisor); a test failure otherwise. */
pid_t detached_process();

/* A supervisor started in the background: the caller (its captured streams are the supervisor's) and the pids. */
struct started {
	process caller;
	pid_t supervisor = -1;
	pid_t child = -1;   /* read only when a child pid file is given */
};

/*
 * Runs tovrin with -P supervisor_pidfile (and -p child_pidfile unless that is
 * empty) in front of args, waits for the caller and reads the pid files. When
 * the caller fails or a pid file is missing: a test failure, and -1 for what is missing.
 */
started start_supervisor(const std::vector<std::string> &args, const std::string &supervisor_pidfile,
			 const std::string &child_pidfile = "", const spawn_options &options = {});

/* The normal end of a supervisor: exit status 1 within limit, and none of pidfiles left (test failures otherwise). */
void expect_normal_end(pid_t supervisor, const std::vector<std::string> &pidfiles = {}, milliseconds limit = 10s);

/* SIGTERM to a supervisor that is known to run, then its normal end (status 1) within limit. */
void stop_supervisor(pid_t supervisor, milliseconds limit = 10s);

} // namespace harness

#endif
