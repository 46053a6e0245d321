/*
 * Restarts of a service that listens: how long from -Y's signal until the
 * next child answers, and how many connections are refused across the
 * restarts when tovrin holds the socket (-B) and when each child binds its
 * own. The runner doubles as the service.
 */
#include "bench.h"

#include "processes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

/*
 * --bench-listener [PORT]: accepts on descriptor 3 (as socket activation
 * passes it) or, given PORT, on a socket of its own on the loopback, and
 * answers each connection with its pid; SIGTERM ends it between two.
 */
volatile sig_atomic_t listener_stop = 0;

void note_stop(int)
{
	listener_stop = 1;
}

int own_socket(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(static_cast<uint16_t>(port));
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 || listen(fd, SOMAXCONN) == -1)
		_exit(3);
	return fd;
}

[[noreturn]] void listener(const std::vector<std::string> &args)
{
	struct sigaction on_stop {};
	on_stop.sa_handler = note_stop;
	sigaction(SIGTERM, &on_stop, nullptr);
	int fd = args.size() > 2 ? own_socket(std::atoi(args[2].c_str())) : 3;
	std::string line = std::to_string(getpid()) + "\n";
	while (listener_stop == 0) {
		int client = accept(fd, nullptr, nullptr);
		if (client == -1 && errno == EINTR)
			continue;
		if (client == -1)
			_exit(4);
		(void)!write(client, line.data(), line.size());
		close(client);
	}
	_exit(0);
}

const bool listener_mode = [] {
	std::vector<std::string> args = harness::own_arguments();
	if (args.size() >= 2 && args[1] == "--bench-listener")
		listener(args);
	return false;
}();

/* The pid that answered, 0 for a connection that was taken but not answered, -1 for a refused one. */
long ask(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(static_cast<uint16_t>(port));
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
		close(fd);
		return -1;
	}
	char text[32] = {};
	pollfd watched{fd, POLLIN, 0};
	ssize_t n = poll(&watched, 1, 5000) == 1 ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	return n > 0 ? std::atol(text) : 0;
}

struct lane_result {
	std::vector<double> latencies_ms;
	long connections = 0, refused = 0, unanswered = 0;
	bool ok = false;
};

/* A client that connects in a loop while the supervisor is sent -Y's signal `restarts` times. */
lane_result run_lane(const std::string &dir, bool held, int restarts)
{
	lane_result result;
	int port = harness::free_port();
	char exe[4096] = {};
	ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (port <= 0 || len <= 0)
		return result;
	std::string pidfile = dir + "/s.pid";
	std::vector<std::string> argv = {cfg.tovrin, "-F", "-r", "-Y", "USR2", "-P", pidfile};
	if (held)
		argv.insert(argv.end(), {"-B", fmt("tcp:127.0.0.1:%d", port)});
	argv.insert(argv.end(), {"--", exe, "--bench-listener"});
	if (!held)
		argv.push_back(std::to_string(port));
	pid_t supervisor = spawn(argv);
	if (supervisor <= 0 || wait_pid_file(pidfile, 10 * SEC) == 0)
		return result;
	long current = 0;
	for (ns_t end = now_ns() + 10 * SEC; current <= 0 && now_ns() < end; sleep_ns(MS))
		current = ask(port);
	std::atomic<bool> done{false};
	std::atomic<long> connections{0}, refused{0}, unanswered{0};
	std::thread client([&] {
		while (!done) {
			long answer = ask(port);
			connections++;
			if (answer < 0)
				refused++;
			else if (answer == 0)
				unanswered++;
		}
	});
	bool ok = current > 0;
	for (int i = 0; i < restarts && ok; i++) {
		ns_t sent = now_ns();
		kill(supervisor, SIGUSR2);
		long next = current;
		while ((next == current || next <= 0) && now_ns() - sent < 10 * SEC)
			next = ask(port);
		ok = next != current && next > 0;
		result.latencies_ms.push_back(static_cast<double>(now_ns() - sent) / static_cast<double>(MS));
		current = next;
		/* The client's connections between two restarts, as a served port has them. */
		sleep_ns(20 * MS);
	}
	done = true;
	client.join();
	kill(supervisor, SIGTERM);
	if (wait_end(supervisor, 10 * SEC) < 0)
		kill_tree(supervisor);
	reap_all(5 * SEC);
	result.connections = connections;
	result.refused = refused;
	result.unanswered = unanswered;
	result.ok = ok;
	return result;
}

} // namespace

void listen_section()
{
	int restarts = cfg.quick ? 5 : 20;
	std::string t = fmt("\n### Restarts of a listening service on -Y's signal (%d restarts)\n\n", restarts);
	t += "| socket | signal to next child's answer, median ms | max ms | client connections | refused |\n"
	     "|---|---:|---:|---:|---:|\n";
	for (bool held : {true, false}) {
		std::string dir = fresh_dir(held ? "listen-held" : "listen-own");
		lane_result r = run_lane(dir, held, restarts);
		const char *name = held ? "held by tovrin (`-B`)" : "bound by each child";
		if (!r.ok || r.latencies_ms.empty()) {
			t += fmt("| %s | did not restart | | | |\n", name);
			any_failure = true;
		} else {
			t += fmt("| %s | %s | %s | %ld | %ld |\n", name, num(median(r.latencies_ms)).c_str(),
				 num(*std::max_element(r.latencies_ms.begin(), r.latencies_ms.end())).c_str(), r.connections,
				 r.refused);
		}
		remove_tree(dir);
	}
	t += "\n`tovrin -F -r -Y USR2 [-B tcp:127.0.0.1:PORT] -- listener`, where the listener accepts on the passed "
	     "descriptor 3, or binds the port itself, and answers each connection with its pid. The runner sends "
	     "SIGUSR2 and connects until a new pid answers; a second client connects in a loop meanwhile.\n";
	print(t);
}

} // namespace bench
