/*
 * The relay benchmark. Runs tovrin's supervisor and other relays and
 * supervisors side by side and prints Markdown tables, one section after
 * the other (sections.cpp lists them): throughput into a file, CPU per
 * million lines, idle memory and CPU, start-up, output delay, restart
 * spacing, allocations on the relay path and lines into the system log.
 * The runner is a child subreaper, so detached supervisors become its
 * children: their end and their CPU time are read from the zombie before
 * it is reaped.
 *
 *   bench-runner --tovrin PATH --producer PATH --stamp PATH --allocount PATH
 *                --relay-loop PATH [--work DIR] [--quick] [--rounds N] [--plot-data FILE]
 *                [--sections LIST]
 *
 * Every run checks that the relayed bytes are exactly the produced ones;
 * the exit status is 1 if any run failed that check or stalled.
 */
#include "bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace bench;

namespace {

void header()
{
	struct utsname u {};
	uname(&u);
	std::string cpu = "?";
	std::string info = slurp("/proc/cpuinfo");
	std::size_t at = info.find("model name");
	if (at != std::string::npos) {
		std::size_t colon = info.find(':', at);
		std::size_t nl = info.find('\n', at);
		cpu = info.substr(colon + 2, nl - colon - 2);
	}
	std::string versions;
	if (have("dpkg-query")) {
		FILE *p = popen("dpkg-query -W -f='${Package} ${Version}, ' s6 runit daemontools supervisor coreutils 2>/dev/null", "r");
		if (p != nullptr) {
			char buf[512];
			while (std::fgets(buf, sizeof buf, p) != nullptr)
				versions += buf;
			pclose(p);
		}
		if (versions.size() >= 2)
			versions.resize(versions.size() - 2);
	}
	print(fmt("## Relay benchmark%s\n\nMachine: %s, %ld cores, Linux %s. Work directory: %s.\n",
		  cfg.quick ? " (short run)" : "", cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release,
		  cfg.work.c_str()));
	if (!versions.empty())
		print("Packages: " + versions + ".\n");
}

[[noreturn]] void usage()
{
	std::string names;
	for (const section &s : SECTIONS) {
		if (!names.empty())
			names += ',';
		names += s.name;
	}
	std::fprintf(stderr,
		     "usage: bench-runner --tovrin PATH --producer PATH --stamp PATH --allocount PATH\n"
		     "                    --relay-loop PATH [--work DIR] [--quick] [--rounds N] [--plot-data FILE] [--sections LIST]\n"
		     "sections: %s\n",
		     names.c_str());
	std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	bool rounds_given = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--tovrin")
			cfg.tovrin = value();
		else if (a == "--producer")
			cfg.producer = value();
		else if (a == "--stamp")
			cfg.stamp = value();
		else if (a == "--allocount")
			cfg.allocount = value();
		else if (a == "--relay-loop")
			cfg.relay_loop = value();
		else if (a == "--work")
			cfg.work = value();
		else if (a == "--quick")
			cfg.quick = true;
		else if (a == "--rounds") {
			cfg.rounds = std::atoi(value().c_str());
			rounds_given = true;
		} else if (a == "--plot-data")
			cfg.plot_data = value();
		else if (a == "--sections") {
			std::string list = value();
			std::size_t start = 0;
			while (start <= list.size()) {
				std::size_t end = list.find(',', start);
				if (end == std::string::npos)
					end = list.size();
				std::string name = list.substr(start, end - start);
				if (std::none_of(SECTIONS.begin(), SECTIONS.end(),
						 [&](const section &s) { return s.name == name; }))
					usage();
				cfg.sections.insert(name);
				start = end + 1;
			}
		} else
			usage();
	}
	if (cfg.tovrin.empty() || cfg.producer.empty() || cfg.stamp.empty() || cfg.allocount.empty() ||
	    cfg.relay_loop.empty())
		usage();
	for (std::string *path : {&cfg.tovrin, &cfg.producer, &cfg.stamp, &cfg.allocount, &cfg.relay_loop}) {
		char *full = realpath(path->c_str(), nullptr);
		if (full == nullptr)
			die("%s: %s", path->c_str(), std::strerror(errno));
		*path = full;
		std::free(full);
	}
	if (cfg.quick && !rounds_given)
		cfg.rounds = 1;
	if (cfg.rounds < 1)
		usage();

	bool own_work = cfg.work.empty();
	if (own_work) {
		std::string base = exists("/dev/shm") ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
		cfg.work = base + "/tovrin-bench." + std::to_string(getpid());
	}
	mkdir(cfg.work.c_str(), 0755);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
		die("PR_SET_CHILD_SUBREAPER: %s", std::strerror(errno));
	signal(SIGPIPE, SIG_IGN);

	header();
	for (const section &s : SECTIONS) {
		if (cfg.sections.empty() || cfg.sections.count(std::string(s.name)) != 0)
			s.run();
	}
	reap_all(5 * SEC);
	if (own_work)
		remove_tree(cfg.work);
	if (any_failure)
		print("\nSome runs failed (see above): the figures of those runs are missing.\n");
	return any_failure ? 1 : 0;
}

