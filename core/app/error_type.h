#pragma once
#include <exception>
#include <string>

// The readable type of a caught error, for the lines that tell a developer what escaped.
namespace orvel {

/// "std::runtime_error" for a std::runtime_error; std::throw_with_nested's library-internal
/// wrapper is unwrapped to the type it carries.
std::string error_type_name(const std::exception& error);

/// The type of the exception being handled (inside a catch block), or "unknown exception".
std::string current_exception_type_name();

}  // namespace orvel
