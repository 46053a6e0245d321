/* Each stream where it belongs, by the built binary: standard error in a file of its own (-O) or at a
 * priority of its own (-E), a line's own level (-x), the supervisor's lines in the file (-v), and the
 * mode and group of the files it creates (-M). */
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <grp.h>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

/* Lines of every length up to past two pieces, numbered, each begun with tag. */
std::string lines_of_many_lengths(const std::string &tag, int count)
{
	std::string text;
	for (int i = 0; i < count; i++) {
		size_t length = i % 7 == 0 ? 5000 + static_cast<size_t>(i) : static_cast<size_t>(i % 200);
		text += tag + std::to_string(i) + " " + std::string(length, static_cast<char>('a' + i % 26)) + "\n";
	}
	return text;
}

/* The command that writes file out to standard output and file err to standard error at once. */
std::vector<std::string> both_at_once(const std::string &out, const std::string &err)
{
	return {"sh", "-c", "cat '" + out + "' & cat '" + err + "' >&2; wait"};
}

bool file_exists(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0;
}

std::string file_text(const std::string &path)
{
	return read_file(path).value_or("<missing " + path + ">");
}

/* text without its lines that begin with "tovrin: " (after a stamp, if stamped). */
std::string without_own_lines(const std::string &text, bool stamped = false)
{
	std::string kept;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		end = end == std::string::npos ? text.size() : end + 1;
		std::string line = text.substr(at, end - at);
		size_t head = stamped && line.size() > 28 ? 28 : 0;
		if (line.compare(head, 8, "tovrin: ") != 0)
			kept += line;
		at = end;
	}
	return kept;
}

/* The lines of text that begin with "tovrin: " (after a stamp, if stamped), without the stamp. */
std::vector<std::string> own_lines_in(const std::string &text, bool stamped = false)
{
	std::vector<std::string> own;
	for (const std::string &line : lines_of(text)) {
		size_t head = stamped && line.size() > 28 ? 28 : 0;
		if (line.compare(head, 8, "tovrin: ") == 0)
			own.push_back(line.substr(head));
	}
	return own;
}

