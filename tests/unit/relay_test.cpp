// The output relay: how the child's byte stream read from a real pipe is cut into pieces and
// delivered to the system log (real datagrams), the output file and standard output.
#include "relay.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char *log_tag = "relay-test";
constexpr const char *done_tag = "relay-done";

std::string repeat(std::size_t n, char c)
{
	return std::string(n, c);
}

/* Shows a byte string with its control bytes visible, for failure messages. */
std::string shown(const std::string &s)
{
	std::string out;
	std::size_t run = 0;
	auto end_run = [&](std::size_t i) {
		if (run >= 8) {
			out.append("<").append(std::to_string(run)).append("x'");
			out.push_back(s[i - 1]);
			out.append("'>");
		} else {
			out += s.substr(i - run, run);
		}
		run = 0;
	};
	for (std::size_t i = 0; i < s.size(); i++) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c >= 0x20 && c < 0x7f) {
			if (run > 0 && s[i - 1] != s[i])
				end_run(i);
			run++;
			continue;
		}
		end_run(i);
		char buf[8];
		std::snprintf(buf, sizeof buf, "\\x%02x", c);
		out += buf;
	}
	end_run(s.size());
	return "\"" + out + "\"";
}

std::string shown(const std::vector<std::string> &v)
{
	std::string out = "[";
	for (const std::string &s : v)
		out += (out.size() > 1 ? ", " : "") + shown(s);
	return out + "]";
}

/* Pieces or writes compared, shown readably when they differ. */
::testing::AssertionResult same(const std::vector<std::string> &got, const std::vector<std::string> &expected)
{
	if (got == expected)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "got " << shown(got) << ", expected " << shown(expected);
}

::testing::AssertionResult same(const std::string &got, const std::string &expected)
{
	if (got == expected)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "got " << shown(got) << ", expected " << shown(expected);
}

void write_all(int fd, const std::string &data)
{
	ASSERT_TRUE(harness::write_all(fd, data)) << "write to the test pipe: " << std::strerror(errno);
}

std::size_t pipe_pending(int fd)
{
	int n = 0;
	if (ioctl(fd, FIONREAD, &n) == -1)
		return 0;
	return static_cast<std::size_t>(n);
}

/*
 * A pipe standing in for the one from the child. It does not block unless
 * asked to, so a read the relay should not make shows as a warning, not a hang.
 */
struct test_pipe {
	int r = -1, w = -1;
	explicit test_pipe(int flags = O_CLOEXEC | O_NONBLOCK)
	{
		int fds[2];
		if (pipe2(fds, flags) == 0) {
			r = fds[0];
			w = fds[1];
		}
	}
	~test_pipe()
	{
		close_r();
		close_w();
	}
	test_pipe(const test_pipe &) = delete;
	test_pipe &operator=(const test_pipe &) = delete;
	void close_r()
	{
		if (r != -1)
			close(r);
		r = -1;
	}
	void close_w()
	{
		if (w != -1)
			close(w);
		w = -1;
	}
};

/*
 * An output "file" that keeps write boundaries: a packet-mode pipe, each
 * write call one packet. Its read end does not block.
 */
struct packet_sink {
	test_pipe p{O_CLOEXEC | O_DIRECT | O_NONBLOCK};
	packet_sink()
	{
		fcntl(p.w, F_SETFL, O_DIRECT);
		fcntl(p.w, F_SETPIPE_SZ, 1 << 20);
	}
	int fd() const { return p.w; }
	/* The writes made since the last call, one string per write. */
	std::vector<std::string> take()
	{
		std::vector<std::string> out;
		std::vector<char> buf(65536);
		for (;;) {
			ssize_t n = read(p.r, buf.data(), buf.size());
			if (n <= 0)
				break;
			out.emplace_back(buf.data(), static_cast<std::size_t>(n));
		}
		return out;
	}
};

