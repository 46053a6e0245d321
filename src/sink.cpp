/*
 * The sinks: the system log, the output file and standard output, each
 * written without waiting. What a sink does not take now waits in a buffer
 * of one relay read's size until the queue reports the sink writable.
 * Standard error, where the supervisor's messages go, never waits either.
 */
#include "sink.h"

#include "cold.h"
#include "output_file.h"
#include "piece.h"
#include "relay.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <numeric>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

/*
 * Log messages waiting: the pieces' bytes one after the other, cut again when
 * they are sent; whole means they are whole pieces (piece.h), else the bytes are one unfinished piece.
 */
struct log_pieces {
	std::size_t start = 0, end = 0;
	std::size_t touched = 0; /* how far into sink_log_area the pieces have come since it was given back */
	bool whole = true;
	time_t stamp = 0;
};

struct byte_run {
	std::size_t start = 0, end = 0;
	std::size_t touched = 0; /* likewise in sink_byte_area */
};

/* How standard output is written when it is the sink. */
enum class stdout_way : unsigned char {
	plain,      /* a file: writes do not wait for a reader */
	own,        /* a description of our own, non-blocking */
	socket,     /* each send told not to wait */
	what_fits,  /* a pipe we cannot open again: at most PIPE_BUF bytes once it has room */
};

/* A writability report asked of a queue, until it comes. */
struct watch {
	int queue = -1;
	int fd = -1;
};

/* The small state together, apart from the buffers, which an idle supervisor leaves untouched. */
struct sink_state {
	int log_fd = -1;
	/* A log socket of the stream kind: each message ends with a zero byte, as the host library sends it. */
	bool log_stream = false;
	/*
	 * How much of the first waiting message a stream has taken: the rest goes
	 * before any other message, or the two would run into each other. The
	 * message is made again from its piece and stamp, which wait meanwhile.
	 */
	std::size_t log_sent_part = 0;
	pid_t log_pid = 0;
	stdout_way out_way = stdout_way::plain;
	int out_fd = STDOUT_FILENO;
	watch log_watch, bytes_watch;
	struct sockaddr_un log_address {};
	/* A message's head and pid part, for the second and pid they were formatted for. */
	char log_head[64] = {};
	int log_head_len = 0;
	char log_pid_part[32] = {};
	int log_pid_len = 0;
	time_t log_head_second = 0;
	pid_t log_head_pid = 0;
	/* Standard error of the caller's, kept while descriptor 2 is a non-blocking description of our own. */
	int caller_stderr = -1;
	int log_head_priority = -1;
} sinks;

log_pieces log_waiting;
byte_run bytes_waiting;

enum class sent : unsigned char { done, wait };

void forget_watch(watch *w)
{
	if (w->queue < 0)
		return;
	struct kevent change;
	std::memset(&change, 0, sizeof change);
	change.ident = static_cast<uintptr_t>(w->fd);
	change.filter = EVFILT_WRITE;
	change.flags = EV_DELETE;
	/* Fails harmlessly when the queue is gone or has reported already. */
	(void)kevent(w->queue, &change, 1, nullptr, 0, nullptr);
	*w = watch{};
}

/* ---- The system log ---- */

/* A datagram connection, or a stream one where the log socket is of that kind, as the host library does. */
bool connect_log()
{
	if (sinks.log_address.sun_path[0] == '\0')
		return false;
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (fd == -1)
			return false;
		if (connect(fd, reinterpret_cast<const struct sockaddr *>(&sinks.log_address), sizeof sinks.log_address) == 0) {
			sinks.log_fd = fd;
			sinks.log_stream = type == SOCK_STREAM;
			return true;
		}
		int failure = errno;
		close(fd);
		if (failure != EPROTOTYPE)
			return false;
	}
	return false;
}

/* A message begun on a connection cannot be finished on another. */
void disconnect_log()
{
	sinks.log_sent_part = 0;
	if (sinks.log_fd == -1)
		return;
	if (sinks.log_watch.fd == sinks.log_fd)
		forget_watch(&sinks.log_watch);
	close(sinks.log_fd);
	sinks.log_fd = -1;
}

