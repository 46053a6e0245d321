/*
 * Fuzzer of the sinks of bytes: the input is a run of steps that make lines,
 * hand the sink some of their bytes as the relay would, reopen the output
 * file as SIGHUP does (by its name, or after an outside rotator renamed it),
 * put entries where the rotation goes (names past the count, a directory
 * that no rename or removal can take) and, for a slow sink, read some of
 * what a pipe holds. Each line is numbered, so that at the end every file
 * can be read back: only whole lines of the stream, none twice, each file's
 * lines consecutive, the last line kept; under -Z with nothing in the
 * rotation's way, the kept files hold the stream's tail, each past its size
 * by at most its last line. A slow sink must pass on exactly the bytes it
 * was given, in order, through its waiting area and its queue's reports; the
 * system log, each line as one message, in order and none twice, all of
 * them unless the logger went away for a time.
 */
#include "descriptor.h"
#include "output_file.h"
#include "sink.h"
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int LINE_NUMBER_DIGITS = 6;

std::size_t input_size = 0;

/*
 * The sink's warnings (a rotation in the way, say) are part of what is
 * fuzzed, not of its report: standard error is /dev/null while an input
 * runs, and the fuzzer's own standard error again for a failure. Set
 * SINK_FUZZER_WARNINGS to see them.
 */
int fuzzer_stderr = -1;

void quiet_stderr()
{
	static const bool shown = std::getenv("SINK_FUZZER_WARNINGS") != nullptr;
	if (shown)
		return;
	if (fuzzer_stderr == -1)
		fuzzer_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
	int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (fuzzer_stderr != -1 && null_fd != -1)
		(void)dup2(null_fd, STDERR_FILENO);
	if (null_fd != -1)
		close(null_fd);
}

void restore_stderr()
{
	if (fuzzer_stderr != -1)
		(void)dup2(fuzzer_stderr, STDERR_FILENO);
}

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
	restore_stderr();
	std::fprintf(stderr, "sink fuzzer: %s %s(input of %zu bytes)\n", what, detail.c_str(), input_size);
	std::abort();
}

/* The directory the output file and its kept names live in, made once and emptied for each input. */
const std::string &work_dir()
{
	static const std::string dir = [] {
		char name[] = "/tmp/tovrin-sink-fuzzer.XXXXXX";
		if (mkdtemp(name) == nullptr)
			fail("mkdtemp");
		return std::string(name);
	}();
	return dir;
}

void empty_dir(const std::string &dir);

void remove_entry(const std::string &path)
{
	if (unlink(path.c_str()) == 0)
		return;
	empty_dir(path);
	if (rmdir(path.c_str()) == -1)
		fail("cannot empty the directory at", path);
}

void empty_dir(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		fail("opendir");
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name);
	closedir(d);
	for (const std::string &name : names)
		remove_entry(dir + "/" + name);
}

/* Line number n: its number, a filler of length, and a newline. */
std::string make_line(std::size_t n, std::size_t length)
{
	char head[16];
	std::snprintf(head, sizeof head, "%0*zu:", LINE_NUMBER_DIGITS, n);
	return head + std::string(length, static_cast<char>('a' + n % 26)) + "\n";
}

struct stream_model {
	std::vector<std::string> lines;
	std::string text;
	std::size_t given = 0;
	/* The lines whole in what was given: each went to the log as one piece. */
	std::size_t lines_given = 0;
	std::size_t given_line_end = 0;
};

std::string read_file(const std::string &path, bool *regular)
{
	struct stat st {};
	*regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
	if (!*regular)
		return "";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		fail("open", path);
	std::string text;
	char buf[65536];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return text;
}

/* The line numbers in a file's text, each line checked whole against the stream; consecutive. */
std::vector<std::size_t> numbers_in(const stream_model &stream, const std::string &text, const std::string &name)
{
	std::vector<std::size_t> numbers;
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t newline = text.find('\n', at);
		if (newline == std::string::npos)
			fail("a file that ends in the middle of a line:", name);
		std::string line = text.substr(at, newline + 1 - at);
		std::size_t n = std::strtoul(line.c_str(), nullptr, 10);
		if (n >= stream.lines.size() || stream.lines[n] != line)
			fail("a line that is not one of the stream's, whole, in", name);
		if (!numbers.empty() && n != numbers.back() + 1)
			fail("lines out of order or missing in", name);
		numbers.push_back(n);
		at = newline + 1;
	}
	return numbers;
}

