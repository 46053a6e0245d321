/*
 * What the supervisor tells of its children: a line for each end that it did
 * not cause, and the status file, which is replaced whole at every change
 * and read back by a query.
 */
#include "status.h"

#include "cold.h"
#include "date.h"
#include "output_file.h"
#include "options.h"
#include "own_lines.h"
#include "sink.h"
#include "text.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

/* A status file is a few short lines; anything longer is not one. */
constexpr std::size_t STATUS_TEXT_MAX = 512;

/*
 * Where a replacement is made: its text, the file written beside the
 * place, and where a link leads, which only a link writes. Here and not on
 * the stack: buffers of PATH_MAX bytes in the frame would take the stack
 * pages deeper at every change, and those pages stay with the process for
 * its whole life. Only -a touches them; they hold nothing between two
 * replacements.
 */
struct replacement_area {
	char text[STATUS_TEXT_MAX];
	char beside[PATH_MAX];
	char followed[PATH_MAX];
};
COLD_AREA alignas(4096) constinit replacement_area replacing{};

/* The states a status file may name, and what a query answers for each while its supervisor lives. */
struct state_answer {
	std::string_view name;
	bool supervisor_lives;
	int status;
};

/* The answers of a service's status action: 0 running, 3 not running, 150 up without its service. */
constexpr int QUERY_RUNNING = 0;
constexpr int QUERY_STALE = 1;
constexpr int QUERY_STOPPED = 3;
constexpr int QUERY_UNKNOWN = 4;
constexpr int QUERY_NO_CHILD = 150;

constexpr state_answer STATE_ANSWERS[] = {
	{"starting", true, QUERY_NO_CHILD}, {"running", true, QUERY_RUNNING},  {"pausing", true, QUERY_NO_CHILD},
	{"stopping", true, QUERY_NO_CHILD}, {"stopped", false, QUERY_STOPPED}, {"gave-up", false, QUERY_STOPPED},
};

void format_since(char (&text)[SINCE_LEN + 1])
{
	struct timespec at {};
	clock_gettime(CLOCK_REALTIME, &at);
	format_stamp_date(text, at.tv_sec);
	long micros = at.tv_nsec / 1000;
	for (std::size_t i = SINCE_LEN - 2; i >= 20; i--, micros /= 10)
		text[i] = static_cast<char>('0' + micros % 10);
	text[SINCE_LEN - 1] = 'Z';
	text[SINCE_LEN] = '\0';
}

