// The output relay: how the child's byte stream read from a real pipe is cut into pieces and
// delivered to the system log (real datagrams), the output file and standard output.
#include "date.h"
#include "relay.h"
#include "sink.h"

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
#include <regex>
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

/* The record's one stream, reading the pipe fd: the relay reads a stream's own descriptor. */
child_stream *on_pipe(supervisor_state &state, int fd)
{
	state.streams[0].pipe[0] = fd;
	return &state.streams[0];
}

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
 * An output "file" that keeps write boundaries: a sequenced-packet socket,
 * each write call one packet, as large as one read of the relay can make.
 * Its reading end does not block.
 */
struct packet_sink {
	int r = -1, w = -1;
	packet_sink()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
			r = fds[0];
			w = fds[1];
			int room = 4 << 20;
			setsockopt(w, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
			setsockopt(r, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
		}
	}
	~packet_sink()
	{
		close(r);
		close(w);
	}
	packet_sink(const packet_sink &) = delete;
	packet_sink &operator=(const packet_sink &) = delete;
	int fd() const { return w; }
	/* The writes made since the last call, one string per write. */
	std::vector<std::string> take()
	{
		std::vector<std::string> out;
		std::vector<char> buf(LBUF_SIZE + READ_SIZE + 1);
		for (;;) {
			ssize_t n = recv(r, buf.data(), buf.size(), MSG_DONTWAIT);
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
/*
 * Waits (boundedly) until the sinks have taken what waits for them, as the
 * supervisor does on its queue: the relay reads nothing more until then.
 */
void settle(supervisor_state &state)
{
	auto deadline = std::chrono::steady_clock::now() + 10s;
	while (!flush_sinks(&state) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
}

void feed(const std::vector<std::string> &chunks, supervisor_state &state)
{
	test_pipe p;
	for (const std::string &chunk : chunks) {
		write_all(p.w, chunk);
		while (pipe_pending(p.r) > 0) {
			listen_child(&state, on_pipe(state, p.r));
			settle(state);
		}
	}
	p.close_w();
	for (int i = 0; i < 1000 && listen_child(&state, on_pipe(state, p.r)); i++)
		settle(state);
	settle(state);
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
 * Forks a child whose /dev/log is a socket of this test, with the program's
 * system log open and standard output and error in files, and runs body
 * there (its state record names log_tag). The datagrams are read while the child runs (the socket's queue is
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
		body();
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
	}
	void TearDown() override
	{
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
	std::uint32_t pending = 0;   /* listen: state.streams[0].pending afterwards */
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

/* The lines of text, each with its newline. */
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (std::size_t at = 0; at < text.size();) {
		std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
		lines.push_back(text.substr(at, end - at));
		at = end;
	}
	return lines;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* count lines of length bytes each, newline included, every one starting with its number. */
std::string numbered_lines(std::size_t count, std::size_t length)
{
	std::string all;
	for (std::size_t i = 0; i < count; i++) {
		std::string line = std::to_string(i) + " ";
		line += repeat(length - 1 - line.size(), static_cast<char>('a' + i % 26));
		all += line + "\n";
	}
	return all;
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
		{"a line of 10000 bytes goes out whole in the read that brings it",
		 {put(repeat(10000, 'x') + "\n"), listen(repeat(10000, 'x') + "\n", 0)}},
		{"a line of 4095 bytes with its newline is one piece", {put(repeat(PIECE_MAX - 1, 'l') + "\n"), listen(repeat(PIECE_MAX - 1, 'l') + "\n", 0)}},
		{"4095 bytes without a newline fill the buffer",
		 {put(repeat(PIECE_MAX, 'f')), listen(repeat(PIECE_MAX, 'f'), 0), put("\n"), listen("\n", 0)}},
		{"4096 bytes of a line leave the last one pending",
		 {put(repeat(PIECE_MAX + 1, 'g')), listen(repeat(PIECE_MAX, 'g'), 1), put("\n"), listen("g\n", 0)}},
		{"pending bytes and a read that passes 4095 make two pieces in one write",
		 {put(repeat(4000, 'a')), listen("", 4000), put(repeat(200, 'b') + "\n"),
		  listen(repeat(4000, 'a') + repeat(200, 'b') + "\n", 0)}},
		{"pending text leads the long line it starts",
		 {put("abc"), listen("", 3), put(repeat(5000, 'y') + "\n"), listen("abc" + repeat(5000, 'y') + "\n", 0)}},
		{"a newline just behind a full buffer is a piece of its own",
		 {put(repeat(PIECE_MAX - 1, 'p')), listen("", PIECE_MAX - 1), put("q\nr\ns"), listen(repeat(PIECE_MAX - 1, 'p') + "q\nr\n", 1),
		  hang_up(), listen("s", 0, false)}},
		{"many lines in one read go out in one write",
		 {put(numbered_lines(1200, 40)), listen(numbered_lines(1200, 40), 0)}},
		{"a 4095-byte cut inside a large read leaves the rest of the line pending",
		 {put("a\n" + repeat(9000, 'b')), listen("a\n" + repeat(2 * PIECE_MAX, 'b'), 9000 - 2 * PIECE_MAX), put("\nc\n"),
		  listen(repeat(9000 - 2 * PIECE_MAX, 'b') + "\nc\n", 0)}},
		{"a long line that spans reads",
		 {put(repeat(30000, 'z')), listen(repeat(7 * PIECE_MAX, 'z'), 30000 - 7 * PIECE_MAX), put(repeat(30000, 'z') + "\n"),
		  listen(repeat(30000 - 7 * PIECE_MAX + 30000, 'z') + "\n", 0)}},
		{"a partial line at the end of a large read waits for the next",
		 {put(numbered_lines(500, 100) + "tail"), listen(numbered_lines(500, 100), 4), put(" end\n"),
		  listen("tail end\n", 0)}},
		{"text without a final newline comes at end of file unchanged",
		 {put("no newline"), listen("", 10), hang_up(), listen("no newline", 0, false)}},
		{"4094 pending bytes at end of file are one piece",
		 {put(repeat(PIECE_MAX - 1, 'z')), listen("", PIECE_MAX - 1), hang_up(), listen(repeat(PIECE_MAX - 1, 'z'), 0, false)}},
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
		packet_sink sink;
		supervisor_state state;
		state.byte_sinks[0].fd = sink.fd();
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
				bool r = io([&] { return listen_child(&state, on_pipe(state, p.r)); });
				std::vector<std::string> got = sink.take();
				std::vector<std::string> expected;
				if (!s.data.empty())
					expected.push_back(s.data);
				EXPECT_EQ(r, s.returns) << "step " << number;
				EXPECT_EQ(state.streams[0].pending, s.pending) << "step " << number;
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
		supervisor_state state;
		state.no_close = c.no_close;
		std::string file = dir / "output";
		if (c.file)
			state.byte_sinks[0].fd = open_for_output(file);
		std_capture io(dir);
		io([&] { feed(chunks, state); });
		const std::string &printed = io.out;
		EXPECT_EQ(io.err, "");
		EXPECT_EQ(state.streams[0].pending, 0u);
		if (c.expect_stdout) {
			EXPECT_TRUE(same(printed, all)) << "on standard output";
		} else {
			EXPECT_EQ(printed, "");
		}
		if (c.file) {
			close(state.byte_sinks[0].fd);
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
			packet_sink sink;
			supervisor_state state;
			state.byte_sinks[0].fd = sink.fd();
			std_capture io(dir);
			{
				test_pipe first;
				write_all(first.w, "line\nabc");
				EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, first.r)); }));
			}
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{"line\n"}));
			ASSERT_EQ(state.streams[0].pending, 3u);

