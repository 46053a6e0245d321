/*
 * What the benchmark's sections share: the settings, the figures' helpers,
 * the process helpers (those of the test support, in the units the
 * benchmark counts in), and the supervisors that more than one section runs.
 */
#ifndef BENCH_RUNNER_BENCH_H
#define BENCH_RUNNER_BENCH_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "line_stream.h"

namespace bench {

using ns_t = std::int64_t;
constexpr ns_t MS = 1000000;
constexpr ns_t SEC = 1000000000;

struct settings {
	std::string tovrin, producer, stamp, allocount, relay_loop, work;
	bool quick = false;
	int rounds = 5;
	std::string plot_data;
	std::set<std::string> sections;
};

extern settings cfg;
/* Set by any run whose output differs or that stalls: the exit status becomes 1. */
extern bool any_failure;

/* ---- One section: a name for --sections, and what prints its tables ---- */

struct section {
	std::string_view name;
	void (*run)();
};

/* Every section, in the order they run (sections.cpp). */
extern const std::vector<section> SECTIONS;

void throughput_section();
void idle_section();
void many_section();
void startup_section();
void delay_section();
void restart_section();
void allocation_section();
void syslog_section();
void listen_section();

/* ---- Time, messages, figures ---- */

ns_t now_ns();
void sleep_ns(ns_t d);
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A figure with three significant digits or so. */
std::string num(double v);
double median(std::vector<double> v);
/* Nearest-rank percentile, p in (0, 1]. */
double percentile(std::vector<double> v, double p);
/* To standard output at once. */
void print(const std::string &text);

/* ---- Files ---- */

std::string slurp(const std::string &path);
void put_file(const std::string &path, const std::string &text, mode_t mode = 0644);
bool exists(const std::string &path);
std::uint64_t file_size(const std::string &path);
void remove_tree(const std::string &path);
/* A fresh, empty directory under the work directory. */
std::string fresh_dir(const std::string &name);
bool have(const std::string &program);

/*
 * The files as one stream, each line without the stamp in front of it, into
 * out: for relays that stamp their lines, before the comparison with the
 * stream. Empty, or what is wrong.
 */
std::string strip_stamps(const std::vector<std::string> &files, const std::string &out, std::size_t length);

/* ---- Processes ---- */

/* Starts argv with the given standard streams (-1: /dev/null) and default signal dispositions. */
pid_t spawn(const std::vector<std::string> &argv, int in = -1, int out = -1, int err = -1,
	    const std::string &cwd = "", const std::vector<std::string> &extra_env = {});
/* Waits for pid (a child, or an adopted process) to end, without reaping it: its end time, or -1. */
ns_t wait_end(pid_t pid, ns_t limit, const std::function<std::uint64_t()> &progress = {}, ns_t stall = 3 * SEC);
/* The CPU time a process has had, in nanoseconds (also readable while it is a zombie). */
ns_t cpu_ns(pid_t pid);
/* Reaps pid; its wait status, or -1. */
int reap(pid_t pid);
/* Reaps whatever has ended and waits up to limit for the rest of the adopted processes. */
bool reap_all(ns_t limit);
std::vector<pid_t> children_of(pid_t pid);
std::string comm_of(pid_t pid);
/* Kills a process we recorded and everything below it that we can see now. */
void kill_tree(pid_t pid);
pid_t read_pid(const std::string &path);
/* Waits for a pid file to hold a pid; 0 if it does not within the limit. */
pid_t wait_pid_file(const std::string &path, ns_t limit);
/*
 * The detached supervisor once its caller has returned: the pid in its pid
 * file, or, when a short run has already removed it, the adopted child that
 * ends within the limit (left unreaped); 0 if neither.
 */
pid_t supervisor_after_return(const std::string &pidfile, ns_t limit);

/* ---- Loggers and supervisors ---- */

/* Files of a logging directory in the order they were written: the archives (@...), then current. */
std::vector<std::string> log_dir_files(const std::string &dir);
std::uint64_t total_size(const std::vector<std::string> &files);
std::string supervisord_config(const std::string &dir, const std::string &program_section);
std::string shell_words(const std::vector<std::string> &words);

/* A supervisor that the idle and restart sections run side by side (supervisors.cpp). */
struct supervisor_kind {
	std::string name;
	std::string command;
	bool quick;
	bool stops_on_sigterm; /* ends by itself on SIGTERM, once its child is gone */
	std::function<bool()> available;
	/* Starts the supervisor in dir with the child command; returns its pid (0 on failure). */
	std::function<pid_t(const std::string &dir, const std::vector<std::string> &child)> start;
};

/* The supervisors, each restarting its child or not. */
std::vector<supervisor_kind> supervisor_kinds(bool restart);

} // namespace bench

#endif