struct run {
	supervisor_state state;
	byte_sink *sink = &state.byte_sinks[0];
	stream_model stream;
	std::string file;
	bool slow = false;
	int pipe_read = -1;
	std::string received;
	int queue = -1;
	int moves = 0;
	bool in_the_way = false;
	/* The system log as well: a datagram socket of the fuzzer's, which may go away and come back. */
	bool logged = false;
	std::string log_path;
	int logger = -1;
	bool logger_went = false;
	std::vector<std::size_t> logged_lines;
};

/* The logger's socket, bound at its path. */
void start_logger(run *r)
{
	r->logger = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	struct sockaddr_un address {};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, r->log_path.c_str(), r->log_path.size() + 1);
	(void)unlink(r->log_path.c_str());
	if (r->logger == -1 || bind(r->logger, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == -1)
		fail("the logger's socket");
}

/* Up to most messages the logger has, each a whole line of the stream after the tag. */
void receive_log(run *r, std::size_t most)
{
	char buf[8192];
	for (; r->logger != -1 && most > 0; most--) {
		ssize_t n = recv(r->logger, buf, sizeof buf, 0);
		if (n <= 0)
			return;
		std::string message(buf, static_cast<std::size_t>(n));
		std::size_t text = message.find("]: ");
		if (message[0] != '<' || text == std::string::npos)
			fail("a log message not in the library's form");
		std::string line = message.substr(text + 3);
		std::size_t number = std::strtoul(line.c_str(), nullptr, 10);
		if (number >= r->stream.lines.size() || r->stream.lines[number] != line)
			fail("a log message that is not a whole line of the stream");
		if (!r->logged_lines.empty() && number <= r->logged_lines.back())
			fail("log messages out of order or twice");
		r->logged_lines.push_back(number);
	}
}

/* The logger goes (what it had is read first), or comes back. */
void toggle_logger(run *r)
{
	if (r->logger == -1) {
		start_logger(r);
		return;
	}
	receive_log(r, SIZE_MAX);
	close(r->logger);
	r->logger = -1;
	(void)unlink(r->log_path.c_str());
	r->logger_went = true;
}

/* As the supervisor serves its queue while output waits: the sinks are watched, and told when one has room. */
void serve_queue(run *r)
{
	if (!watch_sinks(&r->state))
		fail("the queue refused a sink's watch");
	struct kevent report {};
	struct timespec now = {0, 0};
	int n = kevent(r->queue, nullptr, 0, &report, 1, &now);
	if (n == 1) {
		int number = sink_watching(&r->state, static_cast<int>(report.ident));
		if (number != 0 && number != LOG_SINK)
			fail("a writability report for no sink that waits");
		sink_writable(&r->state, number);
	}
	(void)flush_sinks(&r->state);
}

void read_pipe(run *r, std::size_t most)
{
	char buf[4096];
	receive_log(r, most / 64 + 1);
	while (r->pipe_read != -1 && most > 0) {
		ssize_t n = read(r->pipe_read, buf, std::min(most, sizeof buf));
		if (n <= 0)
			break;
		r->received.append(buf, static_cast<std::size_t>(n));
		most -= static_cast<std::size_t>(n);
	}
	serve_queue(r);
}

/* The next n bytes of the stream to the sink, as the relay hands them: only while nothing waits. */
void give(run *r, std::size_t n)
{
	/* At most what one read of the relay brings: the log's waiting area holds the pieces of one. */
	n = std::min({n, r->stream.text.size() - r->stream.given, std::size_t{200} * 1024});
	if (n == 0 || !sinks_idle(&r->state))
		return;
	stream_model *stream = &r->stream;
	if (r->logged)
		while (stream->lines_given < stream->lines.size() &&
		       stream->given_line_end + stream->lines[stream->lines_given].size() <= stream->given + n) {
			const std::string &line = stream->lines[stream->lines_given++];
			send_to_log(&r->state, line.data(), static_cast<std::uint32_t>(line.size()), r->state.syslog_priority);
			stream->given_line_end += line.size();
		}
	if (r->sink->fd != -1)
		write_to_sink(&r->state, 0, stream->text.data() + stream->given, n);
	stream->given += n;
}

/* SIGHUP's reopen of the output file by its name, as the supervisor makes it. */
void reopen(run *r)
{
	bool shared = false;
	int fd = open_output_file(&r->state, r->sink, O_NONBLOCK, &shared);
	if (fd == -1)
		return;
	if (!rotatable_output_file(&r->state, r->sink, fd)) {
		close(fd);
		return;
	}
	replace_output_file(&r->state, r->sink, fd, shared);
}