/* The file is replaced whole: only a regular file, or none yet, may stand in its place. */
bool replaceable(int dir, const char *place)
{
	struct stat st {};
	if (fstatat(dir, place, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT;
	if (S_ISREG(st.st_mode))
		return true;
	errno = EINVAL;
	return false;
}

bool write_whole(int fd, const char *text, std::size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, text, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text += n;
		len -= static_cast<std::size_t>(n);
	}
	return true;
}

/*
 * Writes text beside the file's place, then renames it over the place: a
 * reader finds the old file or the new one, whole. Nothing is left beside
 * it when that fails. An empty text only tries the place.
 */
bool replace_status_file(const supervisor_state *state, const char *text, std::size_t len)
{
	int dir = state->start_dir_fd >= 0 ? state->start_dir_fd : AT_FDCWD;
	/* An empty name names no file: the text would go to a file named only by its suffix. */
	if (state->status_file[0] == '\0') {
		errno = ENOENT;
		return false;
	}
	const char *place = replaced_file_place(dir, state->status_file, replacing.followed);
	if (place == nullptr || !replaceable(dir, place))
		return false;
	char *beside = replacing.beside;
	int n = std::snprintf(beside, sizeof replacing.beside, "%s.tmp.%d", place, static_cast<int>(getpid()));
	if (n < 0 || static_cast<std::size_t>(n) >= sizeof replacing.beside) {
		errno = ENAMETOOLONG;
		return false;
	}
	constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	int fd = openat(dir, beside, flags, 0644);
	/* Left by an earlier process of this pid that did not end well. */
	if (fd == -1 && errno == EEXIST && unlinkat(dir, beside, 0) == 0)
		fd = openat(dir, beside, flags, 0644);
	if (fd == -1)
		return false;
	bool done = write_whole(fd, text, len);
	done = close(fd) == 0 && done;
	done = done && (len == 0 || renameat(dir, beside, dir, place) == 0);
	if (!done || len == 0) {
		int saved = errno;
		unlinkat(dir, beside, 0);
		errno = saved;
	}
	return done;
}

/* The supervisor's start, once: what tells it from a later process with its pid. */
unsigned long long supervisor_start(shown_status *shown)
{
	if (!shown->start_known) {
		if (process_start_time(getpid(), &shown->start) == -1)
			shown->start = 0;
		shown->start_known = true;
	}
	return shown->start;
}

void format_last_exit(const supervisor_state *state, char (&text)[32])
{
	const supervision_run &run = state->run;
	if (run.children_ended == 0)
		std::snprintf(text, sizeof text, "none");
	else if (run.end_cause == END_WATCHDOG)
		std::snprintf(text, sizeof text, "watchdog");
	else if (run.end_cause == END_UNHEALTHY)
		std::snprintf(text, sizeof text, "unhealthy");
	else if (run.end_cause == END_RESTART_SIGNAL)
		std::snprintf(text, sizeof text, "restarted");
	else if (WIFEXITED(run.child_wait_status))
		std::snprintf(text, sizeof text, "status %d", WEXITSTATUS(run.child_wait_status));
	else
		std::snprintf(text, sizeof text, "signal %d", WTERMSIG(run.child_wait_status));
}

/* The file's lines; no command line and no environment: they may hold secrets. */
std::size_t format_status(supervisor_state *state)
{
	shown_status *shown = &state->status;
	char last_exit[32];
	format_last_exit(state, last_exit);
	int n = std::snprintf(replacing.text, sizeof replacing.text,
			      "state=%s\nsupervisor_pid=%d\nsupervisor_start=%llu\nchild_pid=%d\nrestarts=%d\n"
			      "last_exit=%s\nsince=%s\n",
			      shown->state, static_cast<int>(getpid()), supervisor_start(shown),
			      static_cast<int>(shown->child), shown->restarts, last_exit, shown->since);
	assert(n > 0 && static_cast<std::size_t>(n) < sizeof replacing.text);
	/* The child's own word on how it is (STATUS=), once it gave one. */
	if (state->ready.service_status_count > 0) {
		std::size_t room = sizeof replacing.text - static_cast<std::size_t>(n);
		int more = std::snprintf(replacing.text + n, room, "status=%s\n", state->ready.service_status);
		assert(more > 0 && static_cast<std::size_t>(more) < room);
		n += more;
	}
	if (state->health_command != nullptr) {
		auto used = static_cast<std::size_t>(n);
		char *rest = replacing.text + used;
		std::size_t room = sizeof replacing.text - used;
		int m = 0;
		if (shown->health == HEALTH_UNKNOWN)
			m = std::snprintf(rest, room, "health=unknown\n");
		else if (shown->health == 0)
			m = std::snprintf(rest, room, "health=ok\n");
		else
			m = std::snprintf(rest, room, "health=failing %d\n", shown->health);
		assert(m > 0 && static_cast<std::size_t>(m) < room);
		n += m;
	}
	return static_cast<std::size_t>(n);
}

/* -C: what the checks say of the ready child that is up; of none, nothing is known. */
int shown_health(const supervisor_state *state)
{
	if (state->health_command == nullptr || !state->run.ready || state->run.child_pid <= 0)
		return HEALTH_UNKNOWN;
	return state->health.failures;
}

void show(supervisor_state *state, const char *shown_state, pid_t child)
{
	if (state->status_file == nullptr)
		return;
	shown_status *shown = &state->status;
	int restarts = std::max(state->run.children_started - 1, 0);
	bool same_state = shown->state != nullptr && std::strcmp(shown->state, shown_state) == 0;
	int health = shown_health(state);
	if (same_state && !shown->failing && child == shown->child && restarts == shown->restarts &&
	    state->run.children_ended == shown->ends && state->ready.service_status_count == shown->service_status_seen &&
	    health == shown->health)
		return;
	if (!same_state)
		format_since(shown->since);
	shown->state = shown_state;
	shown->child = child;
	shown->restarts = restarts;
	shown->ends = state->run.children_ended;
	shown->service_status_seen = state->ready.service_status_count;
	shown->health = health;
	std::size_t len = format_status(state);
	if (replace_status_file(state, replacing.text, len)) {
		shown->failing = false;
		return;
	}
	if (!shown->failing)
		own_line_errno(state, "status file ``%s''", state->status_file);
	shown->failing = true;
}

/* ---- The query ---- */

/* The value of key in the file's text, up to its line's end; false when the file has no such line. */
bool find_value(std::string_view text, std::string_view key, std::string_view *value)
{
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t end = text.find('\n', at);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view line = text_part(text, at, end - at);
		if (line.size() > key.size() && text_part(line, 0, key.size()) == key && line[key.size()] == '=') {
			*value = text_part(line, key.size() + 1);
			return true;
		}
		at = end + 1;
	}
	return false;
}