			int bad = source.open(dir);
			ASSERT_NE(bad, -1);
			if (announced)
				io([&] { listen_child_for(&state, on_pipe(state, bad), 100); });
			else
				EXPECT_FALSE(io([&] { return listen_child(&state, on_pipe(state, bad)); }));
			if (bad != 900)
				close(bad);
			if (keep_writer != -1)
				close(keep_writer);
			keep_writer = -1;
			EXPECT_EQ(state.streams[0].pending, 3u);
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));
			EXPECT_EQ(harness::count_of(io.err, warning("read", source.error)), 1u) << io.err;

			test_pipe next;
			write_all(next.w, "def\n");
			EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, next.r)); }));
			EXPECT_TRUE(same(sink.take(), std::vector<std::string>{"abcdef\n"}));
			EXPECT_EQ(state.streams[0].pending, 0u);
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
	state.byte_sinks[0].fd = sink.fd();
	std_capture io(dir);
	test_pipe p(O_CLOEXEC);
	write_all(p.w, "pending");
	ASSERT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
	ASSERT_EQ(state.streams[0].pending, 7u);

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
		r = io([&] { return listen_child(&state, on_pipe(state, p.r)); });
		struct itimerval off {};
		setitimer(ITIMER_REAL, &off, nullptr);
		fired = guard.disarm();
	}
	sigaction(SIGALRM, &old, nullptr);
	ASSERT_FALSE(fired) << "the read was never interrupted";
	EXPECT_TRUE(r);
	EXPECT_EQ(state.streams[0].pending, 7u);
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));
	EXPECT_EQ(io.err, "");

	write_all(p.w, " text\n");
	EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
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
		{"a long line in one read", long_line, 10001, false, {long_line}, 0},
		{"a partial line stays pending", repeat(5000, 'm'), 5000, false, {repeat(PIECE_MAX, 'm')}, 5000 - PIECE_MAX},
		{"end of file before the count delivers what is pending", "tail", 100, true, {"tail"}, 0},
		{"nothing announced, nothing read", "unread\n", 0, false, {}, 0},
	};
	for (const announce_case &c : cases) {
		SCOPED_TRACE(c.name);
		packet_sink sink;
		supervisor_state state;
		state.byte_sinks[0].fd = sink.fd();
		std_capture io(dir);
		test_pipe p;
		write_all(p.w, c.data);
		if (c.hang_up)
			p.close_w();
		io([&] { listen_child_for(&state, on_pipe(state, p.r), c.announced); });
		EXPECT_TRUE(same(sink.take(), c.written));
		EXPECT_EQ(state.streams[0].pending, c.pending);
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
	state.byte_sinks[0].fd = sink.fd();
	std_capture io(dir);

	io([&] { flush_pending(&state, &state.streams[0]); });
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));

	test_pipe p;
	write_all(p.w, with_zero("half\0done", 9));
	ASSERT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
	io([&] { flush_pending(&state, &state.streams[0]); });
	EXPECT_EQ(state.streams[0].pending, 0u);
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{with_zero("half\0done", 9)}));
	io([&] { flush_pending(&state, &state.streams[0]); });
	EXPECT_TRUE(same(sink.take(), std::vector<std::string>{}));

	const std::string piece = "piece\n";
	io([&] {
		do_output(&state, &state.streams[0], piece.data(), 6);
		do_output(&state, &state.streams[0], piece.data(), 0);
	});
	const std::string full = repeat(LBUF_SIZE, 'L');
	io([&] { do_output(&state, &state.streams[0], full.data(), LBUF_SIZE); });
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
		supervisor_state state;
		state.byte_sinks[0].fd = b.open(dir);
		ASSERT_NE(state.byte_sinks[0].fd, -1);
		std_capture io(dir);
		test_pipe p;
		auto relay_once = [&] { return io([&] { return listen_child(&state, on_pipe(state, p.r)); }); };
		write_all(p.w, "first\nsec");
		EXPECT_TRUE(relay_once());
		EXPECT_EQ(state.streams[0].pending, 3u);
		write_all(p.w, "ond\n");
		EXPECT_TRUE(relay_once());
		EXPECT_EQ(state.streams[0].pending, 0u);
		write_all(p.w, "pending until the end");
		EXPECT_TRUE(relay_once());
		p.close_w();
		EXPECT_FALSE(relay_once());
		EXPECT_EQ(state.streams[0].pending, 0u);
		close(state.byte_sinks[0].fd);
		/* A full device is told once, when output begins to be dropped; another failure at each write. */
		EXPECT_EQ(harness::count_of(io.err, warning("write", b.error)), b.error == ENOSPC ? 1u : 3u) << io.err;
		EXPECT_EQ(io.out, "") << "standard output is no stand-in for a broken file";
	}
}