const std::regex STAMP(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");

class Streams : public binary_test<::testing::Test> {};

/* ---- -O ---- */

/*
 * Under load, with the two streams written at once and fast, lines past a
 * piece among them: each file gets exactly its stream, in order; with -o
 * the output file gets only standard output, without it standard output does.
 */
TEST_F(Streams, EachStreamExactInItsOwnFile)
{
	const std::string out_text = lines_of_many_lengths("out ", 3000);
	const std::string err_text = lines_of_many_lengths("err ", 3000);
	write_file(dir / "out.src", out_text);
	write_file(dir / "err.src", err_text);

	outcome both = run(concat({"-F", "-o", dir / "out", "-O", dir / "err", "--"},
				  both_at_once(dir / "out.src", dir / "err.src")),
			   {}, 60s);
	EXPECT_TRUE(both.exited);
	EXPECT_EQ(both.status, 1) << both.err;
	EXPECT_TRUE(file_text(dir / "out") == out_text) << "standard output's file is not its stream";
	EXPECT_TRUE(file_text(dir / "err") == err_text) << "standard error's file is not its stream";

	outcome to_stdout = run(concat({"-F", "-O", dir / "err2", "--"}, both_at_once(dir / "out.src", dir / "err.src")),
				{}, 60s);
	EXPECT_EQ(to_stdout.status, 1) << to_stdout.err;
	EXPECT_TRUE(to_stdout.out == out_text) << "standard output is not standard output's stream";
	EXPECT_TRUE(file_text(dir / "err2") == err_text);
	EXPECT_EQ(to_stdout.err, "");
}

/* Without -O and -E both streams share one pipe: their order is the child's, as before. */
TEST_F(Streams, WithoutTheNewOptionsTheStreamsKeepTheChildsOrder)
{
	outcome o = run({"-F", "-o", dir / "out", "--", "sh", "-c",
			 "for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done"});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(file_text(dir / "out"), "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");
}

/* With standard error alone in the mask, -O's file takes it on the one pipe, and -o's file gets nothing. */
TEST_F(Streams, StandardErrorAloneGoesToTheErrorFile)
{
	outcome o = run({"-F", "-m", "2", "-o", dir / "out", "-O", dir / "err", "--", "sh", "-c",
			 "echo o1; echo e1 >&2; echo o2; echo e2 >&2"});
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(file_text(dir / "out"), "");
	EXPECT_EQ(file_text(dir / "err"), "e1\ne2\n");
	EXPECT_EQ(o.out, "o1\no2\n") << "standard output, not captured, stays the caller's";
}

/* -Z: each file rotates at its own size into its own kept names, each cut at a line's end. */
TEST_F(Streams, EachFileRotatesOnItsOwn)
{
	std::string out_text, err_text;
	for (int i = 0; i < 200; i++) {
		out_text += "out line " + std::to_string(i) + "\n";
		err_text += "error line number " + std::to_string(i) + " of the second stream\n";
	}
	write_file(dir / "out.src", out_text);
	write_file(dir / "err.src", err_text);
	outcome o = run(concat({"-F", "-Z", "1k,20", "-o", dir / "out", "-O", dir / "err", "--"},
			       both_at_once(dir / "out.src", dir / "err.src")));
	EXPECT_EQ(o.status, 1) << o.err;
	for (const auto &[name, text] : std::map<std::string, std::string>{{"out", out_text}, {"err", err_text}}) {
		SCOPED_TRACE(name);
		std::string joined;
		int kept = 0;
		for (int n = 20; n >= 0; n--) {
			std::string path = dir / (n == 0 ? name : name + "." + std::to_string(n));
			auto part = read_file(path);
			if (!part)
				continue;
			kept++;
			EXPECT_LE(part->size(), 1024u) << path;
			EXPECT_TRUE(part->empty() || part->back() == '\n') << path << " is not cut at a line's end";
			joined += *part;
		}
		EXPECT_GT(kept, 2) << "no rotation";
		EXPECT_EQ(joined, text);
	}
}

/* -H: SIGHUP opens both files again by their names; each line is in one file, whole. */
TEST_F(Streams, HangupReopensBothFiles)
{
	const std::string go = dir / "go";
	started s = start_supervisor({"-H", "-o", dir / "out", "-O", dir / "err", "--", "sh", "-c",
				      "echo a; echo A >&2; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo b; echo B >&2"},
				     dir / "sup.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return file_text(dir / "out") == "a\n" && file_text(dir / "err") == "A\n"; }));
	std::filesystem::rename(dir / "out", dir / "out.old");
	std::filesystem::rename(dir / "err", dir / "err.old");
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(wait_until([&] { return file_exists(dir / "out") && file_exists(dir / "err"); }))
		<< "the files were not opened again";
	write_file(go, "");
	expect_normal_end(s.supervisor, {dir / "sup.pid"});
	EXPECT_EQ(file_text(dir / "out.old"), "a\n");
	EXPECT_EQ(file_text(dir / "err.old"), "A\n");
	EXPECT_EQ(file_text(dir / "out"), "b\n");
	EXPECT_EQ(file_text(dir / "err"), "B\n");
}

/* -d: every line of both files starts with its stamp, and behind the stamps each is its stream. */
TEST_F(Streams, StampsInBothFiles)
{
	outcome o = run({"-F", "-d", "-o", dir / "out", "-O", dir / "err", "--", "sh", "-c",
			 "echo o1; echo e1 >&2; echo o2; echo e2 >&2"});
	EXPECT_EQ(o.status, 1) << o.err;
	for (const auto &[name, want] :
	     std::map<std::string, std::vector<std::string>>{{"out", {"o1", "o2"}}, {"err", {"e1", "e2"}}}) {
		SCOPED_TRACE(name);
		std::vector<std::string> lines = lines_of(file_text(dir / name));
		ASSERT_EQ(lines.size(), want.size());
		for (size_t i = 0; i < lines.size(); i++) {
			EXPECT_TRUE(std::regex_search(lines[i], STAMP)) << lines[i];
			EXPECT_EQ(lines[i].substr(28), want[i]);
		}
	}
}

/* ---- What is refused ---- */

struct refusal_case {
	const char *name;
	std::vector<std::string> options;
	int status;
	std::string message;
};

void PrintTo(const refusal_case &c, std::ostream *os)
{
	*os << c.name;
}

class StreamRefusals : public binary_test<::testing::TestWithParam<refusal_case>> {};

TEST_P(StreamRefusals, EachBadValueHasItsMessageAndStatus)
{
	const refusal_case &c = GetParam();
	std::vector<std::string> args;
	for (const std::string &option : c.options)
		args.push_back(option.find("DIR") == 0 ? dir / option.substr(4) : option);
	outcome o = run(concat(concat({"-F"}, args), {"--", "true"}));
	EXPECT_TRUE(o.exited);
	EXPECT_EQ(o.status, c.status);
	EXPECT_EQ(o.err, "tovrin: " + c.message + "\n");
	EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
	Values, StreamRefusals,
	::testing::Values(
		refusal_case{"ErrorFileWithoutStandardError", {"-m", "1", "-O", "DIR/err"}, 6,
			     "error file without standard error in the output mask"},
		refusal_case{"ErrorFileWithNothingCaptured", {"-m", "0", "-O", "DIR/err"}, 6,
			     "error file without standard error in the output mask"},
		refusal_case{"ErrorFileIsTheOutputFile", {"-o", "DIR/same", "-O", "DIR/same"}, 6,
			     "-o and -O name the same file"},
		refusal_case{"UnknownErrorPriority", {"-E", "loud"}, 4, "unrecognized syslog priority"},
		refusal_case{"InternalPriorityName", {"-E", "none"}, 4, "unrecognized syslog priority"},
		refusal_case{"ModePastReadAndWrite", {"-M", "0667"}, 6, "invalid file mode"},
		refusal_case{"ModeWithSetId", {"-M", "4600"}, 6, "invalid file mode"},
		refusal_case{"ModeNotOctal", {"-M", "0648"}, 6, "invalid file mode"},
		refusal_case{"ModeEmpty", {"-M", ""}, 6, "invalid file mode"},
		refusal_case{"ModeInWords", {"-M", "rw-r-----"}, 6, "invalid file mode"},
		refusal_case{"ModeWithoutGroup", {"-M", ":adm"}, 6, "invalid file mode"},
		refusal_case{"UnknownGroup", {"-M", "0640:no-such-group-here"}, 6, "unknown group"},
		refusal_case{"EmptyGroup", {"-M", "0640:"}, 6, "unknown group"}),
	by_name());

/* The message of an error file that cannot be opened is -o's: "open FILE: reason". */
TEST_F(Streams, ErrorFileThatCannotBeOpenedIsNamed)
{
	outcome o = run({"-F", "-O", dir / "none/err", "--", "true"});
	EXPECT_EQ(o.status, 7);
	EXPECT_EQ(o.err, "tovrin: open " + dir / "none/err" + ": No such file or directory\n");
}

/* ---- -M ---- */

struct stat stat_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st;
}

/* The mode is set on the open file: the umask takes nothing from it; an existing file keeps its own. */
TEST_F(Streams, ModeOfCreatedFilesDespiteTheUmask)
{
	mode_t old = umask(027);
	outcome o = run({"-F", "-M", "0666", "-o", dir / "out", "-O", dir / "err", "--", "true"});
	write_file(dir / "kept", "");
	chmod((dir / "kept").c_str(), 0604);
	outcome existing = run({"-F", "-M", "0660", "-o", dir / "kept", "--", "echo", "x"});
	outcome plain = run({"-F", "-o", dir / "plain", "--", "true"});
	umask(old);
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(stat_of(dir / "out").st_mode & 07777, 0666u);
	EXPECT_EQ(stat_of(dir / "err").st_mode & 07777, 0666u);
	EXPECT_EQ(existing.status, 1) << existing.err;
	EXPECT_EQ(stat_of(dir / "kept").st_mode & 07777, 0604u) << "an existing file's mode was changed";
	EXPECT_EQ(file_text(dir / "kept"), "x\n");
	EXPECT_EQ(plain.status, 1);
	EXPECT_EQ(stat_of(dir / "plain").st_mode & 07777, 0600u & ~027u) << "without -M, as before";
}

/* A group by number: one this process is in, so that no root is needed. */
TEST_F(Streams, GroupByNumber)
{
	std::string group = std::to_string(getegid());
	outcome o = run({"-F", "-M", "0640:" + group, "-o", dir / "out", "--", "true"});
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(stat_of(dir / "out").st_gid, getegid());
	EXPECT_EQ(stat_of(dir / "out").st_mode & 07777, 0640u);
}

/* Test users are made with the system's tools, which may find the password file locked by a neighbour. */
std::unique_ptr<temporary_user> make_user(const std::string &name, const std::vector<std::string> &groups)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		auto user = std::make_unique<temporary_user>(name, "/bin/sh", groups);
		if (user->ok())
			return user;
	}
	return nullptr;
}