bool parse_number(std::string_view text, unsigned long long *number)
{
	if (text.empty() || text.size() > 20)
		return false;
	unsigned long long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + static_cast<unsigned long long>(c - '0');
	}
	*number = value;
	return true;
}

/* Whether the process that wrote the file still runs: its pid, and its start unless that was not known. */
bool supervisor_lives(unsigned long long pid, unsigned long long start)
{
	if (pid == 0 || pid > static_cast<unsigned long long>(INT_MAX))
		return false;
	unsigned long long now_start = 0;
	if (process_start_time(static_cast<pid_t>(pid), &now_start) == 0)
		return start == 0 || now_start == start;
	if (errno != ENOSYS)
		return false;
	return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

/* What a query answers for a status file's text; QUERY_UNKNOWN when it is none. */
int judge_status(std::string_view text)
{
	std::string_view state;
	if (!find_value(text, "state", &state))
		return QUERY_UNKNOWN;
	for (const state_answer &answer : STATE_ANSWERS) {
		if (answer.name != state)
			continue;
		if (!answer.supervisor_lives)
			return answer.status;
		std::string_view pid_text;
		std::string_view start_text;
		unsigned long long pid = 0;
		unsigned long long start = 0;
		if (!find_value(text, "supervisor_pid", &pid_text) || !parse_number(pid_text, &pid) ||
		    !find_value(text, "supervisor_start", &start_text) || !parse_number(start_text, &start))
			return QUERY_UNKNOWN;
		return supervisor_lives(pid, start) ? answer.status : QUERY_STALE;
	}
	return QUERY_UNKNOWN;
}

/* The file's text into text, a byte more than a status file holds at most; its length, or -1 with errno. */
ssize_t read_status_file(const char *path, char (&text)[STATUS_TEXT_MAX + 1])
{
	char followed[PATH_MAX];
	const char *place = replaced_file_place(AT_FDCWD, path, followed);
	if (place == nullptr)
		return -1;
	int fd = open(place, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1)
		return -1;
	struct stat st {};
	ssize_t len = -1;
	if (fstat(fd, &st) == -1)
		len = -1;
	else if (!S_ISREG(st.st_mode))
		errno = EINVAL;
	else
		len = read(fd, text, sizeof text);
	int saved = errno;
	close(fd);
	errno = saved;
	return len;
}

/* A watchdog's period in seconds, with as many decimals as it has: "5", "0.5", "2.25". */
void format_period(long long usecs, char (&text)[32])
{
	constexpr long long USECS_PER_SEC = 1000000;
	int n = std::snprintf(text, sizeof text, "%lld", usecs / USECS_PER_SEC);
	long long fraction = usecs % USECS_PER_SEC;
	if (fraction == 0 || n <= 0)
		return;
	int digits = 6;
	while (fraction % 10 == 0) {
		fraction /= 10;
		digits--;
	}
	std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%0*lld", digits, fraction);
}

/* -Y: "child 1234 restarted on SIGUSR2", a notice in the log: nothing failed. */
void tell_restart(supervisor_state *state, pid_t child)
{
	char text[96];
	std::string_view name = signal_name(state->restart_signal);
	if (name.empty())
		std::snprintf(text, sizeof text, "child %d restarted on signal %d", static_cast<int>(child),
			      state->restart_signal);
	else
		std::snprintf(text, sizeof text, "child %d restarted on SIG%.*s", static_cast<int>(child),
			      static_cast<int>(name.size()), name.data());
	own_line(state, "%s", text);
	if (state->use_syslog)
		send_own_to_log(state, text, LOG_NOTICE);
}

} // namespace

