// What the three tools share on their command lines: -h on standard output,
// --version naming the tool's and the library's version, manual pages that
// name every option (and command) their -h texts give, and the gateway's
// usage errors with the prefix of its other lines.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fanout2/version.h>

#include "file_bytes.hpp"
#include "program.hpp"

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs `program` with `args`, standard output and error apart.
Ran run(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        fanout2_test::exec_program(program, args);
    }
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    const auto drain = [](int fd) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    r.out = drain(out[0]);  // -h and --version write little: errors fit their pipe meanwhile
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct Tool {
    const char* name;
    const char* program;
    std::vector<std::string> commands;  // the words of a command line that are no options
};
const std::vector<Tool> kTools = {
    {"fanout2-recv", FANOUT2_RECV, {}},
    {"fanout2-gateway", FANOUT2_GATEWAY, {}},
    {"fanout2-depot",
     FANOUT2_DEPOT_TOOL,
     {"describe", "list", "add", "delete", "purge", "pack", "load", "get", "release", "remove-locks", "help"}},
};

// The options a usage text names: words that begin with one or two dashes.
std::set<std::string> options_of(const std::string& usage) {
    std::set<std::string> options;
    const std::regex option(R"((^|[\s\[(|,])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[2]);
    return options;
}

// A page's source as its reader sees the words: font changes and the
// escapes of a dash and a quote taken out.
std::string page_text(std::string page) {
    page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
    page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    page = std::regex_replace(page, std::regex(R"(\\\(dq)"), "\"");
    return page;
}

bool names(const std::string& text, const std::string& word) {
    const std::string quoted = std::regex_replace(word, std::regex(R"([-^$.|?*+()\[\]{}\\])"), R"(\$&)");
    return std::regex_search(text, std::regex("(^|[^A-Za-z0-9-])" + quoted + "($|[^A-Za-z0-9-])"));
}

TEST(CommandLine, HelpVersionAndManualPagesAgree) {
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const Ran help = run(tool.program, {"-h"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("usage: " + std::string(tool.name), 0), 0u) << help.out;

        const Ran version = run(tool.program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out,
                  std::string(tool.name) + " " + FANOUT2_VERSION + " (libfanout2 " + fanout2_version() + ")\n");

        const std::string page = fanout2_test::read_file(std::string(FANOUT2_MAN_DIR) + "/" + tool.name + ".1");
        ASSERT_FALSE(page.empty());
        std::string title = tool.name;
        for (char& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(page.rfind(".TH " + title + " 1 ", 0), 0u);
        const std::string text = page_text(page);
        const std::set<std::string> options = options_of(help.out);
        EXPECT_GE(options.size(), 5u);
        for (const std::string& option : options) EXPECT_TRUE(names(text, option)) << option << " is not in the page";
        for (const std::string& command : tool.commands) {
            EXPECT_TRUE(names(help.out, command)) << command;
            EXPECT_TRUE(names(text, command)) << command << " is not in the page";
        }
    }
}

// A usage error of the gateway is one line like its other errors: the time
// and its name first; the same for a directory it cannot serve.
TEST(CommandLine, GatewayErrorsShareTheirPrefix) {
    const std::string prefix = R"(\d\d:\d\d:\d\d fanout2-gateway: )";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {{"-x"}, 2, "unknown option: -x \\(fanout2-gateway -h lists the options\\)"},
             {{"-l", "/tmp/unused.sock"}, 2, "--dir is required \\(fanout2-gateway -h lists the options\\)"},
             {{"-l", "/tmp/unused.sock", "-d", "/nonexistent"},
              1,
              "cannot use /nonexistent \\(--dir\\): No such file or directory"}}) {
        const Ran r = run(FANOUT2_GATEWAY, c.args);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex(prefix + c.line + "\n"))) << r.err;
    }
}

}  // namespace
