/*
 * The benchmark's sections, in the order they run: the names that
 * --sections takes and the usage text lists. A new section is a file of
 * its own with one function, declared in bench.h and named here.
 */
#include "bench.h"

namespace bench {

const std::vector<section> SECTIONS = {
	{"throughput", throughput_section},
	{"idle", idle_section},
	{"many", many_section},
	{"startup", startup_section},
	{"delay", delay_section},
	{"restart", restart_section},
	{"alloc", allocation_section},
	{"syslog", syslog_section},
	{"listen", listen_section},
};

} // namespace bench