/* A write cut short by the file size limit is carried on, and the failure of the rest is warned about. */
TEST_F(Relay, ShortWriteIsContinued)
{
	const std::string file = dir / "limited";
	supervisor_state state;
	state.byte_sinks[0].fd = open_for_output(file);
	ASSERT_NE(state.byte_sinks[0].fd, -1);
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
	bool r = io([&] { return listen_child(&state, on_pipe(state, p.r)); });
	setrlimit(RLIMIT_FSIZE, &old);
	std::signal(SIGXFSZ, old_xfsz);

	close(state.byte_sinks[0].fd);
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
		{"a line of 10000 bytes", {repeat(10000, 'x') + "\n"}, {repeat(PIECE_MAX, 'x'), repeat(PIECE_MAX, 'x'), repeat(10000 - 2 * PIECE_MAX, 'x') + "\n"}},
		{"a line of exactly 4095 bytes", {repeat(PIECE_MAX - 1, 'e') + "\n"}, {repeat(PIECE_MAX - 1, 'e') + "\n"}},
		{"one byte more than fits", {repeat(PIECE_MAX, 'o') + "\n"}, {repeat(PIECE_MAX, 'o'), "\n"}},
		{"empty lines", {"\n\n", "\n"}, {"\n", "\n", "\n"}},
		{"text without a final newline", {"line\n", "the rest"}, {"line\n", "the rest"}},
		{"a long unfinished line at end of file", {repeat(5000, 'u')}, {repeat(PIECE_MAX, 'u'), repeat(5000 - PIECE_MAX, 'u')}},
		{"a zero byte ends the message text", {with_zero("ab\0cd\n", 6), "ef\n"}, {"ab", "ef\n"}},
		{"a piece that starts with a zero byte", {with_zero("\0hidden\n", 8), "shown\n"}, {"", "shown\n"}},
		{"many lines in one read", {numbered_lines(600, 40)}, lines_of(numbered_lines(600, 40))},
		{"a 4095-byte cut inside a large read", {"a\n" + repeat(9000, 'b') + "\nc\n"},
		 {"a\n", repeat(PIECE_MAX, 'b'), repeat(PIECE_MAX, 'b'), repeat(9000 - 2 * PIECE_MAX, 'b') + "\n", "c\n"}},
		{"a long line that spans reads", {repeat(30000, 'z'), repeat(30000, 'z') + "\n"},
		 concat(std::vector<std::string>(14, repeat(PIECE_MAX, 'z')), {repeat(60000 - 14 * PIECE_MAX, 'z') + "\n"})},
		{"a partial line at the end of a large read", {numbered_lines(100, 100) + "tail", " end\n"},
		 concat(lines_of(numbered_lines(100, 100)), {"tail end\n"})},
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
				open_log(&state, _PATH_LOG);
				state.syslog_tag = log_tag;
				state.no_close = 1;
				if (with_file)
					state.byte_sinks[0].fd = open_for_output(file);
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
			open_log(&state, _PATH_LOG);
			state.syslog_tag = log_tag;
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
			open_log(&state, _PATH_LOG);
			state.syslog_tag = log_tag;
			state.byte_sinks[0].fd = b.open(dir);
			feed({"first\nsec", "ond\n", "third\nlast"}, state);
		});
		ASSERT_TRUE(run.closed);
		EXPECT_EQ(texts(run), (std::vector<std::string>{"first\n", "second\n", "third\n", "last"}));
		EXPECT_EQ(harness::count_of(run.err, warning("write", b.error)), b.error == ENOSPC ? 1u : 4u) << run.err;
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
		open_log(&state, _PATH_LOG);
		state.syslog_tag = log_tag;
		state.byte_sinks[0].fd = open_for_output(file);
		{
			test_pipe first;
			write_all(first.w, "complete\nstarted by the first ");
			listen_child(&state, on_pipe(state, first.r));
			settle(state);
		}
		int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		listen_child(&state, on_pipe(state, directory));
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

