// The host layer's process title: the arguments and the environment moved out of the area the
// title is written over, and the title as the process listing and the process name show it. The
// title belongs to the process, so every case runs in a child of its own.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using harness::in_child;
using harness::read_file;

/*
 * The arguments as the kernel laid them out (glibc hands them to constructors
 * too), copied before the test framework takes its own options out of them.
 */
int start_argc = 0;
char *start_args[64] = {};
char **start_argv = start_args;

__attribute__((constructor)) void keep_start_arguments(int argc, char **argv, char ** /* envp */)
{
	for (int i = 0; i < argc && i < 63; i++)
		start_args[i] = argv[i];
	start_argc = argc < 63 ? argc : 0;
}

std::vector<std::string> copy_of(char **strings, int count = -1)
{
	std::vector<std::string> out;
	for (int i = 0; strings[i] != nullptr && (count < 0 || i < count); i++)
		out.emplace_back(strings[i]);
	return out;
}

/* The listing's text: /proc/self/cmdline up to its first zero byte. */
std::string listed_title()
{
	std::string cmdline = read_file("/proc/self/cmdline").value_or("");
	return cmdline.substr(0, cmdline.find('\0'));
}

std::string process_name()
{
	std::string comm = read_file("/proc/self/comm").value_or("");
	if (!comm.empty() && comm.back() == '\n')
		comm.pop_back();
	return comm;
}

std::string expect_equal(const std::string &what, const std::string &got, const std::string &want)
{
	return got == want ? "" : what + ": \"" + got + "\", expected \"" + want + "\"\n";
}

class CompatSetproctitle : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_GT(start_argc, 0);
		ASSERT_NE(start_argv, nullptr);
	}
};

TEST_F(CompatSetproctitle, InitMovesArgumentsAndEnvironmentKeepsTheirText)
{
	EXPECT_EQ(in_child([] {
		std::vector<std::string> args = copy_of(start_argv, start_argc);
		std::vector<std::string> env = copy_of(environ);
		const char *area_start = start_argv[0];
		size_t area_size = read_file("/proc/self/cmdline").value_or("").size();
		setproctitle_init(start_argc, start_argv);
		std::string problems;
		for (int i = 0; i < start_argc; i++) {
			problems += expect_equal("argument " + std::to_string(i), start_argv[i], args[static_cast<size_t>(i)]);
			if (start_argv[i] >= area_start && start_argv[i] < area_start + area_size)
				problems += "argument " + std::to_string(i) + " still points into the title's area\n";
		}
		const char *slash = std::strrchr(args[0].c_str(), '/');
		problems += expect_equal("short name", program_invocation_short_name,
					 slash == nullptr ? args[0] : std::string(slash + 1));
		/* A long title takes the environment's room too: the environment must be elsewhere by then. */
		setproctitle("-%s", std::string(area_size + 4096, 't').c_str());
		for (int i = 0; i < start_argc; i++)
			problems += expect_equal("argument " + std::to_string(i) + " after a long title", start_argv[i],
						 args[static_cast<size_t>(i)]);
		problems += expect_equal("environment after a long title",
					 std::to_string(copy_of(environ) == env), "1");
		return problems;
	}),
		  "");
}

TEST_F(CompatSetproctitle, TitleIsWhatTheListingAndTheProcessNameShow)
{
	EXPECT_EQ(in_child([] {
		setproctitle_init(start_argc, start_argv);
		std::string problems;
		setproctitle("%s[%d]", "work", 42);
		problems += expect_equal("listing", listed_title(), std::string(program_invocation_short_name) + ": work[42]");
		problems += expect_equal("name", process_name(), "work[42]");
		/* A leading dash: the title alone, without the program's name. */
		setproctitle("-%s", "plain title");
		problems += expect_equal("listing of a plain title", listed_title(), "plain title");
		problems += expect_equal("name of a plain title", process_name(), "plain title");
		/* Shorter again: nothing of the longer title, nor of the arguments, is left in the listing. */
		setproctitle("-ab");
		problems += expect_equal("listing of a shorter title", read_file("/proc/self/cmdline").value_or(""),
					 std::string("ab", 3));
		/* The kernel keeps 15 bytes of a name. */
		setproctitle("-%s", "a-name-of-twenty-bytes");
		problems += expect_equal("name of a long title", process_name(), "a-name-of-twent");
		return problems;
	}),
		  "");
}

TEST_F(CompatSetproctitle, LongTitleFillsTheArgumentsAndTheEnvironmentAndNoMore)
{
	EXPECT_EQ(in_child([] {
		size_t argument_room = read_file("/proc/self/cmdline").value_or("").size();
		size_t environment_room = read_file("/proc/self/environ").value_or("").size();
		setproctitle_init(start_argc, start_argv);
		std::string title(argument_room + environment_room + 1000, 'x');
		for (size_t i = 0; i < title.size(); i++)
			title[i] = static_cast<char>('a' + i % 26);
		setproctitle("-%s", title.c_str());
		std::string shown = listed_title();
		std::string problems;
		if (shown.size() < argument_room)
			problems += "the title kept to the arguments' room (" + std::to_string(shown.size()) + " bytes)\n";
		if (shown.size() > argument_room + environment_room - 1)
			problems += "the title ran past the environment's room\n";
		if (title.compare(0, shown.size(), shown) != 0)
			problems += "the listing is not the start of the title\n";
		return problems;
	}),
		  "");
}

TEST_F(CompatSetproctitle, TitleBeforeInitChangesNothing)
{
	EXPECT_EQ(in_child([] {
		std::string before = read_file("/proc/self/cmdline").value_or("");
		setproctitle("-%s", "too early");
		return expect_equal("listing", read_file("/proc/self/cmdline").value_or(""), before);
	}),
		  "");
}

} // namespace
