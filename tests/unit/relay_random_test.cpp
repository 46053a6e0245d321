// A long random stream through the output relay: the file must get it byte for byte and the
// system log (real datagrams) must get the pieces the cutting rules give.
#include "relay.h"
#include "sink.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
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

constexpr unsigned stream_seed = 20250611;
constexpr const char *log_tag = "relay-random";
constexpr const char *done_tag = "relay-random-done";

/* Lines of 0 to 10000 bytes before their newline, lengths near the buffer's edges favoured; no zero bytes. */
std::string random_stream(std::mt19937 &rng, int lines)
{
	static const std::size_t edges[] = {0,
					    1,
					    2,
					    PIECE_MAX - 2,
					    PIECE_MAX - 1,
					    PIECE_MAX,
					    PIECE_MAX + 1,
					    PIECE_MAX + 2,
					    2 * PIECE_MAX - 1,
					    2 * PIECE_MAX,
					    2 * PIECE_MAX + 1,
					    10000};
	std::uniform_int_distribution<std::size_t> any_length(0, 10000);
	std::uniform_int_distribution<std::size_t> edge(0, std::size(edges) - 1);
	std::uniform_int_distribution<int> percent(0, 99);
	std::uniform_int_distribution<int> byte(1, 255);
	auto text = [&](std::size_t len) {
		std::string s;
		s.reserve(len);
		while (s.size() < len) {
			char c = static_cast<char>(byte(rng));
			if (c != '\n')
				s.push_back(c);
		}
		return s;
	};
	std::string out;
	for (int i = 0; i < lines; i++) {
		int p = percent(rng);
		std::size_t len = p < 30 ? edges[edge(rng)] : p < 45 ? static_cast<std::size_t>(percent(rng)) : any_length(rng);
		out += text(len);
		out += '\n';
	}
	/* What the child leaves without a newline when it ends: never nothing, never a whole number of full buffers. */
	std::size_t tail = 0;
	while (tail % PIECE_MAX == 0)
		tail = any_length(rng);
	out += text(tail);
	return out;
}

void write_chunks(int fd, const std::string &stream, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_int_distribution<int> kind(0, 9);
	std::uniform_int_distribution<std::size_t> tiny(1, 16), middling(17, 5000), big(5001, 70000);
	std::size_t done = 0;
	while (done < stream.size()) {
		int k = kind(rng);
		std::size_t want = k < 4 ? tiny(rng) : k < 8 ? middling(rng) : big(rng);
		want = std::min(want, stream.size() - done);
		ssize_t n = write(fd, stream.data() + done, want);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += static_cast<std::size_t>(n);
	}
}

/* Reads to end of file, one read at a time or the whole announced count of each readiness. */
/* Until the sinks have taken what waits for them, as the supervisor waits on its queue. */
void settle(supervisor_state &state)
{
	while (!flush_sinks(&state))
		std::this_thread::sleep_for(1ms);
}

void relay_to_end(int read_end, supervisor_state &state, unsigned seed)
{
	std::mt19937 rng(seed);
	std::bernoulli_distribution announced(0.5);
	for (;;) {
		settle(state);
		if (!announced(rng)) {
			if (!listen_child(&state, on_pipe(state, read_end)))
				return;
			continue;
		}
		struct pollfd p = {read_end, POLLIN, 0};
		if (poll(&p, 1, -1) == -1)
			continue;
		/* As the supervisor serves a readiness report, with the relay's own reading policy. */
		std::int64_t n = readable_bytes(read_end);
		if (n > 0) {
			state.streams[0].pipe[0] = read_end;
			while (relay_output(&state, &state.streams[0], n)) {
				settle(state);
				n = readable_bytes(read_end);
			}
			state.streams[0].pipe[0] = -1;
		} else if (!listen_child(&state, on_pipe(state, read_end))) {
			return;
		}
	}
}

/* The file without the stamp at the start of each line; "" with a note when a line lacks its stamp. */
std::string without_stamps(const std::string &file, std::string *fault)
{
	static const char form[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
	constexpr std::size_t len = sizeof form - 1;
	std::string bare;
	std::size_t at = 0;
	while (at < file.size()) {
		for (std::size_t i = 0; i < len; i++) {
			char c = at + i < file.size() ? file[at + i] : '\0';
			if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) {
				*fault = "no stamp at byte " + std::to_string(at) + " of the file";
				return "";
			}
		}
		at += len;
		std::size_t newline = file.find('\n', at);
		std::size_t end = newline == std::string::npos ? file.size() : newline + 1;
		bare.append(file, at, end - at);
		at = end;
	}
	return bare;
}

