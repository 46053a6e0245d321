/*
 * The sinks: the system log, the output file and standard output, each
 * written without waiting. What a sink does not take now waits in a buffer
 * of one relay read's size until the queue reports the sink writable.
 * Each output file and the log is a sink of its own.
 */
#include "sink.h"

#include "cold.h"
#include "date.h"
#include "descriptor.h"
#include "output_file.h"
#include "own_lines.h"
#include "piece.h"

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

/* Pages of their own: only output that waits for a sink touches them. */
COLD_AREA alignas(4096) constinit char sink_log_area[SINK_LOG_BYTES]{};
COLD_AREA alignas(4096) constinit char sink_byte_areas[BYTE_SINKS_MAX][SINK_BYTES]{};
/*
 * Beside each waiting log piece, at its first byte's place: the level its
 * line gave it under -x, and whether the line's prefix is left out
 * (PIECE_OWN_LEVEL, PIECE_PREFIXED); 0 for the stream's priority.
 */
COLD_AREA alignas(4096) constinit char sink_log_levels[SINK_LOG_BYTES]{};
/* -v: the supervisor's own lines that wait for the child's line in progress to end, per byte sink. */
constexpr std::size_t OWN_HELD_BYTES = 4096;
COLD_AREA alignas(4096) constinit char own_held_areas[BYTE_SINKS_MAX][OWN_HELD_BYTES]{};
constexpr unsigned char PIECE_OWN_LEVEL = 0x10;
constexpr unsigned char PIECE_PREFIXED = 0x08;
constexpr unsigned char PIECE_LEVEL_BITS = 0x07;

enum class sent : unsigned char { done, wait };

void forget_watch(sink_watch *w)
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
	*w = sink_watch{};
}

/* ---- The system log ---- */

