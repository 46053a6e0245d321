/* The shell completions in completions/: a real bash (with and without bash-completion) and a real
 * zsh complete tovrin command lines, and what they offer is checked against the program's tables. */
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace harness;

namespace {

// The paths below are built from this one during static initialisation, which runs from top to
// bottom within a source file, so it has to stay first.
const std::string SOURCE_DIR = TOVRIN_SOURCE_DIR;
const std::string BASH_SCRIPT = SOURCE_DIR + "/completions/tovrin.bash";
const std::string ZSH_DIR = SOURCE_DIR + "/completions";
const std::string BASH_COMPLETION_LIBRARY = "/usr/share/bash-completion/bash_completion";

/* The program named, searched for on PATH; empty when there is none. */
std::string find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	// An unset PATH gives a null pointer, which a string stream cannot take, hence the fallback
	// list.
	std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	std::string dir;
	while (std::getline(dirs, dir, ':')) {
		// An empty entry between two colons means the current directory: with PATH "/a::/b" and
		// name "zsh" the candidates are /a/zsh, ./zsh and /b/zsh, in that order.
		std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	// Callers take the empty string as "not installed" and skip the test or report a diagnosis.
	return {};
}

/*
 * The words bash hands a completion function for line, the cursor at its end: blanks separate
 * words, and runs of = or : (two of the word-break characters) stand as words of their own.
 */
std::vector<std::string> split_like_readline(const std::string &line)
{
	std::vector<std::string> words;
	std::string word;
	auto is_break = [](char c) { return c == '=' || c == ':'; };
	for (char c : line) {
		if (c == ' ') {
			// Several blanks in a row add no empty words, because only a word that has begun is
			// stored.
			if (!word.empty())
				words.push_back(word);
			word.clear();
			continue;
		}
		// A word ends wherever ordinary characters and break characters meet. "--user=ro" becomes
		// "--user", "=" and "ro", while "==" stays a single word because both characters are of
		// the same kind.
		if (!word.empty() && is_break(word.back()) != is_break(c)) {
			words.push_back(word);
			word.clear();
		}
		word += c;
	}
	// After a trailing blank the cursor stands on a new, empty word, so "tovrin -s " gives
	// "tovrin", "-s" and "". An empty line gives one empty word too, so the driver's COMP_CWORD,
	// the word count minus one, does not fall below 0.
	if (!word.empty() || line.empty() || line.back() == ' ')
		words.push_back(word);
	return words;
}

/* Sources the completion (after bash-completion when $1 is "library"), then calls the function
 * complete -p names for tovrin the way bash does, and prints each reply on a line of its own. */
const std::string BASH_DRIVER = R"bash(
[[ $1 == library ]] && { source "$2" || exit 20; }
source "$3" || exit 21
shift 3
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
COMP_TYPE=9
COMP_KEY=9
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
registered=$(complete -p tovrin) || exit 22
func=${registered#*-F }
func=${func%% *}
"$func" tovrin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do
    printf 'reply:%s\n' "$reply"
done
echo end
)bash";

// The result of one completion. An empty word list with ok set means that nothing was offered;
// without ok the completion itself failed and diagnosis says how.
struct replies {
	bool ok = false;
	std::string diagnosis;
	std::vector<std::string> words;
};

// Runs BASH_DRIVER in a fresh bash and collects its replies. A failure is returned in diagnosis
// rather than asserted here, so that the calling test can add the command line to its message.
replies bash_complete(const std::string &line, bool with_library, const std::string &home)
{
	replies got;
	std::string bash = find_program("bash");
	if (bash.empty()) {
		got.diagnosis = "no bash on PATH";
		return got;
	}
	// The word after the -c script becomes $0. The next three are the $1, $2 and $3 that the
	// driver uses up before its "shift 3", so the line itself must come fourth.
	std::vector<std::string> args = {bash, "--norc", "--noprofile", "-c", BASH_DRIVER, "bash-driver",
					 with_library ? "library" : "plain", BASH_COMPLETION_LIBRARY,
					 BASH_SCRIPT, line};
	std::vector<std::string> words = split_like_readline(line);
	// The split words come last: once the driver has shifted the line away, everything left
	// becomes COMP_WORDS, and its last element is the word being completed.
	args.insert(args.end(), words.begin(), words.end());
	spawn_options options;
	// The first argument names the program to run, here bash and not the tovrin binary.
	options.via_binary = false;
	options.env = {"HOME=" + home};
	outcome end = run(args, options, 30s);
	std::vector<std::string> lines = lines_of(end.out);
	// The closing "end" separates a completion that offered nothing from one that broke off. The
	// driver's statuses 20, 21 and 22 mean that the library could not be sourced, that the script
	// could not, and that no completion is registered for tovrin.
	if (!end.exited || end.status != 0 || lines.empty() || lines.back() != "end") {
		got.diagnosis = "bash status " + std::to_string(end.status) + (end.timed_out ? " (timed out)" : "") +
				"\nstdout:\n" + end.out + "stderr:\n" + end.err;
		return got;
	}
	// Only marked lines count as offers, so other output of the completion is not mistaken for
	// one: "reply:--syslog" gives "--syslog", the six characters of the mark being cut off.
	for (const std::string &text : lines)
		if (text.rfind("reply:", 0) == 0)
			got.words.push_back(text.substr(6));
	got.ok = true;
	return got;
}

/* ---- The program's own tables: the names from its source, the options from its usage text ---- */

std::string options_source()
{
	std::optional<std::string> text = read_file(SOURCE_DIR + "/src/options.cpp");
	// This records a failure but lets the function return an empty text. The tables read from it
	// are then empty, which the bash table tests stop at before they compare.
	EXPECT_TRUE(text.has_value()) << "cannot read src/options.cpp";
	return text.value_or("");
}

/* The text of the braced initialiser that follows marker. */
std::string initialiser(const std::string &source, const std::string &marker)
{
	size_t at = source.find(marker);
	if (at == std::string::npos)
		return {};
	// The text ends at the first "};" after the marker, so no row inside the table may contain
	// that pair. When there is none, the rest of the source is taken.
	size_t end = source.find("};", at);
	return source.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Collects what the first capture group of pattern matched, in the order of the text, so a pattern
// needs at least one group.
std::vector<std::string> quoted_names(const std::string &text, const std::string &pattern)
{
	std::vector<std::string> names;
	std::regex row(pattern);
	for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
		std::string name = (*it)[1].str();
		if (it->size() > 2 && (*it)[2].str() == "required_argument")
			name += "=";
		names.push_back(name);
	}
	return names;
}

std::vector<std::string> program_priorities()
{
	// Each table row is recognised by its opening brace and quoted name: a row that starts
	// {"crit", gives crit. A row laid out differently in src/options.cpp would be missed here.
	return quoted_names(initialiser(options_source(), "priority_rows[]"), R"re(\{"([^"]+)",)re");
}

std::vector<std::string> program_facilities()
{
	// The same row pattern serves this table; only the marker differs.
	return quoted_names(initialiser(options_source(), "facility_rows[]"), R"re(\{"([^"]+)",)re");
}

/* The option list of the built binary's usage text: one "  --name  -x <value>  ..." line per option. */
std::vector<std::smatch> program_option_lines()
{
	// The usage text arrives on standard error. It is static not just to run the binary once: the
	// matches returned below hold iterators into this string, so it must outlive them.
	static const std::string usage = run({"-h"}).err;
	// Group 2 is the long name, group 3 the short letter, and group 4 is matched only when a
	// <value> follows. The newline is consumed at the start of a match and not at its end, so
	// neighbouring option lines are both found.
	static const std::regex line(R"re((^|\n)  --([a-z-]+) +-(.)( <[^>]+>)? )re");
	return {std::sregex_iterator(usage.begin(), usage.end(), line), std::sregex_iterator()};
}

/* The long options as completion offers them: "--name", or "--name=" when it takes a value. */
std::vector<std::string> program_long_options()
{
	std::vector<std::string> names;
	for (const std::smatch &m : program_option_lines())
		names.push_back("--" + m[2].str() + (m[4].matched ? "=" : ""));
	return names;
}

// Short options get no mark for a value: "-s" is written the same whether or not an argument
// follows.
std::vector<std::string> program_short_options()
{
	std::vector<std::string> letters;
	for (const std::smatch &m : program_option_lines())
		letters.push_back("-" + m[3].str());
	return letters;
}

// Comparing sets leaves out the order of the offers and any repeats, so a test is about which
// words are offered.
std::set<std::string> as_set(const std::vector<std::string> &words)
{
	return {words.begin(), words.end()};
}

// Used in failure messages: the words "a" and "b" give "[a b]", and no words give "[]".
std::string joined(const std::vector<std::string> &words)
{
	std::string text;
	for (const std::string &w : words)
		text += (text.empty() ? "" : " ") + w;
	return "[" + text + "]";
}

bool bash_completion_missing()
{
	// Being readable is enough, since the driver sources the library and does not execute it.
	return access(BASH_COMPLETION_LIBRARY.c_str(), R_OK) != 0;
}

/* ---- bash: the offered sets are the program's tables ---- */

class BashCompletionTables : public binary_test<::testing::Test> {
protected:
	// GTEST_SKIP here also keeps the test body from running, so the tests below need no check of
	// their own.
	void SetUp() override
	{
		if (bash_completion_missing())
			GTEST_SKIP() << "bash-completion is not installed (Debian package bash-completion)";
		if (find_program("bash").empty())
			GTEST_SKIP() << "bash is not installed (Debian package bash)";
	}
	scratch_dir home;
};

TEST_F(BashCompletionTables, LongOptionsAreThoseTheProgramAccepts)
{
	replies got = bash_complete("tovrin --", true, home.path());
	ASSERT_TRUE(got.ok) << got.diagnosis;
	std::vector<std::string> expected = program_long_options();
	// Without this check, a usage text that the pattern no longer matches would leave an empty
	// expected set, and a completion offering nothing would pass.
	ASSERT_FALSE(expected.empty());
	EXPECT_EQ(as_set(got.words), as_set(expected)) << joined(got.words);
}

// A lone dash can begin either form, so the expected set is the short letters and the long names
// together.
TEST_F(BashCompletionTables, DashOffersEveryShortAndLongOption)
{
	replies got = bash_complete("tovrin -", true, home.path());
	ASSERT_TRUE(got.ok) << got.diagnosis;
	std::vector<std::string> expected = program_short_options();
	ASSERT_FALSE(expected.empty());
	std::vector<std::string> longs = program_long_options();
	expected.insert(expected.end(), longs.begin(), longs.end());
	EXPECT_EQ(as_set(got.words), as_set(expected)) << joined(got.words);
}

TEST_F(BashCompletionTables, PrioritiesAreThoseTheProgramAccepts)
{
	// The value is asked for in three ways: after the short option, after "=", where the word
	// under the cursor is the "=" itself, and as a separate word after the long option with a flag
	// before it.
	for (const char *line : {"tovrin -s ", "tovrin --syslog-priority=", "tovrin -S --syslog-priority "}) {
		replies got = bash_complete(line, true, home.path());
		ASSERT_TRUE(got.ok) << line << ": " << got.diagnosis;
		std::vector<std::string> expected = program_priorities();
		ASSERT_FALSE(expected.empty());
		EXPECT_EQ(as_set(got.words), as_set(expected)) << line << ": " << joined(got.words);
	}
}

TEST_F(BashCompletionTables, FacilitiesAreThoseTheProgramAccepts)
{
	// In "-rl " the r takes no value, so the l at the end of the bundle claims the next word.
	for (const char *line : {"tovrin -l ", "tovrin --syslog-facility=", "tovrin -rl "}) {
		replies got = bash_complete(line, true, home.path());
		ASSERT_TRUE(got.ok) << line << ": " << got.diagnosis;
		std::vector<std::string> expected = program_facilities();
		ASSERT_FALSE(expected.empty());
		EXPECT_EQ(as_set(got.words), as_set(expected)) << line << ": " << joined(got.words);
	}
}

/* ---- bash: a table of command lines ---- */

enum class check { exactly, includes };

// One row of BASH_CASES. Rows are filled by position, so the order of the fields matters, and a
// row that sets with_library without listing absent words must write {} in between.
struct bash_case {
	std::string name;
	std::string line;    /* {dir} stands for a scratch directory holding a.log, b.log and sub/ */
	// Use exactly where the full answer is known, and includes where it depends on the machine,
	// such as its commands or users.
	check kind;
	std::vector<std::string> expected;    /* {dir} likewise */
	std::vector<std::string> absent = {}; /* none of these may be offered */
	bool with_library = true;             /* false: bash without bash-completion */
};

/* Failure messages name the row by its command line. */
void PrintTo(const bash_case &row, std::ostream *out)
{
	*out << '"' << row.line << '"' << (row.with_library ? "" : " without bash-completion");
}

std::string with_dir(std::string text, const std::string &dir)
{
	// Each round replaces the first "{dir}" left, five characters long, until none remains. With
	// /tmp/x as the directory, "{dir}/a.log" becomes "/tmp/x/a.log".
	for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
		text.replace(at, 5, dir);
	return text;
}

// These lists must stand above BASH_CASES, which copies them when it is initialised.
const std::vector<std::string> LOCALS = {"local0", "local1", "local2", "local3",
					 "local4", "local5", "local6", "local7"};
const std::vector<std::string> PRIORITIES = {"alert", "crit",   "debug", "emerg", "err",  "error",
					     "info",  "notice", "panic", "warn",   "warning"};
// The directory is expected without a trailing slash.
const std::vector<std::string> SCRATCH_FILES = {"{dir}/a.log", "{dir}/b.log", "{dir}/sub"};
const std::vector<std::string> SIGNAL_OPTIONS = {"-TERM", "-HUP", "-KILL", "-s", "-l"};

// Expected words are what replaces the word under the cursor. After "=" that is the value alone,
// "daemon"; inside a short option's word it is the whole word, so "-lloc" must give "-llocal0" and
// not "local0". In a bundle, the first letter that takes a value claims the rest: in "-pS ec" the
// S is the pid file, which makes ec the command.
const bash_case BASH_CASES[] = {
	/* Options. */
	{"SyslogLongOptions", "tovrin --sys", check::exactly,
	 {"--syslog", "--syslog-priority=", "--syslog-facility=", "--syslog-tag="}},
	{"LongOptionPrefix", "tovrin --output-m", check::exactly, {"--output-mask="}},
	{"ShortOptionStandsAsIs", "tovrin -S", check::exactly, {"-S"}},
	{"BundledLettersStandAsIs", "tovrin -cfr", check::exactly, {"-cfr"}},
	{"OptionsAfterOptions", "tovrin -S -p run.pid --res", check::exactly,
	 {"--restart", "--restart-backoff=", "--restart-delay=", "--restart-limit=", "--restart-signal="}},

	/* Values of the syslog options. */
	{"FacilityPrefix", "tovrin -l lo", check::exactly, LOCALS},
	{"FacilityAfterBundledLetters", "tovrin -Sl lo", check::exactly, LOCALS},
	{"FacilityInTheSameWord", "tovrin -lloc", check::exactly,
	 {"-llocal0", "-llocal1", "-llocal2", "-llocal3", "-llocal4", "-llocal5", "-llocal6", "-llocal7"}},
	{"EveryPriority", "tovrin -s ", check::exactly, PRIORITIES},
	{"PriorityPrefix", "tovrin --syslog-priority e", check::exactly, {"emerg", "err", "error"}},
	{"PriorityInBundledWord", "tovrin -Ssw", check::exactly, {"-Sswarn", "-Sswarning"}},
	{"FacilityAfterEquals", "tovrin --syslog-facility=da", check::exactly, {"daemon"}},
	{"FacilityAfterAbbreviatedOption", "tovrin --syslog-fac=da", check::exactly, {"daemon"}},
	{"FacilityAfterLongOptionWord", "tovrin --syslog-facility da", check::exactly, {"daemon"}},

	/* Other values. */
	{"MaskValues", "tovrin -m ", check::exactly, {"0", "1", "2", "3"}},
	{"MaskValuesAfterEquals", "tovrin --output-mask=", check::exactly, {"0", "1", "2", "3"}},
	{"RestartDelayIsFree", "tovrin -R ", check::exactly, {}},
	{"TagIsFree", "tovrin -S -T ", check::exactly, {}},
	{"TitleIsFree", "tovrin --title=", check::exactly, {}},
	{"UserNames", "tovrin -u ro", check::includes, {"root"}, {"daemon"}},
	{"UserNamesAfterEquals", "tovrin --user=ro", check::includes, {"root"}},
	{"UserInTheSameWord", "tovrin -uro", check::includes, {"-uroot"}},
	{"OutputFile", "tovrin -o {dir}/", check::exactly, SCRATCH_FILES},
	{"OutputFileAfterEquals", "tovrin --output-file={dir}/", check::exactly, SCRATCH_FILES},
	{"ChildPidfileAfterBundledLetters", "tovrin -Sp {dir}/", check::exactly, SCRATCH_FILES},
	{"SupervisorPidfilePrefix", "tovrin -P {dir}/a", check::exactly, {"{dir}/a.log"}},

	/* The command. */
	{"CommandAfterDoubleDash", "tovrin -S -- ec", check::includes, {"echo"}, {"--syslog"}},
	{"CommandAtFirstNonOption", "tovrin -S ec", check::includes, {"echo"}},
	{"CommandAfterOptionValue", "tovrin -t title -u root ec", check::includes, {"echo"}},
	{"CommandAfterValueInBundle", "tovrin -pS ec", check::includes, {"echo"}},
	{"OptionValueIsNotTheCommand", "tovrin -t kill -", check::includes, {"--syslog", "-S"}, {"-TERM"}},

	/* The command's own completion. */
	{"CommandsOwnCompletion", "tovrin -p f kill -", check::includes, SIGNAL_OPTIONS, {"--syslog"}},
	{"CommandsOwnCompletionAfterDoubleDash", "tovrin -- kill -", check::includes, SIGNAL_OPTIONS},
	{"CommandsOwnCompletionAfterEquals", "tovrin --title=x kill -s H", check::exactly, {"HUP"}},
	{"CommandsOwnCompletionAfterColon", "tovrin -o a:b kill -s H", check::exactly, {"HUP"}},
	{"CommandsOwnCompletionAfterValues", "tovrin -S -o {dir}/a.log -- kill -s K", check::exactly, {"KILL"}},

	/* Plain bash, without bash-completion. */
	{"PlainFacilityPrefix", "tovrin -l lo", check::exactly, LOCALS, {}, false},
	{"PlainFacilityAfterEquals", "tovrin --syslog-facility=da", check::exactly, {"daemon"}, {}, false},
	{"PlainSyslogLongOptions", "tovrin --sys", check::exactly,
	 {"--syslog", "--syslog-priority=", "--syslog-facility=", "--syslog-tag="}, {}, false},
	{"PlainOutputFile", "tovrin -o {dir}/", check::exactly, SCRATCH_FILES, {}, false},
	{"PlainCommand", "tovrin -S -- ec", check::includes, {"echo"}, {}, false},
	{"PlainCommandArguments", "tovrin --title=x cat {dir}/", check::exactly, SCRATCH_FILES, {}, false},
};

class BashCompletionLine : public binary_test<::testing::TestWithParam<bash_case>> {
protected:
	void SetUp() override
	{
		if (find_program("bash").empty())
			GTEST_SKIP() << "bash is not installed (Debian package bash)";
		// Rows for plain bash still run on a machine that lacks the library.
		if (GetParam().with_library && bash_completion_missing())
			GTEST_SKIP() << "bash-completion is not installed (Debian package bash-completion)";
	}
	// HOME and the completed files are kept in separate directories, because rows that list {dir}
	// exactly would fail on anything else left there.
	scratch_dir home, files;
};

TEST_P(BashCompletionLine, Offers)
{
	const bash_case &row = GetParam();
	write_file(files / "a.log", "");
	write_file(files / "b.log", "");
	ASSERT_EQ(shell("mkdir " + files / "sub"), 0);

	// The placeholder can be filled in only now, since the scratch directory is made anew for each
	// test.
	std::string line = with_dir(row.line, files.path());
	replies got = bash_complete(line, row.with_library, home.path());
	ASSERT_TRUE(got.ok) << line << ": " << got.diagnosis;
	std::set<std::string> offered = as_set(got.words);
	std::set<std::string> expected;
	for (const std::string &word : row.expected)
		expected.insert(with_dir(word, files.path()));

	// An empty expected list is a real check here: for "tovrin -R " it demands that nothing at all
	// is offered.
	if (row.kind == check::exactly) {
		EXPECT_EQ(offered, expected) << line << ": " << joined(got.words);
	} else {
		for (const std::string &word : expected)
			EXPECT_TRUE(offered.count(word)) << line << ": " << word << " missing from " << joined(got.words);
	}
	// Checked for both kinds. It matters most with includes, where an unwanted extra word would
	// otherwise pass.
	for (const std::string &word : row.absent)
		EXPECT_FALSE(offered.count(with_dir(word, files.path())))
			<< line << ": " << word << " offered in " << joined(got.words);
}

INSTANTIATE_TEST_SUITE_P(Lines, BashCompletionLine, ::testing::ValuesIn(BASH_CASES), by_name{});

/* ---- zsh ---- */

/*
 * Runs an interactive zsh on a pseudo-terminal (zpty) with the completion on fpath, types line and
 * a tab, and prints every match the completion added, one a line. Exit 3 and 4: no zpty.
 */
const std::string ZSH_DRIVER = R"zsh(
zmodload zsh/zpty || exit 3
capture=$2
: >| $capture
zpty z zsh -f -i || exit 4
zpty -w z "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> ${(q)capture}; builtin compadd \"\$@\"; }"
zpty -w z "capture-tab() { zle complete-word; print -r -- '-- end --' >> ${(q)capture}; }; zle -N capture-tab; bindkey '^I' capture-tab"
zpty -n -w z "$3"$'\t'
local i
for ((i = 0; i < 400; i++)); do
  [[ "$(<$capture)" == *'-- end --'* ]] && break
  zpty -r -t z unused
  sleep 0.05
done
zpty -d z
[[ "$(<$capture)" == *'-- end --'* ]] || exit 5
print -r -- "$(<$capture)"
)zsh";

class ZshCompletion : public binary_test<::testing::Test> {
protected:
	void SetUp() override
	{
		zsh = find_program("zsh");
		if (zsh.empty())
			GTEST_SKIP() << "zsh is not installed (Debian package zsh)";
	}

	/* The words zsh offers for line (blank and repeated ones dropped). */
	std::set<std::string> complete(const std::string &line)
	{
		spawn_options options;
		options.via_binary = false;
		options.env = {"HOME=" + home.path()};
		// As with bash, the word after the script is $0, so the driver sees the completion
		// directory as $1, the capture file as $2 and the line as $3. The driver gives up by
		// itself after about 400 * 0.05 = 20 s and exits with 5, well inside the 60 s allowed
		// here.
		outcome end = run({zsh, "-f", "-c", ZSH_DRIVER, "zsh-driver", ZSH_DIR, home / "capture", line},
				  options, 60s);
		// GTEST_SKIP returns without a value, which a function returning a set cannot do. The flag
		// carries the news instead, and a test has to look at it after its first call.
		if (end.exited && (end.status == 3 || end.status == 4)) {
			skipped = true;
			return {};
		}
		EXPECT_TRUE(end.exited && end.status == 0)
			<< line << ": zsh status " << end.status << "\n" << end.out << end.err;
		std::set<std::string> words;
		// A compadd call that matched nothing leaves a blank line in the capture, and the same
		// match may be added by several calls. The filter drops the first, the set merges the
		// second, and the driver's end mark is not an offer.
		for (const std::string &text : lines_of(end.out))
			if (!text.empty() && text.find_first_not_of(' ') != std::string::npos && text != "-- end --")
				words.insert(text);
		return words;
	}

	std::string zsh;
	scratch_dir home;
	bool skipped = false;
};

TEST_F(ZshCompletion, LoadsAndIsRegisteredForTovrin)
{
	spawn_options options;
	options.via_binary = false;
	options.env = {"HOME=" + home.path()};
	// No pseudo-terminal is needed for this: compinit fills the _comps table, which maps a command
	// to its completion function, and the script prints the entry for tovrin.
	outcome end = run({zsh, "-f", "-c",
			   "fpath=(\"$1\" $fpath); autoload -U compinit; compinit -u -D; print -r -- \"$_comps[tovrin]\"",
			   "zsh-load", ZSH_DIR},
			  options, 30s);
	ASSERT_TRUE(end.exited && end.status == 0) << end.out << end.err;
	EXPECT_EQ(end.out, "_tovrin\n") << end.err;
}

TEST_F(ZshCompletion, SyslogValuesAreThoseTheProgramAccepts)
{
	std::set<std::string> facilities = complete("tovrin -l ");
	// One look at the flag is enough, as the later calls need the same pseudo-terminals that the
	// first one did.
	if (skipped)
		GTEST_SKIP() << "zsh has no zpty pseudo-terminals here";
	EXPECT_EQ(facilities, as_set(program_facilities()));
	EXPECT_EQ(complete("tovrin -S --syslog-priority="), as_set(program_priorities()));
	EXPECT_EQ(complete("tovrin -l lo"), as_set(LOCALS));
	EXPECT_EQ(complete("tovrin --syslog-facility=da"), std::set<std::string>{"daemon"});
}

TEST_F(ZshCompletion, HandsTheCommandToItsOwnCompletion)
{
	std::set<std::string> after = complete("tovrin -S -- kill -");
	if (skipped)
		GTEST_SKIP() << "zsh has no zpty pseudo-terminals here";
	for (const char *word : {"-TERM", "-HUP", "-s", "-l"})
		EXPECT_TRUE(after.count(word)) << word;
	// Past "--" the words belong to kill, so tovrin's own options must be gone.
	EXPECT_FALSE(after.count("--syslog"));

	/* kill here is the title, so the dash is one of tovrin's options again. */
	std::set<std::string> options = complete("tovrin -t kill -");
	EXPECT_TRUE(options.count("--syslog"));
	EXPECT_FALSE(options.count("-TERM"));

	// The -p takes run.pid as its value, which leaves "ec" as the start of the command name.
	EXPECT_TRUE(complete("tovrin -p run.pid ec").count("echo"));
}

} // namespace
