/*
 * The entry routine: everything that can fail at start is done while the
 * caller still waits, then the process detaches (or, with -F, stays where it
 * was started) and either becomes the command or stays as its supervisor.
 */
#include "launch.h"
#include "listen.h"
#include "options.h"
#include "output_file.h"
#include "own_lines.h"
#include "ready.h"
#include "readiness.h"
#include "sink.h"
#include "status.h"
#include "supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

/* What the detach's /dev/null redirection would hit must not be a descriptor we open. */
void open_standard_descriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
			int null_fd = open("/dev/null", O_RDWR);
			if (null_fd == -1)
				err(1, "/dev/null");
			if (null_fd != fd)
				errx(1, "/dev/null: opened as descriptor %d, not %d", null_fd, fd);
		}
	}
}

bool relative(const char *path)
{
	return path != nullptr && path[0] != '/';
}

/* A relative name must still name its file when -c has left the directory. */
void keep_start_dir(supervisor_state *state)
{
	if (state->no_chdir != 0 ||
	    !(relative(state->output_file) || relative(state->error_file) || relative(state->status_file) ||
	      listen_names_relative_file(state)))
		return;
	state->start_dir_fd = open(".", O_SEARCH | O_DIRECTORY | O_CLOEXEC);
	if (state->start_dir_fd == -1)
		err(7, "open %s",
		    relative(state->output_file)   ? state->output_file
		    : relative(state->error_file)  ? state->error_file
		    : relative(state->status_file) ? state->status_file
						   : ".");
}

/*
 * -f: nothing of the caller's but the three standard streams is passed on,
 * to the supervisor or to the command. Done before the program opens
 * descriptors of its own. Without -f, what the caller passes stays open:
 * a service manager hands listening sockets on that way.
 */
/* -n's descriptor is the manager's, handed to us on purpose, and so are the sockets of socket activation: they stay. */
void close_inherited_descriptors(const supervisor_state *state)
{
	if (state->no_close != 0)
		return;
	int keep = state->notify_fd;
	int first = first_unpassed_descriptor(state);
	if (keep < first) {
		closefrom(first);
		return;
	}
	for (int fd = first; fd < keep; fd++)
		close(fd);
	closefrom(keep + 1);
}

/*
 * What a file option names, as far as it can be told before anything is
 * opened: the file itself where there is one (links followed), else its
 * directory and its last component.
 */
struct named_file {
	const char *option = nullptr;
	const char *path = nullptr;
	bool exists = false;
	bool known = false;
	struct stat st {};
	const char *last = nullptr;
};

/* Apart, so that only a name with a directory part takes the stack as deep as its copy. */
[[gnu::noinline]] bool stat_directory_of(const char *path, const char *slash, struct stat *st)
{
	char directory[PATH_MAX];
	std::size_t len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (len >= sizeof directory)
		return false;
	std::memcpy(directory, path, len);
	directory[len] = '\0';
	return stat(directory, st) == 0;
}

void identify(named_file *file)
{
	if (stat(file->path, &file->st) == 0) {
		file->exists = file->known = true;
		return;
	}
	const char *slash = std::strrchr(file->path, '/');
	file->last = slash != nullptr ? slash + 1 : file->path;
	file->known = slash != nullptr ? stat_directory_of(file->path, slash, &file->st) : stat(".", &file->st) == 0;
}

bool same_file(const named_file &a, const named_file &b)
{
	if (std::strcmp(a.path, b.path) == 0)
		return true;
	return a.known && b.known && a.exists == b.exists && a.st.st_dev == b.st.st_dev &&
	       a.st.st_ino == b.st.st_ino && (a.exists || std::strcmp(a.last, b.last) == 0);
}

/*
 * Every file option names a file of its own: a status file in a pid file's
 * place would replace its lock (a second start would run), an output file
 * that is a pid file or the status file would lose its lines to an
 * unlinked file. Told by name and by device and inode, before anything is
 * opened or created. Apart from main: its look at each file would stay in
 * main's frame, under the supervisor's whole life, and take the stack a
 * page deeper.
 */
