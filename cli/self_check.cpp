/*
 * Runs the self-check, prints a result for each check and turns the number of failures into an
 * exit code. system_self_check_probes gathers what is known about this build and machine, and
 * cmd_self_check hands it to the check functions. Each of those returns 0 or 1; the sum goes to
 * finish. A std::exception from a probe function is caught inside its check, so the later checks
 * still run.
 */
#include "cli/self_check.h"

#include <libssh/libssh.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "core/app/build_info.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/openvpn/openvpn_downloader.h"
#include "core/sessions/socks_proxy_helper.h"
#include "core/sftp/ssh_library.h"

namespace orvel {

namespace {

// The count appears only in the text: two failed checks print "2 issue(s)" and still return 1.
int finish(int failures) {
    print_line();
    if (failures > 0) {
        print_error("Self-check FAILED (" + std::to_string(failures) + " issue(s))");
        return 1;
    }
    print_success("Self-check passed");
    return 0;
}

const char* flag(bool value) { return value ? "True" : "False"; }

int check_ssh_library(const SelfCheckProbes& probes) {
    try {
        const std::string version = probes.start_ssh_library();
        print_success("libssh " + (version.empty() ? std::string("?") : version) + " loaded");
        return 0;
    } catch (const std::exception& error) {
        print_error(std::string("libssh FAILED: ") + error.what());
        return 1;
    }
}

int check_openvpn_download(const SelfCheckProbes& probes) {
    // Both flags must hold. The failure line prints the two of them, so "SFTP_AVAILABLE = True,
    // SSH_LIBRARY_AVAILABLE = False" tells which one is at fault.
    if (probes.sftp_available && probes.ssh_library_available) {
        print_success("OpenVPN config download: SFTP_AVAILABLE = True");
        return 0;
    }
    print_error(std::string("OpenVPN config download: SFTP_AVAILABLE = ") + flag(probes.sftp_available) +
                ", SSH_LIBRARY_AVAILABLE = " + flag(probes.ssh_library_available));
    if (probes.ssh_library_error) print_error("Details: " + *probes.ssh_library_error);
    if (probes.packaged)
        print_error("This is a packaging fault of this ORVEL build: reinstall or upgrade ORVEL to mend it.");
    return 1;
}

/// Our SOCKS5 client is part of this program, not a library loaded at run time: nothing can
/// be missing.
int check_socks_client() {
    print_success("SOCKS5 client: built into this program");
    return 0;
}

int check_proxy_helper(const SelfCheckProbes& probes) {
    try {
        const Outcome helper = probes.socks_proxy_helper();
        // An outcome that is not ok is a regular answer, with the install advice in detail. An
        // exception means that the check itself could not finish. Either counts as one failure.
        if (helper.ok) {
            print_success("SOCKS proxy helper OK \u2014 " + helper.detail);
            return 0;
        }
        print_error("SOCKS proxy helper MISSING");
        print_line();
        print_line(helper.detail);
        return 1;
    } catch (const std::exception& error) {
        print_error(std::string("SOCKS proxy helper check FAILED: ") + error.what());
        return 1;
    }
}

}  // namespace

SelfCheckProbes system_self_check_probes() {
    SelfCheckProbes probes;
    // Reports failure by throwing; check_ssh_library puts the exception's text in its FAILED line.
    probes.start_ssh_library = [] {
        // Starting libssh starts its crypto back end too, which is what breaks in a faulty build.
        if (!ssh_library().available) {
            throw std::runtime_error("the library failed to initialise its crypto back end");
        }
        // 0 asks for no minimum version. ssh_version can return null, from which a std::string
        // must not be built.
        const char* version = ssh_version(0);
        return std::string(version ? version : "");
    };
    // These values are read once, here, while the two lambdas wait until their check calls them,
    // inside its try block.
    probes.sftp_available = sftp_available();
    probes.ssh_library_available = ssh_library_available();
    probes.ssh_library_error = ssh_library_error();
    probes.packaged = is_packaged_build();
    probes.socks_proxy_helper = [] { return check_socks_proxy_helper(); };
    return probes;
}

int cmd_self_check(bool sftp_only) { return cmd_self_check(sftp_only, system_self_check_probes()); }

// A probe function left unset throws std::bad_function_call when called, which its check counts as
// a failure.
int cmd_self_check(bool sftp_only, const SelfCheckProbes& probes) {
    print_header("ORVEL Self-Check");
    print_info(std::string("Version: ") + ORVEL_VERSION);
    print_info(probes.packaged ? "Packaged build: yes" : "Packaged build: no (running from a build of the sources)");
    print_line();
    int failures = 0;

    print_info("Checking SSH/SFTP stack (libssh and its crypto library)...");
    failures += check_ssh_library(probes);
    failures += check_openvpn_download(probes);
    // Returns before socks_proxy_helper is called, so at most two failures can be reported here.
    if (sftp_only) return finish(failures);

    print_info("Checking SOCKS client...");
    failures += check_socks_client();
    print_info("Checking SOCKS proxy helper (SSH ProxyCommand)...");
    failures += check_proxy_helper(probes);
    return finish(failures);
}

}  // namespace orvel