/* Points a standard descriptor at a file while it lives; text() gives back what arrived. */
class redirected_fd {
public:
	redirected_fd(int fd, std::string path) : fd_(fd), path_(std::move(path))
	{
		std::fflush(nullptr);
		saved_ = dup(fd_);
		int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
		if (f != -1) {
			dup2(f, fd_);
			close(f);
		}
	}
	~redirected_fd() { restore(); }
	redirected_fd(const redirected_fd &) = delete;
	redirected_fd &operator=(const redirected_fd &) = delete;
	void restore()
	{
		if (saved_ == -1)
			return;
		std::fflush(nullptr);
		dup2(saved_, fd_);
		close(saved_);
		saved_ = -1;
	}
	std::string text()
	{
		restore();
		return harness::read_file(path_).value_or("");
	}

private:
	int fd_;
	std::string path_;
	int saved_ = -1;
};

/*
 * Gathers what the relay calls made through it print on standard output and
 * error; the test's own messages are left where they go.
 */
class std_capture {
public:
	explicit std_capture(const harness::scratch_dir &dir) : out_path_(dir / "stdout"), err_path_(dir / "stderr") {}
	template <class F>
	auto operator()(F f) -> decltype(f())
	{
		during d(*this);
		return f();
	}
	std::string out, err;

private:
	struct during {
		std_capture &c;
		redirected_fd o, e;
		explicit during(std_capture &cap)
			: c(cap), o(STDOUT_FILENO, cap.out_path_), e(STDERR_FILENO, cap.err_path_)
		{
		}
		~during()
		{
			c.err += e.text();
			c.out += o.text();
		}
		during(const during &) = delete;
		during &operator=(const during &) = delete;
	};
	std::string out_path_, err_path_;
};

/* The warning the program prints for a failed call: "NAME: what: error text". */
std::string warning(const char *what, int error)
{
	return std::string(": ") + what + ": " + std::strerror(error) + "\n";
}

int open_for_output(const std::string &path)
{
	return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

/* Feeds each chunk through the pipe and listens until the pipe is empty; then end of file. */
void feed(const std::vector<std::string> &chunks, supervisor_state &state)
{
	test_pipe p;
	for (const std::string &chunk : chunks) {
		write_all(p.w, chunk);
		while (pipe_pending(p.r) > 0)
			listen_child(p.r, &state);
	}
	p.close_w();
	for (int i = 0; i < 1000 && listen_child(p.r, &state); i++) {
	}
}

std::string joined(const std::vector<std::string> &chunks)
{
	std::string all;
	for (const std::string &c : chunks)
		all += c;
	return all;
}

/* What a forked child saw and sent while running relay calls with the captured system log. */
struct logged_run {
	std::vector<harness::log_message> messages;   /* under log_tag, in order */
	bool closed = false;                           /* the child's closing message arrived */
	bool exited = false;
	int status = -1;
	pid_t pid = -1;
	std::string out, err;
};

/*
 * Forks a child whose /dev/log is a socket of this test, with the system log
 * open under log_tag and standard output and error in files, and runs body
 * there. The datagrams are read while the child runs (the socket's queue is
 * short), up to the child's closing message under done_tag.
 */
logged_run run_with_log(const harness::scratch_dir &dir, const std::function<void()> &body)
{
	logged_run run;
	harness::syslog_capture capture(dir / "log.sock");
	std::string out_path = dir / "child.out", err_path = dir / "child.err";
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		harness::enter_private_dev_log(capture.path(), dir / "dev-stage");
		int out = open_for_output(out_path), err = open_for_output(err_path);
		if (out == -1 || err == -1 || dup2(out, STDOUT_FILENO) == -1 || dup2(err, STDERR_FILENO) == -1)
			_exit(126);
		close(out);
		close(err);
		openlog(log_tag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
		body();
		closelog();
		openlog(done_tag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
		syslog(LOG_NOTICE, "done");
		closelog();
		_exit(0);
	}
	run.pid = pid;
	if (pid == -1)
		return run;
	auto deadline = std::chrono::steady_clock::now() + 30s;
	bool gone = false;
	int status = 0;
	while (!run.closed && std::chrono::steady_clock::now() < deadline) {
		auto d = capture.next(20ms);
		if (!d) {
			if (gone)
				break;
			gone = waitpid(pid, &status, WNOHANG) == pid;
			continue;
		}
		auto m = harness::parse_log_message(*d);
		if (!m) {
			ADD_FAILURE() << "unparsable datagram " << shown(*d);
			continue;
		}
		if (m->tag == done_tag)
			run.closed = true;
		else
			run.messages.push_back(*m);
	}
	if (!gone) {
		harness::outcome o = harness::wait_pid(pid, 10s);
		run.exited = o.exited;
		run.status = o.status;
	} else {
		run.exited = WIFEXITED(status);
		run.status = run.exited ? WEXITSTATUS(status) : -1;
	}
	run.out = harness::read_file(out_path).value_or("");
	run.err = harness::read_file(err_path).value_or("");
	return run;
}

std::vector<std::string> texts(const logged_run &run)
{
	std::vector<std::string> out;
	for (const harness::log_message &m : run.messages)
		out.push_back(m.text);
	return out;
}

class Relay : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::signal(SIGPIPE, SIG_IGN);
		bytes_read = 0;
	}
	void TearDown() override
	{
		bytes_read = 0;
		harness::reap_everything();
	}
	/* Skips the test unless datagrams of a private /dev/log can be captured. */
	bool log_unavailable()
	{
		if (auto why = harness::namespaces_unavailable()) {
			reason_ = *why;
			return true;
		}
		return false;
	}
	std::string reason_;
	harness::scratch_dir dir;
};