[[gnu::noinline]] void check_distinct_files(const supervisor_state *state)
{
	named_file files[] = {{"-o", state->output_file}, {"-O", state->error_file}, {"-p", state->child_pidfile},
			      {"-P", state->supervisor_pidfile}, {"-a", state->status_file}};
	for (named_file &file : files) {
		if (file.path != nullptr && file.path[0] != '\0')
			identify(&file);
	}
	for (std::size_t i = 0; i < std::size(files); i++) {
		for (std::size_t j = i + 1; j < std::size(files); j++) {
			if (files[i].path != nullptr && files[j].path != nullptr && files[i].path[0] != '\0' &&
			    same_file(files[i], files[j]))
				errx(6, "%s and %s name the same file", files[i].option, files[j].option);
		}
	}
}

/*
 * The child's streams and the sinks they feed. One pipe takes what the
 * mask names, into the first sink (-o's file, or standard output where
 * that is a sink). Standard error gets a pipe of its own where it has a
 * file (-O, the second sink) or a priority (-E) of its own and standard
 * output is relayed too; with standard error alone, the one pipe takes it.
 */
void lay_out_streams(supervisor_state *state)
{
	bool error_apart = state->error_file != nullptr || state->error_priority != -1;
	int error_sink = state->error_file != nullptr ? 1 : 0;
	state->byte_sink_count = state->error_file != nullptr ? 2 : 1;
	state->byte_sinks[1].path = state->error_file;
	state->streams[0].priority = state->syslog_priority;
	if (!error_apart || (state->output_mask & 2) == 0)
		return;
	child_stream *error = &state->streams[0];
	if (state->output_mask == 3) {
		state->stream_count = 2;
		error = &state->streams[1];
	}
	error->sink = error_sink;
	error->priority = state->error_priority != -1 ? state->error_priority : state->syslog_priority;
}

/* An output file by its sink's name, as the start opens it: any failure ends the start with status 7. */
void open_output_sink(supervisor_state *state, byte_sink *sink)
{
	/* A FIFO is refused before an open that would wait for its reader. */
	if (!rotatable_output_file(state, sink, -1))
		errx(7, "cannot rotate %s: not a regular file", sink->path);
	sink->fd = open_output_file(state, sink, 0, &sink->shared_socket);
	if (sink->fd == -1)
		err(7, "open %s", sink->path);
	if (!rotatable_output_file(state, sink, sink->fd))
		errx(7, "cannot rotate %s: not a regular file", sink->path);
	output_file_taken(state, sink, sink->fd);
}

/* -o's file is the first byte sink, -O's the second. */
void open_output(supervisor_state *state)
{
	state->byte_sinks[0].path = state->output_file;
	lay_out_streams(state);
	for (int i = 0; i < state->byte_sink_count; i++) {
		if (state->byte_sinks[i].path != nullptr)
			open_output_sink(state, &state->byte_sinks[i]);
	}
}

/* A held pid file: the holder, and which file it holds, since killing the child's holder only restarts it. */
[[noreturn]] void already_running(pid_t holder_pid, const char *which, const char *path)
{
	errx(3, "process already running, pid: %d (%s pid file %s)", static_cast<int>(holder_pid), which, path);
}

void open_pidfiles(supervisor_state *state)
{
	pid_t holder_pid = -1;
	if (state->child_pidfile != nullptr) {
		state->child_pidfile_handle = pidfile_open(state->child_pidfile, 0600, &holder_pid);
		if (state->child_pidfile_handle == nullptr) {
			if (errno == EEXIST)
				already_running(holder_pid, "child", state->child_pidfile);
			err(2, "pidfile ``%s''", state->child_pidfile);
		}
	}
	if (state->supervisor_pidfile != nullptr) {
		state->supervisor_pidfile_handle = pidfile_open(state->supervisor_pidfile, 0600, &holder_pid);
		if (state->supervisor_pidfile_handle == nullptr) {
			int saved = errno;
			pidfile_remove(state->child_pidfile_handle);
			state->child_pidfile_handle = nullptr;
			errno = saved;
			if (errno == EEXIST)
				already_running(holder_pid, "supervisor", state->supervisor_pidfile);
			err(2, "ppidfile ``%s''", state->supervisor_pidfile);
		}
	}
}