/* ---- Stamps: -d ---- */

namespace {

constexpr std::size_t STAMP_BYTES = 28;

std::int64_t realtime_us()
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

/* Waits, bounded, until the clock has passed the time, so that a later read has a later stamp. */
void clock_passes(std::int64_t us)
{
	for (int i = 0; i < 1000 && realtime_us() <= us; i++)
		std::this_thread::sleep_for(1ms);
}

/* The microseconds since the epoch that the stamp at the start of text names; -1 when it is no stamp. */
std::int64_t stamp_time(const std::string &text)
{
	static const std::regex form("(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{6})Z ");
	std::smatch m;
	const std::string head = text.substr(0, STAMP_BYTES);
	if (!std::regex_match(head, m, form))
		return -1;
	struct tm t {};
	t.tm_year = std::stoi(m[1]) - 1900;
	t.tm_mon = std::stoi(m[2]) - 1;
	t.tm_mday = std::stoi(m[3]);
	t.tm_hour = std::stoi(m[4]);
	t.tm_min = std::stoi(m[5]);
	t.tm_sec = std::stoi(m[6]);
	return static_cast<std::int64_t>(timegm(&t)) * 1000000 + std::stoi(m[7]);
}

/* Part of what a stamped sink receives: text, with or without a stamp in front. */
struct stamped {
	bool stamp;
	std::string text;
};

std::vector<stamped> concat_parts(std::vector<stamped> a, const std::vector<stamped> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<stamped> each_stamped(const std::vector<std::string> &lines)
{
	std::vector<stamped> parts;
	for (const std::string &l : lines)
		parts.push_back({true, l});
	return parts;
}

/*
 * Whether out is the parts, every stamp well formed and naming a time in
 * [earliest, latest]; the stamps' times go to times.
 */
::testing::AssertionResult is_stamped(const std::string &out, const std::vector<stamped> &parts, std::int64_t earliest,
				      std::int64_t latest, std::vector<std::int64_t> *times = nullptr)
{
	std::size_t at = 0;
	for (std::size_t i = 0; i < parts.size(); i++) {
		if (parts[i].stamp) {
			std::int64_t t = stamp_time(out.substr(at));
			if (t == -1)
				return ::testing::AssertionFailure() << "no stamp before part " << i << " at byte " << at << ": "
								     << shown(out.substr(at, 40));
			if (t < earliest || t > latest)
				return ::testing::AssertionFailure() << "the stamp of part " << i << " is " << t << ", outside ["
								     << earliest << ", " << latest << "]";
			if (times != nullptr)
				times->push_back(t);
			at += STAMP_BYTES;
		}
		if (out.compare(at, parts[i].text.size(), parts[i].text) != 0)
			return ::testing::AssertionFailure() << "part " << i << " differs at byte " << at << ": got "
							     << shown(out.substr(at, 60)) << ", expected "
							     << shown(parts[i].text.substr(0, 60));
		at += parts[i].text.size();
	}
	if (at != out.size())
		return ::testing::AssertionFailure() << "more than the parts: " << shown(out.substr(at, 60));
	return ::testing::AssertionSuccess();
}

struct stamp_case {
	const char *name;
	std::vector<std::string> chunks;
	std::vector<stamped> out;
};

/* One line of each length from 1 to longest bytes, newline included. */
std::string lines_up_to(std::size_t longest)
{
	std::string all;
	for (std::size_t length = 1; length <= longest; length++)
		all += repeat(length - 1, static_cast<char>('a' + length % 26)) + "\n";
	return all;
}

/*
 * Empty lines whose stamps leave 15,000 bytes of the stamp area, then a line
 * of 30,000 bytes: in one read of a pipe of the default room.
 */
std::string empties_then_long_line()
{
	constexpr std::size_t stamped_empty_line = 28 + 1;
	static_assert(STAMP_AREA_SIZE == 524288, "the empty lines are counted for this stamp area");
	return repeat((STAMP_AREA_SIZE - 15000) / stamped_empty_line, '\n') + repeat(30000, 'w') + "\n";
}

const std::vector<stamp_case> &stamp_cases()
{
	static const std::vector<stamp_case> cases = {
		{"each line of a read", {"one\ntwo\n"}, {{true, "one\n"}, {true, "two\n"}}},
		{"empty lines", {"\n\n", "\n"}, {{true, "\n"}, {true, "\n"}, {true, "\n"}}},
		{"a line in several reads has one stamp", {"hel", "lo wo", "rld\n"}, {{true, "hello world\n"}}},
		{"a long line has one stamp before its first piece", {repeat(10000, 'x') + "\n" + "next\n"},
		 {{true, repeat(10000, 'x') + "\n"}, {true, "next\n"}}},
		{"a long line across reads", {repeat(30000, 'z'), repeat(30000, 'z') + "\n"}, {{true, repeat(60000, 'z') + "\n"}}},
		{"a 4095-byte cut in one read, the line's end in the next",
		 {"a\n" + repeat(9000, 'b'), "\nc\n"},
		 {{true, "a\n"}, {true, repeat(9000, 'b') + "\n"}, {true, "c\n"}}},
		{"many short lines in one read", {numbered_lines(2000, 16)}, each_stamped(lines_of(numbered_lines(2000, 16)))},
		{"lines of every length up to 300 bytes in one read, their ends at every place of a block",
		 {lines_up_to(300)}, each_stamped(lines_of(lines_up_to(300)))},
		{"empty lines of one read whose stamps fill the stamp area several times",
		 {repeat(60000, '\n')}, each_stamped(lines_of(repeat(60000, '\n')))},
		{"a long line where the stamp area fills, in the read of many empty lines",
		 {empties_then_long_line()}, each_stamped(lines_of(empties_then_long_line()))},
		{"an unfinished last line", {"a\nb"}, {{true, "a\n"}, {true, "b"}}},
		{"an unfinished last line longer than a piece", {repeat(5000, 'u')}, {{true, repeat(5000, 'u')}}},
		{"zero bytes", {with_zero("a\0b\n\0", 5)}, {{true, with_zero("a\0b\n", 4)}, {true, with_zero("\0", 1)}}},
	};
	return cases;
}

} // namespace

/* Under -d every line in the file and on standard output starts with the time it began to arrive. */
TEST_F(Relay, StampsStartEveryLineInTheFileAndOnStandardOutput)
{
	for (const stamp_case &c : stamp_cases()) {
		for (bool to_file : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (to_file ? ", in the file" : ", on standard output"));
			supervisor_state state;
			state.timestamps = true;
			const std::string file = dir / "output";
			if (to_file)
				state.byte_sinks[0].fd = open_for_output(file);
			std_capture io(dir);
			std::int64_t before = realtime_us();
			io([&] { feed(c.chunks, state); });
			std::int64_t after = realtime_us();
			EXPECT_EQ(io.err, "");
			std::string out = io.out;
			if (to_file) {
				EXPECT_EQ(io.out, "");
				close(state.byte_sinks[0].fd);
				out = harness::read_file(file).value_or("");
			}
			EXPECT_TRUE(is_stamped(out, c.out, before, after));
		}
	}
}