class FileGroup : public binary_test<::testing::Test> {
protected:
	void TearDown() override
	{
		reap_everything();
		user.reset();
	}
	std::unique_ptr<temporary_user> user;
};

/*
 * As root with -u: the file created at the start, the new file of a
 * rotation and the file of a reopen get the mode and group, and the
 * service's user, a member of the group only, reads its log through it.
 */
TEST_F(FileGroup, CreatedRotatedAndReopenedFilesReadableByTheServicesGroup)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a file another group and switching users need root";
	user = make_user("tvstrm", {"tvstrmlog"});
	if (!user)
		GTEST_SKIP() << "useradd could not create a test user";
	const struct group *gr = getgrnam("tvstrmlog");
	ASSERT_NE(gr, nullptr);
	gid_t gid = gr->gr_gid;
	chmod(dir.path().c_str(), 0711);
	const std::string out = dir / "out", go = dir / "go", seen = dir / "seen";
	write_file(seen, "");
	chmod(seen.c_str(), 0666);
	/*
	 * The child writes a line, reads its own log once the line is there (the
	 * supervisor relays it in its own time), and after a rotation and a reopen
	 * writes again.
	 */
	std::string script = "echo first; while [ ! -s '" + out + "' ]; do sleep 0.02; done; cat '" + out + "' > '" +
			     seen + "' 2>&1; "
			     "while [ ! -e '" + go + "' ]; do sleep 0.02; done; "
			     "echo " + std::string(60, '0') + "; echo last";
	started s = start_supervisor({"-H", "-u", "tvstrm", "-M", "0640:tvstrmlog", "-Z", "64,3", "-o", out, "--",
				      "sh", "-c", script},
				     dir / "sup.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return file_text(seen) == "first\n"; }))
		<< "seen: " << file_text(seen) << "; the log: " << file_text(out) << "; the caller: " << s.caller.err()
		<< "; the supervisor " << (alive(s.supervisor) ? "runs" : "has ended");
	struct stat st = stat_of(out);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_gid, gid);
	EXPECT_EQ(st.st_uid, 0u);

	std::filesystem::rename(out, dir / "moved");
	kill(s.supervisor, SIGHUP);
	ASSERT_TRUE(wait_until([&] { return file_exists(out); })) << "no file after the reopen";
	st = stat_of(out);
	EXPECT_EQ(st.st_mode & 07777, 0640u) << "the reopened file";
	EXPECT_EQ(st.st_gid, gid) << "the reopened file";
	write_file(go, "");
	expect_normal_end(s.supervisor, {dir / "sup.pid"});
	/* 61 bytes fit in 64 after nothing, "last" does not: the rotation made the file "last" is in. */
	ASSERT_TRUE(file_exists(out + ".1"));
	EXPECT_EQ(file_text(out), "last\n");
	st = stat_of(out);
	EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rotated file";
	EXPECT_EQ(st.st_gid, gid) << "the rotated file";
}

