// The host layer's user context: the groups and then the user ids of an account, all of them or
// none, for good. Switching needs root; each case switches in a child of its own.
#include "compat.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using harness::in_child;

/* The account nobody, an account other than root to switch to, copied so that later look-ups
 * do not overwrite it; found is false where the system has no such user. */
struct nobody_account {
	struct passwd pw {};
	std::string name;
	bool found = false;
	nobody_account()
	{
		const struct passwd *entry = getpwnam("nobody");
		if (entry == nullptr)
			return;
		pw = *entry;
		name = entry->pw_name;
		pw.pw_name = name.data();
		found = true;
	}
	nobody_account(const nobody_account &) = delete;
	nobody_account &operator=(const nobody_account &) = delete;
};

std::vector<gid_t> own_groups()
{
	int n = getgroups(0, nullptr);
	std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
	if (n > 0 && getgroups(n, groups.data()) != n)
		groups.clear();
	std::sort(groups.begin(), groups.end());
	return groups;
}

/* The groups the account has by the group database, with its own. */
std::vector<gid_t> account_groups(const struct passwd *pw)
{
	int n = 64;
	std::vector<gid_t> groups(static_cast<size_t>(n));
	if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) == -1)
		return {};
	groups.resize(static_cast<size_t>(n));
	std::sort(groups.begin(), groups.end());
	groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
	return groups;
}

TEST(CompatSetusercontext, BecomesTheUserWithItsGroupsForGood)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	nobody_account nobody;
	if (!nobody.found)
		GTEST_SKIP() << "this system has no user nobody";
	struct passwd &account = nobody.pw;
	EXPECT_EQ(in_child([&] {
		if (setusercontext(nullptr, &account, account.pw_uid, LOGIN_SETALL) != 0)
			return std::string("setusercontext failed: ") + std::strerror(errno);
		std::string problems;
		uid_t r = 0, e = 0, s = 0;
		getresuid(&r, &e, &s);
		if (r != account.pw_uid || e != account.pw_uid || s != account.pw_uid)
			problems += "the user ids are not all the account's\n";
		gid_t gr = 0, ge = 0, gs = 0;
		getresgid(&gr, &ge, &gs);
		if (gr != account.pw_gid || ge != account.pw_gid || gs != account.pw_gid)
			problems += "the group ids are not all the account's\n";
		std::vector<gid_t> groups = own_groups();
		if (groups != account_groups(&account) && !(groups.empty() && account_groups(&account).size() == 1))
			problems += "the supplementary groups are not the account's\n";
		if (setuid(0) == 0)
			problems += "root's user id could be taken back\n";
		if (setgid(0) == 0)
			problems += "root's group id could be taken back\n";
		return problems;
	}),
		  "");
}

TEST(CompatSetusercontext, OnlyTheFlagsAskedForTakeEffect)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	nobody_account nobody;
	if (!nobody.found)
		GTEST_SKIP() << "this system has no user nobody";
	struct passwd &account = nobody.pw;
	EXPECT_EQ(in_child([&] {
		if (setusercontext(nullptr, &account, account.pw_uid, LOGIN_SETGROUP) != 0)
			return std::string("setusercontext failed: ") + std::strerror(errno);
		std::string problems;
		if (getgid() != account.pw_gid)
			problems += "the group was not set\n";
		if (geteuid() != 0)
			problems += "the user changed although only the groups were asked for\n";
		return problems;
	}),
		  "");
}

/*
 * Switching to one's own account needs no right and succeeds, so the account
 * switched to is another one: nobody for root, which first gives up root for
 * an id that is neither; root for anyone else (nobody included).
 */
TEST(CompatSetusercontext, WithoutTheRightToSwitchItFailsAndChangesNothing)
{
	nobody_account nobody;
	const struct passwd *root = getpwuid(0);
	if (geteuid() == 0 && !nobody.found)
		GTEST_SKIP() << "this system has no user nobody";
	if (geteuid() != 0 && root == nullptr)
		GTEST_SKIP() << "this system has no account with user id 0";
	struct passwd account = geteuid() == 0 ? nobody.pw : *root;
	std::string name = account.pw_name;
	account.pw_name = name.data();
	EXPECT_EQ(in_child([&] {
		/* A process that is not root, nor the account, may not switch. */
		uid_t unprivileged = account.pw_uid == 65533 ? 65532 : 65533;
		if (geteuid() == 0 && setresuid(unprivileged, unprivileged, unprivileged) != 0)
			return std::string("could not give up root");
		if (geteuid() == account.pw_uid)
			return std::string("the account to switch to is this process's own");
		uid_t before = geteuid();
		gid_t group_before = getegid();
		if (setusercontext(nullptr, &account, account.pw_uid, LOGIN_SETALL) == 0)
			return std::string("the switch succeeded without the right to it");
		if (geteuid() != before || getegid() != group_before)
			return std::string("a failed switch changed the ids");
		return std::string();
	}),
		  "");
}

TEST(CompatSetusercontext, NoAccountIsInvalid)
{
	errno = 0;
	EXPECT_EQ(setusercontext(nullptr, nullptr, 0, LOGIN_SETALL), -1);
	EXPECT_EQ(errno, EINVAL);
}

} // namespace