/* The stamped lines of one read go out in one write, as the unstamped ones do. */
TEST_F(Relay, StampedLinesOfOneReadAreOneWrite)
{
	packet_sink sink;
	supervisor_state state;
	state.byte_sinks[0].fd = sink.fd();
	state.timestamps = true;
	std_capture io(dir);
	test_pipe p;
	std::int64_t before = realtime_us();
	const std::vector<std::string> many = lines_of(numbered_lines(1000, 30));
	struct read_case {
		std::string put;
		std::vector<stamped> written; /* empty: no write */
	};
	const read_case reads[] = {
		{"one\ntwo\nthr", {{true, "one\n"}, {true, "two\n"}}},
		{"ee\n", {{true, "three\n"}}},
		{"half", {}},
		{numbered_lines(1000, 30), concat_parts({{true, "half" + many[0]}},
							each_stamped(std::vector<std::string>(many.begin() + 1, many.end())))},
	};
	for (const read_case &r : reads) {
		SCOPED_TRACE(shown(r.put.substr(0, 20)));
		write_all(p.w, r.put);
		EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
		std::vector<std::string> got = sink.take();
		if (r.written.empty()) {
			EXPECT_TRUE(same(got, std::vector<std::string>{}));
			continue;
		}
		ASSERT_EQ(got.size(), 1u) << "writes for one read";
		EXPECT_TRUE(is_stamped(got[0], r.written, before, realtime_us()));
	}
	write_all(p.w, "last");
	EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
	p.close_w();
	EXPECT_FALSE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
	std::vector<std::string> got = sink.take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(is_stamped(got[0], {{true, "last"}}, before, realtime_us()));
	EXPECT_EQ(io.err, "");
}

