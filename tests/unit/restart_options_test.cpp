/* What -N, -Y and -B store in the state record, read in this process: the lists' bits, the
 * restart signal by name and number, the addresses borrowed from the argument vector, and how
 * an address is read. */
#include "options.h"

#include "parsed_options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

/* The options, then the command true. */
std::unique_ptr<parsed> parse_with_command(std::vector<std::string> args)
{
	args.emplace_back("true");
	return parse(args);
}

bool status_listed(const supervisor_state &state, int status)
{
	return (state.no_restart_statuses[status / 64] >> (status % 64) & 1U) != 0;
}

bool signal_listed(const supervisor_state &state, int signo)
{
	return (state.no_restart_signals[signo / 64] >> (signo % 64) & 1U) != 0;
}

} // namespace

TEST(RestartOptions, NoRestartListsAddUpToStatusesAndSignals)
{
	auto p = parse_with_command({"-r", "-N", "0,255,SIGTERM", "--no-restart-on=USR1,64"});
	ASSERT_EQ(p->result.verdict, PARSE_RUN);
	EXPECT_TRUE(p->state.no_restart_given);
	EXPECT_TRUE(p->state.supervised);
	for (int status = 0; status < 256; status++)
		EXPECT_EQ(status_listed(p->state, status), status == 0 || status == 255 || status == 64) << status;
	for (int signo = 1; signo < 128; signo++)
		EXPECT_EQ(signal_listed(p->state, signo), signo == SIGTERM || signo == SIGUSR1) << signo;
}

TEST(RestartOptions, NoRestartOptionsAreCheckedOnceAllAreRead)
{
	auto before = parse_with_command({"-N", "0", "-r"});
	EXPECT_EQ(before.get()->result.verdict, PARSE_RUN);
	auto alone = parse_with_command({"-N", "0"});
	EXPECT_EQ(alone->result.verdict, PARSE_ERROR);
	EXPECT_EQ(alone->result.exit_status, 6);
	EXPECT_EQ(alone->result.message_head, "no-restart list without restart");
}

TEST(RestartOptions, RestartSignalByNameOrNumber)
{
	for (const auto &[text, signo] : std::vector<std::pair<std::string, int>>{
		     {"USR2", SIGUSR2}, {"SIGUSR1", SIGUSR1}, {"WINCH", SIGWINCH}, {"12", 12}, {"ALRM", SIGALRM}}) {
		auto p = parse_with_command({"-Y", text});
		ASSERT_EQ(p->result.verdict, PARSE_RUN) << text;
		EXPECT_EQ(p->state.restart_signal, signo) << text;
		EXPECT_TRUE(p->state.supervised) << "a restart needs a supervisor";
		EXPECT_FALSE(p->state.restart) << "and no restart option";
	}
}

TEST(RestartOptions, ListenAddressesAreBorrowedInOrder)
{
	auto p = parse_with_command({"-B", "tcp:127.0.0.1:80", "--listen=unix:/run/s", "-B", "tcp:[::]:8080"});
	ASSERT_EQ(p->result.verdict, PARSE_RUN);
	ASSERT_EQ(p->state.listen_address_count, 3);
	EXPECT_EQ(p->state.listen_addresses[0], p->argv[2]);
	EXPECT_EQ(p->state.listen_addresses[1], p->argv[3] + std::string("--listen=").size());
	EXPECT_EQ(p->state.listen_addresses[2], p->argv[5]);
}

TEST(RestartOptions, AddressesAreReadIntoTheirParts)
{
	listen_address address;
	ASSERT_TRUE(read_listen_address("tcp:localhost:65535", &address));
	EXPECT_FALSE(address.unix_socket);
	EXPECT_FALSE(address.v6);
	EXPECT_STREQ(address.host, "localhost");
	EXPECT_STREQ(address.port, "65535");
	ASSERT_TRUE(read_listen_address("tcp:[fe80::1]:1", &address));
	EXPECT_TRUE(address.v6);
	EXPECT_STREQ(address.host, "fe80::1");
	EXPECT_STREQ(address.port, "1");
	const char *text = "unix:relative/s.sock";
	ASSERT_TRUE(read_listen_address(text, &address));
	EXPECT_TRUE(address.unix_socket);
	EXPECT_EQ(address.path, text + 5);
	for (const char *bad : {"tcp:[::1]80", "tcp:[::1]:", "tcp:h:+80", "tcp:h:080", "unix", "tcp:[]:80", ""})
		EXPECT_FALSE(read_listen_address(bad, &address)) << bad;
}
