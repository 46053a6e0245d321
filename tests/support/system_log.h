/*
 * The system log as the tests see it: a datagram socket standing in for it,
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
