#pragma once
#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>

#include "core/registry/connection_manager.h"

// What a connect ended with, so that a front end can tell the cases apart (the desktop chooses
// its box, the command-line program its exit code) without reading printed text. The lines the
// connect prints through the current reporter are made from this result, by
// report_connect_failure; the result is in addition to them.
namespace orvel {

enum class ConnectFailure {
    none,
    invalid_sku,           ///< the SKU breaks the Classroom SKU rule; detail: the rule's message
    sku_taken,             ///< a classroom with this SKU is registered; `existing` holds it
    empty_url,             ///< no URL was given
    port_registered,       ///< the port asked for belongs to a classroom or a connect under way (or, by the
                           ///< time of the record, the chosen one to a classroom)
    no_free_port,          ///< all twenty ports are taken; detail: the allocator's message
    no_wstunnel,           ///< no wstunnel program was found
    log_not_creatable,     ///< the tunnel log could not be created; detail: the system's reason
    start_failed,          ///< wstunnel ended during the settle time
    verification_failed,   ///< no SSH banner came back through the tunnel; detail: the verification's
    port_served_by_other,  ///< the port answers, but another process (`foreign_pid`) serves it
    record_failed,         ///< the start, the record or the SSH set-up failed; detail: the error text
    cancelled,             ///< the caller's cancellation check answered true
    unexpected,            ///< an error not foreseen: a file error before the start (the registry, the log)
                           ///< or one of no std::exception type; see `error`
};

struct ConnectResult {
    ConnectFailure failure = ConnectFailure::none;
    /// On success the verification's evidence ("SSH banner: ..."); on failure as the kind says.
    std::string detail;
    /// The tunnel's PID once it started; on a failure after the start, the one that was stopped.
    std::optional<pid_t> pid;
    /// The port chosen (on a refusal before the choice, the port asked for).
    int port = 0;
    std::string sku;
    std::string name;
    /// The tunnel log announced to the user ("" before it was chosen).
    std::string log_file;
    /// Whether the registry holds the classroom: on success, and when only the SSH set-up after
    /// the record failed (the tunnel then keeps running with its entry).
    bool recorded = false;
    /// sku_taken: the registered entry.
    std::optional<ConnectionRecord> existing;
    /// port_served_by_other: the process that serves the port.
    std::optional<pid_t> foreign_pid;
    /// unexpected and no_free_port: the error as caught, for a front end that reports errors with
    /// their type (the command-line program rethrows it into its "Unexpected error" ending).
    std::exception_ptr error;

    bool ok() const { return failure == ConnectFailure::none; }
    /// 0 on success, 130 when cancelled, else 1.
    int exit_code() const;
};

/// Prints a failure's lines, as the connect does when it stops (for verification_failed that
/// includes appending the guidance to `log_file`). Nothing on success, and nothing for the kinds
/// that a front end reports itself (unexpected, no_free_port) or that need no words (cancelled).
void report_connect_failure(const ConnectResult& result);

}  // namespace orvel