/* A datagram connection, or a stream one where the log socket is of that kind, as the host library does. */
bool connect_log(log_sink *log)
{
	struct sockaddr_un address {};
	address.sun_family = AF_UNIX;
	if (log->path == nullptr || log->path[0] == '\0' || std::strlen(log->path) >= sizeof address.sun_path) {
		errno = ENAMETOOLONG;
		return false;
	}
	std::memcpy(address.sun_path, log->path, std::strlen(log->path) + 1);
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (fd == -1)
			return false;
		if (connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0) {
			log->fd = fd;
			log->stream = type == SOCK_STREAM;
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
void disconnect_log(log_sink *log)
{
	log->sent_part = 0;
	if (log->fd == -1)
		return;
	if (log->watch.fd == log->fd)
		forget_watch(&log->watch);
	close(log->fd);
	log->fd = -1;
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
void format_log_head(supervisor_state *state, time_t stamp, int priority)
{
	log_sink *log = &state->log;
	if (log->head_len > 0 && stamp == log->head_second && log->pid == log->head_pid && priority == log->head_priority)
		return;
	log->head_priority = priority;
	if ((priority & LOG_FACMASK) == 0)
		priority |= state->syslog_facility;
	struct tm local {};
	char when[32] = "";
	if (localtime_r(&stamp, &local) != nullptr)
		std::strftime(when, sizeof when, "%h %e %T", &local);
	log->head_len = std::snprintf(log->head, sizeof log->head, "<%d>%s ", priority, when);
	log->pid_len = std::snprintf(log->pid_part, sizeof log->pid_part, "[%d]: ", static_cast<int>(log->pid));
	assert(log->head_len > 0 && log->head_len < static_cast<int>(sizeof log->head));
	assert(log->pid_len > 0 && log->pid_len < static_cast<int>(sizeof log->pid_part));
	log->head_second = stamp;
	log->head_pid = log->pid;
}

/*
 * A message neither connection took is dropped: told once, when the log
 * first cannot be reached, and counted until it can.
 */
void log_unreachable(supervisor_state *state)
{
	log_sink *log = &state->log;
	if (!log->unreachable)
		own_line_errno(state, "cannot reach the system log at %s", log->path != nullptr ? log->path : "");
	log->unreachable = true;
	log->dropped_messages++;
}

void reached_log(supervisor_state *state)
{
	log_sink *log = &state->log;
	if (!log->unreachable)
		return;
	log->unreachable = false;
	own_line(state, "system log reached again, %llu lines dropped",
		 static_cast<unsigned long long>(log->dropped_messages));
	log->dropped_messages = 0;
}

/*
 * One message as the host library sends it for a log opened with the pid:
 * "<PRI>Mmm dd hh:mm:ss tag[pid]: text", the priority's own facility bits
 * or else the facility, the local time, the text up to a zero byte, no
 * newline added; on a stream, the zero byte ends it. After a failure the
 * connection is made again once, as the library does; a message neither
 * connection takes is dropped.
 */
sent send_message(supervisor_state *state, const char *text, std::uint32_t len, time_t stamp, int priority)
{
	log_sink *log = &state->log;
	format_log_head(state, stamp, priority);
	static constinit char message_end = '\0';
	struct iovec parts[5] = {
		{log->head, static_cast<size_t>(log->head_len)},
		{const_cast<char *>(state->syslog_tag), std::strlen(state->syslog_tag)},
		{log->pid_part, static_cast<size_t>(log->pid_len)},
		{const_cast<char *>(text), strnlen(text, len)},
		{&message_end, 1},
	};
	std::size_t total = std::accumulate(std::begin(parts), std::end(parts), std::size_t{0},
					    [](std::size_t sum, const struct iovec &part) { return sum + part.iov_len; });
	for (int attempt = 0; attempt < 2; attempt++) {
		if (log->fd == -1 && !connect_log(log))
			break;
		struct iovec left[5];
		std::copy(parts, parts + 5, left);
		struct msghdr message {};
		message.msg_iov = left;
		message.msg_iovlen =
			static_cast<decltype(message.msg_iovlen)>(log->stream ? skip_sent(left, 5, log->sent_part) : 4);
		ssize_t n;
		do
			n = sendmsg(log->fd, &message, MSG_NOSIGNAL);
		while (n == -1 && errno == EINTR);
		if (n >= 0 && log->stream && log->sent_part + static_cast<std::size_t>(n) < total) {
			log->sent_part += static_cast<std::size_t>(n);
			return sent::wait;
		}
		if (n >= 0) {
			log->sent_part = 0;
			reached_log(state);
			return sent::done;
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return sent::wait;
		disconnect_log(log);
	}
	log_unreachable(state);
	return sent::done;
}

bool log_idle(const log_sink *log)
{
	return log->waiting.start == log->waiting.end;
}

bool is_whole(const char *piece, std::uint32_t len)
{
	return len > 0 && whole_piece_length(piece, len) == len && (len == PIECE_MAX || piece[len - 1] == '\n');
}

/* What says how a waiting piece is logged: its priority if it is not the stream's, and its prefix. */
unsigned char piece_level_code(const log_sink *log, int priority, std::uint32_t prefix)
{
	if (priority == log->waiting_priority && prefix == 0)
		return 0;
	assert(priority >= 0 && priority <= PIECE_LEVEL_BITS && (prefix == 0 || prefix == 3));
	return static_cast<unsigned char>(PIECE_OWN_LEVEL | (prefix != 0 ? PIECE_PREFIXED : 0) | priority);
}

void keep_log_piece(log_sink *log, const char *piece, std::uint32_t len, int priority, std::uint32_t prefix)
{
	waiting_bytes *waiting = &log->waiting;
	if (log_idle(log)) {
		waiting->start = waiting->end = 0;
		log->whole = is_whole(piece, len);
		log->waiting_priority = priority;
	}
	/* An unfinished piece ends the stream of its turn: it never comes behind others. */
	assert((log->whole && is_whole(piece, len)) || waiting->end == 0);
	assert(waiting->end + len <= SINK_LOG_BYTES);
	sink_log_levels[waiting->end] = static_cast<char>(piece_level_code(log, priority, prefix));
	std::memcpy(sink_log_area + waiting->end, piece, len);
	waiting->end += len;
	waiting->touched = std::max(waiting->touched, waiting->end);
}

/* The next waiting piece's length, cut as the relay cut it. */
std::uint32_t next_log_piece(const log_sink *log)
{
	const char *at = sink_log_area + log->waiting.start;
	std::size_t len = log->waiting.end - log->waiting.start;
	if (!log->whole)
		return static_cast<std::uint32_t>(len);
	return static_cast<std::uint32_t>(whole_piece_length(at, len));
}

bool flush_log(supervisor_state *state)
{
	log_sink *log = &state->log;
	while (!log_idle(log)) {
		std::uint32_t len = next_log_piece(log);
		auto code = static_cast<unsigned char>(sink_log_levels[log->waiting.start]);
		int priority = (code & PIECE_OWN_LEVEL) != 0 ? code & PIECE_LEVEL_BITS : log->waiting_priority;
		std::uint32_t prefix = (code & PIECE_PREFIXED) != 0 ? 3 : 0;
		if (send_message(state, sink_log_area + log->waiting.start + prefix, len - prefix, log->stamp,
				 priority) == sent::wait)
			return false;
		log->waiting.start += len;
	}
	return true;
}

/* ---- The output files and standard output ---- */

bool bytes_idle(const byte_sink *sink)
{
	return sink->waiting.start == sink->waiting.end;
}

/* The first byte sink is standard output where there is no output file and no other sink. */
bool stdout_is_sink(const supervisor_state *state, const byte_sink *sink)
{
	return sink == &state->byte_sinks[0] && sink->fd == -1 && state->no_close && !state->use_syslog;
}

/* The descriptor the bytes go to, -1 when they go nowhere. */
int descriptor_of(const supervisor_state *state, const byte_sink *sink)
{
	if (sink->fd != -1)
		return sink->fd;
	if (stdout_is_sink(state, sink))
		return sink->way == stdout_way::own ? sink->out_fd : STDOUT_FILENO;
	return -1;
}

ssize_t put_bytes(supervisor_state *state, byte_sink *sink, int fd, const char *data, size_t len)
{
	if (fd == sink->fd)
		return write_output_file(state, sink, data, len);
	switch (sink->way) {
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
 * An output file's write failed: the warning "write", for lack of space
 * only when output begins to be dropped; what is dropped from then on is
 * counted.
 */
void write_failed(supervisor_state *state, byte_sink *sink)
{
	if (!out_of_space(errno)) {
		own_line_errno(state, "write");
		return;
	}
	if (sink->out_of_room)
		return;
	own_line_errno(state, "write");
	sink->out_of_room = true;
	sink->dropped_bytes = 0;
}

/* A write went after a lack of space: how much was dropped meanwhile. */
void written_again(supervisor_state *state, byte_sink *sink)
{
	sink->out_of_room = false;
	own_line(state, "%s written again, %llu bytes dropped", sink->path != nullptr ? sink->path : "the output file",
		 static_cast<unsigned long long>(sink->dropped_bytes));
	sink->dropped_bytes = 0;
}

/*
 * As much as the sink takes now; *taken says how much is done with. A
 * failure other than a full sink drops the rest for this sink, with the
 * warning "write" for an output file (write_failed).
 */
sent put_all(supervisor_state *state, byte_sink *sink, const char *data, size_t len, size_t *taken)
{
	int fd = descriptor_of(state, sink);
	*taken = 0;
	while (fd != -1 && *taken < len) {
		ssize_t n = put_bytes(state, sink, fd, data + *taken, len - *taken);
		if (n > 0) {
			if (sink->out_of_room && fd == sink->fd)
				written_again(state, sink);
			*taken += static_cast<size_t>(n);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return sent::wait;
		if (n == 0)
			errno = EIO;
		if (fd == sink->fd)
			write_failed(state, sink);
		break;
	}
	if (sink->out_of_room)
		sink->dropped_bytes += len - *taken;
	*taken = len;
	return sent::done;
}

char *area_of(const supervisor_state *state, const byte_sink *sink)
{
	auto index = sink - state->byte_sinks;
	assert(index >= 0 && index < BYTE_SINKS_MAX);
	return sink_byte_areas[index];
}

void keep_bytes(const supervisor_state *state, byte_sink *sink, const char *data, size_t len)
{
	waiting_bytes *waiting = &sink->waiting;
	if (bytes_idle(sink))
		waiting->start = waiting->end = 0;
	assert(waiting->end + len <= SINK_BYTES);
	std::memcpy(area_of(state, sink) + waiting->end, data, len);
	waiting->end += len;
	waiting->touched = std::max(waiting->touched, waiting->end);
}

bool flush_bytes(supervisor_state *state, byte_sink *sink)
{
	if (bytes_idle(sink))
		return true;
	size_t taken = 0;
	sent result = put_all(state, sink, area_of(state, sink) + sink->waiting.start,
			      sink->waiting.end - sink->waiting.start, &taken);
	sink->waiting.start += taken;
	return result == sent::done;
}

void choose_stdout_way(byte_sink *sink)
{
	struct stat st {};
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	if (fstat(STDOUT_FILENO, &st) == -1 || flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
		return;
	if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
		return;
	if (S_ISSOCK(st.st_mode)) {
		sink->way = stdout_way::socket;
		return;
	}
	/* The caller's open file keeps its flags: a pipe or terminal is opened once more for us. */
	int fd = reopen_descriptor(STDOUT_FILENO, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd != -1) {
		sink->way = stdout_way::own;
		sink->out_fd = fd;
		return;
	}
	sink->way = stdout_way::what_fits;
}

/* Whether an output file is standard output under another name (-o /dev/stdout), found again by it on a reopen. */
bool output_file_is_stdout(const supervisor_state *state)
{
	struct stat out {};
	if (fstat(STDOUT_FILENO, &out) == -1)
		return false;
	for (int i = 0; i < state->byte_sink_count; i++) {
		struct stat file {};
		int fd = state->byte_sinks[i].fd;
		if (fd != -1 && fstat(fd, &file) == 0 && file.st_dev == out.st_dev && file.st_ino == out.st_ino)
			return true;
	}
	return false;
}

/*
 * A supervisor that never writes to its standard output lets go of the
 * caller's: whoever reads it (a shell's $(...)) sees its end once the caller
 * has returned, not once the service has. The child keeps it only where its
 * standard output is not captured; its standard error has nothing to do
 * with it.
 */
void let_go_of_stdout(const supervisor_state *state)
{
	if (stdout_is_sink(state, &state->byte_sinks[0]) || !state->no_close || (state->output_mask & 1) == 0 ||
	    output_file_is_stdout(state))
		return;
	int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null_fd == -1)
		return;
	(void)dup2(null_fd, STDOUT_FILENO);
	close(null_fd);
}

bool arm(sink_watch *w, int queue, int fd)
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

void open_log(supervisor_state *state, const char *path)
{
	log_sink *log = &state->log;
	log->pid = getpid();
	log->path = path;
	connect_log(log);
}

void close_log(supervisor_state *state)
{
	disconnect_log(&state->log);
	state->log.waiting.start = state->log.waiting.end = 0;
}

void prepare_sinks(supervisor_state *state)
{
	state->log.pid = getpid();
	take_own_stderr(state);
	if (state->supervisor_lines)
		copy_own_lines(state, copy_own_line_to_output);
	let_go_of_stdout(state);
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		if (sink->fd != -1)
			prepare_output_file(sink);
		else if (stdout_is_sink(state, sink))
			choose_stdout_way(sink);
	}
}

void send_to_log(supervisor_state *state, const char *piece, std::uint32_t len, int priority, std::uint32_t prefix)
{
	log_sink *log = &state->log;
	assert(prefix <= len);
	if (log_idle(log)) {
		time_t now = time(nullptr);
		if (send_message(state, piece + prefix, len - prefix, now, priority) == sent::done)
			return;
		log->stamp = now;
	}
	keep_log_piece(log, piece, len, priority, prefix);
}

void send_own_to_log(supervisor_state *state, const char *text, int level)
{
	/* Behind the child's waiting lines it would come out of order; the same words went to standard error. */
	if (log_idle(&state->log))
		(void)send_message(state, text, static_cast<std::uint32_t>(std::strlen(text)), time(nullptr),
				   level | state->syslog_facility);
}

namespace {

void release_own_lines(supervisor_state *state, byte_sink *sink);

void give_bytes(supervisor_state *state, byte_sink *sink, const char *run, std::size_t len)
{
	sink->writing = true;
	if (!bytes_idle(sink)) {
		keep_bytes(state, sink, run, len);
	} else {
		size_t taken = 0;
		if (put_all(state, sink, run, len, &taken) == sent::wait)
			keep_bytes(state, sink, run + taken, len - taken);
	}
	sink->open_line = run[len - 1] != '\n';
	sink->writing = false;
	release_own_lines(state, sink);
}

/* -v: whether a stream that feeds the sink may still bring the end of the line in progress. */
bool line_may_end(const supervisor_state *state, const byte_sink *sink)
{
	auto number = static_cast<int>(sink - state->byte_sinks);
	for (int i = 0; i < state->stream_count; i++) {
		if (state->streams[i].sink == number && state->streams[i].pipe[0] != -1)
			return true;
	}
	return false;
}

/*
 * -v: the held own lines go out once the sink is at a line's start with
 * nothing waiting; lines said while they are written wait for the next time.
 */
void release_own_lines(supervisor_state *state, byte_sink *sink)
{
	if (sink->held_own == 0 || sink->releasing || sink->writing || sink->open_line || !bytes_idle(sink))
		return;
	auto number = sink - state->byte_sinks;
	char lines[OWN_HELD_BYTES];
	std::size_t len = sink->held_own;
	std::memcpy(lines, own_held_areas[number], len);
	sink->held_own = 0;
	sink->releasing = true;
	give_bytes(state, sink, lines, len);
	sink->releasing = false;
}

/* "2026-12-18T17:39:44.705123Z ": the stamp of -d, for an own line. */
constexpr std::size_t OWN_STAMP_LEN = 28;
void format_own_stamp(char (&stamp)[OWN_STAMP_LEN])
{
	struct timespec now {};
	clock_gettime(CLOCK_REALTIME, &now);
	format_stamp_date(stamp, now.tv_sec);
	put_digits(stamp + 20, static_cast<unsigned long>(now.tv_nsec / 1000), 6);
	stamp[OWN_STAMP_LEN - 2] = 'Z';
	stamp[OWN_STAMP_LEN - 1] = ' ';
}

/* -v: one own line held for the sink, behind its stamp under -d; dropped when the held lines fill their area. */
void hold_own_line(const supervisor_state *state, byte_sink *sink, const char *line, std::size_t len)
{
	char *area = own_held_areas[sink - state->byte_sinks];
	std::size_t stamp = state->timestamps ? OWN_STAMP_LEN : 0;
	if (sink->held_own + stamp + len > OWN_HELD_BYTES)
		return;
	if (state->timestamps) {
		char text[OWN_STAMP_LEN];
		format_own_stamp(text);
		std::memcpy(area + sink->held_own, text, OWN_STAMP_LEN);
	}
	std::memcpy(area + sink->held_own + stamp, line, len);
	sink->held_own += static_cast<std::uint32_t>(stamp + len);
}

/* The replacement takes over from the old file, at a line's start and with nothing waiting for the old one. */
void take_replacement(supervisor_state *state, byte_sink *sink)
{
	if (sink->replacement < 0 || sink->open_line || !bytes_idle(sink))
		return;
	replacing_output_file(sink);
	close(sink->fd);
	sink->fd = sink->replacement;
	sink->shared_socket = sink->replacement_shared_socket;
	sink->replacement = -1;
	output_file_taken(state, sink, sink->fd);
}

} // namespace

void write_to_sink(supervisor_state *state, int number, const char *run, std::size_t len)
{
	if (number < 0 || len == 0)
		return;
	assert(number < state->byte_sink_count);
	byte_sink *sink = &state->byte_sinks[number];
	if (descriptor_of(state, sink) == -1)
		return;
	const void *newline = sink->replacement >= 0 ? std::memchr(run, '\n', len) : nullptr;
	if (newline != nullptr) {
		/* The line in progress ends in the file it began in; what follows goes to the new one. */
		std::size_t head = static_cast<std::size_t>(static_cast<const char *>(newline) - run) + 1;
		give_bytes(state, sink, run, head);
		take_replacement(state, sink);
		run += head;
		len -= head;
		if (len == 0)
			return;
	}
	give_bytes(state, sink, run, len);
}

namespace {

/*
 * -v: once the child's streams into the sink are closed, its unfinished
 * line can end no more: a newline ends it, in front of the held lines (and
 * in place of the one the next child's first stamp would bring).
 */
void end_line_for_held(supervisor_state *state, byte_sink *sink)
{
	if (sink->held_own == 0 || !sink->open_line || line_may_end(state, sink) || sink->writing || sink->releasing)
		return;
	give_bytes(state, sink, "\n", 1);
	/* That newline is the one the next child's first stamp would have brought. */
	for (int i = 0; i < state->stream_count; i++) {
		if (state->streams[i].sink == static_cast<int>(sink - state->byte_sinks))
			state->streams[i].ended_mid_line = false;
	}
}

} // namespace

void copy_own_line_to_output(supervisor_state *state, const char *line, std::size_t len)
{
	byte_sink *sink = &state->byte_sinks[state->error_file != nullptr ? 1 : 0];
	if ((state->error_file != nullptr && state->byte_sink_count < 2) || len == 0 || descriptor_of(state, sink) == -1)
		return;
	hold_own_line(state, sink, line, len);
	end_line_for_held(state, sink);
	release_own_lines(state, sink);
}

void end_held_own_lines(supervisor_state *state)
{
	for (int i = 0; i < state->byte_sink_count; i++) {
		end_line_for_held(state, &state->byte_sinks[i]);
		release_own_lines(state, &state->byte_sinks[i]);
	}
}

void replace_output_file(supervisor_state *state, byte_sink *sink, int fd, bool shared_socket)
{
	close_descriptor(&sink->replacement);
	sink->replacement = fd;
	sink->replacement_shared_socket = shared_socket;
	take_replacement(state, sink);
}

bool flush_sinks(supervisor_state *state)
{
	bool done = flush_log(state);
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		sink->writing = true;
		bool flushed = flush_bytes(state, sink);
		sink->writing = false;
		if (flushed) {
			take_replacement(state, sink);
			release_own_lines(state, sink);
		}
		flushed = flushed && bytes_idle(sink);
		done = flushed && done;
	}
	return done;
}

bool sinks_idle(const supervisor_state *state)
{
	bool idle = log_idle(&state->log);
	for (int i = 0; i < state->byte_sink_count; i++)
		idle = idle && bytes_idle(&state->byte_sinks[i]);
	return idle;
}

void give_back_sink_areas(supervisor_state *state)
{
	assert(sinks_idle(state));
	give_back_area(sink_log_area, state->log.waiting.touched);
	give_back_area(sink_log_levels, state->log.waiting.touched);
	state->log.waiting.touched = 0;
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		give_back_area(sink_byte_areas[i], sink->waiting.touched);
		sink->waiting.touched = 0;
	}
}

bool watch_sinks(supervisor_state *state)
{
	int queue = state->run.queue;
	bool armed = log_idle(&state->log) || arm(&state->log.watch, queue, state->log.fd);
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		armed = (bytes_idle(sink) || arm(&sink->watch, queue, descriptor_of(state, sink))) && armed;
	}
	return armed;
}

int sink_watching(const supervisor_state *state, int fd)
{
	if (fd < 0)
		return -1;
	if (state->log.watch.fd == fd)
		return LOG_SINK;
	for (int i = 0; i < state->byte_sink_count; i++)
		if (state->byte_sinks[i].watch.fd == fd)
			return i;
	return -1;
}

void sink_writable(supervisor_state *state, int number)
{
	if (number == LOG_SINK)
		state->log.watch = sink_watch{};
	else if (number >= 0 && number < state->byte_sink_count)
		state->byte_sinks[number].watch = sink_watch{};
}

void replacing_output_file(byte_sink *sink)
{
	if (sink->watch.fd == sink->fd)
		forget_watch(&sink->watch);
}

const char *drop_waiting_output(supervisor_state *state)
{
	const char *name = nullptr;
	if (!log_idle(&state->log))
		name = "the system log";
	for (int i = 0; i < state->byte_sink_count; i++) {
		byte_sink *sink = &state->byte_sinks[i];
		if (name == nullptr && !bytes_idle(sink))
			name = sink->fd != -1 ? sink->path : "standard output";
		sink->waiting.start = sink->waiting.end = 0;
	}
	state->log.waiting.start = state->log.waiting.end = 0;
	state->log.sent_part = 0;
	return name;
}
