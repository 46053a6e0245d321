/*
 * -H with -d: a SIGHUP while a line is in progress. The line ends in the
 * file it began in, the newline owed to a last child's unfinished line
 * included, and the file the reopen finds begins at a line's start, with a
 * stamp.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

using namespace harness;

namespace {

class ReopenMidLine : public ::testing::Test {
protected:
	void TearDown() override { reap_everything(); }
	scratch_dir dir;
};

/* The text of a stamped file with its stamps taken off, or a note of the first line without one. */
std::string bare(const std::string &path)
{
	std::string fault;
	std::string text = without_stamps(read_file(path).value_or("(missing)"), &fault);
	return fault.empty() ? text : "(" + fault + ")";
}

/*
 * Between two children, the first one's last line unfinished: a SIGHUP in
 * the pause. Whether the reopen finds the same file or a new one, the
 * unfinished line is ended where it began and the next child's first line
 * is a line of its own.
 */
TEST_F(ReopenMidLine, ASighupBetweenChildrenKeepsTheNewlineOwedToTheUnfinishedLine)
{
	struct row {
		const char *name;
		bool renamed; /* the file was moved away before the SIGHUP, as an outside rotator does */
	};
	const row rows[] = {{"the same file", false}, {"a new file", true}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const std::string out = dir / (std::string(r.renamed ? "renamed" : "same") + ".log");
		const std::string old = out + ".old";
		const std::string super_pid = dir / "s.pid", child_pid = dir / "c.pid";
		/* The child pid file is named here: the child may have ended (and emptied it) when the caller returns. */
		started s = start_supervisor({"-p", child_pid, "-o", out, "-d", "-H", "-r", "-R", "3", "--", "sh", "-c",
					      "printf 'first\\nunfinished'"},
					     super_pid);
		ASSERT_GT(s.supervisor, 0) << s.caller.err();
		/* The first child has ended, its unfinished line written: the pause. */
		ASSERT_TRUE(wait_until([&] {
			return bare(out) == "first\nunfinished" && read_file(child_pid).value_or("?").empty();
		})) << bare(out);
		if (r.renamed) {
			ASSERT_EQ(std::rename(out.c_str(), old.c_str()), 0);
		}
		signal_pid(s.supervisor, SIGHUP);
		ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
		/* The second child's first line is written. */
		ASSERT_TRUE(wait_until(
			[&] { return bare(out).find(r.renamed ? "first\n" : "first\nunfinished\nfirst\n") == 0; }, 10s))
			<< bare(out);
		stop_supervisor(s.supervisor);
		if (r.renamed) {
			EXPECT_EQ(bare(old), "first\nunfinished\n");
			EXPECT_EQ(bare(out).substr(0, 17), "first\nunfinished");
		} else {
			EXPECT_EQ(bare(out).substr(0, 27), "first\nunfinished\nfirst\nunfi");
		}
		std::cout << r.name << ": the unfinished line ended in the file it began in, the next child's first "
			  << "line stamped on a line of its own\n";
	}
}

/*
 * A line longer than a piece: its first piece is written, and a SIGHUP
 * comes before the rest. The rest follows into the old file; the new one
 * begins with the next line, stamped.
 */
TEST_F(ReopenMidLine, ALongLineBegunInTheOldFileEndsThere)
{
	const std::string out = dir / "f", old = dir / "f.old", half = dir / "half", super_pid = dir / "s.pid";
	const std::string head(5000, 'a');
	ASSERT_TRUE(write_file(dir / "head", head));
	std::string script = "cat '" + dir / "head" + "'; " + await(half) + "printf 'bbbb\\nnext\\n'";
	started s = start_supervisor({"-o", out, "-d", "-H", "--", "sh", "-c", script}, super_pid);
	ASSERT_GT(s.supervisor, 0) << s.caller.err();
	/* The stamp and the first piece are in the file; the rest of the line waits. */
	ASSERT_TRUE(wait_until([&] { return file_size(out) == static_cast<long long>(STAMP_LENGTH + RELAY_PIECE_MAX); }))
		<< file_size(out);
	ASSERT_EQ(std::rename(out.c_str(), old.c_str()), 0);
	signal_pid(s.supervisor, SIGHUP);
	ASSERT_TRUE(signal_taken(s.supervisor, SIGHUP));
	touch(half);
	expect_normal_end(s.supervisor, {super_pid});
	std::string kept = read_file(old).value_or("(missing)");
	EXPECT_TRUE(is_stamp(kept)) << kept.substr(0, 40);
	EXPECT_EQ(kept.substr(STAMP_LENGTH), head + "bbbb\n");
	EXPECT_EQ(bare(out), "next\n");
	EXPECT_EQ(s.caller.err(), "");
	std::cout << "a SIGHUP after " << STAMP_LENGTH + RELAY_PIECE_MAX << " bytes of a " << head.size() + 5
		  << "-byte line: all of it in the old file, the new one begins with a stamped line\n";
}

} // namespace