void relay_random_stream(bool stamps);

} // namespace

TEST(RelayRandom, LongRandomStreamKeepsItsBytesAndItsCuts)
{
	relay_random_stream(false);
}

/* Stamps in the file change nothing of the log's pieces, and take nothing from the bytes. */
TEST(RelayRandom, LongRandomStreamWithStampsKeepsItsBytesAndItsCuts)
{
	relay_random_stream(true);
}

namespace {

void relay_random_stream(bool stamps)
{
	if (auto why = harness::namespaces_unavailable())
		GTEST_SKIP() << *why;
	std::printf("seed %u\n", stream_seed);
	std::fflush(stdout);
	std::signal(SIGPIPE, SIG_IGN);
	std::mt19937 rng(stream_seed);
	const std::string stream = random_stream(rng, 2000);
	const std::vector<std::string> pieces = harness::relay_pieces(stream);
	std::printf("%zu bytes, %zu pieces, the last %zu bytes without a newline\n", stream.size(), pieces.size(),
		    stream.size() - stream.rfind('\n') - 1);

	harness::scratch_dir dir;
	harness::syslog_capture capture(dir / "log.sock");
	const std::string file = dir / "output";
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[1]);
		harness::enter_private_dev_log(capture.path(), dir / "dev-stage");
		supervisor_state state;
		state.use_syslog = true;
		open_log(&state, _PATH_LOG);
		state.timestamps = stamps;
		state.byte_sinks[0].fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
		if (state.byte_sinks[0].fd == -1)
			_exit(126);
		state.syslog_tag = log_tag;
		relay_to_end(fds[0], state, stream_seed + 2);
		settle(state);
		close_log(&state);
		openlog(done_tag, LOG_PID | LOG_NDELAY, LOG_DAEMON);
		syslog(LOG_NOTICE, "done");
		closelog();
		_exit(0);
	}
	ASSERT_NE(pid, -1);
	close(fds[0]);
	std::thread writer([&] {
		write_chunks(fds[1], stream, stream_seed + 1);
		close(fds[1]);
	});

	/* The socket's queue is short: the messages are taken while the child sends them. */
	std::vector<std::string> messages;
	bool closed = false;
	std::size_t unparsable = 0;
	while (!closed) {
		auto d = capture.next(10s);
		if (!d)
			break;
		auto m = harness::parse_log_message(*d);
		if (!m)
			unparsable++;
		else if (m->tag == done_tag)
			closed = true;
		else if (m->tag == log_tag && m->pid == pid)
			messages.push_back(m->text);
		else
			unparsable++;
	}
	harness::outcome o = harness::wait_pid(pid, 10s);
	writer.join();
	ASSERT_TRUE(closed) << "the child's messages stopped after " << messages.size();
	EXPECT_TRUE(o.exited && o.status == 0);
	EXPECT_EQ(unparsable, 0u);

	std::string in_file = harness::read_file(file).value_or("");
	if (stamps) {
		std::string fault;
		in_file = without_stamps(in_file, &fault);
		EXPECT_EQ(fault, "");
	}
	EXPECT_EQ(in_file.size(), stream.size());
	EXPECT_TRUE(in_file == stream) << "the file differs from the stream";

	std::string concatenated;
	for (std::size_t i = 0; i < messages.size(); i++) {
		concatenated += messages[i];
		std::string broken = harness::piece_fault(messages[i], i + 1 == messages.size());
		EXPECT_EQ(broken, "") << "message " << i << " of " << messages[i].size() << " bytes";
	}
	EXPECT_TRUE(concatenated == stream) << "the messages do not add up to the stream";
	ASSERT_EQ(messages.size(), pieces.size());
	for (std::size_t i = 0; i < pieces.size(); i++) {
		if (messages[i] != pieces[i]) {
			ADD_FAILURE() << "message " << i << " has " << messages[i].size() << " bytes where the piece has "
				      << pieces[i].size();
			break;
		}
	}
	harness::reap_everything();
}

} // namespace
