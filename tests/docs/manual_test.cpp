// SPDX-License-Identifier: ISC
// The manual against its sources, so that the two cannot drift: tarvpki(3)
// against the public header (every export, type, code and size, nothing the
// header lacks, and the causes of 63 and 64 that pass or last), and the
// migration's syslog list of the header and of tarvpki-migrate(8) against
// the texts the migration exports log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Names = std::set<std::string>;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string source_dir = TARVPKI_SOURCE_DIR;
std::string header() { return slurp(source_dir + "/include/tarvpki.h"); }
std::string page() { return slurp(source_dir + "/tools/man/tarvpki.3"); }

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every match of group `group` of `pattern` in `text`.
std::vector<std::string> all(const std::string &text, const std::string &pattern, int group = 1)
{
    const std::regex re(pattern);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[group]);
    return found;
}

Names set_of(const std::vector<std::string> &items) { return Names(items.begin(), items.end()); }

// Runs of white space as one space, and none inside parentheses' edges.
std::string squeezed(const std::string &text)
{
    std::string out = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    out = std::regex_replace(out, std::regex(R"(\( )"), "(");
    out = std::regex_replace(out, std::regex(R"( \))"), ")");
    return std::regex_replace(out, std::regex(R"(^ | $)"), "");
}

// The page as a reader sees its words: font changes dropped, escapes of
// '-' and '\' resolved.
std::string plain(const std::string &roff)
{
    std::string out = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    out = std::regex_replace(out, std::regex(R"(\\-)"), "-");
    return std::regex_replace(out, std::regex(R"(\\e)"), "\\");
}

// The lines of a section (.SH or .SS), from its heading to the next heading
// of the same kind or above.
std::vector<std::string> section(const std::string &roff, const std::string &heading)
{
    std::vector<std::string> lines;
    bool inside = false;
    const bool subsection = heading.starts_with(".SS ");
    for (const std::string &line : lines_of(roff)) {
        if (line == heading) {
            inside = true;
            continue;
        }
        if (inside && (line.starts_with(".SH ") || (subsection && line.starts_with(".SS "))))
            break;
        if (inside)
            lines.push_back(line);
    }
    EXPECT_FALSE(lines.empty()) << "no section " << heading;
    return lines;
}

// The text a roff line of the synopsis prints: the macro's arguments (quoted
// or not) side by side, with spaces between them only for .B and .I.
std::string printed(const std::string &line)
{
    if (!line.starts_with("."))
        return line;
    const std::string macro = line.substr(1, line.find(' ') == std::string::npos ? line.size() : line.find(' ') - 1);
    if (macro.size() > 2 || line.find(' ') == std::string::npos)
        return "";  // .nf, .fi, .PP
    std::vector<std::string> args;
    const std::regex arg(R"re("([^"]*)"|(\S+))re");
    const std::string rest = line.substr(line.find(' ') + 1);
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), arg); it != std::sregex_iterator(); ++it)
        args.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    std::string text;
    for (const std::string &a : args)
        text += (text.empty() || macro.size() == 2 ? "" : " ") + a;
    return text;
}

struct Header {
    std::vector<std::pair<std::string, std::string>> exports;  // name, declaration
    std::vector<std::pair<std::string, std::string>> codes;    // name, value
    std::vector<std::pair<std::string, std::string>> macros;   // name, value
    std::vector<std::string> structs;                          // whole typedefs
    Names declared;                                            // every name above, and the types
};