/* One step of a scripted conversation with listen_child. */
struct step {
	enum kind_t { put, hang_up, listen } kind;
	std::string data;            /* put: bytes written into the pipe; listen: the write expected on the file, "" for none */
	bool returns = true;         /* listen: listen_child's value */
	std::uint32_t pending = 0;   /* listen: bytes_read afterwards */
};

step put(std::string data)
{
	return {step::put, std::move(data), true, 0};
}

step hang_up()
{
	return {step::hang_up, "", true, 0};
}

step listen(std::string written, std::uint32_t pending, bool returns = true)
{
	return {step::listen, std::move(written), returns, pending};
}

struct script_case {
	const char *name;
	std::vector<step> steps;
};

std::string with_zero(const char *text, std::size_t len)
{
	return std::string(text, len);
}

const std::vector<script_case> &script_cases()
{
	static const std::vector<script_case> cases = {
		{"two lines in one read go out in that read", {put("one\ntwo\n"), listen("one\ntwo\n", 0)}},
		{"a line in several reads waits for its newline",
		 {put("hel"), listen("", 3), put("lo wo"), listen("", 8), put("rld\n"), listen("hello world\n", 0)}},
		{"complete lines go out and the rest waits",
		 {put("a\nb\nc"), listen("a\nb\n", 1), put("\n"), listen("c\n", 0)}},
		{"empty lines", {put("\n\n\n"), listen("\n\n\n", 0)}},
		{"a line of 10000 bytes comes out as 4095, 4095 and the rest",
		 {put(repeat(10000, 'x') + "\n"), listen(repeat(4095, 'x'), 0), listen(repeat(4095, 'x'), 0),
		  listen(repeat(1810, 'x') + "\n", 0)}},
		{"a line of 4095 bytes with its newline is one piece", {put(repeat(4094, 'l') + "\n"), listen(repeat(4094, 'l') + "\n", 0)}},
		{"4095 bytes without a newline fill the buffer",
		 {put(repeat(4095, 'f')), listen(repeat(4095, 'f'), 0), put("\n"), listen("\n", 0)}},
		{"4096 bytes of a line leave the last one pending",
		 {put(repeat(4096, 'g')), listen(repeat(4095, 'g'), 0), listen("", 1), put("\n"), listen("g\n", 0)}},
		{"a read takes only what fits behind the pending bytes",
		 {put(repeat(4000, 'a')), listen("", 4000), put(repeat(200, 'b') + "\n"),
		  listen(repeat(4000, 'a') + repeat(95, 'b'), 0), listen(repeat(105, 'b') + "\n", 0)}},
		{"pending text leads the long line it starts",
		 {put("abc"), listen("", 3), put(repeat(5000, 'y') + "\n"), listen("abc" + repeat(4092, 'y'), 0),
		  listen(repeat(908, 'y') + "\n", 0)}},
		{"a newline just behind a full buffer is a piece of its own",
		 {put(repeat(4094, 'p')), listen("", 4094), put("q\nr\ns"), listen(repeat(4094, 'p') + "q", 0),
		  listen("\nr\n", 1), hang_up(), listen("s", 0, false)}},
		{"text without a final newline comes at end of file unchanged",
		 {put("no newline"), listen("", 10), hang_up(), listen("no newline", 0, false)}},
		{"4094 pending bytes at end of file are one piece",
		 {put(repeat(4094, 'z')), listen("", 4094), hang_up(), listen(repeat(4094, 'z'), 0, false)}},
		{"end of file with nothing pending delivers nothing, again and again",
		 {put("x\n"), listen("x\n", 0), hang_up(), listen("", 0, false), listen("", 0, false)}},
		{"end of file at once", {hang_up(), listen("", 0, false)}},
		{"zero bytes are bytes like any other",
		 {put(with_zero("a\0b\n\0", 5)), listen(with_zero("a\0b\n", 4), 1), put(with_zero("\0\n", 2)),
		  listen(with_zero("\0\0\n", 3), 0), put(with_zero("\0", 1)), listen("", 1), hang_up(),
		  listen(with_zero("\0", 1), 0, false)}},
	};
	return cases;
}

} // namespace

