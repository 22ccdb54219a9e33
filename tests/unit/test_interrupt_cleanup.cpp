#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/process/interrupt_cleanup.h"
#include "test_env.h"

// Only the command-line program switches the register on; a library user (this test program,
// the desktop) names processes and files without effect and keeps its signal mask.
TEST(InterruptCleanup, OffItNamesNothingAndHoldsNoSignalBack) {
    orvel::test::TempDir dir;
    const auto file = dir / "half-written";
    orvel::test::write_text(file, "x");

    // The child keeps SIGTERM pending instead of dying of it, so what reached it can be read.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        char c;
        ::close(go[1]);
        ::read(go[0], &c, 1);
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGTERM) ? 1 : 0);
    }
    ::close(go[0]);

    {
        orvel::process::EndOnInterrupt end;
        orvel::process::RemoveOnInterrupt remove;
        const orvel::process::InterruptsHeld held;
        end.name(child);
        remove.name(file.c_str());
        sigset_t mask;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
        EXPECT_FALSE(sigismember(&mask, SIGINT));
        orvel::process::clean_up_for_interrupt();
    }
    ::close(go[1]);  // the child reads end of input and looks
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the named process was signalled";
    EXPECT_TRUE(std::filesystem::exists(file));
}
