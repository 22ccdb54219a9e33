#pragma once
#include <exception>
#include <string>

namespace orvel {

/// The text of a caught error: what() of a std::exception, else "".
inline std::string error_text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "";
}

}  // namespace orvel
