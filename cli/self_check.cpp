#include "self_check.h"

#include <libssh/libssh.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "build_info.h"
#include "console.h"
#include "constants.h"
#include "openvpn_downloader.h"
#include "socks_proxy_helper.h"

namespace orvel {

namespace {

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

int check_ssh_library() {
    try {
        // Starting libssh starts its crypto back end too, which is what breaks in a faulty build.
        if (ssh_init() != SSH_OK) throw std::runtime_error("the library failed to initialise its crypto back end");
        const char* version = ssh_version(0);
        print_success(std::string("libssh ") + (version && *version ? version : "?") + " loaded");
        return 0;
    } catch (const std::exception& error) {
        print_error(std::string("libssh FAILED: ") + error.what());
        return 1;
    }
}

/// The download module is linked in, so only its availability flags can fail.
int check_openvpn_download() {
    if (SFTP_AVAILABLE && SSH_LIBRARY_AVAILABLE) {
        print_success("OpenVPN config download: SFTP_AVAILABLE = True");
        return 0;
    }
    print_error(std::string("OpenVPN config download: SFTP_AVAILABLE = ") + flag(SFTP_AVAILABLE) +
                ", SSH_LIBRARY_AVAILABLE = " + flag(SSH_LIBRARY_AVAILABLE));
    if (SSH_LIBRARY_ERROR) print_error("Details: " + *SSH_LIBRARY_ERROR);
    if (is_packaged_build())
        print_error("This is a packaging fault of this ORVEL build: reinstall or upgrade ORVEL to mend it.");
    return 1;
}

/// Our SOCKS5 client is part of this program, not a library loaded at run time: nothing can
/// be missing.
int check_socks_client() {
    print_success("SOCKS5 client: built into this program");
    return 0;
}

int check_proxy_helper() {
    try {
        const Outcome helper = check_socks_proxy_helper();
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

int cmd_self_check(bool sftp_only) {
    print_header("ORVEL Self-Check");
    print_info(std::string("Version: ") + ORVEL_VERSION);
    print_info(is_packaged_build() ? "Packaged build: yes"
                                   : "Packaged build: no (running from a build of the sources)");
    print_line();
    int failures = 0;

    print_info("Checking SSH/SFTP stack (libssh and its crypto library)...");
    failures += check_ssh_library();
    failures += check_openvpn_download();
    if (sftp_only) return finish(failures);

    print_info("Checking SOCKS client...");
    failures += check_socks_client();
    print_info("Checking SOCKS proxy helper (SSH ProxyCommand)...");
    failures += check_proxy_helper();
    return finish(failures);
}

}  // namespace orvel
