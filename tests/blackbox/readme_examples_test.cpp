/* The README's examples, run as they are written against the built program: only the paths (into a
 * scratch directory), the service each example imagines (a small script) and, where it must be, the
 * user are this test's. */
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* One example of the README's Examples section: its heading and its code block, a command a line. */
struct readme_example {
	std::string heading;
	std::vector<std::string> commands;
};

/* The examples under "## Examples": each "### " heading with the indented block that follows it. */
std::vector<readme_example> readme_examples()
{
	std::ifstream in(std::string(source_dir()) + "/README.md");
	std::vector<readme_example> examples;
	bool inside = false;
	bool block_done = false;
	std::string line;
	std::string pending;
	while (std::getline(in, line)) {
		if (line.rfind("## ", 0) == 0) {
			inside = line == "## Examples";
			continue;
		}
		if (!inside)
			continue;
		if (line.rfind("### ", 0) == 0) {
			examples.push_back({line.substr(4), {}});
			block_done = false;
			continue;
		}
		if (examples.empty() || block_done)
			continue;
		if (line.rfind("    ", 0) == 0) {
			/* A backslash at the end continues the command on the next line. */
			std::string text = line.substr(4);
			bool continued = !text.empty() && text.back() == '\\';
			pending += continued ? text.substr(0, text.size() - 1) : text;
			if (!continued) {
				examples.back().commands.push_back(pending);
				pending.clear();
			}
		} else if (!examples.back().commands.empty()) {
			block_done = true;
		}
	}
	return examples;
}

/* The words of an image's ENTRYPOINT ["a", "b", ...] line. */
std::vector<std::string> entrypoint_words(const std::string &line)
{
	std::vector<std::string> out;
	std::regex word("\"([^\"]*)\"");
	for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it)
		out.push_back((*it)[1].str());
	return out;
}

/* The name of the user a test may switch to: nobody as root, this process's own user otherwise. */
std::optional<std::string> switchable_user(const std::string &wanted)
{
	if (geteuid() == 0)
		return getpwnam(wanted.c_str()) != nullptr ? std::optional<std::string>(wanted) : std::nullopt;
	const struct passwd *pw = getpwuid(geteuid());
	return pw != nullptr ? std::optional<std::string>(pw->pw_name) : std::nullopt;
}

/* What one example becomes in a test's scratch directory. */
struct example_run {
	const std::string &dir;
	std::map<std::string, std::string> services;   /* a command the example names -> this test's script */
	std::string user;                               /* the user for -u */

	/* A path of the example's in the scratch directory, by its last component. */
	std::string path(const std::string &example_path) const
	{
		return dir + "/" + example_path.substr(example_path.rfind('/') + 1);
	}

	/* The example's words, with what must be this test's replaced. */
	std::vector<std::string> argv(const std::vector<std::string> &example_words, std::string *why) const
	{
		std::vector<std::string> out;
		for (size_t i = 0; i < example_words.size(); i++) {
			const std::string &w = example_words[i];
			if (i == 0 && w == "tovrin")
				out.push_back(binary());
			else if (i > 0 && example_words[i - 1] == "-u")
				out.push_back(user);
			else if (w.rfind("/run/", 0) == 0 || w.rfind("/var/log/", 0) == 0)
				out.push_back(path(w));
			else if (services.count(w) != 0)
				out.push_back(services.at(w));
			else
				out.push_back(w);
		}
		if (out.empty() || out[0] != binary())
			*why = "the example does not start with tovrin";
		return out;
	}
};

/* The supervisor of a started example, by its pid file, and its stop by SIGTERM. */
pid_t supervisor_of(const std::string &pidfile)
{
	std::optional<pid_t> pid = read_pidfile(pidfile);
	EXPECT_TRUE(pid.has_value()) << pidfile << " does not hold a pid when tovrin has returned";
	return pid.value_or(-1);
}

