#include <gtest/gtest.h>

#include "core/app/lab_settings.h"
#include "core/tunnel/lab_url.h"

namespace {

const std::string kUuid = "0f8e2d4c-1a2b-4c3d-9e8f-0123456789ab";
const std::string kLabHost = "lab-" + kUuid + orvel::LAB_PLATFORM_HOST_SUFFIX;

TEST(ServerUrl, Normalises) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        // Lab page on the lab platform: scheme, path and token query go; "/lab" is the path.
        {"https://" + kLabHost + "/lab?token=abc", "wss://" + kLabHost + "/lab"},
        {"@https://" + kLabHost + "/?token=abc", "wss://" + kLabHost + "/lab"},
        {"  https://" + kLabHost + "  \n", "wss://" + kLabHost + "/lab"},
        {"server:8888", "wss://server:8888/socks5"},
        {"wss://server:8888/socks5/", "wss://server:8888/socks5"},
        {"ws://server/lab", "wss://server/lab"},
        {"http://server///", "wss://server/socks5"},
        {"https://server:443/a/b?x=1?y=2", "wss://server:443/a/b/socks5"},
        {"server#frag", "wss://server#frag/socks5"},        // fragments are not ours to judge
        {"HTTPS://server", "wss://HTTPS://server/socks5"},  // schemes match with exact case
        {"@@server", "wss://@server/socks5"},               // only one at-sign goes
        {"@ https://server", "wss:// https://server/socks5"},
        {"wss://https://server", "wss://https://server/socks5"},  // at most one scheme goes
        {"", "wss:///socks5"},
        {"   ", "wss:///socks5"},
    };
    for (const auto& c : cases) {
        const std::string once = orvel::extract_server_url(c.input);
        EXPECT_EQ(once, c.expected) << "input: '" << c.input << "'";
        EXPECT_EQ(orvel::extract_server_url(once), once) << "not idempotent for '" << c.input << "'";
    }
}

TEST(LabId, FindsTheFirstLowerCaseUuid) {
    const std::string other = "11111111-2222-3333-4444-555555555555";
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://" + kLabHost + "/lab?token=x", kUuid},
        {"lab-" + kUuid + " and lab-" + other, kUuid},
        {"lab-zzz lab-" + other, other},  // an early "lab-" that is no id does not stop the search
        {"LAB-" + kUuid, std::nullopt},
        {"lab-0F8E2D4C-1A2B-4C3D-9E8F-0123456789AB", std::nullopt},
        {"lab-" + kUuid.substr(0, 35), std::nullopt},
        {"lab-" + kUuid + "ffff", kUuid},  // the id is exactly 36 characters
        {"lab-" + std::string(36, '-'), std::string(36, '-')},
        {"server:8888", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::extract_lab_id(c.input), c.expected) << c.input;
}

}  // namespace
