// The version file's body and version order: normalising is idempotent and keeps the version's
// place in the order; comparison is antisymmetric, reflexive and transitive, agrees with the
// numeric tuples where they fit in 64 bits, and refuses bodies only with std::invalid_argument.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/update/version_check.h"
#include "fuzz_support.h"

namespace {

using orvel::fuzz::check;
using orvel::fuzz::fail;

// A refusal counts as nullopt only if its text starts with the fixed prefix; rfind with position 0
// tests the start alone. Other exceptions pass through to the entry point, which reports them as
// failures.
std::optional<std::string> normalized(const std::string& text) {
    try {
        return orvel::normalize_version(text);
    } catch (const std::invalid_argument& e) {
        check(std::string(e.what()).rfind("invalid version string: ", 0) == 0, "refusal text");
        return std::nullopt;
    }
}

// Takes copies because it pads the shorter tuple with zeros before the lexicographic comparison:
// {5,1} against {5,1,0} becomes a tie, and {5,2} against {5,1,9} gives 1.
int tuple_order(std::vector<unsigned long long> a, std::vector<unsigned long long> b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Called only on text that normalized() has accepted. Without a value there is no numeric
// reference, and the caller skips that comparison.
std::optional<std::vector<unsigned long long>> tuple(const std::string& version) {
    try {
        return orvel::version_tuple(version);
    } catch (const std::out_of_range&) {
        return std::nullopt;  // a number past 64 bits
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string a = in.ConsumeRandomLengthString(64);
    const std::string b = in.ConsumeRandomLengthString(64);
    const std::string c = in.ConsumeRemainingBytesAsString();
    try {
        const auto na = normalized(a);
        const auto nb = normalized(b);
        const auto nc = normalized(c);
        if (na) {
            check(!na->empty() && na->find_first_not_of("0123456789.") == std::string::npos, "normal form: " + *na);
            // Compares two optionals, so a normal form that is itself refused fails here too.
            check(normalized(*na) == na, "normalising is not idempotent: " + *na);
            check(orvel::compare_versions(a, *na) == 0, "normalising moved the version");
            check(orvel::compare_versions(a, a) == 0, "a version differs from itself");
        }
        if (na && nb) {
            const int ab = orvel::compare_versions(a, b);
            check(ab == -orvel::compare_versions(b, a), "comparison is not antisymmetric");
            // Together with the antisymmetry check this pins the result to 1 for newer; a merely
            // positive value such as 2 would fail.
            check(orvel::is_newer_version(a, b) == (ab == 1), "is_newer_version disagrees");
            const auto ta = tuple(a);
            const auto tb = tuple(b);
            if (ta && tb) check(tuple_order(*ta, *tb) == ab, "comparison disagrees with the numbers");
            if (nc) {
                const int bc = orvel::compare_versions(b, c);
                const int ac = orvel::compare_versions(a, c);
                if (ab <= 0 && bc <= 0) check(ac <= 0, "comparison is not transitive");
                // Equal versions need not be equal strings, as with 1, 1.0 and 1.0.0, so equality
                // needs its own check.
                if (ab == 0 && bc == 0) check(ac == 0, "equality is not transitive");
            }
        }
        // The other operand is valid, so the refusal has to come from a; the empty handler below
        // is the expected outcome.
        if (!na) {
            try {
                orvel::compare_versions(a, "1.0");
                fail("an invalid version was compared");
            } catch (const std::invalid_argument&) {
            }
        }
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