/* Runs the example's one command line as run makes it, and waits for tovrin to return: whether it started. */
bool start_example(const readme_example &example, const example_run &run, spawn_options options = {})
{
	if (example.commands.size() != 1) {
		ADD_FAILURE() << "the example has " << example.commands.size() << " command lines, the test runs one";
		return false;
	}
	std::string why;
	std::vector<std::string> argv = run.argv(words(example.commands[0]), &why);
	if (!why.empty()) {
		ADD_FAILURE() << why << ": " << example.commands[0];
		return false;
	}
	options.via_binary = false;
	outcome caller = wait(spawn(argv, options), 20s);
	EXPECT_TRUE(caller.exited && caller.status == 0) << caller.status << ": " << caller.err;
	return caller.exited && caller.status == 0;
}

/* The stop the README gives: SIGTERM to the pid in the supervisor pid file, then the normal end. */
void stop_example(pid_t supervisor, const std::vector<std::string> &pidfiles)
{
	signal_pid(supervisor, SIGTERM);
	expect_normal_end(supervisor, pidfiles, 20s);
}

const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z ");

/* An example's case: its heading in the README, and how its run is checked. */
struct example_case {
	std::string name;
	std::string heading;
	std::function<void(const readme_example &, const scratch_dir &)> run;
};

std::ostream &operator<<(std::ostream &out, const example_case &c) { return out << c.name; }

void run_service_as_user(const readme_example &example, const scratch_dir &dir)
{
	ASSERT_EQ(example.commands.size(), 1u);
	std::vector<std::string> example_words = words(example.commands[0]);
	auto u = std::find(example_words.begin(), example_words.end(), "-u");
	ASSERT_NE(u, example_words.end());
	ASSERT_NE(u + 1, example_words.end());
	std::optional<std::string> user = switchable_user(*(u + 1));
	if (!user)
		GTEST_SKIP() << (geteuid() == 0 ? "this system has no user " + *(u + 1)
						: std::string("this process's user has no password entry"));
	/* The command runs as the user, from /: its script must be reachable for it. */
	chmod(dir.path().c_str(), 0755);
	std::string feeder = dir / "feeder";
	write_script(feeder, "[ \"$1\" = --foreground ] || exit 2\necho feeder up\nexec sleep 600\n");
	example_run run{dir.path(), {{"/usr/local/sbin/feeder", feeder}}, *user};

	std::unique_ptr<syslog_capture> log;
	spawn_options options;
	if (!namespaces_unavailable()) {
		log = std::make_unique<syslog_capture>(dir / "log");
		options.syslog_socket = log->path();
	} else {
		std::printf("no private system log here: the messages went to the host's\n");
	}
	ASSERT_TRUE(start_example(example, run, options));
	pid_t supervisor = supervisor_of(run.path("/run/feeder.supervisor.pid"));
	std::optional<pid_t> child = read_pidfile(run.path("/run/feeder.pid"));
	ASSERT_TRUE(child.has_value()) << "the child pid file does not hold a pid when tovrin has returned";
	EXPECT_TRUE(alive(*child));
	const struct passwd *pw = getpwnam(user->c_str());
	ASSERT_NE(pw, nullptr);
	EXPECT_EQ(words(proc_status_field(*child, "Uid")).front(), std::to_string(pw->pw_uid)) << "feeder's user";
	if (log) {
		std::optional<std::string> datagram = log->next(20s);
		ASSERT_TRUE(datagram.has_value()) << "feeder's line did not reach the system log";
		std::optional<log_message> m = parse_log_message(*datagram);
		ASSERT_TRUE(m.has_value()) << *datagram;
		EXPECT_EQ(m->tag, "feeder");
		EXPECT_EQ(m->pid, supervisor);
		EXPECT_EQ(m->text.substr(0, 9), "feeder up") << *datagram;
	}
	stop_example(supervisor, {run.path("/run/feeder.supervisor.pid"), run.path("/run/feeder.pid")});
	EXPECT_TRUE(wait_until([&] { return !alive(*child); }));
}

