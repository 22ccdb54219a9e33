/*
 * Finds the lab DNS helper script, settles how it gets root rights, and runs or installs it. A
 * caller takes a path from shipped_script or find_script and an Elevation from choose_elevation,
 * then passes both to run_script, which builds its argument list with script_command and sorts the
 * outcome into a ScriptResult. No state is kept between calls, so the interface and the files are
 * looked up afresh each time. run_script and install_script report a failed command in their
 * return value.
 */
#include "core/openvpn/lab_dns.h"

#include <unistd.h>

#include "core/openvpn/openvpn_manager.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/strings.h"
#include "core/tunnel/wstunnel.h"

namespace orvel::lab_dns {
namespace stdfs = std::filesystem;

const char* script_name(Platform platform) { return platform == Platform::MacOS ? SCRIPT_MACOS : SCRIPT_LINUX; }

const char* interface_name(Platform platform) { return platform == Platform::MacOS ? "utun" : "tun0"; }

std::optional<stdfs::path> shipped_script(const stdfs::path& resource_dir, const std::string& name) {
    std::error_code ec;
    // The second candidate is normalised as text only: from /usr/bin it becomes
    // /usr/share/orvel/scripts/<name>, without resolving links. The first candidate that exists
    // wins.
    for (const stdfs::path& candidate :
         {resource_dir / name, (resource_dir / ".." / "share" / "orvel" / "scripts" / name).lexically_normal()}) {
        if (stdfs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<stdfs::path> shipped_script(const std::string& name) {
    return shipped_script(shipped_resource_dir().value_or("."), name);
}

std::optional<stdfs::path> find_script(const stdfs::path& resource_dir, const std::string& name,
                                       const stdfs::path& install_dir) {
    if (auto shipped = shipped_script(resource_dir, name)) return shipped;
    std::error_code ec;
    if (stdfs::exists(install_dir / name, ec)) return install_dir / name;
    return std::nullopt;
}

bool vpn_interface_present(Platform platform, const stdfs::path& sys_class_net) {
    if (platform == Platform::MacOS) {
        const auto r = process::run({"ifconfig"}, QUERY_LIMIT);
        // A run that timed out may have written only part of its list, so its output is not
        // believed and the interface counts as absent.
        return r.started && !r.timed_out && r.output.find("utun") != std::string::npos;
    }
    std::error_code ec;
    return stdfs::exists(sys_class_net / "tun0", ec);
}

Elevation choose_elevation(Platform platform, bool is_root, bool sudo_available) {
    // The platform is tested before root, so on macOS even a root process goes through osascript.
    if (platform == Platform::MacOS) return Elevation::administrator_prompt;
    if (is_root) return Elevation::none_needed;
    return sudo_available ? Elevation::sudo : Elevation::unavailable;
}

Elevation choose_elevation() {
    const bool root = ::geteuid() == 0;
    // The search for sudo is skipped for root, where its answer would not be used.
    return choose_elevation(current_platform(), root, !root && check_command_exists("sudo"));
}

std::string script_applescript(const std::string& script, const std::string& action) {
    std::string quoted;
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: it's becomes it'\''s. The action is appended unquoted and
    // must be a plain word such as start.
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return applescript_admin_script("'" + quoted + "' " + action);
}

std::vector<std::string> script_command(Elevation elevation, const std::string& script, const std::string& action,
                                        const std::optional<std::string>& askpass) {
    switch (elevation) {
        case Elevation::administrator_prompt:
            return {"osascript", "-e", script_applescript(script, action)};
        case Elevation::none_needed:
        case Elevation::sudo: {
            std::vector<std::string> argv = elevation_prefix(elevation == Elevation::none_needed, askpass);
            argv.push_back(script);
            argv.push_back(action);
            return argv;
        }
        case Elevation::unavailable:
            break;
    }
    // run_script reads the empty list as no_elevation and starts nothing.
    return {};
}

ScriptResult run_script(const std::string& script, const std::string& action, Elevation elevation,
                        const std::optional<std::string>& askpass, const CancelCheck& cancelled) {
    const auto argv = script_command(elevation, script, action, askpass);
    if (argv.empty()) return {ScriptError::no_elevation, ""};
    process::RunOptions options;
    // Keeping the error stream apart means a success returns standard output alone, while
    // failure_text gets both streams. A cancel has no ScriptError value of its own.
    options.separate_stderr = true;
    options.cancelled = cancelled;
    const auto r = process::run(argv, SCRIPT_LIMIT, options);
    if (r.timed_out) return {ScriptError::timed_out, ""};
    if (!r.started) return {ScriptError::not_started, "cannot run " + argv.front()};
    if (r.exit_code == 0) return {ScriptError::none, text::trim(r.output)};
    return {ScriptError::failed, failure_text(r.error, r.output)};
}

std::optional<std::string> install_script(const stdfs::path& source, const stdfs::path& target, bool is_root) {
    if (is_root) {
        try {
            stdfs::copy_file(source, target, stdfs::copy_options::overwrite_existing);
            // The time is set after the copy, because writing the content stamps the target with
            // the current time.
            stdfs::last_write_time(target, stdfs::last_write_time(source));
            stdfs::permissions(target, stdfs::perms(0755));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    // The first failing command ends the loop, so chmod is not tried after a failed cp. argv[1]
    // names the culprit, as in "cp exited with status 1".
    for (const auto& argv : {std::vector<std::string>{"sudo", "cp", source.string(), target.string()},
                             std::vector<std::string>{"sudo", "chmod", "755", target.string()}}) {
        const auto r = process::run_foreground(argv);
        if (!r.started) return "cannot run sudo";
        if (r.exit_code != 0) return argv[1] + " exited with status " + std::to_string(r.exit_code);
    }
    return std::nullopt;
}

}  // namespace orvel::lab_dns