/* A line's stamp is the time of the read that brought its first byte, not of the one that ended it. */
TEST_F(Relay, StampIsTheTimeTheLineBeganToArrive)
{
	struct begun_case {
		const char *name;
		std::string first, second;
		std::vector<stamped> out;
		std::size_t from_first; /* how many stamps are the first read's; the others are the second's */
	};
	const begun_case cases[] = {
		{"a line begun in one read", "line one be", "gun\nline two\n", {{true, "line one begun\n"}, {true, "line two\n"}}, 1},
		{"a long line whose first pieces went out",
		 repeat(5000, 'l'),
		 "\nnext\n",
		 {{true, repeat(5000, 'l') + "\n"}, {true, "next\n"}},
		 1},
		{"a line begun behind complete ones", "done\nbeg", "un\nnew\n",
		 {{true, "done\n"}, {true, "begun\n"}, {true, "new\n"}}, 2},
	};
	for (const begun_case &c : cases) {
		SCOPED_TRACE(c.name);
		supervisor_state state;
		state.timestamps = true;
		const std::string file = dir / "output";
		state.byte_sinks[0].fd = open_for_output(file);
		std_capture io(dir);
		test_pipe p;
		std::int64_t before = realtime_us();
		write_all(p.w, c.first);
		EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
		std::int64_t first_read = realtime_us();
		clock_passes(first_read + 2000);
		std::int64_t between = realtime_us();
		write_all(p.w, c.second);
		EXPECT_TRUE(io([&] { return listen_child(&state, on_pipe(state, p.r)); }));
		close(state.byte_sinks[0].fd);
		std::vector<std::int64_t> times;
		EXPECT_TRUE(is_stamped(harness::read_file(file).value_or(""), c.out, before, realtime_us(), &times));
		ASSERT_EQ(times.size(), c.out.size());
		for (std::size_t i = 0; i < times.size(); i++) {
			if (i < c.from_first)
				EXPECT_LE(times[i], first_read) << "stamp " << i;
			else
				EXPECT_GE(times[i], between) << "stamp " << i;
		}
		EXPECT_EQ(io.err, "");
	}
}

