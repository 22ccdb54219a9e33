#pragma once
#include <string>

namespace orvel {

/// `orvel test`: a fixed series of checks of the default tunnel on port 1080.
class TestRunner final {
public:
    TestRunner() = delete;

    static bool test_wstunnel();
    static bool test_socks5_port();
    static bool test_socks5_connectivity();
    /// 0 when every test that ran passed, else 1.
    static int run_all_tests();

    /// Address of the what-is-my-IP service for the informational egress check:
    /// $ORVEL_EGRESS_CHECK_URL, else the built-in setting.
    static std::string egress_check_url();
};

}  // namespace orvel