/* Each read's complete pieces reach the file in one write; what is incomplete waits in the buffer. */
TEST_F(Relay, ReadsCutPiecesAndWriteThemToTheFileTogether)
{
	for (const script_case &c : script_cases()) {
		SCOPED_TRACE(c.name);
		bytes_read = 0;
		packet_sink sink;
		supervisor_state state;
		state.output_file_fd = sink.fd();
		std_capture io(dir);
		test_pipe p;
		std::size_t number = 0;
		std::vector<std::string> written;
		for (const step &s : c.steps) {
			number++;
			if (s.kind == step::put) {
				write_all(p.w, s.data);
			} else if (s.kind == step::hang_up) {
				p.close_w();
			} else {
				bool r = io([&] { return listen_child(p.r, &state); });
				std::vector<std::string> got = sink.take();
				std::vector<std::string> expected;
				if (!s.data.empty())
					expected.push_back(s.data);
				EXPECT_EQ(r, s.returns) << "step " << number;
				EXPECT_EQ(bytes_read, s.pending) << "step " << number;
				EXPECT_TRUE(same(got, expected)) << "step " << number;
			}
		}
		EXPECT_EQ(io.out, "");
		EXPECT_EQ(io.err, "");
	}
}

/* Standard output is a sink only when the streams were kept and neither the log nor a file is in use. */
TEST_F(Relay, StandardOutputGetsTheBytesOnlyWithoutOtherSinks)
{
	const std::vector<std::string> chunks = {"first line\n", with_zero("zero\0inside\n", 12), "par", "tial\n",
						 repeat(9000, 'w') + "\n", with_zero("\0\0", 2), "end without newline"};
	const std::string all = joined(chunks);
	struct sink_case {
		const char *name;
		int no_close;
		bool file;
		bool expect_stdout;
	};
	const sink_case cases[] = {
		{"streams kept, no file", 1, false, true},
		{"streams kept, with a file", 1, true, false},
		{"streams closed, no file: read and dropped", 0, false, false},
		{"streams closed, with a file", 0, true, false},
	};
	for (const sink_case &c : cases) {
		SCOPED_TRACE(c.name);
		bytes_read = 0;
		supervisor_state state;
		state.no_close = c.no_close;
		std::string file = dir / "output";
		if (c.file)
			state.output_file_fd = open_for_output(file);
		std_capture io(dir);
		io([&] { feed(chunks, state); });
		const std::string &printed = io.out;
		EXPECT_EQ(io.err, "");
		EXPECT_EQ(bytes_read, 0u);
		if (c.expect_stdout) {
			EXPECT_TRUE(same(printed, all)) << "on standard output";
		} else {
			EXPECT_EQ(printed, "");
		}
		if (c.file) {
			close(state.output_file_fd);
			std::string in_file = harness::read_file(file).value_or("");
			EXPECT_TRUE(same(in_file, all)) << "in the file";
		}
	}
}

