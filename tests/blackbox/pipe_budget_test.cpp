/*
 * The pages of a user's pipes count against the host's soft limit; beyond
 * it, every new pipe of that user is made smaller than the default. Idle
 * supervisors of an unprivileged user must leave that user's new pipes
 * their default size.
 */
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace {

constexpr const char SOFT_LIMIT[] = "/proc/sys/fs/pipe-user-pages-soft";
/* A low limit, so that few supervisors reach it: 4096 pages (16 MiB). */
constexpr long TEST_SOFT_PAGES = 4096;
/* Pages a pipe gets by default: 16, 65,536 bytes. */
constexpr int DEFAULT_PIPE_BYTES = 65536;

/* The host's soft limit lowered for the test, and given back its value when the test ends. */
class lowered_soft_limit {
public:
	explicit lowered_soft_limit(long pages)
	{
		std::string text = read_file(SOFT_LIMIT).value_or("");
		if (text.empty())
			return;
		original_ = text;
		lowered_ = write_file(SOFT_LIMIT, std::to_string(pages) + "\n");
	}
	~lowered_soft_limit()
	{
		if (lowered_)
			write_file(SOFT_LIMIT, original_);
	}
	lowered_soft_limit(const lowered_soft_limit &) = delete;
	lowered_soft_limit &operator=(const lowered_soft_limit &) = delete;
	bool lowered() const { return lowered_; }

private:
	std::string original_;
	bool lowered_ = false;
};

[[noreturn]] void become_user_and_exec(uid_t uid, gid_t gid, std::vector<std::string> argv)
{
	if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
		child_fail("switching to the test user");
	std::vector<char *> pointers = argv_pointers(argv);
	execv(pointers[0], pointers.data());
	child_fail("exec");
}

class PipeBudget : public binary_test<::testing::Test> {
protected:
	void TearDown() override
	{
		for (pid_t supervisor : supervisors)
			kill(supervisor, SIGTERM);
		for (pid_t supervisor : supervisors)
			wait_pid(supervisor);
		binary_test<::testing::Test>::TearDown();
	}
	std::vector<pid_t> supervisors;
	/* Removed after the supervisors have ended. */
	std::unique_ptr<temporary_user> user;
};

/*
 * As many idle supervisors as the soft limit's worth of widened pipes and a
 * hundred more, all of one unprivileged user: a pipe that user makes then
 * still holds the default.
 */
TEST_F(PipeBudget, IdleSupervisorsLeaveTheUsersNewPipesTheirDefaultSize)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "lowering " << SOFT_LIMIT << " and switching users need root";
	for (int attempt = 0; attempt < 3 && !(user && user->ok()); attempt++)
		user = std::make_unique<temporary_user>("tvpipes", "/bin/sh");
	ASSERT_TRUE(user && user->ok()) << "could not create the test user";
	const struct passwd *pw = getpwnam(user->name().c_str());
	ASSERT_NE(pw, nullptr);
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	lowered_soft_limit limit(TEST_SOFT_PAGES);
	if (!limit.lowered())
		GTEST_SKIP() << SOFT_LIMIT << " cannot be written here";

	std::string pids = dir / "pids";
	ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
	ASSERT_EQ(mkdir(pids.c_str(), 0700), 0);
	ASSERT_EQ(chown(pids.c_str(), uid, gid), 0);
	const long count = TEST_SOFT_PAGES / 64 + 100;
	for (long i = 0; i < count; i++) {
		std::string pidfile = pids + "/" + std::to_string(i) + ".pid";
		pid_t caller = fork();
		ASSERT_NE(caller, -1);
		if (caller == 0)
			become_user_and_exec(uid, gid, {binary(), "-P", pidfile, "--", "sleep", "600"});
		outcome started = wait_pid(caller);
		ASSERT_TRUE(started.exited && started.status == 0) << "supervisor " << i << " did not start";
		std::optional<pid_t> supervisor = read_pidfile(pidfile);
		ASSERT_TRUE(supervisor.has_value()) << pidfile;
		supervisors.push_back(*supervisor);
	}
	for (pid_t supervisor : supervisors)
		ASSERT_TRUE(wait_until([&] { return waiting_for_events(supervisor); })) << "supervisor " << supervisor;

	std::string fault = in_child([&]() -> std::string {
		if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
			return "cannot switch to the test user";
		int ends[2];
		if (pipe(ends) != 0)
			return "pipe failed";
		int room = fcntl(ends[0], F_GETPIPE_SZ);
		return room == DEFAULT_PIPE_BYTES ? "" : "a new pipe of the user holds " + std::to_string(room) + " bytes";
	});
	EXPECT_EQ(fault, "") << "with " << count << " idle supervisors of the user and a soft limit of "
			     << TEST_SOFT_PAGES << " pages";
}

} // namespace
