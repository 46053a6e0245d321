/* The command line: options into the state record, the syslog name tables and the usage text. */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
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

constexpr char SHORT_OPTIONS[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:dhVk:gb:eFw:W:n:Z:L:a:Q:K:";

constexpr struct option LONG_OPTIONS[] = {
	{"change-dir", no_argument, nullptr, 'c'},
	{"close-fds", no_argument, nullptr, 'f'},
	{"sighup", no_argument, nullptr, 'H'},
	{"syslog", no_argument, nullptr, 'S'},
	{"output-file", required_argument, nullptr, 'o'},
	{"output-mask", required_argument, nullptr, 'm'},
	{"child-pidfile", required_argument, nullptr, 'p'},
	{"supervisor-pidfile", required_argument, nullptr, 'P'},
	{"restart", no_argument, nullptr, 'r'},
	{"restart-delay", required_argument, nullptr, 'R'},
	{"title", required_argument, nullptr, 't'},
	{"user", required_argument, nullptr, 'u'},
	{"syslog-priority", required_argument, nullptr, 's'},
	{"syslog-facility", required_argument, nullptr, 'l'},
	{"syslog-tag", required_argument, nullptr, 'T'},
	{"version", no_argument, nullptr, 'V'},
	{"kill-timeout", required_argument, nullptr, 'k'},
	{"process-group", no_argument, nullptr, 'g'},
	{"restart-backoff", required_argument, nullptr, 'b'},
	{"exit-status", no_argument, nullptr, 'e'},
	{"timestamps", no_argument, nullptr, 'd'},
	{"foreground", no_argument, nullptr, 'F'},
	{"wait-ready", required_argument, nullptr, 'w'},
	{"ready-timeout", required_argument, nullptr, 'W'},
	{"notify-fd", required_argument, nullptr, 'n'},
	{"rotate", required_argument, nullptr, 'Z'},
	{"restart-limit", required_argument, nullptr, 'L'},
	{"status-file", required_argument, nullptr, 'a'},
	{"status", required_argument, nullptr, 'Q'},
	{"stop-signal", required_argument, nullptr, 'K'},
	{"help", no_argument, nullptr, 'h'},
	{nullptr, 0, nullptr, 0},
};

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

void set_output_mask(const char *text, supervisor_state *state)
{
	int mask = 0;
	if (!convert_int(text, 10, &mask) || mask < 0 || mask > 3)
		errx(6, "unrecognized listening mask");
	state->output_mask = mask;
}

void set_restart_delay(const char *text, supervisor_state *state)
{
	state->restart = true;
	int delay = 0;
	if (!convert_int(text, 0, &delay) || delay <= 0)
		errx(6, "invalid restart delay");
	state->restart_delay_secs = delay;
}

void set_kill_timeout(const char *text, supervisor_state *state)
{
	int secs = 0;
	if (!convert_int(text, 0, &secs) || secs <= 0)
		errx(6, "invalid kill timeout");
	state->kill_timeout_secs = secs;
}

/* Whether it is not below the restart delay can only be told once every option is read. */
void set_restart_backoff(const char *text, supervisor_state *state)
{
	state->restart = true;
	int secs = 0;
	if (!convert_int(text, 0, &secs) || secs <= 0)
		errx(6, "invalid restart backoff");
	state->restart_backoff_max_secs = secs;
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

void set_ready_mode(const char *text, supervisor_state *state)
{
	constexpr std::string_view FD_PREFIX = "fd:";
	std::string_view mode = text;
	if (mode == "notify") {
		state->ready_mode = READY_NOTIFY;
		return;
	}
	if (!mode.starts_with(FD_PREFIX) || !convert_descriptor(text + FD_PREFIX.size(), &state->ready_fd))
		errx(6, "invalid readiness mode");
	state->ready_mode = READY_FD;
}

void set_ready_timeout(const char *text, supervisor_state *state)
{
	int secs = 0;
	if (!convert_int(text, 0, &secs) || secs <= 0)
		errx(6, "invalid ready timeout");
	state->ready_timeout_secs = secs;
}

/* The descriptor must be open now: it was handed to this program by whoever waits on it. */
void set_notify_fd(const char *text, supervisor_state *state)
{
	int fd = -1;
	if (!convert_descriptor(text, &fd) || fcntl(fd, F_GETFD) == -1)
		errx(6, "invalid notify descriptor");
	state->notify_fd = fd;
}

/* The largest rotation size: what a file offset can hold. */
constexpr std::uint64_t ROTATE_SIZE_MAX = INT64_MAX;
constexpr std::uint64_t ROTATE_COUNT_DEFAULT = 10;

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

/* The bytes of one unit of a rotation size's suffix; 0 for no suffix. */
std::uint64_t size_unit(char suffix)
{
	switch (suffix) {
	case 'k':
		return std::uint64_t{1} << 10;
	case 'M':
		return std::uint64_t{1} << 20;
	case 'G':
		return std::uint64_t{1} << 30;
	default:
		return 0;
	}
}

/* SIZE[,COUNT]: SIZE in bytes, or in KiB, MiB or GiB with k, M or G; COUNT 10 unless given. */
void set_rotation(const char *text, supervisor_state *state)
{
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
		errx(6, "invalid rotation size");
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
void set_restart_limit(const char *text, supervisor_state *state)
{
	const char *slash = nullptr;
	const char *end = nullptr;
	int count = 0;
	int secs = 0;
	if (!convert_positive(text, &slash, &count) || *slash != '/' || count > RESTART_LIMIT_MAX ||
	    !convert_positive(slash + 1, &end, &secs) || *end != '\0')
		errx(6, "invalid restart limit");
	state->restart_limit_count = count;
	state->restart_limit_secs = secs;
}

/* A name with or without "SIG", or a number. */
void set_stop_signal(const char *text, supervisor_state *state)
{
	const char *end = nullptr;
	int signo = 0;
	if (!convert_positive(text, &end, &signo) || *end != '\0' || signo > SIGRTMAX) {
		const char *name = std::strncmp(text, "SIG", 3) == 0 ? text + 3 : text;
		signo = find_syslog_code(name, signal_rows);
	}
	if (signo <= 0)
		errx(6, "invalid stop signal");
	state->stop_signal = signo;
}

void set_syslog_priority(const char *name, supervisor_state *state)
{
	int priority = find_syslog_code(name, priority_table);
	if (priority == -1)
		errx(4, "unrecognized syslog priority");
	state->syslog_priority = priority;
	state->use_syslog = true;
}

void set_syslog_facility(const char *name, supervisor_state *state)
{
	int facility = find_syslog_code(name, facility_table);
	if (facility == -1)
		errx(5, "unrecognized syslog facility");
	state->syslog_facility = facility;
	state->use_syslog = true;
}

[[noreturn]] void print_version()
{
	std::fputs("tovrin " TOVRIN_VERSION "\n", stdout);
	std::exit(0);
}

/* Applies one option; returns whether it asks for a supervisor. */
bool apply_option(int letter, char *value, supervisor_state *state)
{
	switch (letter) {
	case 'c':
		state->no_chdir = 0;
		return false;
	case 'f':
		state->no_close = 0;
		return false;
	case 'H':
		state->reopen_on_sighup = true;
		return false;
	case 'S':
		state->use_syslog = true;
		return true;
	case 'p':
		state->child_pidfile = value;
		return true;
	case 'P':
		state->supervisor_pidfile = value;
		return true;
	case 'r':
		state->restart = true;
		return true;
	case 'u':
		state->user = value;
		return false;
	case 'o':
		state->output_file = value;
		return true;
	case 's':
		set_syslog_priority(value, state);
		return true;
	case 'l':
		set_syslog_facility(value, state);
		return true;
	case 't':
		state->title = value;
		return false;
	case 'm':
		set_output_mask(value, state);
		return false;
	case 'R':
		set_restart_delay(value, state);
		return true;
	case 'T':
		state->syslog_tag = value;
		state->use_syslog = true;
		return true;
	case 'd':
		state->timestamps = true;
		return false;
	case 'F':
		state->foreground = true;
		return true;
	case 'V':
		print_version();
	case 'k':
		set_kill_timeout(value, state);
		return false;
	case 'g':
		state->process_group = true;
		return false;
	case 'b':
		set_restart_backoff(value, state);
		return true;
	case 'e':
		state->exit_with_child_status = true;
		return false;
	case 'w':
		set_ready_mode(value, state);
		return true;
	case 'W':
		set_ready_timeout(value, state);
		return false;
	case 'n':
		set_notify_fd(value, state);
		return false;
	case 'Z':
		set_rotation(value, state);
		return false;
	case 'L':
		set_restart_limit(value, state);
		return false;
	case 'a':
		state->status_file = value;
		return true;
	case 'Q':
		state->status_query = value;
		return false;
	case 'K':
		set_stop_signal(value, state);
		return false;
	case 'h':
		print_usage(0);
	default:
		print_usage(1);
	}
}

} // namespace

const std::span<const syslog_code> priority_table{priority_rows};
const std::span<const syslog_code> facility_table{facility_rows};

const std::string_view usage_synopsis =
	"usage: tovrin [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
	"              [-u user] [-o output_file] [-t title]\n"
	"              [-l syslog_facility] [-s syslog_priority]\n"
	"              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
	"              [-V]\n"
	"              [-eg] [-k kill_timeout_secs] [-b restart_backoff_max_secs]\n"
	"              [-d]\n"
	"              [-F]\n"
	"              [-w ready_mode] [-W ready_timeout_secs] [-n notify_fd]\n"
	"              [-Z size[,count]]\n"
	"              [-a status_file] [-K stop_signal] [-L count/secs]\n"
	"              [-Q status_file]\n"
	"command arguments ...\n";

const std::string_view usage_options =
	"  --change-dir         -c         Change the current working directory to root\n"
	"  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
	"  --sighup             -H         Close and re-open output file on SIGHUP\n"
	"  --syslog             -S         Send output to syslog\n"
	"  --output-file        -o <file>  Append output of the child process to file\n"
	"  --output-mask        -m <mask>  What to send to syslog/file\n"
	"                                  1=stdout, 2=stderr, 3=both\n"
	"  --child-pidfile      -p <file>  Write PID of the child process to file\n"
	"  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
	"  --restart            -r         Restart child if it terminates (1 sec delay)\n"
	"  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
	"  --title              -t <title> Set the title of the supervisor process\n"
	"  --user               -u <user>  Drop privileges, run as given user\n"
	"  --syslog-priority    -s <prio>  Set syslog priority\n"
	"  --syslog-facility    -l <flty>  Set syslog facility\n"
	"  --syslog-tag         -T <tag>   Set syslog tag\n"
	"  --version            -V         Show the version\n"
	"  --kill-timeout       -k <N>     Kill child if it has not stopped after N sec\n"
	"  --process-group      -g         Signal and reap the child's process group\n"
	"  --restart-backoff    -b <MAX>   Double restart delay up to MAX sec on failure\n"
	"  --exit-status        -e         Exit with the status of the child\n"
	"  --timestamps         -d         Prefix file/stdout lines with UTC time\n"
	"  --foreground         -F         Supervise in the foreground, do not detach\n"
	"  --wait-ready         -w <mode>  Return once the child is ready: fd:N or notify\n"
	"  --ready-timeout      -W <N>     Stop a child not ready in N sec (default 60)\n"
	"  --notify-fd          -n <fd>    Write a newline to fd once the child is ready\n"
	"  --rotate             -Z <S[,N]> Rotate output file at S bytes, keep N\n"
	"  --status-file        -a <file>  Keep the supervisor's status in file\n"
	"  --stop-signal        -K <sig>   Stop the child with sig instead of TERM\n"
	"  --restart-limit      -L <N/S>   Give up after N ends of the child in S sec\n"
	"  --status             -Q <file>  Print status file, exit 0 if running\n"
	"  --help               -h         Show this help\n";

int find_syslog_code(const char *name, std::span<const syslog_code> table)
{
	for (const syslog_code &row : table) {
		if (row.name.empty())
			return row.value;
		if (row.name == name)
			return row.value;
	}
	return -1;
}

void print_usage(int exit_status)
{
	std::fwrite(usage_synopsis.data(), 1, usage_synopsis.size(), stderr);
	std::fwrite(usage_options.data(), 1, usage_options.size(), stderr);
	std::exit(exit_status);
}

void parse_options(int argc, char **argv, supervisor_state *state)
{
	int letter = 0;
	while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
		if (apply_option(letter, optarg, state))
			state->run_state = RUN_WATCH;
	}
	if (state->restart_backoff_max_secs != 0 && state->restart_backoff_max_secs < state->restart_delay_secs)
		errx(6, "invalid restart backoff");
	if (state->rotate_size != 0 && state->output_file == nullptr)
		errx(6, "rotation without an output file");
	if (state->restart_limit_count != 0 && !state->restart)
		errx(6, "restart limit without restart");
	/* A query starts nothing: it needs no command. */
	if (state->status_query != nullptr && optind >= argc)
		return;
	if (optind >= argc)
		print_usage(1);
	state->command_argv = argv + optind;
	if (state->title == nullptr)
		state->title = state->command_argv[0];
}