/* A group the caller is not in is refused by the host: the file cannot be opened, status 7. */
TEST_F(FileGroup, AGroupTheCallerMayNotGiveStopsTheStart)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root may give a file any group";
	gid_t other = 0;
	if (getegid() == other)
		GTEST_SKIP() << "this user's group is group 0";
	outcome o = run({"-F", "-M", "0640:0", "-o", dir / "out", "--", "true"});
	EXPECT_EQ(o.status, 7);
	EXPECT_EQ(o.err, "tovrin: open " + dir / "out" + ": Operation not permitted\n");
	EXPECT_FALSE(file_exists(dir / "out")) << "the file made for it was left";
}

/* ---- -v ---- */

/* The end of a crashed child, in the file after its output, as on standard error. */
TEST_F(Streams, SupervisorLinesAfterACrash)
{
	for (bool stamped : {false, true}) {
		SCOPED_TRACE(stamped ? "with -d" : "without -d");
		const std::string out = dir / (stamped ? "stamped" : "plain");
		std::vector<std::string> args = {"-F", "-v", "-r", "-L", "2/60", "-o", out};
		if (stamped)
			args.push_back("-d");
		outcome o = run(concat(args, {"--", "sh", "-c", "echo working; kill -SEGV $$"}));
		EXPECT_EQ(o.status, 8) << o.err;
		std::string text = file_text(out);
		std::vector<std::string> own = own_lines_in(text, stamped);
		EXPECT_EQ(own, lines_of(o.err)) << text;
		ASSERT_EQ(own.size(), 2u) << text;
		EXPECT_NE(own[0].find("killed by signal"), std::string::npos) << own[0];
		EXPECT_EQ(without_own_lines(text, stamped).size(), (stamped ? 2 * 28 : 0) + 2 * std::string("working\n").size());
		if (stamped) {
			for (const std::string &line : lines_of(text))
				EXPECT_TRUE(std::regex_search(line, STAMP)) << line;
		}
	}
}