Header read_header()
{
    const std::string text = header();
    Header h;
    for (const std::string &declaration : all(text, R"(\nTARVPKI_EXPORT ([^;]*;))")) {
        std::smatch name;
        std::regex_search(declaration, name, std::regex(R"((\w+)\()"));
        h.exports.emplace_back(name[1], squeezed(declaration));
    }
    const std::regex code(R"(\n    ([A-Z][A-Z0-9_]+) *= *(-?[0-9]+),)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
        h.codes.emplace_back((*it)[1], (*it)[2]);
    const std::regex macro(R"(\n#define (TARVPKI_[A-Z0-9_]+) +([0-9]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), macro); it != std::sregex_iterator(); ++it)
        h.macros.emplace_back((*it)[1], (*it)[2]);
    for (const std::string &typedef_text : all(text, R"((typedef struct \w+ \{[^}]*\} \w+;))"))
        h.structs.push_back(squeezed(typedef_text));
    for (const auto &[name, _] : h.exports)
        h.declared.insert(name);
    for (const auto &[name, _] : h.codes)
        h.declared.insert(name);
    for (const auto &[name, _] : h.macros)
        h.declared.insert(name);
    for (const std::string &name : all(text, R"(\n#define (\w+))"))
        h.declared.insert(name);
    for (const std::string &name : all(text, R"(typedef struct (\w+))"))
        h.declared.insert(name);
    return h;
}

TEST(ManualPage, NamesEveryExportOfTheHeader)
{
    const Header h = read_header();
    ASSERT_FALSE(h.exports.empty()) << "the header is read";
    std::string names;
    for (const std::string &line : section(page(), ".SH NAME"))
        names += line + " ";
    names = names.substr(0, names.find("\\-"));
    Names listed;
    for (const std::string &name : all(names, R"(([A-Za-z0-9_]+))"))
        listed.insert(name);
    Names expected = {"tarvpki"};
    for (const auto &[name, _] : h.exports)
        expected.insert(name);
    EXPECT_EQ(listed, expected) << "NAME lists the page and every export, for man 3 EXPORT";
}

TEST(ManualPage, SynopsisDeclaresWhatTheHeaderDeclares)
{
    const Header h = read_header();
    std::string synopsis;
    for (const std::string &line : section(page(), ".SH SYNOPSIS"))
        if (line.find("#include") == std::string::npos)
            synopsis += printed(line) + " ";
    Names from_page;
    for (const std::string &declaration : all(synopsis, R"(([^;]+;))"))
        from_page.insert(squeezed(declaration));
    Names from_header;
    for (const auto &[_, declaration] : h.exports)
        from_header.insert(declaration);
    EXPECT_EQ(from_page, from_header);
}

TEST(ManualPage, ShowsTheHeadersRecordsAsTheyAre)
{
    const Header h = read_header();
    ASSERT_EQ(h.structs.size(), 3u) << "tarvpki_ctx and the two message records";
    const std::string text = squeezed(plain(page()));
    for (const std::string &record : h.structs)
        EXPECT_NE(text.find(record), std::string::npos) << record;
}

TEST(ManualPage, GivesEveryCodeAndSizeWithItsValue)
{
    const Header h = read_header();
    ASSERT_FALSE(h.codes.empty());
    ASSERT_FALSE(h.macros.empty());
    const std::string errors = [] {
        std::string text;
        for (const std::string &line : section(page(), ".SH ERRORS"))
            text += plain(line) + "\n";
        return text;
    }();
    for (const auto &[name, value] : h.codes)
        EXPECT_NE(errors.find(name + " (" + value + ")"), std::string::npos) << name << " (" << value << ") in ERRORS";
    const std::string text = plain(page());
    for (const auto &[name, value] : h.macros)
        EXPECT_NE(text.find(name + " (" + value + ")"), std::string::npos) << name << " (" << value << ")";
}

TEST(ManualPage, NamesNothingTheHeaderLacks)
{
    const Header h = read_header();
    const std::string text = plain(page());
    for (const std::string &name :
         set_of(all(text, R"(\b(tarvpki_[A-Za-z0-9_]+|TARVPKI_[A-Z0-9_]+|VAULT_[A-Z0-9_]+|Z85_\w+|vault_\w+))")))
        EXPECT_TRUE(h.declared.count(name)) << name << " is not the header's";
}

// The header's words on errno, sentence by sentence: the errno names of
// each sentence that says they pass, and of each that says they last.
struct Causes {
    Names passing, lasting;
};
Causes header_causes(const std::string &text)
{
    std::string comments;
    for (std::string line : lines_of(text)) {
        line = std::regex_replace(line, std::regex(R"(^\s*(/\*+|\*/|\*)?\s*)"), "");
        comments += line + " ";
    }
    Causes causes;
    const std::regex says_pass(R"(\bpass(es|ing)?\b)"), says_last(R"(\blast(s|ing)?\b)");
    for (const std::string &sentence : all(comments, R"(([^.]*(\.[^\s.][^.]*)*)(\.\s|$))")) {
        const Names names = set_of(all(sentence, R"(\b(E[A-Z0-9]{2,})\b)"));
        const bool pass = std::regex_search(sentence, says_pass), last = std::regex_search(sentence, says_last);
        if (names.empty() || pass == last) {
            EXPECT_TRUE(names.empty() || !pass) << "cannot tell whether these pass or last: " << sentence;
            continue;
        }
        (pass ? causes.passing : causes.lasting).insert(names.begin(), names.end());
    }
    return causes;
}

// After a failed load or store the header says which errno values pass and
// which last; the page's table gives the same passing ones, and every
// lasting one, with causes of its own that last as well.
TEST(ManualPage, PassingAndLastingCausesAreTheHeaders)
{
    const Causes said = header_causes(header());
    ASSERT_FALSE(said.passing.empty()) << "the header says which causes pass";
    ASSERT_FALSE(said.lasting.empty()) << "the header says which causes last";
    Names page_passing, page_lasting;
    const std::vector<std::string> table = section(page(), ".SS Passing or lasting");
    for (std::size_t i = 0; i + 2 < table.size(); ++i) {
        if (table[i] != ".TP" || !table[i + 1].starts_with(".B "))
            continue;
        const bool passes = table[i + 2].starts_with("Passes");
        ASSERT_TRUE(passes || table[i + 2].starts_with("Lasts")) << table[i + 2];
        for (const std::string &name : all(table[i + 1], R"(\b(E[A-Z0-9]{2,})\b)"))
            (passes ? page_passing : page_lasting).insert(name);
    }
    EXPECT_EQ(page_passing, said.passing) << "a service retries exactly these";
    for (const std::string &name : said.lasting)
        EXPECT_TRUE(page_lasting.count(name)) << name << " lasts in the header, and is not in the page's table";
    for (const std::string &name : page_lasting)
        EXPECT_FALSE(said.passing.count(name)) << name << " passes in the header";
}

using Messages = std::set<std::pair<std::string, std::string>>;  // priority, text

// What the migration exports log: every literal given to syslog, and the
// literals handed to a function that logs its parameter with "%s".
Messages logged_by_the_migration()
{
    const std::string code = slurp(source_dir + "/src/compat/compat.cpp");
    Messages messages;
    const std::regex direct(R"re(syslog\((LOG_[A-Z]+), "([^"]*)"(, (\w+)\))?)re");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), direct); it != std::sregex_iterator(); ++it) {
        const std::string priority = (*it)[1], text = (*it)[2];
        if (text != "%s") {
            messages.emplace(priority, text);
            continue;
        }
        const std::string parameter = (*it)[4];
        std::smatch function;
        EXPECT_TRUE(std::regex_search(code, function, std::regex(R"((\w+)\([^)]*const char \*)" + parameter + R"([,)])")))
            << "the function whose parameter " << parameter << " is logged";
        // Its calls; its definition ends at the brace, with no literal.
        for (const std::string &call : all(code, function[1].str() + R"(\(([^;{]*)\))"))
            for (const std::string &text_given : all(call, R"re("([^"]+)")re"))
                messages.emplace(priority, text_given);
    }
    return messages;
}

TEST(SyslogList, HeaderAndMigratePageListWhatTheMigrationLogs)
{
    const Messages logged = logged_by_the_migration();
    ASSERT_TRUE(logged.count({"LOG_ERR", "fail to get key"})) << "the texts given through a parameter are found";
    ASSERT_TRUE(logged.count({"LOG_CRIT", "unable to flush the Vault (conflict)"}));

    Messages in_header;
    const std::string text = header();
    const std::regex listed(R"re(\n \* +(LOG_[A-Z]+) +"([^"]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), listed); it != std::sregex_iterator(); ++it)
        in_header.emplace((*it)[1], (*it)[2]);
    EXPECT_EQ(in_header, logged) << "the header's migration section";

    Messages in_page;
    for (const std::string &line : section(slurp(source_dir + "/tools/man/tarvpki-migrate.8"), ".SH SYSLOG")) {
        std::smatch entry;
        const std::string words = plain(line);
        if (std::regex_match(words, entry, std::regex(R"((LOG_[A-Z]+): (.+))")))
            in_page.emplace(entry[1], entry[2]);
    }
    EXPECT_EQ(in_page, logged) << "tarvpki-migrate(8)";
}

}  // namespace