/* A failed read keeps what is pending; it leads the next bytes, even from another pipe. */
TEST_F(Relay, ReadErrorKeepsThePendingBytesForTheNextRead)
{
	struct failing_source {
		const char *name;
		std::function<int(const harness::scratch_dir &)> open;
		int error;
	};
	static int keep_writer = -1;
	const failing_source sources[] = {
		{"a directory", [](const harness::scratch_dir &d) { return open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, EISDIR},
		{"a descriptor that is not open",
		 [](const harness::scratch_dir &) {
			 close(900);
			 return 900;
		 },
		 EBADF},
		{"a file open for writing only",
		 [](const harness::scratch_dir &d) { return open_for_output(d / "write-only"); }, EBADF},
		{"an empty pipe that does not block",
		 [](const harness::scratch_dir &) {
			 int fds[2];
			 if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1)
				 return -1;
			 keep_writer = fds[1];
			 return fds[0];
		 },
		 EAGAIN},
		{"a stream socket that is not connected",
		 [](const harness::scratch_dir &) { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }, EINVAL},
	};
	for (const failing_source &source : sources) {
		for (bool announced : {false, true}) {
			SCOPED_TRACE(std::string(source.name) + (announced ? ", with an announced count" : ""));
			bytes_read = 0;
			packet_sink sink;
			supervisor_state state;
			state.output_file_fd = sink.fd();
			std_capture io(dir);
			{
				test_pipe first;
				write_all(first.w, "line\nabc");
				EXPECT_TRUE(io([&] { return listen_child(first.r, &state); }));
			}
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{"line\n"}));
			ASSERT_EQ(bytes_read, 3u);

			int bad = source.open(dir);
			ASSERT_NE(bad, -1);
			if (announced)
				io([&] { listen_child_for(bad, 100, &state); });
			else
				EXPECT_FALSE(io([&] { return listen_child(bad, &state); }));
			if (bad != 900)
				close(bad);
			if (keep_writer != -1)
				close(keep_writer);
			keep_writer = -1;
			EXPECT_EQ(bytes_read, 3u);
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));
			EXPECT_EQ(harness::count_of(io.err, warning("read", source.error)), 1u) << io.err;

			test_pipe next;
			write_all(next.w, "def\n");
			EXPECT_TRUE(io([&] { return listen_child(next.r, &state); }));
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{"abcdef\n"}));
			EXPECT_EQ(bytes_read, 0u);
		}
	}
}

namespace {

/* Writes a byte into fd if it is not disarmed within the bound, so a read stuck by a fault ends. */
class hang_guard {
public:
	hang_guard(int fd, std::chrono::milliseconds bound)
	{
		sigset_t all, old;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &old);
		thread_ = std::thread([this, fd, bound] {
			std::unique_lock<std::mutex> lock(mutex_);
			if (!cv_.wait_for(lock, bound, [this] { return disarmed_; })) {
				fired_ = true;
				(void)!write(fd, "!", 1);
			}
		});
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	~hang_guard() { disarm(); }
	hang_guard(const hang_guard &) = delete;
	hang_guard &operator=(const hang_guard &) = delete;
	bool disarm()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			disarmed_ = true;
		}
		cv_.notify_all();
		if (thread_.joinable())
			thread_.join();
		return fired_;
	}

private:
	std::mutex mutex_;
	std::condition_variable cv_;
	bool disarmed_ = false;
	std::atomic<bool> fired_{false};
	std::thread thread_;
};

void on_alarm(int) {}

} // namespace

/* An interrupted read is no failure: call again, nothing lost, no warning. */
TEST_F(Relay, InterruptedReadAsksToBeCalledAgain)
{
	packet_sink sink;
	supervisor_state state;
	state.output_file_fd = sink.fd();
	std_capture io(dir);
	test_pipe p(O_CLOEXEC);
	write_all(p.w, "pending");
	ASSERT_TRUE(io([&] { return listen_child(p.r, &state); }));
	ASSERT_EQ(bytes_read, 7u);

	struct sigaction sa {}, old {};
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; /* no restart: the blocked read gives EINTR */
	sigaction(SIGALRM, &sa, &old);
	bool r;
	bool fired;
	{
		hang_guard guard(p.w, 20s);
		/* Repeated, so one of them surely lands while the read waits. */
		struct itimerval every {{0, 20000}, {0, 20000}};
		setitimer(ITIMER_REAL, &every, nullptr);
		r = io([&] { return listen_child(p.r, &state); });
		struct itimerval off {};
		setitimer(ITIMER_REAL, &off, nullptr);
		fired = guard.disarm();
	}
	sigaction(SIGALRM, &old, nullptr);
	ASSERT_FALSE(fired) << "the read was never interrupted";
	EXPECT_TRUE(r);
	EXPECT_EQ(bytes_read, 7u);
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));
	EXPECT_EQ(io.err, "");

	write_all(p.w, " text\n");
	EXPECT_TRUE(io([&] { return listen_child(p.r, &state); }));
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{"pending text\n"}));
}