/* Without -v the file keeps only the child's bytes, as before. */
TEST_F(Streams, WithoutSupervisorLinesTheFileHasOnlyTheChildsBytes)
{
	outcome o = run({"-F", "-r", "-L", "2/60", "-o", dir / "out", "--", "sh", "-c", "echo working; exit 3"});
	EXPECT_EQ(o.status, 8);
	EXPECT_EQ(lines_of(o.err).size(), 2u) << o.err;
	EXPECT_EQ(file_text(dir / "out"), "working\nworking\n");
}

/*
 * A kill notice that comes while the child's long line is unfinished in
 * the file waits for the child's end, which ends that line first; into
 * -O's file when -O is given, and nothing of it in the other file; under
 * -d behind a stamp of its own.
 */
TEST_F(Streams, KillNoticeNeverInsideAnUnfinishedLine)
{
	const std::string long_part(5000, 'x');
	write_file(dir / "long", long_part);
	for (bool error_file : {false, true}) {
		for (bool stamped : {false, true}) {
			std::string name = std::string(error_file ? "O" : "o") + (stamped ? "d" : "");
			SCOPED_TRACE(name);
			const std::string out = dir / ("out-" + name), err = dir / ("err-" + name);
			std::vector<std::string> args = {"-F", "-v", "-k", "1", "-o", out};
			if (error_file) {
				args.push_back("-O");
				args.push_back(err);
			}
			if (stamped)
				args.push_back("-d");
			std::string redirect = error_file ? " >&2" : "";
			std::string script = "trap '' TERM; echo before" + redirect + "; cat '" + dir / "long" + "'" +
					     redirect + "; kill -TERM $PPID; sleep 30";
			outcome o = run(concat(args, {"--", "sh", "-c", script}), {}, 20s);
			EXPECT_EQ(o.status, 1) << o.err;
			std::vector<std::string> told = lines_of(o.err);
			ASSERT_EQ(told.size(), 1u) << o.err;
			EXPECT_NE(told[0].find("did not stop in 1 s: killed"), std::string::npos) << told[0];
			const std::string text = file_text(error_file ? err : out);
			if (!stamped) {
				EXPECT_EQ(text, "before\n" + long_part + "\n" + told[0] + "\n");
			} else {
				std::vector<std::string> lines = lines_of(text);
				ASSERT_EQ(lines.size(), 3u) << text;
				std::vector<std::string> bare;
				for (const std::string &line : lines) {
					EXPECT_TRUE(std::regex_search(line, STAMP)) << line.substr(0, 60);
					bare.push_back(line.substr(std::min<size_t>(28, line.size())));
				}
				EXPECT_EQ(bare, (std::vector<std::string>{"before", long_part, told[0]}));
				EXPECT_EQ(text.back(), '\n');
			}
			if (error_file) {
				EXPECT_EQ(file_text(out), "");
			}
		}
	}
}