void run_timestamped_log(const readme_example &example, const scratch_dir &dir)
{
	std::string worker = dir / "worker";
	write_script(worker, "echo \"worker started $1\"\necho second line\nexec sleep 600\n");
	example_run run{dir.path(), {{"worker", worker}}, ""};
	ASSERT_TRUE(start_example(example, run));
	pid_t supervisor = supervisor_of(run.path("/run/worker.pid"));
	std::string log = run.path("/var/log/worker.log");
	ASSERT_TRUE(wait_until([&] { return lines_of(read_file(log).value_or("")).size() == 2; }, 20s))
		<< read_file(log).value_or("(none)");
	std::vector<std::string> lines = lines_of(read_file(log).value_or(""));
	const char *const expected[] = {"worker started -v", "second line"};
	for (size_t i = 0; i < 2; i++) {
		std::smatch m;
		EXPECT_TRUE(std::regex_search(lines[i], m, stamp)) << "no stamp: " << lines[i];
		EXPECT_EQ(m.suffix().str(), expected[i]);
	}
	stop_example(supervisor, {run.path("/run/worker.pid")});
}

void run_self_rotating_log(const readme_example &example, const scratch_dir &dir)
{
	std::string worker = dir / "worker";
	write_script(worker, "echo \"worker started $1\"\necho second line\nexec sleep 600\n");
	example_run run{dir.path(), {{"worker", worker}}, ""};
	/* A log a few bytes short of the size, as a long run leaves it (sparse: it takes no room). */
	std::string log = run.path("/var/log/worker.log");
	const off_t almost_full = (off_t{64} << 20) - 8;
	ASSERT_TRUE(write_file(log, "", 0600));
	ASSERT_EQ(truncate(log.c_str(), almost_full), 0);
	ASSERT_TRUE(start_example(example, run));
	pid_t supervisor = supervisor_of(run.path("/run/worker.pid"));
	/* The first line would take it past 64 MiB: it is moved aside whole, and the lines start the new log. */
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "worker started -v\nsecond line\n"; }, 20s))
		<< read_file(log).value_or("(none)").substr(0, 200);
	EXPECT_EQ(file_size(log + ".1"), almost_full);
	EXPECT_FALSE(exists(log + ".2"));
	stop_example(supervisor, {run.path("/run/worker.pid")});
}

void run_restart_with_backoff(const readme_example &example, const scratch_dir &dir)
{
	std::string probe = dir / "probe";
	write_script(probe, "echo probe ran\nexit 1\n");
	example_run run{dir.path(), {{"/usr/local/bin/probe", probe}}, ""};
	ASSERT_TRUE(start_example(example, run));
	pid_t supervisor = supervisor_of(run.path("/run/probe.pid"));
	std::string log = run.path("/var/log/probe.log");
	/* A probe that fails at once is started again, and the supervisor stays. */
	EXPECT_TRUE(wait_until([&] { return read_file(log).value_or("") == "probe ran\nprobe ran\n"; }, 20s))
		<< read_file(log).value_or("(none)");
	EXPECT_TRUE(alive(supervisor));
	stop_example(supervisor, {run.path("/run/probe.pid")});
}

