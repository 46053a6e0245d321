/*
 * -C: the health checks of a ready child. Each check is a process of its
 * own, in a process group of its own, writing into a pipe that the
 * supervisor reads; the machine starts it, times it, reaps it and weighs
 * how it ended.
 */
#include "health.h"

#include "launch.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Where a check's output that is not kept is read to. */
constexpr std::size_t DISCARD_SIZE = 512;

/* SIGKILL to the check's group: the check, if it still runs, and whatever it started there. */
void kill_check_group(const health_check *check)
{
	/* Never 0: that would be the supervisor's own group. */
	assert(check->group > 0);
	kill(-check->group, SIGKILL);
}

/* The kept output as one line: control bytes (newlines among them) as spaces, none at the end. */
std::size_t output_as_line(const health_check *check, char *into, std::size_t room)
{
	std::size_t len = std::min(check->text_len, room);
	for (std::size_t i = 0; i < len; i++) {
		auto byte = static_cast<unsigned char>(check->text[i]);
		into[i] = byte < 0x20 || byte == 0x7f ? ' ' : check->text[i];
	}
	while (len > 0 && into[len - 1] == ' ')
		len--;
	std::size_t start = 0;
	while (start < len && into[start] == ' ')
		start++;
	std::memmove(into, into + start, len - start);
	return len - start;
}

/* "exit status 1: connection refused", "killed by signal 9", "timed out after 5 s". */
void describe_failure(const supervisor_state *state, health_check *check)
{
	char *text = check->last_failure;
	std::size_t room = sizeof check->last_failure;
	int n = 0;
	if (check->timed_out)
		n = std::snprintf(text, room, "timed out after %d s", state->health_interval_secs);
	else if (WIFEXITED(check->wait_status))
		n = std::snprintf(text, room, "exit status %d", WEXITSTATUS(check->wait_status));
	else
		n = std::snprintf(text, room, "killed by signal %d", WTERMSIG(check->wait_status));
	assert(n > 0 && static_cast<std::size_t>(n) + 2 < room);
	auto used = static_cast<std::size_t>(n);
	std::size_t len = output_as_line(check, text + used + 2, room - used - 3);
	if (len > 0) {
		text[used] = ':';
		text[used + 1] = ' ';
		used += 2 + len;
	}
	text[used] = '\0';
}

} // namespace

void forget_health(supervisor_state *state)
{
	state->health.failures = HEALTH_UNKNOWN;
	state->health.last_failure[0] = '\0';
}

int open_check_output(supervisor_state *state)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) == -1)
		return -1;
	if (fcntl(ends[0], F_SETFL, O_NONBLOCK) == -1) {
		int saved = errno;
		close(ends[0]);
		close(ends[1]);
		errno = saved;
		return -1;
	}
	state->health.output = ends[0];
	state->health.text_len = 0;
	return ends[1];
}

void become_health_check(supervisor_state *state, int write_end)
{
	/* Out of the child's group: signals meant for the command's group never reach the check. */
	setpgid(0, 0);
	close(state->run.queue);
	for (int i = 0; i < state->stream_count; i++) {
		if (state->streams[i].pipe[0] >= 0)
			close(state->streams[i].pipe[0]);
	}
	int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1 || dup2(write_end, STDOUT_FILENO) == -1 ||
	    dup2(write_end, STDERR_FILENO) == -1)
		_exit(127);
	if (null_fd > STDERR_FILENO)
		close(null_fd);
	exec_health_check(state);
}

void health_check_forked(supervisor_state *state, pid_t pid, int write_end)
{
	health_check *check = &state->health;
	close(write_end);
	/* On both sides of the fork: the group exists before anything is sent to it. */
	setpgid(pid, pid);
	check->pid = pid;
	check->group = pid;
	check->timed_out = false;
	check->reaped = false;
	clock_gettime(CLOCK_MONOTONIC, &check->started);
}

bool read_check_output(supervisor_state *state)
{
	health_check *check = &state->health;
	if (check->output < 0)
		return true;
	for (;;) {
		char dropped[DISCARD_SIZE];
		bool keep = check->text_len < sizeof check->text;
		char *into = keep ? check->text + check->text_len : dropped;
		std::size_t room = keep ? sizeof check->text - check->text_len : sizeof dropped;
		ssize_t n = read(check->output, into, room);
		if (n > 0) {
			if (keep)
				check->text_len += static_cast<std::size_t>(n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		return !(n == -1 && errno == EAGAIN);
	}
}

bool note_check_end(supervisor_state *state, pid_t pid, int wait_status)
{
	health_check *check = &state->health;
	if (pid <= 0 || pid != check->pid || !(WIFEXITED(wait_status) || WIFSIGNALED(wait_status)))
		return false;
	check->pid = -1;
	check->reaped = true;
	check->wait_status = wait_status;
	return true;
}

void kill_overdue_check(supervisor_state *state)
{
	health_check *check = &state->health;
	if (check->pid <= 0)
		return;
	check->timed_out = true;
	kill_check_group(check);
}

bool judge_check_end(supervisor_state *state)
{
	health_check *check = &state->health;
	check->reaped = false;
	/* What it started dies with it: nothing of a check outlives it. */
	kill_check_group(check);
	bool passed = !check->timed_out && WIFEXITED(check->wait_status) && WEXITSTATUS(check->wait_status) == 0;
	if (passed) {
		check->failures = 0;
		return false;
	}
	if (check->failures <= 0) {
		check->failures = 0;
		check->failing_since = check->started;
	}
	check->failures++;
	describe_failure(state, check);
	return check->failures >= state->health_retries;
}

void kill_health_check(supervisor_state *state)
{
	health_check *check = &state->health;
	if (check->pid > 0 || check->reaped)
		kill_check_group(check);
	check->pid = -1;
	check->reaped = false;
}

bool check_running(const supervisor_state *state)
{
	return state->health.pid > 0;
}
