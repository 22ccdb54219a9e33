/*
 * Turns a finished ConnectResult into an exit code and into the lines shown to the user. Both
 * functions choose by `failure`, and the reporter then reads the fields that belong to that kind,
 * so whoever builds the result must fill those in first. Neither function changes the result.
 */
#include "core/tunnel/connect_result.h"

#include "core/app/console.h"
#include "core/tunnel/tunnel_log.h"

namespace orvel {

int ConnectResult::exit_code() const {
    switch (failure) {
        case ConnectFailure::none:
            return 0;
        case ConnectFailure::cancelled:
            // 130 is the shell convention for a program ended by Ctrl+C: 128 plus signal number 2.
            return 130;
        // The kinds that report_connect_failure() passes over in silence, unexpected and
        // no_free_port, still count as failures here.
        default:
            return 1;
    }
}

void report_connect_failure(const ConnectResult& r) {
    // Made before the switch, since C++ does not allow a jump to a later case label past an
    // initialised variable in the same scope.
    const std::string port = std::to_string(r.port);
    // Every kind is listed and there is no default, so a compiler that warns about unhandled
    // enumerators will point at this switch when one is added.
    switch (r.failure) {
        case ConnectFailure::none:
        case ConnectFailure::cancelled:
        case ConnectFailure::unexpected:
        case ConnectFailure::no_free_port:
            return;
        case ConnectFailure::invalid_sku:
            print_error(r.detail);
            return;
        case ConnectFailure::sku_taken:
            print_error("Connection for " + r.sku + " already exists");
            // Without an entry the details are left out, but the advice on reconnecting still
            // follows.
            if (r.existing) {
                print_info("  Port: " + std::to_string(r.existing->socks5_port));
                print_info("  Status: " + r.existing->status);
                if (r.existing->pid) print_info("  PID: " + std::to_string(*r.existing->pid));
            }
            print_line();
            print_info("To reconnect, disconnect first:");
            print_info("  orvel disconnect --sku " + r.sku);
            return;
        case ConnectFailure::empty_url:
            print_error("Server URL cannot be empty");
            return;
        case ConnectFailure::port_registered:
            print_error("Port " + port + " is already in use by another connection");
            return;
        case ConnectFailure::no_wstunnel:
            print_error("wstunnel binary not found");
            return;
        case ConnectFailure::log_not_creatable:
            print_error("Cannot create log file: " + r.log_file + ": " + r.detail);
            return;
        case ConnectFailure::start_failed:
            print_error("Failed to start wstunnel client");
            print_info("Check log: " + r.log_file);
            return;
        case ConnectFailure::verification_failed:
            report_socks5_tunnel_verify_failure(r.detail, r.log_file);
            print_info("Log: " + r.log_file);
            return;
        case ConnectFailure::port_served_by_other:
            // The PID is optional here: without one the message reads "PID: unknown".
            print_error("Port " + port + " is served by another process (PID: " +
                        (r.foreign_pid ? std::to_string(*r.foreign_pid) : std::string("unknown")) +
                        "), not by this wstunnel");
            print_info("Log: " + r.log_file);
            return;
        case ConnectFailure::record_failed:
            print_error("Failed to start wstunnel: " + r.detail);
            return;
    }
}

}  // namespace orvel