/* Leaves out of parts the first bytes that were sent already; the number of parts left. */
int skip_sent(struct iovec *parts, int count, std::size_t sent_bytes)
{
	int first = 0;
	while (first < count && sent_bytes >= parts[first].iov_len) {
		sent_bytes -= parts[first].iov_len;
		first++;
	}
	if (first < count) {
		parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + sent_bytes;
		parts[first].iov_len -= sent_bytes;
	}
	std::copy(parts + first, parts + count, parts);
	return count - first;
}

/* The priority and local time, and the pid, formatted again only when one of them changes. */
void format_log_head(time_t stamp, int priority, const supervisor_state *state)
{
	if (sinks.log_head_len > 0 && stamp == sinks.log_head_second && sinks.log_pid == sinks.log_head_pid &&
	    priority == sinks.log_head_priority)
		return;
	sinks.log_head_priority = priority;
	if ((priority & LOG_FACMASK) == 0)
		priority |= state->syslog_facility;
	struct tm local {};
	char when[32] = "";
	if (localtime_r(&stamp, &local) != nullptr)
		std::strftime(when, sizeof when, "%h %e %T", &local);
	sinks.log_head_len = std::snprintf(sinks.log_head, sizeof sinks.log_head, "<%d>%s ", priority, when);
	sinks.log_pid_len = std::snprintf(sinks.log_pid_part, sizeof sinks.log_pid_part, "[%d]: ",
					  static_cast<int>(sinks.log_pid));
	assert(sinks.log_head_len > 0 && sinks.log_head_len < static_cast<int>(sizeof sinks.log_head));
	assert(sinks.log_pid_len > 0 && sinks.log_pid_len < static_cast<int>(sizeof sinks.log_pid_part));
	sinks.log_head_second = stamp;
	sinks.log_head_pid = sinks.log_pid;
}

/*
 * One message as the host library sends it for a log opened with the pid:
 * "<PRI>Mmm dd hh:mm:ss tag[pid]: text", the priority's own facility bits
 * or else the facility, the local time, the text up to a zero byte, no
 * newline added; on a stream, the zero byte ends it. After a failure the
 * connection is made again once, as the library does; a message neither
 * connection takes is dropped.
 */
