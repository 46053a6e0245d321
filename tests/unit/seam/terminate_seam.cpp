// The unit tests' definition of tovrin_terminate, linked in place of the program's entry file.
#include "terminate_seam.h"

#include "main.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs a piece of code in a forked child and brings back the supervisor state it ended with over a
// pipe. start_test_child sets record_fd in the child's copy of memory alone; tovrin_terminate
// there writes one terminated_state and exits with TERMINATED_STATUS. wait_test_child reaps the
// child first and reads the record afterwards.
int record_fd = -1;

void write_record(const terminated_state &record)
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

void tovrin_terminate(supervisor_state *state)
{
	terminated_state record;
	record.run_state = state->run_state;
	record.child_pid = state->child_pid;
	record.another_child_follows = state->restart && !state->run.stop_asked;
	record.phase = state->run.phase;
	record.children_started = state->run.children_started;
	record.output_file_fd = state->output_file_fd;
	record.output_pipe[0] = state->output_pipe[0];
	record.output_pipe[1] = state->output_pipe[1];
	record.last_child_status = state->last_child_status;
	record.exit_with_child_status = state->exit_with_child_status;
	if (record_fd >= 0)
		write_record(record);
	// Skips exit handlers and the flushing of stdio buffers, which the fork copied from the test
	// process.
	_exit(TERMINATED_STATUS);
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
		// A body that returns leaves status 0 and no record, so terminated stays false.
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
	// After a failed start pid is -1, which waitpid would take as a wait for any child.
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
	terminated_state record;
	// The record fits in the pipe's buffer, so it can be read whole after the writer has gone; end
	// of file or EAGAIN leaves terminated false.
	if (read(child.record_read, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
		end.terminated = true;
		end.state = record;
	}
	close(child.record_read);
	// With pid back at -1, a second wait returns at once with a default result.
	child = {};
	return end;
}

test_child_end run_until_terminated(const std::function<void()> &body, int limit_ms)
{
	test_child child = start_test_child(body);
	return wait_test_child(child, limit_ms);
}