[[noreturn]] void print_usage(int exit_status)
{
	std::fwrite(usage_synopsis.data(), 1, usage_synopsis.size(), stderr);
	std::fwrite(usage_options.data(), 1, usage_options.size(), stderr);
	exit(exit_status);
}

/* A run that the command line alone decides: its message, the usage text or the version, and its status. */
[[noreturn]] void end_at_command_line(const parse_result &parsed)
{
	int head = static_cast<int>(parsed.message_head.size());
	int word = static_cast<int>(parsed.message_word.size());
	int tail = static_cast<int>(parsed.message_tail.size());
	if (parsed.verdict == PARSE_VERSION) {
		std::fwrite(version_line.data(), 1, version_line.size(), stdout);
		exit(0);
	}
	if (parsed.verdict == PARSE_ERROR)
		errx(parsed.exit_status, "%.*s%.*s%.*s", head, parsed.message_head.data(), word,
		     parsed.message_word.data(), tail, parsed.message_tail.data());
	if (head > 0)
		warnx("%.*s%.*s%.*s", head, parsed.message_head.data(), word, parsed.message_word.data(), tail,
		      parsed.message_tail.data());
	print_usage(parsed.exit_status);
}

[[noreturn]] void detach_failed(supervisor_state *state, const char *what)
{
	report_start_failure(state, "%s", what);
	exit(end_run(state));
}

/* Points descriptors 0 to 2 at /dev/null, as the detach does; false on failure. */
bool point_standard_streams_at_null()
{
	int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null_fd == -1)
		return false;
	struct stat null_status {};
	bool ok = fstat(null_fd, &null_status) == 0;
	if (ok && !S_ISCHR(null_status.st_mode)) {
		errno = ENODEV;
		ok = false;
	}
	for (int fd = STDIN_FILENO; ok && fd <= STDERR_FILENO; fd++)
		ok = dup2(null_fd, fd) != -1;
	int saved = errno;
	close(null_fd);
	errno = saved;
	return ok;
}

/*
 * -F: what the detach does to the process, without its fork and new
 * session: the process that was started stays the supervisor.
 */
void stay_in_foreground(supervisor_state *state)
{
	if (state->no_chdir == 0 && chdir("/") == -1)
		detach_failed(state, "chdir");
	if (state->no_close == 0 && !point_standard_streams_at_null())
		detach_failed(state, "/dev/null");
}

void detach(supervisor_state *state)
{
	if (state->foreground) {
		stay_in_foreground(state);
		return;
	}
	if (!prepare_caller_wait(state))
		detach_failed(state, "pipe");
	if (daemon(state->no_chdir, state->no_close) == -1)
		detach_failed(state, "daemon");
}

/* A supervisor whose pid is not in its pid file would be taken for a stale one. */
void write_supervisor_pid(supervisor_state *state)
{
	if (pidfile_write(state->supervisor_pidfile_handle) == -1) {
		report_start_failure(state, "ppidfile ``%s''", state->supervisor_pidfile);
		exit(end_run(state));
	}
}

} // namespace

int main(int argc, char **argv)
{
	supervisor_state state;
	open_standard_descriptors();
	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	setproctitle_init(argc, argv);
	name_own_lines(&state, argv[0]);
	parse_result parsed = parse_options(argc, argv, &state);
	if (parsed.verdict != PARSE_RUN)
		end_at_command_line(parsed);
	if (state.status_query != nullptr)
		query_status(state.status_query);
	take_passed_sockets(&state);
	close_inherited_descriptors(&state);
	reserve_listen_descriptors(&state);
	check_distinct_files(&state);
	prepare_readiness(&state);

	keep_start_dir(&state);
	open_output(&state);
	check_status_file(&state);
	if (state.use_syslog)
		open_log(&state, _PATH_LOG);
	open_pidfiles(&state);
	open_listen_sockets(&state);
	detach(&state);
	if (!state.supervised)
		exec_command(&state);
	write_supervisor_pid(&state);
	return run_supervisor(&state);
}