void run_container_entry_point(const readme_example &example, const scratch_dir &dir)
{
	ASSERT_EQ(example.commands.size(), 1u);
	ASSERT_EQ(example.commands[0].rfind("ENTRYPOINT [", 0), 0u) << example.commands[0];
	std::string feeder = dir / "feeder";
	write_script(feeder, "echo feeder up\nsleep 600 &\nworker=$!\n"
			     "while kill -0 $worker 2>/dev/null; do wait $worker; done\n");
	example_run run{dir.path(), {{"/usr/local/sbin/feeder", feeder}}, ""};
	std::string why;
	std::vector<std::string> argv = run.argv(entrypoint_words(example.commands[0]), &why);
	ASSERT_EQ(why, "");
	spawn_options options;
	options.via_binary = false;
	/* The process started is the supervisor, which relays on its standard output. */
	process main = spawn(argv, options);
	ASSERT_TRUE(wait_until([&] { return main.out() == "feeder up\n"; }, 20s)) << main.out() << main.err();
	std::vector<pid_t> children = children_of(main.pid);
	ASSERT_EQ(children.size(), 1u);
	pid_t child = children[0];
	pid_t worker = -1;
	ASSERT_TRUE(wait_until([&] {
		std::vector<pid_t> workers = children_of(child);
		worker = workers.size() == 1 ? workers[0] : -1;
		return worker > 0;
	}));
	signal_pid(main.pid, SIGTERM);
	outcome end = wait(main, 20s);
	EXPECT_TRUE(end.exited && end.status == 1) << end.status << ": " << end.err;
	EXPECT_TRUE(wait_until([&] { return !alive(child) && !alive(worker); }))
		<< "left running: feeder " << alive(child) << ", its worker " << alive(worker);
}

/* ---- The health checks' examples: a command line with quoted words, and a port of the test's ---- */

/* The words of a command line as the shell splits it, with '...' and "..." quoting (no escapes). */
std::vector<std::string> quoted_words(const std::string &line)
{
	std::vector<std::string> out;
	std::string word;
	bool in_word = false;
	char quote = 0;
	for (char c : line) {
		if (quote != 0) {
			if (c == quote)
				quote = 0;
			else
				word += c;
		} else if (c == '\'' || c == '"') {
			quote = c;
			in_word = true;
		} else if (c == ' ' || c == '\t') {
			if (in_word)
				out.push_back(word);
			word.clear();
			in_word = false;
		} else {
			word += c;
			in_word = true;
		}
	}
	if (in_word)
		out.push_back(word);
	return out;
}

/* A listening socket on a free port of 127.0.0.1; -1 when none can be made. */
int listen_on_free_port(int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	if (fd == -1 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
	    listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
		if (fd != -1)
			close(fd);
		return -1;
	}
	*port = ntohs(address.sin_port);
	return fd;
}

/* Answers every request on the listening socket with 200 until stop is set. */
void serve_http(int listening, const std::atomic<bool> &stop)
{
	while (!stop) {
		struct pollfd p = {listening, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		int conn = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn == -1)
			continue;
		char request[4096];
		std::string got;
		while (got.find("\r\n\r\n") == std::string::npos) {
			ssize_t n = read(conn, request, sizeof request);
			if (n <= 0)
				break;
			got.append(request, static_cast<size_t>(n));
		}
		const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
		(void)write_all(conn, answer);
		close(conn);
	}
}

/* The example's words with the port in its check replaced by this test's. */
std::vector<std::string> health_example_argv(const readme_example &example, const example_run &run,
					     const std::string &port_text, int port)
{
	EXPECT_EQ(example.commands.size(), 1u);
	std::vector<std::string> example_words = quoted_words(example.commands.at(0));
	auto check = std::find(example_words.begin(), example_words.end(), "-C");
	EXPECT_NE(check, example_words.end());
	if (check == example_words.end() || check + 1 == example_words.end())
		return {};
	size_t at = (check + 1)->find(port_text);
	EXPECT_NE(at, std::string::npos) << *(check + 1);
	if (at != std::string::npos)
		(check + 1)->replace(at, port_text.size(), std::to_string(port));
	std::string why;
	std::vector<std::string> argv = run.argv(example_words, &why);
	EXPECT_EQ(why, "");
	return argv;
}

