/*
 * The system log as the tests see it: a datagram (or stream) socket standing in for it,
 * a private /dev/log for a process under test, and the parsing of what
 * arrives. Free of the test framework.
 */
#ifndef TOVRIN_TEST_SYSTEM_LOG_H
#define TOVRIN_TEST_SYSTEM_LOG_H

#include "processes.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

/* A datagram socket standing in for the system log. */
class syslog_capture {
public:
	explicit syslog_capture(const std::string &path);
	~syslog_capture();
	syslog_capture(const syslog_capture &) = delete;
	syslog_capture &operator=(const syslog_capture &) = delete;
	const std::string &path() const { return path_; }
	/* The next datagram, or nullopt when none arrives in time. */
	std::optional<std::string> next(milliseconds limit = 5s);
	/* Every datagram until none arrives for quiet. */
	std::vector<std::string> drain(milliseconds quiet = 300ms);

private:
	std::string path_;
	int fd_ = -1;
};

/*
 * A stream socket standing in for the system log, as some hosts have it:
 * every connection made to it is read, each message ended by a zero byte.
 * Reading waits until the test asks for a message, so that a writer can be
 * made to wait for room.
 */
class syslog_stream_capture {
public:
	explicit syslog_stream_capture(const std::string &path);
	~syslog_stream_capture();
	syslog_stream_capture(const syslog_stream_capture &) = delete;
	syslog_stream_capture &operator=(const syslog_stream_capture &) = delete;
	const std::string &path() const { return path_; }
	/* The next message without its zero byte, or nullopt when none is complete in time. */
	std::optional<std::string> next(milliseconds limit = 5s);
	/* Bytes of a connection that closed in the middle of a message. */
	const std::string &unended() const { return unended_; }

private:
	bool take_message(std::string *message);
	std::string path_;
	int listener_ = -1;
	std::vector<int> connections_;
	std::vector<std::string> pending_;   /* per connection, what came after its last zero byte */
	std::vector<std::string> ready_;     /* whole messages in arrival order */
	std::string unended_;
};

/*
 * For a forked child, before it runs what is tested: a private mount
 * namespace whose /dev leads to the real devices but whose /dev/log is
 * socket_path. stage is an unused path for the real /dev's view.
 * Exits the child with status 127 on failure.
 */
void enter_private_dev_log(const std::string &socket_path, const std::string &stage);

/* Whether private mount namespaces can be made here (root); the reason when not. */
std::optional<std::string> namespaces_unavailable();

/* A parsed system-log datagram: "<PRI>timestamp tag[pid]: text". */
struct log_message {
	int pri = -1;
	std::string tag;
	pid_t pid = -1;
	std::string text;
};
std::optional<log_message> parse_log_message(const std::string &datagram);

} // namespace harness

#endif
