/*
 * Turns the runtime type of an exception into readable text, from a caught std::exception or from
 * whatever the current catch block handles. Both ways go through `demangled`.
 */
#include "core/app/error_type.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orvel {
namespace {

std::string demangled(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : name;
#else
    return name;  // MSVC's names are readable already
#endif
}

}  // namespace

std::string error_type_name(const std::exception& error) {
    const std::string name = demangled(typeid(error).name());
    const std::string wrapper = "std::_Nested_exception<";
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error": the prefix and
    // the closing bracket are cut.
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>')
        return name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

std::string current_exception_type_name() {
#if defined(__GNUG__)
    // Null when no exception is being handled.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangled(type->name()) : "unknown exception";
#else
    return "unknown exception";
#endif
}

}  // namespace orvel
