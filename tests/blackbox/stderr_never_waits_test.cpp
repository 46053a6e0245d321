/* The supervisor's own lines never make it wait on its standard error: with standard error a socket
 * that nobody reads, full before the supervisor has anything to say, a SIGTERM is answered within a
 * second at each place where it tells something: a child's end and the giving up under a restart
 * option, the kill notices of the kill timeout, readiness that does not come, a status file that
 * cannot be written, an output file that cannot be written, reopened or rotated, output dropped at
 * the stop, the service manager's descriptor and socket, and a first child that does not start. */
#include "harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/*
 * A unix stream socket as a service manager's log stream is, whose reader
 * never reads: the writing end, standard error of the supervisor, with the
 * smallest send buffer the kernel gives and that buffer full. Nothing takes
 * from it, so it stays full: a write to it waits for as long as the test runs.
 */
class full_socket {
public:
	full_socket()
	{
		int ends[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
			return;
		reader_ = ends[0];
		writer_ = ends[1];
		int smallest = 1;
		if (setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0)
			return;
		/* MSG_DONTWAIT, so that the open file the supervisor gets stays as it is: blocking. */
		const char chunk[64] = {};
		while (send(writer_, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
		}
		filled_ = errno == EAGAIN || errno == EWOULDBLOCK;
	}
	~full_socket()
	{
		for (int fd : {reader_, writer_})
			if (fd != -1)
				close(fd);
	}
	full_socket(const full_socket &) = delete;
	full_socket &operator=(const full_socket &) = delete;

	int writer() const { return writer_; }
	/* Made, and no room in it now. */
	bool full() const
	{
		struct pollfd room = {writer_, POLLOUT, 0};
		return filled_ && poll(&room, 1, 0) == 0;
	}

private:
	int reader_ = -1;
	int writer_ = -1;
	bool filled_ = false;
};

/* Whether pid sleeps in a write to its standard error, as /proc/PID/syscall shows a blocked call. */
bool writing_to_stderr(pid_t pid)
{
	std::vector<std::string> call = words(read_file("/proc/" + std::to_string(pid) + "/syscall").value_or(""));
	if (call.size() < 2 || call[0].empty() || std::isdigit(static_cast<unsigned char>(call[0][0])) == 0)
		return false;
	const long number = std::stol(call[0]);
	const bool writes = number == SYS_write || number == SYS_writev || number == SYS_sendto || number == SYS_sendmsg;
	return writes && std::stoul(call[1], nullptr, 16) == STDERR_FILENO;
}

/* Where pid sleeps, for a failure's message. */
std::string where(pid_t pid)
{
	std::string wchan = read_file("/proc/" + std::to_string(pid) + "/wchan").value_or("");
	std::string text = "it sleeps in " + (wchan.empty() || wchan == "0" ? std::string("nothing (it runs)") : wchan);
	if (writing_to_stderr(pid))
		text += ", in a write to its standard error";
	return text;
}

bool readable(int fd)
{
	struct pollfd news = {fd, POLLIN, 0};
	return fd != -1 && poll(&news, 1, 0) == 1;
}

/* What a case works with once the supervisor runs. Its relative names are in the scratch directory, the supervisor's working directory. */
struct scene {
	std::string dir;
	pid_t supervisor = -1;
	int notify = -1;    /* the test's end of -n's descriptor, where it is a pipe */
	int manager = -1;   /* the socket that NOTIFY_SOCKET names, where the case has one */
	std::string at(const std::string &name) const { return dir + "/" + name; }
	pid_t pid_in(const std::string &name) const { return read_pidfile(at(name)).value_or(-1); }
};

/* Whether the process whose pid a command wrote to the file has ended (killed or stopped). */
bool ended(const scene &s, const std::string &pidfile)
{
	pid_t pid = s.pid_in(pidfile);
	return pid > 0 && !alive(pid);
}

/*
 * Whether the supervisor, having come past something it did just before
 * it tells, has gone back to its queue: it sleeps nowhere in between but on
 * its standard error, which the test looks at too.
 */
bool back_on_its_queue(const scene &s)
{
	return waiting_for_events(s.supervisor);
}

enum class notify_fd { none, pipe, read_only };      /* -n 4: what descriptor 4 is */
enum class manager_socket { none, listening, missing }; /* NOTIFY_SOCKET: a socket of the test's, or a name nobody has */

struct telling_case {
	std::string name;
	std::vector<std::string> args;          /* after -F */
	notify_fd notify = notify_fd::none;
	manager_socket manager = manager_socket::none;
	bool stuck_stdout = false;              /* standard output a pipe nobody reads, else /dev/null */
	bool (*prepare)(const scene &) = nullptr;  /* before the start; false (a test failure): it could not */
	bool (*bring)(scene &) = nullptr;          /* to the point where the supervisor tells; false (a test failure): it could not */
	bool (*told)(const scene &) = nullptr;     /* what shows that the supervisor has come past its telling */
};

void PrintTo(const telling_case &c, std::ostream *os)
{
	*os << c.name;
}

class StderrNeverWaits : public binary_test<::testing::TestWithParam<telling_case>> {
protected:
	void TearDown() override
	{
		for (pid_t pid : recorded)
			signal_pid(pid, SIGKILL);
		binary_test::TearDown();
		if (s.manager != -1)
			close(s.manager);
	}

	/*
	 * tovrin -F with the case's arguments in the scratch directory, its
	 * standard error the full socket, stdout_fd its standard output and
	 * notify_end (unless -1) its descriptor 4; false (a test failure) when
	 * it cannot be started.
	 */
	bool start(const telling_case &c, int stdout_fd, int notify_end)
	{
		std::vector<std::string> strings = concat({binary(), "-F"}, c.args);
		std::vector<char *> argv = argv_pointers(strings);
		std::vector<std::string> env_text;
		for (char **e = environ; *e != nullptr; e++)
			if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
				env_text.emplace_back(*e);
		if (c.manager != manager_socket::none)
			env_text.push_back("NOTIFY_SOCKET=" + manager_path(c));
		std::vector<char *> env = argv_pointers(env_text);
		std::fflush(nullptr);
		pid_t pid = fork();
		if (pid == -1) {
			ADD_FAILURE() << "fork: " << std::strerror(errno);
			return false;
		}
		if (pid == 0) {
			int in = open("/dev/null", O_RDONLY);
			if (chdir(dir.path().c_str()) != 0)
				child_fail("chdir");
			if (in == -1 || dup2(in, 0) == -1 || dup2(stdout_fd, 1) == -1 || dup2(stderr_socket.writer(), 2) == -1 ||
			    (notify_end != -1 && dup2(notify_end, 4) == -1))
				child_fail("standard descriptors");
			for (int other = 3; other < 1024; other++)
				if (other != 4 || notify_end == -1)
					close(other);
			/* dup2 onto the same number leaves close-on-exec set. */
			for (int kept : {0, 1, 2, 4})
				(void)fcntl(kept, F_SETFD, 0);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			signal(SIGPIPE, SIG_DFL);
			execve(argv[0], argv.data(), env.data());
			child_fail("execve");
		}
		recorded.push_back(pid);
		s.supervisor = pid;
		return true;
	}

	std::string manager_path(const telling_case &c) const
	{
		return dir / (c.manager == manager_socket::listening ? "manager" : "no-manager");
	}

	/* The service manager's socket, bound where NOTIFY_SOCKET names it. */
	bool listen_as_manager(const telling_case &c)
	{
		s.manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::string path = manager_path(c);
		std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
		return s.manager != -1 && bind(s.manager, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
	}

	full_socket stderr_socket;
	scene s;
	std::vector<pid_t> recorded;
};

/*
 * The case brings the supervisor to where it tells something; from the
 * moment it sleeps in that write, or has come past it, a SIGTERM ends it
 * within a second, and by exit.
 */
TEST_P(StderrNeverWaits, SigtermIsAnsweredWithinASecond)
{
	const telling_case &c = GetParam();
	ASSERT_TRUE(stderr_socket.full()) << "the socket could not be filled: " << std::strerror(errno);
	s.dir = dir.path();
	if (c.prepare != nullptr) {
		ASSERT_TRUE(c.prepare(s)) << std::strerror(errno);
	}

	pipe_ends output, notify;
	int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_NE(null_out, -1);
	ASSERT_NE(read_only, -1);
	int notify_end = c.notify == notify_fd::pipe ? notify.fds[1] : c.notify == notify_fd::read_only ? read_only : -1;
	s.notify = c.notify == notify_fd::pipe ? notify.fds[0] : -1;
	if (c.manager == manager_socket::listening) {
		ASSERT_TRUE(listen_as_manager(c)) << std::strerror(errno);
	}
	bool started = start(c, c.stuck_stdout ? output.fds[1] : null_out, notify_end);
	close(null_out);
	close(read_only);
	ASSERT_TRUE(started);
	if (c.bring != nullptr) {
		ASSERT_TRUE(c.bring(s)) << where(s.supervisor);
	}

	/* The supervisor tells only now: it waits in the write, or it has come past it. */
	bool stuck = false;
	ASSERT_TRUE(wait_until([&] { return (stuck = writing_to_stderr(s.supervisor)) || c.told(s); }, 20s))
		<< "the supervisor never got to what it tells: " << where(s.supervisor);
	EXPECT_TRUE(stderr_socket.full()) << "standard error had room: the case does not show a full one";

	const std::int64_t asked = monotonic_ns();
	signal_pid(s.supervisor, SIGTERM);
	const std::int64_t end = wait_end(s.supervisor, 3s);
	if (end == -1) {
		ADD_FAILURE() << "SIGTERM not answered in 3 s" << (stuck ? " after the supervisor began to write to its standard error" : "")
			      << ": " << where(s.supervisor);
		return;
	}
	EXPECT_LE((end - asked) / 1000000, 1000) << "SIGTERM answered after " << (end - asked) / 1000000 << " ms";
	int status = reap(s.supervisor);
	std::erase(recorded, s.supervisor);
	EXPECT_TRUE(WIFEXITED(status)) << "the supervisor ended with wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(
	Sites, StderrNeverWaits,
	::testing::Values(
		/* The end line comes before the pause after which the next child starts. */
		telling_case{.name = "EndLineOfARestart",
			     .args = {"-r", "--", "sh", "-c", "echo run >> runs; exit 3"},
			     .told = [](const scene &s) { return lines_of(read_file(s.at("runs")).value_or("")).size() >= 2; }},
		/* The end follows the line. */
		telling_case{.name = "GivingUpAtTheRestartLimit",
			     .args = {"-r", "-L", "1/60", "--", "sh", "-c", "exit 3"},
			     .told = [](const scene &s) { return !alive(s.supervisor); }},
		/* The notice follows the kill. */
		telling_case{.name = "KillNotice",
			     .args = {"-k", "1", "--", "sh", "-c", "trap '' TERM; echo $$ > child; exec sleep 30"},
			     .bring =
				     [](scene &s) {
					     if (!wait_pidfile(s.at("child")).has_value())
						     return false;
					     return kill(s.supervisor, SIGTERM) == 0;
				     },
			     .told = [](const scene &s) { return ended(s, "child"); }},
		/* The command ends; the member that ignores SIGTERM holds the group, and the notice follows its kill. */
		telling_case{.name = "GroupKillNotice",
			     .args = {"-g", "-k", "1", "--", "sh", "-c",
				      "sh -c \"trap '' TERM; echo \\$\\$ > member; exec sleep 30\" & " + await("member") +
					      "exit 5"},
			     .told = [](const scene &s) { return ended(s, "member"); }},
		/* The child is stopped after the line. */
		telling_case{.name = "NotReadyInTime",
			     .args = {"-w", "fd:3", "-W", "1", "--", "sh", "-c", "echo $$ > child; exec sleep 30"},
			     .told = [](const scene &s) { return ended(s, "child"); }},
		/* The status file becomes a directory before the child is ready: "running" cannot be written,
		 * and -n's newline follows it. */
		telling_case{.name = "StatusFileNotWritten",
			     .args = {"-w", "fd:3", "-n", "4", "-a", "status", "--", "sh", "-c",
				      await("gate") + "echo >&3; exec sleep 30"},
			     .notify = notify_fd::pipe,
			     .bring =
				     [](scene &s) {
					     if (!wait_until([&] {
						     return read_file(s.at("status")).value_or("").find("state=starting\n") == 0;
					     }))
						     return false;
					     remove_tree(s.at("status"));
					     if (mkdir(s.at("status").c_str(), 0755) != 0)
						     return false;
					     touch(s.at("gate"));
					     return true;
				     },
			     .told = [](const scene &s) { return readable(s.notify); }},
		/* -n's descriptor cannot be written; the service manager's socket is told after it. */
		telling_case{.name = "NotifyDescriptorRefused",
			     .args = {"-n", "4", "--", "sleep", "30"},
			     .notify = notify_fd::read_only,
			     .manager = manager_socket::listening,
			     .told = [](const scene &s) { return readable(s.manager); }},
		/* NOTIFY_SOCKET names no socket; it is told right after -n's descriptor. */
		telling_case{.name = "NotifySocketRefused",
			     .args = {"-n", "4", "--", "sleep", "30"},
			     .notify = notify_fd::pipe,
			     .manager = manager_socket::missing,
			     .told = [](const scene &s) { return readable(s.notify) && back_on_its_queue(s); }},
		/* The line is in the pipe before the pid file is written. */
		telling_case{.name = "OutputFileWriteFails",
			     .args = {"-o", "/dev/full", "--", "sh", "-c", "echo line; echo $$ > child; exec sleep 30"},
			     .told = [](const scene &s) { return s.pid_in("child") > 0 && back_on_its_queue(s); }},
		/* A FIFO without a reader in the output file's place: the reopen on SIGHUP fails. */
		telling_case{.name = "OutputFileReopenFails",
			     .args = {"-H", "-o", "out", "--", "sh", "-c", "echo $$ > child; exec sleep 30"},
			     .bring =
				     [](scene &s) {
					     if (!wait_pidfile(s.at("child")).has_value() ||
						 std::rename(s.at("out").c_str(), s.at("out.old").c_str()) != 0 ||
						 mkfifo(s.at("out").c_str(), 0600) != 0)
						     return false;
					     return kill(s.supervisor, SIGHUP) == 0;
				     },
			     .told = [](const scene &s) { return !signal_pending(s.supervisor, SIGHUP) && back_on_its_queue(s); }},
		/* A directory in the first kept file's place: the rotation fails. */
		telling_case{.name = "OutputFileRotationFails",
			     .args = {"-o", "out", "-Z", "100,1", "--", "sh", "-c",
				      "yes 0123456789012345678901234567890123456789 | head -n 5; echo $$ > child; exec sleep 30"},
			     .prepare = [](const scene &s) { return mkdir(s.at("out.1").c_str(), 0755) == 0; },
			     .told = [](const scene &s) { return s.pid_in("child") > 0 && back_on_its_queue(s); }},
		/* Standard output is stuck too: at the stop, the output that waits for it is dropped, and the end follows. */
		telling_case{.name = "OutputDroppedAtTheStop",
			     .args = {"-k", "1", "--", "sh", "-c", "echo $$ > child; exec yes"},
			     .stuck_stdout = true,
			     .bring =
				     [](scene &s) {
					     pid_t child = wait_pidfile(s.at("child")).value_or(-1);
					     if (child <= 0 || !wait_until([&] {
							 std::string in = read_file("/proc/" + std::to_string(child) + "/wchan")
										  .value_or("");
							 return in == "pipe_write" || in == "anon_pipe_write";
						 }, 20s))
						     return false;
					     return kill(s.supervisor, SIGTERM) == 0;
				     },
			     .told = [](const scene &s) { return !alive(s.supervisor); }},
		/* The first child's failure is passed on, and the end follows. */
		telling_case{.name = "FirstChildDoesNotStart",
			     .args = {"--", "./no-such-command"},
			     .told = [](const scene &s) { return !alive(s.supervisor); }}),
	by_name());

} // namespace
