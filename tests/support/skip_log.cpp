/*
 * Why a test was skipped, for ctest to show: ctest shows a test's output only
 * when it fails, so every test program notes each skipped test and its reason
 * in a file of its own under TOVRIN_SKIP_DIR, and ctest prints them all after
 * the run (tests/support/print_skips.cmake).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class skip_recorder : public ::testing::EmptyTestEventListener {
	void OnTestEnd(const ::testing::TestInfo &test) override
	{
		const ::testing::TestResult *result = test.result();
		if (result == nullptr || !result->Skipped())
			return;
		std::string reason;
		for (int i = 0; i < result->total_part_count(); i++) {
			const ::testing::TestPartResult &part = result->GetTestPartResult(i);
			if (part.skipped() && part.message() != nullptr)
				reason += part.message();
		}
		for (char &c : reason) {
			if (c == '\n')
				c = ' ';
		}
		note(std::string(test.test_suite_name()) + "." + test.name() + ": " +
		     (reason.empty() ? "(no reason given)" : reason) + "\n");
	}

	static void note(const std::string &line)
	{
		mkdir(TOVRIN_SKIP_DIR, 0777);
		std::string path = std::string(TOVRIN_SKIP_DIR) + "/" + std::to_string(getpid()) + ".txt";
		if (FILE *f = std::fopen(path.c_str(), "a")) {
			std::fputs(line.c_str(), f);
			std::fclose(f);
		}
	}
};

const bool recorder_added = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new skip_recorder);
	return true;
}();

} // namespace