/* The system log stamps its messages itself: they stay the bare pieces while the file is stamped. */
TEST_F(Relay, LogMessagesAreNotStamped)
{
	if (log_unavailable())
		GTEST_SKIP() << reason_;
	const std::vector<std::string> chunks = {"one\ntwo\n", "par", "tial\n", repeat(10000, 'x') + "\n", "end"};
	const std::string file = dir / "output";
	std::int64_t before = realtime_us();
	logged_run run = run_with_log(dir, [&] {
		supervisor_state state;
		state.use_syslog = true;
		open_log(&state, _PATH_LOG);
		state.timestamps = true;
		state.byte_sinks[0].fd = open_for_output(file);
		feed(chunks, state);
	});
	ASSERT_TRUE(run.closed);
	EXPECT_TRUE(run.exited && run.status == 0) << run.err;
	EXPECT_TRUE(same(texts(run), {"one\n", "two\n", "partial\n", repeat(PIECE_MAX, 'x'), repeat(PIECE_MAX, 'x'),
				      repeat(10000 - 2 * PIECE_MAX, 'x') + "\n", "end"}));
	EXPECT_TRUE(is_stamped(harness::read_file(file).value_or(""),
			       {{true, "one\n"}, {true, "two\n"}, {true, "partial\n"}, {true, repeat(10000, 'x') + "\n"}, {true, "end"}},
			       before, realtime_us()));
	EXPECT_EQ(run.out, "");
}

/* ---- The supervisor's entry points: relay_output and drain_pipe ---- */

namespace {

/* An output "file" that takes little at a time: a non-blocking pipe of one page that the test empties. */
struct narrow_sink {
	int r = -1, w = -1;
	std::string got;
	narrow_sink()
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
			r = fds[0];
			w = fds[1];
			fcntl(w, F_SETPIPE_SZ, 4096);
		}
	}
	~narrow_sink()
	{
		close(r);
		close(w);
	}
	narrow_sink(const narrow_sink &) = delete;
	narrow_sink &operator=(const narrow_sink &) = delete;
	void take()
	{
		char buf[65536];
		for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<std::size_t>(n));
	}
	/* Empties the pipe until the sinks have handed over all that waited; false at the bound. */
	bool drain(supervisor_state &state)
	{
		auto deadline = std::chrono::steady_clock::now() + 10s;
		while (!flush_sinks(&state)) {
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			take();
		}
		take();
		return true;
	}
};

} // namespace

/*
 * While the sinks have not taken a read's output, relay_output leaves the
 * rest in the pipe (so the child waits in its write) and says that output is
 * left; once they have, the next turns take it all, in order.
 */
TEST_F(Relay, RelayOutputLeavesThePipeAloneWhileTheSinksWait)
{
	test_pipe source;
	ASSERT_GE(fcntl(source.w, F_SETPIPE_SZ, 1 << 20), 1 << 20) << "a pipe of 1 MiB";
	const std::string text = numbered_lines(6000, 100);
	ASSERT_GT(text.size(), READ_SIZE);
	write_all(source.w, text);
	narrow_sink sink;
	supervisor_state state;
	state.streams[0].pipe[0] = source.r;
	state.byte_sinks[0].fd = sink.w;
	std_capture io(dir);

	EXPECT_TRUE(io([&] { return relay_output(&state, &state.streams[0], static_cast<std::int64_t>(pipe_pending(source.r))); }));
	EXPECT_FALSE(sinks_idle(&state));
	EXPECT_EQ(pipe_pending(source.r), text.size() - READ_SIZE) << "read on while the sinks waited";
	int turns = 0;
	for (bool left = true; left && turns < 1000; turns++) {
		ASSERT_TRUE(sink.drain(state));
		left = io([&] { return relay_output(&state, &state.streams[0], static_cast<std::int64_t>(pipe_pending(source.r))); });
	}
	ASSERT_TRUE(sink.drain(state));
	EXPECT_LT(turns, 1000);
	EXPECT_EQ(pipe_pending(source.r), 0u);
	EXPECT_EQ(state.streams[0].pending, 0u);
	EXPECT_TRUE(sink.got == text) << sink.got.size() << " of " << text.size() << " bytes, in order or not";
	EXPECT_EQ(io.err, "");
	drop_waiting_output(&state);
}