std::string kept_path(const run *r, int number)
{
	return r->file + "." + std::to_string(number);
}

/* Something in the rotation's way, or taken out of it again. */
void put_in_the_way(run *r, unsigned what)
{
	int count = r->state.rotate_count;
	switch (what % 4) {
	case 0: /* a name past the count that cannot go */
		(void)mkdir(kept_path(r, count + 1 + static_cast<int>(what / 4 % 3)).c_str(), 0700);
		break;
	case 1: { /* a name past the count that the first rotation sweeps */
		int fd = open(kept_path(r, count + 2).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		if (fd != -1)
			close(fd);
		break;
	}
	case 2: { /* a directory no file can be renamed over, nor removed: the rotation fails */
		std::string place = kept_path(r, 1 + static_cast<int>(what / 4) % count);
		struct stat st {};
		if (lstat(place.c_str(), &st) == -1 && mkdir(place.c_str(), 0700) == 0) {
			int fd = open((place + "/keep").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
			if (fd != -1)
				close(fd);
			r->in_the_way = true;
		}
		break;
	}
	default: /* the directories among the kept names go */
		for (int n = 1; n <= count; n++) {
			std::string place = kept_path(r, n);
			(void)unlink((place + "/keep").c_str());
			(void)rmdir(place.c_str());
		}
		break;
	}
}

void check_files(run *r)
{
	/* Every file, the oldest kept first; a renamed one by where its lines fall. */
	std::map<std::size_t, std::vector<std::size_t>> by_first;
	auto take = [&](const std::string &path, bool kept_by_rotation) {
		bool regular = false;
		std::string text = read_file(path, &regular);
		if (!regular)
			return;
		std::vector<std::size_t> numbers = numbers_in(r->stream, text, path);
		if (numbers.empty())
			return;
		if (by_first.count(numbers.front()) != 0)
			fail("a line in two files:", path);
		std::size_t limit = r->state.rotate_size;
		if (kept_by_rotation && limit > 0 && !r->in_the_way && r->moves == 0) {
			std::size_t last = r->stream.lines[numbers.back()].size();
			if (text.size() - last > limit)
				fail("a file past its size by more than its last line:", path);
		}
		by_first[numbers.front()] = numbers;
	};
	take(r->file, true);
	for (int n = 1; n <= r->state.rotate_count; n++)
		take(kept_path(r, n), true);
	for (int m = 1; m <= r->moves; m++)
		take(r->file + ".moved" + std::to_string(m), false);
	std::vector<std::size_t> all;
	for (const auto &[first, numbers] : by_first)
		all.insert(all.end(), numbers.begin(), numbers.end());
	for (std::size_t i = 1; i < all.size(); i++)
		if (all[i] <= all[i - 1])
			fail("a line in two files");
	if (r->stream.lines.empty())
		return;
	if (all.empty() || all.back() != r->stream.lines.size() - 1)
		fail("the last line is not kept");
	/* Without a rotation or a move that failed, the files are the stream's tail, whole. */
	bool whole_tail = r->moves == 0 && !r->in_the_way;
	if (whole_tail && (all.back() - all.front() + 1 != all.size()))
		fail("a gap in the kept files");
	if (whole_tail && (r->state.rotate_size == 0 && all.size() != r->stream.lines.size()))
		fail("lines lost without rotation");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	/*
	 * Header: byte 0 chooses the sink (bits 0-1: 0 and 1 an output file under
	 * -Z, 2 one without, 3 a pipe as a slow sink; bit 2 the system log as
	 * well, each whole line one message, bit 3 with no logger at the
	 * start); byte 1 the rotation size,
	 * 16 + 8 * it bytes; byte 2 the count, 1 to 5. Then each byte is a step:
	 * its low 3 bits what, the rest (0 to 31) how much:
	 * 0: a line with a filler of 5 * n bytes; 1: a longer line, 97 * n + 100;
	 * 2: 7 * n + 1 more bytes to the sink; 3: all that is made so far;
	 * 4: a reopen by the name; 5: the file renamed away, then a reopen
	 * (an outside rotator), from n = 16 with a link to it in its place;
	 * 6: something in the rotation's way (n chooses);
	 * 7: the slow sink's reader takes 64 * n bytes (the logger n / 64 + 1
	 * messages), and the queue is served; with the log, 6 with n from 24
	 * takes the logger away or brings it back.
	 */
	if (size < 3)
		return 0;
	input_size = size;
	quiet_stderr();
	run r;
	unsigned mode = data[0] & 3u;
	r.slow = mode == 3;
	const std::string &dir = work_dir();
	empty_dir(dir);
	r.file = dir + "/log";
	r.state.supervised = true;
	r.state.no_close = 0;
	r.state.rotate_size = mode <= 1 ? 16 + 8 * std::uint64_t{data[1]} : 0;
	r.state.rotate_count = data[2] % 5 + 1;
	r.queue = kqueuex(KQUEUE_CLOEXEC);
	if (r.queue == -1)
		fail("kqueue");
	r.state.run.queue = r.queue;
	if ((data[0] & 4u) != 0) {
		r.logged = true;
		r.state.use_syslog = true;
		r.log_path = dir + "/log.sock";
		/* With bit 3 the logger is not there at the start. */
		if ((data[0] & 8u) == 0)
			start_logger(&r);
		else
			r.logger_went = true;
		open_log(&r.state, r.log_path.c_str());
	}
	int pipe_fds[2] = {-1, -1};
	if (r.slow) {
		if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == -1)
			fail("pipe");
		/* A small pipe fills at once: the sink is slow. */
		(void)fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
		r.pipe_read = pipe_fds[0];
		r.sink->fd = pipe_fds[1];
	} else {
		r.sink->path = r.file.c_str();
		r.sink->fd = open_output_file(&r.state, r.sink);
		if (r.sink->fd == -1)
			fail("open the output file");
		output_file_taken(&r.state, r.sink, r.sink->fd);
	}
	prepare_output_file(r.sink);

	for (std::size_t i = 3; i < size; i++) {
		unsigned step = data[i] & 7u, n = data[i] >> 3;
		switch (step) {
		case 0:
		case 1: {
			std::size_t length = step == 0 ? 5 * n : 97 * n + 100;
			r.stream.lines.push_back(make_line(r.stream.lines.size(), length));
			r.stream.text += r.stream.lines.back();
			break;
		}
		case 2:
			give(&r, 7 * n + 1);
			break;
		case 3:
			give(&r, r.stream.text.size());
			break;
		case 4:
			if (!r.slow)
				reopen(&r);
			break;
		case 5:
			if (!r.slow) {
				std::string moved = r.file + ".moved" + std::to_string(r.moves + 1);
				if (rename(r.file.c_str(), moved.c_str()) == 0) {
					r.moves++;
					/* From 16 on, a link of our own takes the name: a reopen follows it to the moved file. */
					if (n >= 16)
						(void)symlink(("log.moved" + std::to_string(r.moves)).c_str(), r.file.c_str());
				}
				reopen(&r);
			}
			break;
		case 6:
			if (r.logged && n >= 24)
				toggle_logger(&r);
			else if (!r.slow)
				put_in_the_way(&r, n);
			break;
		default:
			if (r.slow || r.logged)
				read_pipe(&r, 64 * std::size_t{n});
			else
				(void)flush_sinks(&r.state);
			break;
		}
	}
	/* The rest, as the drain delivers it at the end. */
	for (int turn = 0; r.stream.given < r.stream.text.size() || !sinks_idle(&r.state); turn++) {
		if (turn > 1000000)
			fail("the sink does not take the rest");
		if (r.slow || r.logged)
			read_pipe(&r, 1 << 16);
		else
			(void)flush_sinks(&r.state);
		give(&r, r.stream.text.size());
	}
	if (r.logged) {
		receive_log(&r, SIZE_MAX);
		if (!r.logger_went && r.logged_lines.size() != r.stream.lines.size())
			fail("log messages lost while the logger was there");
		close_log(&r.state);
		close_descriptor(&r.logger);
	}
	if (r.slow) {
		read_pipe(&r, 1 << 20);
		if (r.received != r.stream.text)
			fail("the slow sink passed on other bytes than it was given");
	} else {
		/* A reopen that waits for a line's end has taken over by now: every line ends with the stream. */
		if (r.sink->replacement != -1)
			fail("a reopened file still waits at a line's start");
		check_files(&r);
	}
	replacing_output_file(r.sink);
	close_descriptor(&r.sink->fd);
	close_descriptor(&r.sink->replacement);
	close_descriptor(&r.pipe_read);
	close(r.queue);
	give_back_sink_areas(&r.state);
	restore_stderr();
	return 0;
}