/*
 * A warning about a sink (a reopen that fails) while the child's long line
 * is unfinished waits until the child ends the line, then comes whole.
 */
TEST_F(Streams, WarningWaitsForTheChildsLineToEnd)
{
	const std::string out = dir / "out", go = dir / "go";
	write_file(dir / "long", std::string(5000, 'y'));
	started s = start_supervisor({"-v", "-H", "-o", out, "--", "sh", "-c",
				      "cat '" + dir / "long" + "'; while [ ! -e '" + go +
					      "' ]; do sleep 0.02; done; echo ' end'; echo next"},
				     dir / "sup.pid");
	ASSERT_GT(s.supervisor, 0);
	ASSERT_TRUE(wait_until([&] { return file_size(out) >= 4095; }));
	std::filesystem::rename(out, dir / "old");
	std::filesystem::create_directory(out);
	kill(s.supervisor, SIGHUP);
	/* The warning is on standard error at once, and not in the file while the line is open. */
	ASSERT_TRUE(wait_until([&] { return s.caller.err().find("open ") != std::string::npos; })) << s.caller.err();
	EXPECT_EQ(file_text(dir / "old"), std::string(4095, 'y'));
	write_file(go, "");
	expect_normal_end(s.supervisor, {dir / "sup.pid"});
	const std::string text = file_text(dir / "old");
	EXPECT_EQ(without_own_lines(text), std::string(5000, 'y') + " end\nnext\n");
	std::vector<std::string> own = own_lines_in(text);
	ASSERT_EQ(own.size(), 1u) << text;
	EXPECT_EQ(own[0], "tovrin: open " + out + ": Is a directory");
}

/* A child that is not ready in time: the failure is told in the file. */
TEST_F(Streams, ReadinessFailureInTheFile)
{
	outcome o = run({"-F", "-v", "-w", "fd:3", "-W", "1", "-o", dir / "out", "--", "sh", "-c",
			 "echo starting; exec sleep 30"},
			{}, 20s);
	EXPECT_TRUE(o.exited);
	std::string text = file_text(dir / "out");
	EXPECT_EQ(without_own_lines(text), "starting\n");
	EXPECT_EQ(own_lines_in(text), lines_of(o.err)) << text;
	EXPECT_FALSE(own_lines_in(text).empty()) << text;
}

} // namespace