/* listen_child_for takes what was announced, in as many reads as it needs, and reads no further. */
TEST_F(Relay, AnnouncedBytesAreTakenAndNoMore)
{
	struct announce_case {
		const char *name;
		std::string data;
		std::int64_t announced;
		bool hang_up;
		std::vector<std::string> written;
		std::uint32_t pending;
	};
	const std::string long_line = repeat(10000, 'n') + "\n";
	const announce_case cases[] = {
		{"two lines", "one\ntwo\n", 8, false, {"one\ntwo\n"}, 0},
		{"a long line needs three reads", long_line, 10001, false,
		 {repeat(4095, 'n'), repeat(4095, 'n'), repeat(1810, 'n') + "\n"}, 0},
		{"a partial line stays pending", repeat(5000, 'm'), 5000, false, {repeat(4095, 'm')}, 905},
		{"end of file before the count delivers what is pending", "tail", 100, true, {"tail"}, 0},
		{"nothing announced, nothing read", "unread\n", 0, false, {}, 0},
	};
	for (const announce_case &c : cases) {
		SCOPED_TRACE(c.name);
		bytes_read = 0;
		packet_sink sink;
		supervisor_state state;
		state.output_file_fd = sink.fd();
		std_capture io(dir);
		test_pipe p;
		write_all(p.w, c.data);
		if (c.hang_up)
			p.close_w();
		io([&] { listen_child_for(p.r, c.announced, &state); });
		EXPECT_TRUE(same(sink.take(), c.written));
		EXPECT_EQ(bytes_read, c.pending);
		EXPECT_EQ(io.err, "");
		if (c.announced == 0) {
			EXPECT_EQ(pipe_pending(p.r), c.data.size());
		}
	}
}

/* flush_pending hands over the pending bytes once; do_output sends a piece as it is. */
TEST_F(Relay, FlushAndOutputDeliverWhatTheyAreGiven)
{
	packet_sink sink;
	supervisor_state state;
	state.output_file_fd = sink.fd();
	std_capture io(dir);

	io([&] { flush_pending(&state); });
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));

	test_pipe p;
	write_all(p.w, with_zero("half\0done", 9));
	ASSERT_TRUE(io([&] { return listen_child(p.r, &state); }));
	io([&] { flush_pending(&state); });
	EXPECT_EQ(bytes_read, 0u);
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{with_zero("half\0done", 9)}));
	io([&] { flush_pending(&state); });
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));

	std::memcpy(line_buffer, "piece\n", 6);
	io([&] {
		do_output(line_buffer, 6, &state);
		do_output(line_buffer, 0, &state);
	});
	std::string full = repeat(LBUF_SIZE, 'L');
	std::memcpy(line_buffer, full.data(), LBUF_SIZE);
	io([&] { do_output(line_buffer, LBUF_SIZE, &state); });
	EXPECT_TRUE(same(sink.take(), (std::vector<std::string>{"piece\n", full})));
	EXPECT_EQ(io.out, "");
	EXPECT_EQ(io.err, "");
}

