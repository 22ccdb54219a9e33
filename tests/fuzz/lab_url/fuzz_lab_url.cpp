// The lab URL rules: cleaning a pasted address is idempotent and always gives a wss URL ending in
// "/lab" or "/socks5"; a lab ID is 36 lab-ID characters that follow "lab-" in the text.
#include <cstdint>
#include <string>

#include "core/app/lab_settings.h"
#include "core/tunnel/lab_url.h"
#include "fuzz_support.h"

namespace {

using orvel::fuzz::check;

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_lab_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string url = orvel::extract_server_url(input);
    check(url.rfind("wss://", 0) == 0, "server URL does not start with wss://: " + url);
    check(ends_with(url, "/lab") || ends_with(url, "/socks5"), "server URL ends in neither /lab nor /socks5: " + url);
    check(orvel::extract_server_url(url) == url, "cleaning is not idempotent: " + url);
    if (url.find(orvel::LAB_PLATFORM_HOST_SUFFIX) != std::string::npos)
        check(ends_with(url, "/lab"), "lab platform host without /lab: " + url);

    const auto id = orvel::extract_lab_id(input);
    if (id) {
        check(id->size() == 36, "lab ID is not 36 characters: " + *id);
        for (const char c : *id) check(is_lab_id_char(c), "lab ID holds a foreign character: " + *id);
        const auto at = input.find("lab-" + *id);
        check(at != std::string::npos, "lab ID does not follow lab- in the text");
        // It is the first place that qualifies: no earlier "lab-" is followed by 36 ID characters.
        for (auto earlier = input.find("lab-"); earlier < at; earlier = input.find("lab-", earlier + 1)) {
            const std::string tail = input.substr(earlier + 4, 36);
            bool all = tail.size() == 36;
            for (const char c : tail) all = all && is_lab_id_char(c);
            check(!all, "an earlier lab- place was passed over");
        }
        check(orvel::extract_lab_id("lab-" + *id) == id, "lab ID is not found again on its own");
    } else {
        for (auto at = input.find("lab-"); at != std::string::npos; at = input.find("lab-", at + 1)) {
            const std::string tail = input.substr(at + 4, 36);
            bool all = tail.size() == 36;
            for (const char c : tail) all = all && is_lab_id_char(c);
            check(!all, "a lab ID in the text was missed");
        }
    }
    return 0;
}