void tell_child_end(supervisor_state *state, pid_t child, int wait_status, int restart_in_secs)
{
	char text[128 + sizeof state->health.last_failure];
	int n = 0;
	if (state->run.end_cause == END_RESTART_SIGNAL) {
		tell_restart(state, child);
		return;
	}
	bool watchdog = state->run.end_cause == END_WATCHDOG;
	bool unhealthy = state->run.end_cause == END_UNHEALTHY;
	char period[32];
	format_period(state->run.watchdog_period_usecs, period);
	if (watchdog)
		n = std::snprintf(text, sizeof text, "child %d missed its watchdog (%s s)", static_cast<int>(child), period);
	else if (unhealthy)
		n = std::snprintf(text, sizeof text, "child %d unhealthy (%d check%s failed, last: %s)",
				  static_cast<int>(child), state->health.failures, state->health.failures == 1 ? "" : "s",
				  state->health.last_failure);
	else if (WIFEXITED(wait_status))
		n = std::snprintf(text, sizeof text, "child %d exited with status %d", static_cast<int>(child),
				  WEXITSTATUS(wait_status));
	else
		n = std::snprintf(text, sizeof text, "child %d killed by signal %d%s", static_cast<int>(child),
				  WTERMSIG(wait_status), WCOREDUMP(wait_status) ? " (core dumped)" : "");
	assert(n > 0 && static_cast<std::size_t>(n) < sizeof text);
	if (state->run.end_cause == END_NOT_RESTARTED)
		std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "; not restarted");
	else if (restart_in_secs == GIVING_UP && state->run.gave_up)
		std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "; giving up (%d end%s in %d s)",
			      state->restart_limit_count, state->restart_limit_count == 1 ? "" : "s",
			      state->restart_limit_secs);
	else if (restart_in_secs == GIVING_UP)
		std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "; giving up");
	else
		std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "; restart in %d s", restart_in_secs);
	own_line(state, "%s", text);
	if (state->use_syslog) {
		bool clean = !watchdog && !unhealthy && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
		send_own_to_log(state, text, clean ? LOG_NOTICE : LOG_WARNING);
	}
}

void check_status_file(const supervisor_state *state)
{
	if (state->status_file != nullptr && !replace_status_file(state, "", 0))
		err(7, "status file ``%s''", state->status_file);
}

void show_status(supervisor_state *state, const char *shown_state)
{
	show(state, shown_state, state->run.child_pid > 0 ? state->run.child_pid : 0);
}

void show_end_status(supervisor_state *state)
{
	show(state, state->run.gave_up ? "gave-up" : "stopped", 0);
}

void query_status(const char *path)
{
	char text[STATUS_TEXT_MAX + 1];
	ssize_t len = read_status_file(path, text);
	/* No file: no supervisor was ever started with it (or its directory is gone). */
	if (len == -1)
		err(errno == ENOENT ? QUERY_STOPPED : QUERY_UNKNOWN, "%s", path);
	std::string_view content(text, static_cast<std::size_t>(len));
	int answer = content.size() > STATUS_TEXT_MAX ? QUERY_UNKNOWN : judge_status(content);
	if (answer == QUERY_UNKNOWN)
		errx(QUERY_UNKNOWN, "%s: not a status file", path);
	std::fwrite(content.data(), 1, content.size(), stdout);
	std::exit(answer);
}