namespace {

struct broken_output {
	const char *name;
	std::function<int(const harness::scratch_dir &)> open;
	int error;
};

const std::vector<broken_output> &broken_outputs()
{
	static const std::vector<broken_output> cases = {
		{"a full device", [](const harness::scratch_dir &) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
		{"a file open for reading only",
		 [](const harness::scratch_dir &d) {
			 harness::write_file(d / "read-only", "");
			 return open((d / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
		 },
		 EBADF},
		{"a pipe nobody reads",
		 [](const harness::scratch_dir &) {
			 int fds[2];
			 if (pipe2(fds, O_CLOEXEC) == -1)
				 return -1;
			 close(fds[0]);
			 return fds[1];
		 },
		 EPIPE},
	};
	return cases;
}

} // namespace

/* A failed write to the output file is warned about and the relay goes on. */
TEST_F(Relay, WriteErrorIsWarnedAndTheRelayGoesOn)
{
	for (const broken_output &b : broken_outputs()) {
		SCOPED_TRACE(b.name);
		bytes_read = 0;
		supervisor_state state;
		state.output_file_fd = b.open(dir);
		ASSERT_NE(state.output_file_fd, -1);
		std_capture io(dir);
		test_pipe p;
		auto relay_once = [&] { return io([&] { return listen_child(p.r, &state); }); };
		write_all(p.w, "first\nsec");
		EXPECT_TRUE(relay_once());
		EXPECT_EQ(bytes_read, 3u);
		write_all(p.w, "ond\n");
		EXPECT_TRUE(relay_once());
		EXPECT_EQ(bytes_read, 0u);
		write_all(p.w, "pending until the end");
		EXPECT_TRUE(relay_once());
		p.close_w();
		EXPECT_FALSE(relay_once());
		EXPECT_EQ(bytes_read, 0u);
		close(state.output_file_fd);
		EXPECT_EQ(harness::count_of(io.err, warning("write", b.error)), 3u) << io.err;
		EXPECT_EQ(io.out, "") << "standard output is no stand-in for a broken file";
	}
}

/* A write cut short by the file size limit is carried on, and the failure of the rest is warned about. */
TEST_F(Relay, ShortWriteIsContinued)
{
	const std::string file = dir / "limited";
	supervisor_state state;
	state.output_file_fd = open_for_output(file);
	ASSERT_NE(state.output_file_fd, -1);
	std_capture io(dir);
	test_pipe p;
	std::string text = repeat(300, 'a') + "\n" + repeat(300, 'b') + "\n";
	write_all(p.w, text);

	struct rlimit old {};
	getrlimit(RLIMIT_FSIZE, &old);
	auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
	struct rlimit small = old;
	small.rlim_cur = 500;
	setrlimit(RLIMIT_FSIZE, &small);
	bool r = io([&] { return listen_child(p.r, &state); });
	setrlimit(RLIMIT_FSIZE, &old);
	std::signal(SIGXFSZ, old_xfsz);

	close(state.output_file_fd);
	EXPECT_TRUE(r);
	EXPECT_EQ(harness::read_file(file).value_or(""), text.substr(0, 500));
	EXPECT_EQ(harness::count_of(io.err, warning("write", EFBIG)), 1u) << io.err;
}

namespace {

struct logged_case {
	const char *name;
	std::vector<std::string> chunks;
	std::vector<std::string> messages;
};

const std::vector<logged_case> &logged_cases()
{
	static const std::vector<logged_case> cases = {
		{"two lines in one read", {"one\ntwo\n"}, {"one\n", "two\n"}},
		{"a line in several reads", {"hel", "lo wo", "rld\n"}, {"hello world\n"}},
		{"a line of 10000 bytes", {repeat(10000, 'x') + "\n"}, {repeat(4095, 'x'), repeat(4095, 'x'), repeat(1810, 'x') + "\n"}},
		{"a line of exactly 4095 bytes", {repeat(4094, 'e') + "\n"}, {repeat(4094, 'e') + "\n"}},
		{"one byte more than fits", {repeat(4095, 'o') + "\n"}, {repeat(4095, 'o'), "\n"}},
		{"empty lines", {"\n\n", "\n"}, {"\n", "\n", "\n"}},
		{"text without a final newline", {"line\n", "the rest"}, {"line\n", "the rest"}},
		{"a long unfinished line at end of file", {repeat(5000, 'u')}, {repeat(4095, 'u'), repeat(905, 'u')}},
		{"a zero byte ends the message text", {with_zero("ab\0cd\n", 6), "ef\n"}, {"ab", "ef\n"}},
		{"a piece that starts with a zero byte", {with_zero("\0hidden\n", 8), "shown\n"}, {"", "shown\n"}},
	};
	return cases;
}

} // namespace

/* Every piece is one message of the system log and is also appended to the file; nothing is printed. */
TEST_F(Relay, PiecesAreLogMessagesAndFileBytes)
{
	if (log_unavailable())
		GTEST_SKIP() << reason_;
	for (const logged_case &c : logged_cases()) {
		for (bool with_file : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (with_file ? ", log and file" : ", log only"));
			const std::string file = dir / "output";
			unlink(file.c_str());
			logged_run run = run_with_log(dir, [&] {
				supervisor_state state;
				state.use_syslog = true;
				state.no_close = 1;
				if (with_file)
					state.output_file_fd = open_for_output(file);
				feed(c.chunks, state);
			});
			ASSERT_TRUE(run.closed) << "the child's messages did not all arrive";
			EXPECT_TRUE(run.exited && run.status == 0) << "status " << run.status << ", stderr " << run.err;
			EXPECT_TRUE(same(texts(run), c.messages));
			for (const harness::log_message &m : run.messages) {
				EXPECT_EQ(m.tag, log_tag);
				EXPECT_EQ(m.pid, run.pid);
				EXPECT_EQ(m.pri, LOG_DAEMON | LOG_NOTICE);
			}
			EXPECT_EQ(run.out, "");
			EXPECT_EQ(run.err, "");
			std::string in_file = harness::read_file(file).value_or("");
			if (with_file) {
				EXPECT_TRUE(same(in_file, joined(c.chunks))) << "in the file";
			} else {
				EXPECT_FALSE(harness::exists(file));
			}
		}
	}
}

/* The priority goes to the log as configured; the facility is the one the log was opened with unless the priority carries its own. */
TEST_F(Relay, MessagesCarryTheConfiguredPriority)
{
	if (log_unavailable())
		GTEST_SKIP() << reason_;
	struct priority_case {
		int priority;
		int expected;
	};
	const priority_case cases[] = {
		{LOG_ERR, LOG_DAEMON | LOG_ERR},
		{LOG_DEBUG, LOG_DAEMON | LOG_DEBUG},
		{LOG_EMERG, LOG_DAEMON | LOG_EMERG},
		{LOG_LOCAL3 | LOG_INFO, LOG_LOCAL3 | LOG_INFO},
		{16, 16},
	};
	for (const priority_case &c : cases) {
		SCOPED_TRACE("priority " + std::to_string(c.priority));
		logged_run run = run_with_log(dir, [&] {
			supervisor_state state;
			state.use_syslog = true;
			state.syslog_priority = c.priority;
			feed({"a line\n", "another\n"}, state);
		});
		ASSERT_TRUE(run.closed);
		ASSERT_EQ(texts(run), (std::vector<std::string>{"a line\n", "another\n"}));
		for (const harness::log_message &m : run.messages)
			EXPECT_EQ(m.pri, c.expected);
	}
}

/* When the file cannot be written the system log still gets every piece. */
TEST_F(Relay, BrokenFileLeavesTheLogServed)
{
	if (log_unavailable())
		GTEST_SKIP() << reason_;
	for (const broken_output &b : broken_outputs()) {
		SCOPED_TRACE(b.name);
		logged_run run = run_with_log(dir, [&] {
			supervisor_state state;
			state.use_syslog = true;
			state.output_file_fd = b.open(dir);
			feed({"first\nsec", "ond\n", "third\nlast"}, state);
		});
		ASSERT_TRUE(run.closed);
		EXPECT_EQ(texts(run), (std::vector<std::string>{"first\n", "second\n", "third\n", "last"}));
		EXPECT_EQ(harness::count_of(run.err, warning("write", b.error)), 4u) << run.err;
		EXPECT_EQ(run.out, "");
	}
}

/* Bytes left pending by a failed read lead the first piece that the next pipe brings. */
TEST_F(Relay, PendingBytesSurviveIntoTheNextPipe)
{
	if (log_unavailable())
		GTEST_SKIP() << reason_;
	const std::string file = dir / "output";
	logged_run run = run_with_log(dir, [&] {
		supervisor_state state;
		state.use_syslog = true;
		state.output_file_fd = open_for_output(file);
		{
			test_pipe first;
			write_all(first.w, "complete\nstarted by the first ");
			listen_child(first.r, &state);
		}
		int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		listen_child(directory, &state);
		close(directory);
		feed({"and ended by the second\n", "own line\n"}, state);
	});
	ASSERT_TRUE(run.closed);
	EXPECT_EQ(texts(run), (std::vector<std::string>{"complete\n", "started by the first and ended by the second\n",
							 "own line\n"}));
	EXPECT_EQ(harness::read_file(file).value_or(""),
		  "complete\nstarted by the first and ended by the second\nown line\n");
	EXPECT_EQ(harness::count_of(run.err, warning("read", EISDIR)), 1u) << run.err;
}