sent send_message(const char *text, std::uint32_t len, time_t stamp, int priority, const supervisor_state *state)
{
	format_log_head(stamp, priority, state);
	static char message_end = '\0';
	struct iovec parts[5] = {
		{sinks.log_head, static_cast<size_t>(sinks.log_head_len)},
		{const_cast<char *>(state->syslog_tag), std::strlen(state->syslog_tag)},
		{sinks.log_pid_part, static_cast<size_t>(sinks.log_pid_len)},
		{const_cast<char *>(text), strnlen(text, len)},
		{&message_end, 1},
	};
	std::size_t total = std::accumulate(std::begin(parts), std::end(parts), std::size_t{0},
					    [](std::size_t sum, const struct iovec &part) { return sum + part.iov_len; });
	for (int attempt = 0; attempt < 2; attempt++) {
		if (sinks.log_fd == -1 && !connect_log())
			return sent::done;
		struct iovec left[5];
		std::copy(parts, parts + 5, left);
		struct msghdr message {};
		message.msg_iov = left;
		message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(
			sinks.log_stream ? skip_sent(left, 5, sinks.log_sent_part) : 4);
		ssize_t n;
		do
			n = sendmsg(sinks.log_fd, &message, MSG_NOSIGNAL);
		while (n == -1 && errno == EINTR);
		if (n >= 0 && sinks.log_stream && sinks.log_sent_part + static_cast<std::size_t>(n) < total) {
			sinks.log_sent_part += static_cast<std::size_t>(n);
			return sent::wait;
		}
		if (n >= 0) {
			sinks.log_sent_part = 0;
			return sent::done;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return sent::wait;
		disconnect_log();
	}
	return sent::done;
}

bool log_idle()
{
	return log_waiting.start == log_waiting.end;
}

bool is_whole(const char *piece, std::uint32_t len)
{
	return len > 0 && whole_piece_length(piece, len) == len && (len == PIECE_MAX || piece[len - 1] == '\n');
}

void keep_log_piece(const char *piece, std::uint32_t len)
{
	if (log_idle()) {
		log_waiting.start = log_waiting.end = 0;
		log_waiting.whole = is_whole(piece, len);
	}
	/* An unfinished piece ends the stream of its turn: it never comes behind others. */
	assert((log_waiting.whole && is_whole(piece, len)) || log_waiting.end == 0);
	assert(log_waiting.end + len <= SINK_LOG_BYTES);
	std::memcpy(sink_log_area + log_waiting.end, piece, len);
	log_waiting.end += len;
	log_waiting.touched = std::max(log_waiting.touched, log_waiting.end);
}

/* The next waiting piece's length, cut as the relay cut it. */
std::uint32_t next_log_piece()
{
	const char *at = sink_log_area + log_waiting.start;
	std::size_t len = log_waiting.end - log_waiting.start;
	if (!log_waiting.whole)
		return static_cast<std::uint32_t>(len);
	return static_cast<std::uint32_t>(whole_piece_length(at, len));
}

bool flush_log(const supervisor_state *state)
{
	while (!log_idle()) {
		std::uint32_t len = next_log_piece();
		if (send_message(sink_log_area + log_waiting.start, len, log_waiting.stamp, state->syslog_priority,
				 state) == sent::wait)
			return false;
		log_waiting.start += len;
	}
	return true;
}

/* ---- The output file and standard output ---- */

bool bytes_idle()
{
	return bytes_waiting.start == bytes_waiting.end;
}

bool stdout_is_sink(const supervisor_state *state)
{
	return state->output_file_fd == -1 && state->no_close && !state->use_syslog;
}

/* The descriptor the bytes go to, -1 when they go nowhere. */
int byte_sink(const supervisor_state *state)
{
	if (state->output_file_fd != -1)
		return state->output_file_fd;
	if (stdout_is_sink(state))
		return sinks.out_way == stdout_way::own ? sinks.out_fd : STDOUT_FILENO;
	return -1;
}

ssize_t put_bytes(int fd, const char *data, size_t len, const supervisor_state *state)
{
	if (fd == state->output_file_fd)
		return write_output_file(state, data, len);
	switch (sinks.out_way) {
	case stdout_way::socket:
		return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	case stdout_way::what_fits: {
		struct pollfd room = {fd, POLLOUT, 0};
		int ready = poll(&room, 1, 0);
		if (ready == 0)
			errno = EAGAIN;
		if (ready <= 0)
			return -1;
		return write(fd, data, std::min<size_t>(len, PIPE_BUF));
	}
	case stdout_way::plain:
	case stdout_way::own:
		break;
	}
	return write(fd, data, len);
}

/*
 * As much as the sink takes now; *taken says how much is done with. A
 * failure other than a full sink drops the rest for this sink, with the
 * warning "write" for the output file.
 */
sent put_all(const char *data, size_t len, size_t *taken, const supervisor_state *state)
{
	int fd = byte_sink(state);
	*taken = 0;
	while (fd != -1 && *taken < len) {
		ssize_t n = put_bytes(fd, data + *taken, len - *taken, state);
		if (n > 0) {
			*taken += static_cast<size_t>(n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return sent::wait;
		if (n == 0)
			errno = EIO;
		if (fd == state->output_file_fd && stderr_takes_message())
			warn("write");
		break;
	}
	*taken = len;
	return sent::done;
}

void keep_bytes(const char *data, size_t len)
{
	if (bytes_idle())
		bytes_waiting.start = bytes_waiting.end = 0;
	assert(bytes_waiting.end + len <= SINK_BYTES);
	std::memcpy(sink_byte_area + bytes_waiting.end, data, len);
	bytes_waiting.end += len;
	bytes_waiting.touched = std::max(bytes_waiting.touched, bytes_waiting.end);
}

bool flush_bytes(const supervisor_state *state)
{
	if (bytes_idle())
		return true;
	size_t taken = 0;
	sent result = put_all(sink_byte_area + bytes_waiting.start, bytes_waiting.end - bytes_waiting.start,
			      &taken, state);
	bytes_waiting.start += taken;
	return result == sent::done;
}

void choose_stdout_way()
{
	struct stat st {};
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	if (fstat(STDOUT_FILENO, &st) == -1 || flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
		return;
	if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
		return;
	if (S_ISSOCK(st.st_mode)) {
		sinks.out_way = stdout_way::socket;
		return;
	}
	/* The caller's open file keeps its flags: a pipe or terminal is opened once more for us. */
	int fd = reopen_descriptor(STDOUT_FILENO, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd != -1) {
		sinks.out_way = stdout_way::own;
		sinks.out_fd = fd;
		return;
	}
	sinks.out_way = stdout_way::what_fits;
}

} // namespace

void give_back_caller_stderr()
{
	if (sinks.caller_stderr < 0)
		return;
	int saved = errno;
	(void)dup2(sinks.caller_stderr, STDERR_FILENO);
	close(sinks.caller_stderr);
	sinks.caller_stderr = -1;
	errno = saved;
}

namespace {

/*
 * The supervisor's messages must never wait for a reader of standard error
 * that has stopped: where it is a pipe or a terminal, descriptor 2 becomes a
 * non-blocking description of our own of the same file, and a message it
 * cannot take at once is lost. The caller's description keeps its flags, and
 * each child gets it back on descriptor 2 (give_back_caller_stderr). A file never makes a writer wait; a socket cannot be
 * opened again, and there each message first asks for room.
 */
void take_own_stderr()
{
	struct stat st {};
	int flags = fcntl(STDERR_FILENO, F_GETFL);
	if (sinks.caller_stderr >= 0 || fstat(STDERR_FILENO, &st) == -1 || flags == -1 ||
	    (flags & O_ACCMODE) == O_RDONLY)
		return;
	if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
		return;
	int own = reopen_descriptor(STDERR_FILENO, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (own == -1)
		return;
	sinks.caller_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	if (sinks.caller_stderr == -1 || dup2(own, STDERR_FILENO) == -1) {
		if (sinks.caller_stderr != -1)
			close(sinks.caller_stderr);
		sinks.caller_stderr = -1;
	}
	close(own);
}

/* Whether the output file is standard output under another name (-o /dev/stdout), found again by it on a reopen. */
bool output_file_is_stdout(const supervisor_state *state)
{
	struct stat file {}, out {};
	return state->output_file_fd != -1 && fstat(state->output_file_fd, &file) == 0 &&
	       fstat(STDOUT_FILENO, &out) == 0 && file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

/*
 * A supervisor that never writes to its standard output lets go of the
 * caller's: whoever reads it (a shell's $(...)) sees its end once the caller
 * has returned, not once the service has.
 */
void let_go_of_stdout(const supervisor_state *state)
{
	if (stdout_is_sink(state) || !state->no_close || state->output_mask != 3 || output_file_is_stdout(state))
		return;
	int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null_fd == -1)
		return;
	(void)dup2(null_fd, STDOUT_FILENO);
	close(null_fd);
}

bool arm(watch *w, int queue, int fd)
{
	if (fd == -1 || (w->queue == queue && w->fd == fd))
		return true;
	struct kevent change;
	std::memset(&change, 0, sizeof change);
	change.ident = static_cast<uintptr_t>(fd);
	change.filter = EVFILT_WRITE;
	change.flags = EV_ADD | EV_ONESHOT;
	if (kevent(queue, &change, 1, nullptr, 0, nullptr) == -1)
		return false;
	w->queue = queue;
	w->fd = fd;
	return true;
}

} // namespace

/* Pages of their own: only output that waits for a sink touches them. */
COLD_AREA alignas(4096) char sink_log_area[SINK_LOG_BYTES];
COLD_AREA alignas(4096) char sink_byte_area[SINK_BYTES];

void open_log(const char *path)
{
	sinks.log_pid = getpid();
	sinks.log_address = {};
	sinks.log_address.sun_family = AF_UNIX;
	if (std::strlen(path) < sizeof sinks.log_address.sun_path)
		std::memcpy(sinks.log_address.sun_path, path, std::strlen(path) + 1);
	connect_log();
}

void close_log()
{
	disconnect_log();
	log_waiting.start = log_waiting.end = 0;
}

void prepare_sinks(const supervisor_state *state)
{
	sinks.log_pid = getpid();
	take_own_stderr();
	let_go_of_stdout(state);
	if (state->output_file_fd != -1)
		prepare_output_file(state->output_file_fd);
	else if (stdout_is_sink(state))
		choose_stdout_way();
}

void send_to_log(const char *piece, std::uint32_t len, const supervisor_state *state)
{
	if (log_idle()) {
		time_t now = time(nullptr);
		if (send_message(piece, len, now, state->syslog_priority, state) == sent::done)
			return;
		log_waiting.stamp = now;
	}
	keep_log_piece(piece, len);
}

void send_own_to_log(const char *text, int level, const supervisor_state *state)
{
	/* Behind the child's waiting lines it would come out of order; the same words went to standard error. */
	if (log_idle())
		(void)send_message(text, static_cast<std::uint32_t>(std::strlen(text)), time(nullptr),
				   level | state->syslog_facility, state);
}

void write_to_sinks(const char *run, std::size_t len, const supervisor_state *state)
{
	if (len == 0 || byte_sink(state) == -1)
		return;
	if (!bytes_idle()) {
		keep_bytes(run, len);
		return;
	}
	size_t taken = 0;
	if (put_all(run, len, &taken, state) == sent::wait)
		keep_bytes(run + taken, len - taken);
}

bool flush_sinks(const supervisor_state *state)
{
	bool log_done = flush_log(state);
	return flush_bytes(state) && log_done;
}

bool sinks_idle()
{
	return log_idle() && bytes_idle();
}

void give_back_sink_areas()
{
	assert(sinks_idle());
	give_back_area(sink_log_area, log_waiting.touched);
	give_back_area(sink_byte_area, bytes_waiting.touched);
	log_waiting.touched = 0;
	bytes_waiting.touched = 0;
}

bool watch_sinks(int queue, const supervisor_state *state)
{
	bool armed = log_idle() || arm(&sinks.log_watch, queue, sinks.log_fd);
	return (bytes_idle() || arm(&sinks.bytes_watch, queue, byte_sink(state))) && armed;
}

void sink_writable(std::uintptr_t fd)
{
	for (watch *w : {&sinks.log_watch, &sinks.bytes_watch})
		if (w->fd >= 0 && static_cast<std::uintptr_t>(w->fd) == fd)
			*w = watch{};
}

void replacing_output_file(int fd)
{
	forget_open_line();
	if (sinks.bytes_watch.fd == fd)
		forget_watch(&sinks.bytes_watch);
}

const char *drop_waiting_output(const supervisor_state *state)
{
	const char *name = nullptr;
	if (!log_idle())
		name = "the system log";
	else if (!bytes_idle())
		name = state->output_file_fd != -1 ? state->output_file : "standard output";
	log_waiting.start = log_waiting.end = 0;
	sinks.log_sent_part = 0;
	bytes_waiting.start = bytes_waiting.end = 0;
	return name;
}

bool stderr_takes_message()
{
	if (sinks.caller_stderr >= 0)
		return true;
	struct pollfd room = {STDERR_FILENO, POLLOUT, 0};
	return poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0 && (room.revents & POLLNVAL) == 0;
}
