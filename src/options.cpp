/* The command line: one table of options, its reading into the state record, the syslog name tables and the usage text. */
#include "options.h"

#include "cold.h"
#include "text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cassert>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <iterator>
#include <numeric>
#include <unistd.h>

namespace {

/*
 * The log system's own internal names are left out: "none" as a priority
 * would be mail.emerg, which loggers broadcast to every terminal, and "mark"
 * is a facility that no logger accepts from a program.
 */
constexpr syslog_code priority_rows[] = {
	{"alert", 1}, {"crit", 2},   {"debug", 7}, {"emerg", 0}, {"err", 3},     {"error", 3},
	{"info", 6},  {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4}, {{}, -1},
};

constexpr syslog_code facility_rows[] = {
	{"auth", 32},    {"authpriv", 80}, {"console", 112}, {"cron", 72},     {"daemon", 24},
	{"ftp", 88},     {"kern", 0},      {"lpr", 48},      {"mail", 16},     {"news", 56},
	{"ntp", 96},     {"security", 104}, {"syslog", 40},  {"user", 8},      {"uucp", 64},
	{"local0", 128}, {"local1", 136},  {"local2", 144},  {"local3", 152},  {"local4", 160},
	{"local5", 168}, {"local6", 176},  {"local7", 184},  {{}, -1},
};

/* The signals a stop may send, by the name they have after "SIG". */
constexpr syslog_code signal_rows[] = {
	{"HUP", SIGHUP},     {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ILL", SIGILL},     {"TRAP", SIGTRAP},
	{"ABRT", SIGABRT},   {"IOT", SIGIOT},     {"BUS", SIGBUS},     {"FPE", SIGFPE},     {"KILL", SIGKILL},
	{"USR1", SIGUSR1},   {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},   {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
	{"TERM", SIGTERM},   {"CHLD", SIGCHLD},   {"CONT", SIGCONT},   {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
	{"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},   {"URG", SIGURG},     {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
	{"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},       {"SYS", SIGSYS},
	{{}, -1},
};

static_assert(ARGUMENT_NONE == no_argument && ARGUMENT_REQUIRED == required_argument);

/* ---- What the options do ---- */

void refuse(parse_result *result, int status, std::string_view message)
{
	result->verdict = PARSE_ERROR;
	result->exit_status = status;
	result->message_head = message;
}

/*
 * The standard conversion, narrowed to 32 bits with saturation. False when
 * not a single digit was converted.
 */
bool convert_int(const char *text, int base, int *value)
{
	char *end = nullptr;
	long wide = std::strtol(text, &end, base);
	if (end == text)
		return false;
	if (wide > INT_MAX)
		wide = INT_MAX;
	if (wide < INT_MIN)
		wide = INT_MIN;
	*value = static_cast<int>(wide);
	return true;
}

/* A count of seconds, in any base and above 0, into *field; otherwise the value is refused with status 6. */
void set_secs(const char *value, int *field, std::string_view refusal, parse_result *result)
{
	int secs = 0;
	if (!convert_int(value, 0, &secs) || secs <= 0)
		return refuse(result, 6, refusal);
	*field = secs;
}

void change_dir(const char *, supervisor_state *state, parse_result *)
{
	state->no_chdir = 0;
}

void close_fds(const char *, supervisor_state *state, parse_result *)
{
	state->no_close = 0;
}

void reopen_on_sighup(const char *, supervisor_state *state, parse_result *)
{
	state->reopen_on_sighup = true;
}

void use_syslog(const char *, supervisor_state *state, parse_result *)
{
	state->use_syslog = true;
}

void set_output_file(const char *value, supervisor_state *state, parse_result *)
{
	state->output_file = value;
}

void set_output_mask(const char *value, supervisor_state *state, parse_result *result)
{
	int mask = 0;
	if (!convert_int(value, 10, &mask) || mask < 0 || mask > 3)
		return refuse(result, 6, "unrecognized listening mask");
	state->output_mask = mask;
}

void set_child_pidfile(const char *value, supervisor_state *state, parse_result *)
{
	state->child_pidfile = value;
}

void set_supervisor_pidfile(const char *value, supervisor_state *state, parse_result *)
{
	state->supervisor_pidfile = value;
}

void restart(const char *, supervisor_state *state, parse_result *)
{
	state->restart = true;
}

void set_restart_delay(const char *value, supervisor_state *state, parse_result *result)
{
	state->restart = true;
	set_secs(value, &state->restart_delay_secs, "invalid restart delay", result);
}

void set_title(const char *value, supervisor_state *state, parse_result *)
{
	state->title = value;
}

void set_user(const char *value, supervisor_state *state, parse_result *)
{
	state->user = value;
}

void set_syslog_priority(const char *value, supervisor_state *state, parse_result *result)
{
	int priority = find_syslog_code(value, priority_table);
	if (priority == -1)
		return refuse(result, 4, "unrecognized syslog priority");
	state->syslog_priority = priority;
	state->use_syslog = true;
}

void set_syslog_facility(const char *value, supervisor_state *state, parse_result *result)
{
	int facility = find_syslog_code(value, facility_table);
	if (facility == -1)
		return refuse(result, 5, "unrecognized syslog facility");
	state->syslog_facility = facility;
	state->use_syslog = true;
}

void set_syslog_tag(const char *value, supervisor_state *state, parse_result *)
{
	state->syslog_tag = value;
	state->use_syslog = true;
}

void show_version(const char *, supervisor_state *, parse_result *result)
{
	result->verdict = PARSE_VERSION;
}

void set_kill_timeout(const char *value, supervisor_state *state, parse_result *result)
{
	set_secs(value, &state->kill_timeout_secs, "invalid kill timeout", result);
}

void signal_process_group(const char *, supervisor_state *state, parse_result *)
{
	state->process_group = true;
}

/* Whether it is not below the restart delay can only be told once every option is read. */
void set_restart_backoff(const char *value, supervisor_state *state, parse_result *result)
{
	state->restart = true;
	set_secs(value, &state->restart_backoff_max_secs, "invalid restart backoff", result);
}

void exit_with_child_status(const char *, supervisor_state *state, parse_result *)
{
	state->exit_with_child_status = true;
}

void stamp_lines(const char *, supervisor_state *state, parse_result *)
{
	state->timestamps = true;
}

void stay_in_foreground(const char *, supervisor_state *state, parse_result *)
{
	state->foreground = true;
}

/*
 * -A: seconds in decimal, with a fraction if need be ("0.5"), as whole
 * microseconds; a value that is not a positive number of them is refused.
 */
void set_watchdog(const char *value, supervisor_state *state, parse_result *result)
{
	constexpr std::size_t WHOLE_DIGITS_MAX = 9;
	constexpr std::size_t FRACTION_DIGITS = 6;
	std::string_view text(value);
	std::size_t point = std::min(text.find('.'), text.size());
	std::string_view whole = text_part(text, 0, point);
	std::string_view fraction = point < text.size() ? text_part(text, point + 1) : std::string_view{};
	auto digits = [](std::string_view part) {
		return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
	};
	if ((whole.empty() && fraction.empty()) || whole.size() > WHOLE_DIGITS_MAX || !digits(whole) || !digits(fraction))
		return refuse(result, 6, "invalid watchdog");
	long long usecs =
		std::accumulate(whole.begin(), whole.end(), 0LL, [](long long sum, char c) { return sum * 10 + (c - '0'); });
	for (std::size_t i = 0; i < FRACTION_DIGITS; i++)
		usecs = usecs * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
	if (usecs <= 0)
		return refuse(result, 6, "invalid watchdog");
	state->watchdog_usecs = usecs;
}

/* A descriptor number written in decimal and nothing else, from 3 (past the standard streams) up to the host's limit. */
bool convert_descriptor(const char *text, int *fd)
{
	if (text[0] < '0' || text[0] > '9')
		return false;
	char *end = nullptr;
	errno = 0;
	long value = std::strtol(text, &end, 10);
	long limit = sysconf(_SC_OPEN_MAX);
	if (errno != 0 || *end != '\0' || value < 3 || (limit > 0 && value >= limit) || value > INT_MAX)
		return false;
	*fd = static_cast<int>(value);
	return true;
}

void set_ready_mode(const char *value, supervisor_state *state, parse_result *result)
{
	constexpr std::string_view FD_PREFIX = "fd:";
	std::string_view mode = value;
	if (mode == "notify") {
		state->ready_mode = READY_NOTIFY;
		return;
	}
	if (!mode.starts_with(FD_PREFIX) || !convert_descriptor(value + FD_PREFIX.size(), &state->ready_fd))
		return refuse(result, 6, "invalid readiness mode");
	state->ready_mode = READY_FD;
}

void set_ready_timeout(const char *value, supervisor_state *state, parse_result *result)
{
	set_secs(value, &state->ready_timeout_secs, "invalid ready timeout", result);
}

/* The descriptor must be open now: it was handed to this program by whoever waits on it. */
void set_notify_fd(const char *value, supervisor_state *state, parse_result *result)
{
	int fd = -1;
	if (!convert_descriptor(value, &fd) || fcntl(fd, F_GETFD) == -1)
		return refuse(result, 6, "invalid notify descriptor");
	state->notify_fd = fd;
}

/* The largest rotation size: what a file offset can hold. */
constexpr std::uint64_t ROTATE_SIZE_MAX = INT64_MAX;
constexpr std::uint64_t ROTATE_COUNT_DEFAULT = 10;
/* The refusal says what the value must look like: sizes are written in many ways elsewhere. */
constexpr std::string_view ROTATION_REFUSAL =
	"invalid rotation size: SIZE[,COUNT] above 0, SIZE in bytes or with k, m or g (KiB, MiB, GiB)";

/* Decimal digits at *text, at least one, up to max; *text moves past them. False otherwise. */
bool read_digits(const char **text, std::uint64_t max, std::uint64_t *value)
{
	const char *at = *text;
	std::uint64_t n = 0;
	for (; *at >= '0' && *at <= '9'; at++) {
		auto digit = static_cast<std::uint64_t>(*at - '0');
		if (n > (max - digit) / 10)
			return false;
		n = n * 10 + digit;
	}
	if (at == *text)
		return false;
	*text = at;
	*value = n;
	return true;
}

/* The bytes of one unit of a rotation size's suffix, in either case; 0 for no suffix. */
std::uint64_t size_unit(char suffix)
{
	switch (suffix) {
	case 'k':
	case 'K':
		return std::uint64_t{1} << 10;
	case 'm':
	case 'M':
		return std::uint64_t{1} << 20;
	case 'g':
	case 'G':
		return std::uint64_t{1} << 30;
	default:
		return 0;
	}
}

/* SIZE[,COUNT]: SIZE in bytes, or in KiB, MiB or GiB with k, m or g (or K, M, G); COUNT 10 unless given. */
void set_rotation(const char *value, supervisor_state *state, parse_result *result)
{
	const char *text = value;
	std::uint64_t size = 0, count = ROTATE_COUNT_DEFAULT;
	bool valid = read_digits(&text, ROTATE_SIZE_MAX, &size);
	std::uint64_t unit = size_unit(*text);
	if (unit != 0)
		text++;
	else
		unit = 1;
	if (valid && *text == ',') {
		text++;
		valid = read_digits(&text, INT_MAX, &count);
	}
	if (!valid || *text != '\0' || size == 0 || size > ROTATE_SIZE_MAX / unit || count == 0)
		return refuse(result, 6, ROTATION_REFUSAL);
	state->rotate_size = size * unit;
	state->rotate_count = static_cast<int>(count);
}

/* Digits only, base 10, from 1 to INT_MAX; end is where the digits stop. */
bool convert_positive(const char *text, const char **end, int *value)
{
	long long wide = 0;
	const char *at = text;
	for (; *at >= '0' && *at <= '9'; at++) {
		wide = wide * 10 + (*at - '0');
		if (wide > INT_MAX)
			return false;
	}
	*end = at;
	*value = static_cast<int>(wide);
	return at != text && wide > 0;
}

/* COUNT/SECS; whether a restart option is given too can only be told once every option is read. */
void set_restart_limit(const char *value, supervisor_state *state, parse_result *result)
{
	const char *slash = nullptr;
	const char *end = nullptr;
	int count = 0;
	int secs = 0;
	if (!convert_positive(value, &slash, &count) || *slash != '/' || count > RESTART_LIMIT_MAX ||
	    !convert_positive(slash + 1, &end, &secs) || *end != '\0')
		return refuse(result, 6, "invalid restart limit");
	state->restart_limit_count = count;
	state->restart_limit_secs = secs;
}

void set_status_file(const char *value, supervisor_state *state, parse_result *)
{
	state->status_file = value;
}

void set_status_query(const char *value, supervisor_state *state, parse_result *)
{
	state->status_query = value;
}

/*
 * A stop signal must end a process that does not catch it: one that stops,
 * continues or is ignored by default would leave the stop to -k, if any.
 */
bool ends_a_process(int signo)
{
	constexpr int NOT_ENDING[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGWINCH, SIGURG};
	return std::find(std::begin(NOT_ENDING), std::end(NOT_ENDING), signo) == std::end(NOT_ENDING);
}

/* A name with or without "SIG", or a number. */
void set_stop_signal(const char *value, supervisor_state *state, parse_result *result)
{
	const char *end = nullptr;
	int signo = 0;
	if (!convert_positive(value, &end, &signo) || *end != '\0' || signo > SIGRTMAX) {
		const char *name = std::strncmp(value, "SIG", 3) == 0 ? value + 3 : value;
		signo = find_syslog_code(name, signal_rows);
	}
	if (signo <= 0 || !ends_a_process(signo))
		return refuse(result, 6, "invalid stop signal");
	state->stop_signal = signo;
}

void set_health_command(const char *value, supervisor_state *state, parse_result *)
{
	state->health_command = value;
}

/* SECS[,RETRIES], both above 0; RETRIES stays 3 unless given. Whether -C is given too is told once every option is read. */
void set_health_interval(const char *value, supervisor_state *state, parse_result *result)
{
	const char *end = nullptr;
	int secs = 0;
	int retries = 3;
	if (!convert_positive(value, &end, &secs) || (*end == ',' && !convert_positive(end + 1, &end, &retries)) ||
	    *end != '\0')
		return refuse(result, 6, "invalid health interval");
	state->health_interval_secs = secs;
	state->health_retries = retries;
	state->health_interval_given = true;
}

void set_error_file(const char *value, supervisor_state *state, parse_result *)
{
	state->error_file = value;
}

void set_error_priority(const char *value, supervisor_state *state, parse_result *result)
{
	int priority = find_syslog_code(value, priority_table);
	if (priority == -1)
		return refuse(result, 4, "unrecognized syslog priority");
	state->error_priority = priority;
	state->use_syslog = true;
}

void log_level_prefixes(const char *, supervisor_state *state, parse_result *)
{
	state->level_prefix = true;
}

/* The largest mode of a created output file: no execute, set-id or sticky bits. */
constexpr int FILE_MODE_MAX = 0666;

/* A group by its number, digits only, or by its name. */
bool find_group(const char *text, gid_t *gid)
{
	const char *end = nullptr;
	int number = 0;
	if (text[0] == '0' && text[1] == '\0') {
		*gid = 0;
		return true;
	}
	if (convert_positive(text, &end, &number) && *end == '\0') {
		*gid = static_cast<gid_t>(number);
		return true;
	}
	const struct group *entry = text[0] != '\0' ? getgrnam(text) : nullptr;
	if (entry == nullptr)
		return false;
	*gid = entry->gr_gid;
	return true;
}

/* MODE[:GROUP]: MODE in octal, at most 0666; GROUP a name or a number. */
void set_file_mode(const char *value, supervisor_state *state, parse_result *result)
{
	const char *at = value;
	int mode = 0;
	for (; *at >= '0' && *at <= '7' && mode <= FILE_MODE_MAX; at++)
		mode = mode * 8 + (*at - '0');
	if (at == value || (*at != '\0' && *at != ':') || (mode & ~FILE_MODE_MAX) != 0)
		return refuse(result, 6, "invalid file mode");
	if (*at == ':' && !find_group(at + 1, &state->file_group))
		return refuse(result, 6, "unknown group");
	state->file_mode = mode;
}

void copy_own_lines(const char *, supervisor_state *state, parse_result *)
{
	state->supervisor_lines = true;
}

/* A signal's number by its name, with or without "SIG"; -1 for none. */
int signal_by_name(std::string_view text)
{
	std::string_view name = text.starts_with("SIG") ? text_part(text, 3) : text;
	for (const syslog_code &row : signal_rows) {
		if (row.name.empty())
			return -1;
		if (std::string_view(row.name) == name)
			return row.value;
	}
	return -1;
}

/* An exit status from 0 to 255 in decimal digits; -1 for anything else. */
int exit_status_of(std::string_view text)
{
	if (text.empty() || text.size() > 3)
		return -1;
	int status = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return -1;
		status = status * 10 + (c - '0');
	}
	return status <= 255 ? status : -1;
}

/* ---- -B's addresses ---- */

constexpr std::string_view TCP_PREFIX = "tcp:";
constexpr std::string_view UNIX_PREFIX = "unix:";

/* 1 to 65535 in decimal digits only, copied into port. */
bool read_port(std::string_view text, char (&port)[6])
{
	if (text.empty() || text.size() >= sizeof port || text[0] == '0')
		return false;
	long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + (c - '0');
	}
	if (value > 65535)
		return false;
	std::memcpy(port, text.data(), text.size());
	port[text.size()] = '\0';
	return true;
}

bool read_tcp_address(std::string_view text, listen_address *address)
{
	std::string_view host;
	std::string_view port;
	if (!text.empty() && text[0] == '[') {
		std::size_t close = text.find(']');
		if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
			return false;
		host = text_part(text, 1, close - 1);
		port = text_part(text, close + 2);
		address->v6 = true;
	} else {
		std::size_t colon = text.find(':');
		if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
			return false;
		host = text_part(text, 0, colon);
		port = text_part(text, colon + 1);
	}
	if (host.empty() || host.size() >= sizeof address->host)
		return false;
	std::memcpy(address->host, host.data(), host.size());
	address->host[host.size()] = '\0';
	if (address->v6) {
		struct in6_addr parsed {};
		if (inet_pton(AF_INET6, address->host, &parsed) != 1)
			return false;
	}
	return read_port(port, address->port);
}

/* STATUS,SIGNAL,...: exit statuses and signal names; whether a restart option is given is told once all are read. */
void set_no_restart(const char *value, supervisor_state *state, parse_result *result)
{
	std::string_view list = value;
	if (list.empty())
		return refuse(result, 6, "invalid no-restart status");
	for (;;) {
		std::size_t comma = list.find(',');
		std::string_view item = text_part(list, 0, comma);
		int status = exit_status_of(item);
		int signo = status >= 0 ? -1 : signal_by_name(item);
		if (status >= 0)
			state->no_restart_statuses[status / 64] |= std::uint64_t{1} << (status % 64);
		else if (signo > 0 && signo < 128)
			state->no_restart_signals[signo / 64] |= std::uint64_t{1} << (signo % 64);
		else
			return refuse(result, 6, "invalid no-restart status");
		if (comma == std::string_view::npos)
			break;
		list = text_part(list, comma + 1);
	}
	state->no_restart_given = true;
}

/*
 * The restart signal must be one that nothing else here means: the stop
 * signals, SIGHUP's reopening, SIGCHLD's reaping, and the two that cannot
 * be caught.
 */
void set_restart_signal(const char *value, supervisor_state *state, parse_result *result)
{
	constexpr int REFUSED[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD, SIGKILL, SIGSTOP};
	const char *end = nullptr;
	int signo = 0;
	if (!convert_positive(value, &end, &signo) || *end != '\0' || signo > SIGRTMAX)
		signo = signal_by_name(value);
	if (signo <= 0 || std::find(std::begin(REFUSED), std::end(REFUSED), signo) != std::end(REFUSED))
		return refuse(result, 6, "invalid restart signal");
	state->restart_signal = signo;
}

void add_listen_address(const char *value, supervisor_state *state, parse_result *result)
{
	listen_address address;
	if (state->listen_address_count >= LISTEN_MAX || !read_listen_address(value, &address))
		return refuse(result, 6, "invalid listen address");
	state->listen_addresses[state->listen_address_count++] = value;
}

void show_help(const char *, supervisor_state *, parse_result *result)
{
	result->verdict = PARSE_USAGE;
	result->exit_status = 0;
}

/* ---- The options ---- */

/*
 * In the order of the option list. The first options share synopsis
 * lines, each carried by one of them; an option added later brings a
 * synopsis line of its own and goes before --help.
 */
constexpr option_row option_rows[] = {
	{'c', ARGUMENT_NONE, false, "change-dir", "[-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]", "",
	 "Change the current working directory to root", change_dir},
	{'f', ARGUMENT_NONE, false, "close-fds", "", "", "Set stdin, stdout, stderr to /dev/null", close_fds},
	{'H', ARGUMENT_NONE, false, "sighup", "", "", "Close and re-open output file on SIGHUP", reopen_on_sighup},
	{'S', ARGUMENT_NONE, true, "syslog", "", "", "Send output to syslog", use_syslog},
	{'o', ARGUMENT_REQUIRED, true, "output-file", "[-u user] [-o output_file] [-t title]", "<file>",
	 "Append output of the child process to file", set_output_file},
	{'m', ARGUMENT_REQUIRED, false, "output-mask", "", "<mask>",
	 "What to send to syslog/file\n1=stdout, 2=stderr, 3=both", set_output_mask},
	{'p', ARGUMENT_REQUIRED, true, "child-pidfile", "", "<file>", "Write PID of the child process to file",
	 set_child_pidfile},
	{'P', ARGUMENT_REQUIRED, true, "supervisor-pidfile", "", "<file>",
	 "Write PID of the supervisor process to file", set_supervisor_pidfile},
	{'r', ARGUMENT_NONE, true, "restart", "", "", "Restart child if it terminates (1 sec delay)", restart},
	{'R', ARGUMENT_REQUIRED, true, "restart-delay", "", "<N>", "Restart child if it terminates after N sec",
	 set_restart_delay},
	{'t', ARGUMENT_REQUIRED, false, "title", "", "<title>", "Set the title of the supervisor process", set_title},
	{'u', ARGUMENT_REQUIRED, false, "user", "", "<user>", "Drop privileges, run as given user", set_user},
	{'s', ARGUMENT_REQUIRED, true, "syslog-priority", "[-l syslog_facility] [-s syslog_priority]", "<prio>",
	 "Set syslog priority", set_syslog_priority},
	{'l', ARGUMENT_REQUIRED, true, "syslog-facility", "", "<flty>", "Set syslog facility", set_syslog_facility},
	{'T', ARGUMENT_REQUIRED, true, "syslog-tag", "[-T syslog_tag] [-m output_mask] [-R restart_delay_secs]",
	 "<tag>", "Set syslog tag", set_syslog_tag},
	{'V', ARGUMENT_NONE, false, "version", "[-V]", "", "Show the version", show_version},
	{'k', ARGUMENT_REQUIRED, false, "kill-timeout",
	 "[-eg] [-k kill_timeout_secs] [-b restart_backoff_max_secs]", "<N>",
	 "Kill child if it has not stopped after N sec", set_kill_timeout},
	{'g', ARGUMENT_NONE, false, "process-group", "", "", "Signal and reap the child's process group",
	 signal_process_group},
	{'b', ARGUMENT_REQUIRED, true, "restart-backoff", "", "<MAX>",
	 "Double restart delay up to MAX sec on failure", set_restart_backoff},
	{'e', ARGUMENT_NONE, false, "exit-status", "", "", "Exit with the status of the child", exit_with_child_status},
	{'d', ARGUMENT_NONE, false, "timestamps", "[-d]", "", "Prefix file/stdout lines with UTC time", stamp_lines},
	{'F', ARGUMENT_NONE, true, "foreground", "[-F]", "", "Supervise in the foreground, do not detach",
	 stay_in_foreground},
	{'w', ARGUMENT_REQUIRED, true, "wait-ready", "[-w ready_mode] [-W ready_timeout_secs] [-n notify_fd]", "<mode>",
	 "Return once the child is ready: fd:N or notify", set_ready_mode},
	{'W', ARGUMENT_REQUIRED, false, "ready-timeout", "", "<N>", "Stop a child not ready in N sec (default 60)",
	 set_ready_timeout},
	{'n', ARGUMENT_REQUIRED, false, "notify-fd", "", "<fd>", "Write a newline to fd once the child is ready",
	 set_notify_fd},
	{'Z', ARGUMENT_REQUIRED, false, "rotate", "[-Z size[,count]]", "<S[,N]>", "Rotate output file at S bytes, keep N",
	 set_rotation},
	{'a', ARGUMENT_REQUIRED, true, "status-file", "[-a status_file] [-K stop_signal] [-L count/secs]", "<file>",
	 "Keep the supervisor's status in file", set_status_file},
	{'K', ARGUMENT_REQUIRED, false, "stop-signal", "", "<sig>", "Stop the child with sig instead of TERM",
	 set_stop_signal},
	{'L', ARGUMENT_REQUIRED, false, "restart-limit", "", "<N/S>", "Give up after N ends of the child in S sec",
	 set_restart_limit},
	{'Q', ARGUMENT_REQUIRED, false, "status", "[-Q status_file]", "<file>", "Print status file, exit 0 if running",
	 set_status_query},
	{'A', ARGUMENT_REQUIRED, false, "watchdog", "[-A watchdog_secs]", "<N>", "Abort a ready child silent for N sec",
	 set_watchdog},
	{'C', ARGUMENT_REQUIRED, true, "health-command", "[-C health_command] [-I secs[,retries]]", "<cmd>",
	 "Run health check cmd once the child is ready", set_health_command},
	{'I', ARGUMENT_REQUIRED, false, "health-interval", "", "<S[,N]>",
	 "Check every S sec, stop at N failures (30,3)", set_health_interval},
	{'O', ARGUMENT_REQUIRED, true, "error-file", "[-vx] [-O error_file] [-E error_priority]", "<file>",
	 "Append stderr of the child process to file", set_error_file},
	{'E', ARGUMENT_REQUIRED, true, "error-priority", "", "<prio>", "Set syslog priority of stderr",
	 set_error_priority},
	{'x', ARGUMENT_NONE, false, "level-prefix", "", "", "Log lines beginning <N> at priority N",
	 log_level_prefixes},
	{'M', ARGUMENT_REQUIRED, false, "file-mode", "[-M mode[:group]]", "<mode>",
	 "Mode and group of created output files", set_file_mode},
	{'v', ARGUMENT_NONE, false, "supervisor-lines", "", "", "Write own lines into the output file too",
	 copy_own_lines},
	{'N', ARGUMENT_REQUIRED, true, "no-restart-on", "[-N statuses] [-Y restart_signal] [-B listen_address]",
	 "<list>", "Do not restart after these statuses, signals", set_no_restart},
	{'Y', ARGUMENT_REQUIRED, true, "restart-signal", "", "<sig>", "Restart the child at once on sig",
	 set_restart_signal},
	{'B', ARGUMENT_REQUIRED, true, "listen", "", "<addr>", "Listen on tcp:HOST:PORT or unix:PATH",
	 add_listen_address},
	{'h', ARGUMENT_NONE, false, "help", "", "", "Show this help", show_help},
};

constexpr std::size_t ROWS = std::size(option_rows);

/* The option list's columns: "  --long-name" and "-x <value>", each padded to its width. */
constexpr std::size_t LONG_COLUMN = 2 + 21;
constexpr std::size_t SHORT_COLUMN = 11;
static_assert(LONG_NAME_MAX >= LONG_COLUMN - 5, "a long name that fits its column fits its key");

consteval std::size_t short_column_text(const option_row &row)
{
	return 2 + (row.value_name.empty() ? 0 : 1 + row.value_name.size());
}

consteval bool rows_fit_their_columns()
{
	for (const option_row &row : option_rows) {
		if (4 + row.long_name.size() >= LONG_COLUMN || short_column_text(row) >= SHORT_COLUMN)
			return false;
		if (row.letter == '?' || row.letter == ':' || row.letter == '-' || row.apply == nullptr)
			return false;
		if ((row.argument == ARGUMENT_REQUIRED) == row.value_name.empty())
			return false;
		if (std::any_of(std::begin(option_rows), std::end(option_rows), [&row](const option_row &other) {
			    return &other != &row && (other.letter == row.letter || other.long_name == row.long_name);
		    }))
			return false;
	}
	return !option_rows[0].synopsis.empty();
}
static_assert(rows_fit_their_columns(), "every row fits the usage text's columns and is told apart from the others");

/* ---- Text made from the table when the program is built ---- */

/* Counts what it is given; once it has where to, it also writes it there. */
class text_writer {
public:
	constexpr text_writer() = default;
	constexpr explicit text_writer(char *into) : bytes(into) {}

	constexpr std::size_t written() const
	{
		return size;
	}
	constexpr void put(char c)
	{
		if (bytes != nullptr)
			bytes[size] = c;
		size++;
	}
	constexpr void put(std::string_view text)
	{
		for (char c : text)
			put(c);
	}
	consteval void pad(std::size_t spaces)
	{
		for (std::size_t i = 0; i < spaces; i++)
			put(' ');
	}

private:
	char *bytes = nullptr;
	std::size_t size = 0;
};

consteval void write_synopsis(text_writer &out)
{
	constexpr std::string_view first = "usage: tovrin ";
	bool started = false;
	for (const option_row &row : option_rows) {
		if (row.synopsis.empty())
			continue;
		if (started)
			out.pad(first.size());
		else
			out.put(first);
		out.put(row.synopsis);
		out.put('\n');
		started = true;
	}
	out.put("command arguments ...\n");
}

consteval void write_option_list(text_writer &out)
{
	for (const option_row &row : option_rows) {
		out.put("  --");
		out.put(row.long_name);
		out.pad(LONG_COLUMN - 4 - row.long_name.size());
		out.put('-');
		out.put(row.letter);
		if (!row.value_name.empty()) {
			out.put(' ');
			out.put(row.value_name);
		}
		out.pad(SHORT_COLUMN - short_column_text(row));
		for (char c : row.description) {
			out.put(c);
			if (c == '\n')
				out.pad(LONG_COLUMN + SHORT_COLUMN);
		}
		out.put('\n');
	}
}

/* "+" stops at the command, ":" tells a missing argument apart. */
consteval void write_short_options(text_writer &out)
{
	out.put("+:");
	for (const option_row &row : option_rows) {
		out.put(row.letter);
		if (row.argument == ARGUMENT_REQUIRED)
			out.put(':');
	}
}

enum class made_from_table { SYNOPSIS, OPTION_LIST, SHORT_OPTIONS };

consteval void write_text(made_from_table which, text_writer &out)
{
	switch (which) {
	case made_from_table::SYNOPSIS:
		return write_synopsis(out);
	case made_from_table::OPTION_LIST:
		return write_option_list(out);
	case made_from_table::SHORT_OPTIONS:
		return write_short_options(out);
	}
}

template <made_from_table which>
consteval std::size_t text_size()
{
	text_writer counter;
	write_text(which, counter);
	return counter.written();
}

/* The text with a terminating NUL, for the calls that want one. */
template <made_from_table which>
consteval std::array<char, text_size<which>() + 1> made_text()
{
	std::array<char, text_size<which>() + 1> text{};
	text_writer writer(text.data());
	write_text(which, writer);
	return text;
}

constexpr auto synopsis_text = made_text<made_from_table::SYNOPSIS>();
constexpr auto option_list_text = made_text<made_from_table::OPTION_LIST>();
constexpr auto short_options_text = made_text<made_from_table::SHORT_OPTIONS>();

/*
 * What the parser looks up while it reads, and what each option does, in
 * the rows' order. The rows themselves, full of text views, live only in
 * the build: a table of pointers would be one more page that the loader
 * relocates, and so copies, in every process.
 */
consteval std::array<option_key, ROWS> make_option_keys()
{
	std::array<option_key, ROWS> keys{};
	for (std::size_t i = 0; i < ROWS; i++) {
		const option_row &row = option_rows[i];
		keys[i] = {row.letter, row.argument, row.supervises, inline_name<LONG_NAME_MAX>(row.long_name)};
	}
	return keys;
}

consteval std::array<option_effect, ROWS> make_option_effects()
{
	std::array<option_effect, ROWS> effects{};
	for (std::size_t i = 0; i < ROWS; i++)
		effects[i] = option_rows[i].apply;
	return effects;
}

constexpr auto option_keys = make_option_keys();
constexpr auto option_effects = make_option_effects();

/* Each long option yields its letter, as the short one does; the last, all zero, ends the array. */
consteval std::array<struct option, ROWS + 1> make_long_options()
{
	std::array<struct option, ROWS + 1> options{};
	for (std::size_t i = 0; i < ROWS; i++)
		options[i] = {option_keys[i].long_name.c_str(), option_keys[i].argument, nullptr, option_keys[i].letter};
	return options;
}

constexpr auto long_options = make_long_options();

/* ---- The parser's own diagnostics ---- */

/* Every byte, so that a refused letter can be named as a word of one byte. */
consteval std::array<char, 256> all_bytes()
{
	std::array<char, 256> bytes{};
	for (std::size_t i = 0; i < bytes.size(); i++)
		bytes[i] = static_cast<char>(i);
	return bytes;
}

constexpr std::array<char, 256> every_byte = all_bytes();

constexpr std::string_view AMBIGUOUS = "' is ambiguous; possibilities:";

consteval std::size_t possibilities_size()
{
	return std::accumulate(std::begin(option_rows), std::end(option_rows), AMBIGUOUS.size(),
			       [](std::size_t size, const option_row &row) { return size + 4 + row.long_name.size() + 1; });
}

/* The tail of an ambiguous long option's message: what its prefix could stand for. */
COLD_AREA constinit char possibilities[possibilities_size()]{};

/* The row of the letter, in the rows' order, or ROWS. */
std::size_t find_row(int letter)
{
	const option_key *key = std::find_if(option_keys.begin(), option_keys.end(),
					     [letter](const option_key &k) { return k.letter == letter; });
	return static_cast<std::size_t>(key - option_keys.begin());
}

std::string_view letter_word(int letter)
{
	return {&every_byte[static_cast<unsigned char>(letter)], 1};
}

/* The long options whose names start with what the word gives before any "=", in table order. */
std::string_view list_possibilities(const char *word)
{
	std::string_view given(word + 2, std::strcspn(word + 2, "="));
	text_writer out(possibilities);
	out.put(AMBIGUOUS);
	std::size_t matches = 0;
	for (const option_key &key : option_keys) {
		if (text_part(key.long_name, 0, given.size()) != given)
			continue;
		out.put(" '--");
		out.put(key.long_name);
		out.put('\'');
		matches++;
	}
	return matches > 1 ? std::string_view(possibilities, out.written()) : std::string_view();
}

void set_diagnostic(parse_result *result, std::string_view head, std::string_view word, std::string_view tail)
{
	result->verdict = PARSE_USAGE;
	result->exit_status = 1;
	result->message_head = head;
	result->message_word = word;
	result->message_tail = tail;
}

/*
 * What the host's parser would say of the word it refused, in its words: a
 * message of the parser names the program as every other message does, not
 * by the path it was started with.
 */
void refuse_word(int refusal, const char *word, parse_result *result)
{
	bool long_word = word[0] == '-' && word[1] == '-' && word[2] != '\0';
	std::size_t row = find_row(optopt);
	if (!long_word) {
		if (refusal == ':')
			return set_diagnostic(result, "option requires an argument -- '", letter_word(optopt), "'");
		return set_diagnostic(result, "invalid option -- '", letter_word(optopt), "'");
	}
	if (row < ROWS) {
		std::string_view name = option_keys[row].long_name;
		if (refusal == ':')
			return set_diagnostic(result, "option '--", name, "' requires an argument");
		return set_diagnostic(result, "option '--", name, "' doesn't allow an argument");
	}
	std::string_view ambiguity = list_possibilities(word);
	if (!ambiguity.empty())
		return set_diagnostic(result, "option '", word, ambiguity);
	set_diagnostic(result, "unrecognized option '", word, "'");
}

/* The host's parser keeps where it is between calls; zero makes it start afresh, here and on the BSDs. */
void restart_getopt()
{
	optind = 0;
	opterr = 0;
	optarg = nullptr;
	optopt = 0;
}

/* What is checked once every option is read. */
void check_complete(int argc, char **argv, supervisor_state *state, parse_result *result)
{
	if (state->restart_backoff_max_secs != 0 && state->restart_backoff_max_secs < state->restart_delay_secs)
		return refuse(result, 6, "invalid restart backoff");
	if (state->error_file != nullptr && (state->output_mask & 2) == 0)
		return refuse(result, 6, "error file without standard error in the output mask");
	if (state->rotate_size != 0 && state->output_file == nullptr && state->error_file == nullptr)
		return refuse(result, 6, "rotation without an output file");
	if (state->restart_limit_count != 0 && !state->restart)
		return refuse(result, 6, "restart limit without restart");
	if (state->watchdog_usecs != 0 && state->ready_mode == READY_NONE)
		return refuse(result, 6, "watchdog without readiness");
	if (state->health_interval_given && state->health_command == nullptr)
		return refuse(result, 6, "health interval without health command");
	if (state->no_restart_given && !state->restart)
		return refuse(result, 6, "no-restart list without restart");
	/* A query starts nothing: it needs no command. */
	if (state->status_query != nullptr && optind >= argc)
		return;
	if (optind >= argc) {
		result->verdict = PARSE_USAGE;
		result->exit_status = 1;
		return;
	}
	state->command_argv = argv + optind;
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}

} // namespace

const std::span<const syslog_code> priority_table{priority_rows};
const std::span<const syslog_code> facility_table{facility_rows};

const std::span<const option_key> option_table{option_keys};
const char *const getopt_short_options = short_options_text.data();
const struct option *const getopt_long_options = long_options.data();

const std::string_view usage_synopsis{synopsis_text.data(), synopsis_text.size() - 1};
const std::string_view usage_options{option_list_text.data(), option_list_text.size() - 1};
const std::string_view version_line = "tovrin " TOVRIN_VERSION "\n";

int find_syslog_code(const char *name, std::span<const syslog_code> table)
{
	for (const syslog_code &row : table) {
		if (row.name.empty())
			return row.value;
		if (std::string_view(row.name) == name)
			return row.value;
	}
	return -1;
}

bool read_listen_address(const char *text, listen_address *address)
{
	std::string_view given = text;
	*address = listen_address{};
	if (given.starts_with(TCP_PREFIX))
		return read_tcp_address(text_part(given, TCP_PREFIX.size()), address);
	if (!given.starts_with(UNIX_PREFIX))
		return false;
	address->unix_socket = true;
	address->path = text + UNIX_PREFIX.size();
	std::size_t len = given.size() - UNIX_PREFIX.size();
	return len > 0 && len < sizeof sockaddr_un{}.sun_path;
}

std::string_view signal_name(int signo)
{
	/* The last row, of no name, ends the search. */
	const syslog_code *row = std::find_if(std::begin(signal_rows), std::end(signal_rows),
					      [signo](const syslog_code &r) { return r.name.empty() || r.value == signo; });
	return row->name;
}

parse_result parse_options(int argc, char **argv, supervisor_state *state)
{
	assert(state != NULL); // NOLINT(modernize-use-nullptr)
	parse_result result;
	restart_getopt();
	for (;;) {
		/* The word the parser takes up; only a word's last option moves past it. */
		int word = optind > 0 ? optind : 1;
		int letter = getopt_long(argc, argv, getopt_short_options, getopt_long_options, nullptr);
		if (letter == -1)
			break;
		std::size_t row = find_row(letter);
		if (row == ROWS) {
			assert(letter == '?' || letter == ':');
			refuse_word(letter, argv[word], &result);
			return result;
		}
		option_effects[row](optarg, state, &result);
		if (result.verdict != PARSE_RUN)
			return result;
		if (option_keys[row].supervises)
			state->supervised = true;
	}
	check_complete(argc, argv, state, &result);
	return result;
}