/* Starts the example, waits until its status file says the check passed, and stops it. */
void expect_healthy(const std::vector<std::string> &argv, const example_run &run, const std::string &pidfile,
		    const std::string &status_file)
{
	spawn_options options;
	options.via_binary = false;
	outcome caller = wait(spawn(argv, options), 20s);
	ASSERT_TRUE(caller.exited && caller.status == 0) << caller.status << ": " << caller.err;
	pid_t supervisor = supervisor_of(run.path(pidfile));
	std::string status = run.path(status_file);
	EXPECT_TRUE(wait_until([&] { return read_file(status).value_or("").find("health=ok\n") != std::string::npos; }, 30s))
		<< read_file(status).value_or("(none)");
	EXPECT_NE(read_file(status).value_or("").find("state=running\n"), std::string::npos);
	stop_example(supervisor, {run.path(pidfile)});
}

void run_http_health_check(const readme_example &example, const scratch_dir &dir)
{
	if (find_tool("curl").empty())
		GTEST_SKIP() << "curl is not installed (Debian package curl)";
	int port = 0;
	int listening = listen_on_free_port(&port);
	ASSERT_NE(listening, -1) << "no port on 127.0.0.1";
	std::atomic<bool> stop{false};
	std::thread server(serve_http, listening, std::cref(stop));
	/* web itself: the test answers on its port. */
	std::string web = dir / "web";
	write_script(web, "exec sleep 600\n");
	example_run run{dir.path(), {{"/usr/local/bin/web", web}}, ""};
	expect_healthy(health_example_argv(example, run, "8080", port), run, "/run/web.pid", "/run/web.status");
	stop = true;
	server.join();
	close(listening);
}

void run_port_health_check(const readme_example &example, const scratch_dir &dir)
{
	if (find_tool("bash").empty())
		GTEST_SKIP() << "bash is not installed";
	int port = 0;
	int listening = listen_on_free_port(&port);
	ASSERT_NE(listening, -1) << "no port on 127.0.0.1";
	/* memcached itself: the test's socket takes the connections. */
	std::string memcached = dir / "memcached";
	write_script(memcached, "exec sleep 600\n");
	example_run run{dir.path(), {{"memcached", memcached}}, ""};
	expect_healthy(health_example_argv(example, run, "11211", port), run, "/run/cache.pid", "/run/cache.status");
	close(listening);
}

const std::vector<example_case> &example_cases()
{
	static const std::vector<example_case> cases = {
		{"ServiceAsAnotherUser", "A service as another user, with pid files", run_service_as_user},
		{"LogWithTimestamps", "A log with timestamps", run_timestamped_log},
		{"SelfRotatingLog", "A log that rotates itself", run_self_rotating_log},
		{"RestartWithBackoff", "Restart with backoff", run_restart_with_backoff},
		{"ContainerEntryPoint", "A container's entry point", run_container_entry_point},
		{"HttpHealthCheck", "A health check over HTTP", run_http_health_check},
		{"PortHealthCheck", "A health check of a port", run_port_health_check},
	};
	return cases;
}

} // namespace

class ReadmeExample : public binary_test<::testing::TestWithParam<example_case>> {};

TEST_P(ReadmeExample, RunsAsWritten)
{
	const example_case &c = GetParam();
	for (const readme_example &example : readme_examples())
		if (example.heading == c.heading) {
			ASSERT_FALSE(example.commands.empty()) << "no command under \"### " << c.heading << "\"";
			c.run(example, dir);
			return;
		}
	FAIL() << "the README has no example \"### " << c.heading << "\"";
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(example_cases()), by_name{});

/* A command line added to the README's examples gets a run here too. */
TEST(ReadmeExamples, EveryCommandLineHasItsRun)
{
	for (const readme_example &example : readme_examples()) {
		if (example.commands.empty())
			continue;
		bool known = false;
		for (const example_case &c : example_cases())
			known = known || c.heading == example.heading;
		EXPECT_TRUE(known) << "the README's example \"### " << example.heading
				   << "\" is run by no case of tests/blackbox/readme_examples_test.cpp";
	}
}
