// A run of the code under test in a forked child, and the record it ended with.
#include "ended_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int record_fd = -1;

void write_record(const ended_record &record)
{
	const char *at = reinterpret_cast<const char *>(&record);
	std::size_t left = sizeof record;
	while (left > 0) {
		ssize_t n = write(record_fd, at, left);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += n;
		left -= static_cast<std::size_t>(n);
	}
}

} // namespace

void report_end(const supervisor_state &state, int status)
{
	ended_record record;
	record.phase = state.run.phase;
	record.child_pid = state.run.child_pid;
	record.another_child_follows = state.restart && !state.run.stop_asked;
	record.children_started = state.run.children_started;
	record.output_file_fd = state.byte_sinks[0].fd;
	record.output_pipe[0] = state.streams[0].pipe[0];
	record.output_pipe[1] = state.streams[0].pipe[1];
	record.ready_read = state.ready.read;
	record.queue = state.run.queue;
	record.last_child_status = state.run.last_child_status;
	record.exit_with_child_status = state.exit_with_child_status;
	record.returned = status;
	record.exit_status = state.run.exit_status;
	if (record_fd >= 0)
		write_record(record);
	_exit(ENDED_STATUS);
}

test_child start_test_child(const std::function<void()> &body)
{
	/*
	 * Closed on exec, and read without waiting: a process that the code under
	 * test forked and left running must not hold the test up.
	 */
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) == -1)
		return {};
	pid_t pid = fork();
	if (pid == 0) {
		close(ends[0]);
		record_fd = ends[1];
		body();
		_exit(0);
	}
	close(ends[1]);
	if (pid == -1) {
		close(ends[0]);
		return {};
	}
	fcntl(ends[0], F_SETFL, O_NONBLOCK);
	return {pid, ends[0]};
}

test_child_end wait_test_child(test_child &child, int limit_ms)
{
	test_child_end end;
	if (child.pid <= 0)
		return end;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	for (;;) {
		pid_t got = waitpid(child.pid, &end.wait_status, WNOHANG);
		if (got == child.pid)
			break;
		if (got == -1 && errno != EINTR)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			kill(child.pid, SIGKILL);
			waitpid(child.pid, &end.wait_status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ended_record record;
	if (read(child.record_read, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
		end.ended = true;
		end.state = record;
	}
	close(child.record_read);
	child = {};
	return end;
}

test_child_end run_until_ended(const std::function<void()> &body, int limit_ms)
{
	test_child child = start_test_child(body);
	return wait_test_child(child, limit_ms);
}