namespace {

struct drain_case {
	const char *name;
	std::string left;     /* what the ended child left in the pipe */
	bool writer_open;     /* a process the child started still holds the pipe */
	bool narrow;          /* the file takes a page at a time */
};

const std::vector<drain_case> &drain_cases()
{
	static const std::vector<drain_case> cases = {
		{"lines and a partial one, the pipe still held", "complete\npartial", true, false},
		{"lines and a partial one, the pipe closed", "complete\npartial", false, false},
		{"a long unfinished line, the pipe still held", repeat(10000, 'u'), true, false},
		{"nothing left, the pipe still held", "", true, false},
		{"more than the file takes at once, the pipe still held", numbered_lines(1000, 100) + "partial", true, true},
		{"more than the file takes at once, the pipe closed", numbered_lines(1000, 100) + "partial", false, true},
	};
	return cases;
}

} // namespace

/*
 * drain_pipe takes what the child left and then the pending partial line,
 * without waiting for an end of file that a process still holding the pipe
 * would keep back; when the file is slow it stops and is called again.
 */
TEST_F(Relay, DrainPipeDeliversWhatTheChildLeftWithoutWaitingForTheEnd)
{
	for (const drain_case &c : drain_cases()) {
		SCOPED_TRACE(c.name);
		test_pipe source(O_CLOEXEC);
		ASSERT_GE(fcntl(source.w, F_SETPIPE_SZ, 1 << 20), 1 << 20) << "a pipe of 1 MiB";
		write_all(source.w, c.left);
		if (!c.writer_open)
			source.close_w();
		narrow_sink sink;
		const std::string file = dir / "output";
		unlink(file.c_str());
		supervisor_state state;
		state.streams[0].pipe[0] = source.r;
		state.byte_sinks[0].fd = c.narrow ? sink.w : open_for_output(file);
		std_capture io(dir);
		std::int64_t left = static_cast<std::int64_t>(pipe_pending(source.r));
		int calls = 0;
		bool fired;
		{
			/* A drain that waits for the end would sleep in its read: the guard ends it with a byte. */
			hang_guard guard(source.w, 20s);
			for (bool done = false; !done && calls < 1000; calls++) {
				done = io([&] { return drain_pipe(&state, &state.streams[0], &left); });
				if (!done) {
					ASSERT_TRUE(sink.drain(state));
				}
			}
			fired = guard.disarm();
		}
		EXPECT_FALSE(fired) << "the drain waited for the end of the pipe";
		EXPECT_EQ(left, 0);
		EXPECT_EQ(state.streams[0].pending, 0u);
		EXPECT_EQ(calls > 1, c.narrow) << calls << " calls";
		if (c.narrow) {
			EXPECT_TRUE(sink.drain(state));
			EXPECT_TRUE(same(sink.got, c.left));
		} else {
			EXPECT_TRUE(same(harness::read_file(file).value_or(""), c.left));
		}
		EXPECT_EQ(io.err, "");
		if (!c.narrow)
			close(state.byte_sinks[0].fd);
		drop_waiting_output(&state);
	}
}

/* The date part is the civil date in UTC, as the C library gives it, across leap days and centuries. */
TEST(StampDate, IsTheUtcCivilDate)
{
	std::vector<time_t> times = {0, -1, 68169599, 68169600, 951782399, 951782400, 951868800, 4107542399,
				     4107542400, 1798219184, 253402300799};
	for (time_t t = 0; t < 253402300799; t += 86400 * 13 + 3607)
		times.push_back(t);
	for (time_t t : times) {
		char got[21] = {};
		format_stamp_date(got, t);
		struct tm utc {};
		gmtime_r(&t, &utc);
		char want[32];
		std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S.", &utc);
		if (std::string(got) != want) {
			ADD_FAILURE() << t << ": got " << got << ", expected " << want;
			break;
		}
	}
}
