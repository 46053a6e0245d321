/* The lists of options written by hand in the README and the manual, against the option table: the
 * README's usage table, the options named as those that select supervision (the README's top and the
 * manual's "Plain operation") and the manual's SYNOPSIS, entry for entry the usage text's. */
#include "options.h"

#include "processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

std::string source_text(const std::string &name)
{
	std::optional<std::string> text = read_file(std::string(TOVRIN_SOURCE_DIR) + "/" + name);
	EXPECT_TRUE(text.has_value()) << name << " cannot be read";
	return text.value_or("");
}

/* What a list says of one option: "-o, --output-file VALUE". */
struct listed_option {
	char letter;
	std::string long_name;
	bool takes_value;

	bool operator==(const listed_option &) const = default;
};

std::ostream &operator<<(std::ostream &out, const listed_option &o)
{
	return out << '-' << o.letter << ", --" << o.long_name << (o.takes_value ? " VALUE" : "");
}

std::string shown(const std::vector<listed_option> &options)
{
	std::ostringstream out;
	for (const listed_option &o : options)
		out << "\n  " << o;
	return out.str();
}

std::vector<listed_option> table_options()
{
	std::vector<listed_option> options;
	for (const option_key &key : option_table)
		options.push_back({key.letter, std::string(std::string_view(key.long_name)),
				   key.argument == ARGUMENT_REQUIRED});
	return options;
}

/* The letters of the options that make a supervisor stay, sorted. */
std::string supervising_letters()
{
	std::string letters;
	for (const option_key &key : option_table)
		if (key.supervises)
			letters += key.letter;
	std::sort(letters.begin(), letters.end());
	return letters;
}

std::string sorted(std::string letters)
{
	std::sort(letters.begin(), letters.end());
	return letters;
}

/* The text between the first line that is start and the next line that begins with end, or "". */
std::string section(const std::string &text, const std::string &start, const std::string &end)
{
	size_t from = text.find("\n" + start + "\n");
	if (from == std::string::npos)
		return "";
	from += start.size() + 2;
	size_t to = text.find("\n" + end, from - 1);
	return text.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

/* The bracketed entries of a synopsis, "[-p child_pidfile]", in order; what stands outside them in *rest. */
std::vector<std::string> synopsis_entries(const std::string &synopsis, std::string *rest)
{
	std::vector<std::string> entries;
	std::string entry;
	int depth = 0;
	for (char c : synopsis) {
		if (c == '[')
			depth++;
		if (depth > 0)
			entry += c;
		else
			*rest += c;
		if (c == ']' && depth > 0 && --depth == 0) {
			entries.push_back(entry);
			entry.clear();
		}
	}
	EXPECT_EQ(depth, 0) << "a bracket is not closed in: " << synopsis;
	return entries;
}

std::string single_spaced(const std::string &text)
{
	std::istringstream in(text);
	std::string word, out;
	while (in >> word)
		out += (out.empty() ? "" : " ") + word;
	return out;
}

} // namespace

/* Every row of the README's option table, in the table's order, with a value exactly where the option takes one. */
TEST(OptionLists, ReadmeUsageTableHasARowForEachOption)
{
	std::vector<std::string> lines = lines_of(source_text("README.md"));
	auto header = std::find(lines.begin(), lines.end(), "| Option | Meaning |");
	ASSERT_NE(header, lines.end()) << "the README has no table headed \"| Option | Meaning |\"";
	ASSERT_NE(header + 1, lines.end());
	const std::regex row(R"(^\| `-(.)`, `--([a-z-]+)( [^`]+)?` \| .+ \|$)");
	std::vector<listed_option> listed;
	for (auto line = header + 2; line != lines.end() && line->rfind("|", 0) == 0; ++line) {
		std::smatch m;
		if (!std::regex_match(*line, m, row)) {
			ADD_FAILURE() << "a row of the README's option table is not \"| `-x`, `--name VALUE` | ... |\": "
				      << *line;
			continue;
		}
		listed.push_back({m[1].str()[0], m[2].str(), m[3].matched});
	}
	EXPECT_EQ(listed, table_options()) << "the README lists:" << shown(listed) << "\nthe option table has:"
					   << shown(table_options());
}

/* "Supervised (any of `-S -p ...`)": the options whose row makes a supervisor stay, each once. */
TEST(OptionLists, ReadmeNamesTheOptionsThatSelectSupervision)
{
	std::string readme = source_text("README.md");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(readme, m, std::regex(R"(\*\*Supervised\*\* \(any of `([^`]*)`\))")))
		<< "the README has no \"**Supervised** (any of `...`)\"";
	std::string letters;
	for (const std::string &word : words(m[1].str())) {
		EXPECT_TRUE(word.size() == 2 && word[0] == '-') << "not an option: " << word;
		if (word.size() == 2)
			letters += word[1];
	}
	EXPECT_EQ(sorted(letters), supervising_letters()) << "the README names: " << m[1].str();
}

/* "Without any of the options -S, -p, ... tovrin detaches": the same options. */
TEST(OptionLists, ManualPlainOperationNamesTheOptionsThatSelectSupervision)
{
	std::string list = section(source_text("doc/tovrin.8"), ".SS Plain operation", ".B tovrin");
	ASSERT_FALSE(list.empty()) << "the manual has no \".SS Plain operation\" before \".B tovrin\"";
	std::string letters;
	const std::regex option(R"(\\-([A-Za-z])\b)");
	for (std::sregex_iterator it(list.begin(), list.end(), option), end; it != end; ++it)
		letters += (*it)[1].str();
	EXPECT_EQ(sorted(letters), supervising_letters()) << "the manual's list:\n" << list;
}

/* The hand-written SYNOPSIS, folded to fit its page, holds the usage text's entries in its order. */
TEST(OptionLists, ManualSynopsisHasTheEntriesOfTheUsageText)
{
	std::string roff = section(source_text("doc/tovrin.8"), ".SH SYNOPSIS", ".fi");
	ASSERT_EQ(roff.rfind(".nf\n", 0), 0u) << "the manual's SYNOPSIS is not a block of .nf lines:\n" << roff;
	std::string page = std::regex_replace(roff.substr(4), std::regex(R"(\\f[BIRP])"), "");
	page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
	std::string page_rest;
	std::vector<std::string> page_entries = synopsis_entries(page, &page_rest);

	std::string usage(usage_synopsis);
	const std::string head = "usage: tovrin ";
	ASSERT_EQ(usage.rfind(head, 0), 0u) << usage;
	std::string usage_rest;
	std::vector<std::string> usage_entries = synopsis_entries(usage.substr(head.size()), &usage_rest);

	EXPECT_EQ(page_entries, usage_entries) << "the manual's SYNOPSIS:\n" << page << "\nthe usage text's:\n" << usage;
	EXPECT_EQ(single_spaced(page_rest), "tovrin command arguments ...");
	EXPECT_EQ(single_spaced(usage_rest), "command arguments ...");
}
