/*
 * Checks shell quoting in two ways: a table fixes the exact text for single arguments, and a real
 * sh run shows that a joined list comes back unchanged.
 */
#include <gtest/gtest.h>

#include "core/text/shell_quote.h"
#include "test_env.h"

TEST(ShellQuote, QuotesOnlyWhatAShellWouldSplitOrExpand) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    const Case cases[] = {
        {"ssh", "ssh"},
        {"-o", "-o"},
        {"ServerAliveInterval=60", "ServerAliveInterval=60"},
        {"trainee@workstation.lab.example.net", "trainee@workstation.lab.example.net"},
        {"", "''"},
        {"two words", "'two words'"},
        {"ProxyCommand=nc -X 5 -x 127.0.0.1:1080 %h %p", "'ProxyCommand=nc -X 5 -x 127.0.0.1:1080 %h %p'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
        {"a*b", "'a*b'"},
        {"naïve", "'naïve'"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::shell_quote(c.arg), c.quoted) << c.arg;
}

TEST(ShellQuote, ARealShellGivesBackTheArguments) {
    // printf repeats its format for every remaining argument, so each value returns in its own
    // brackets; losing the empty string would drop the leading [].
    const std::vector<std::string> args{"printf", "[%s]", "", "it's", "a b", "$x", "\\", "\"q\""};
    const auto r = orvel::test::run_capture({"sh", "-c", orvel::shell_join(args)});
    EXPECT_EQ(r.out, "[][it's][a b][$x][\\][\"q\"]");
}
