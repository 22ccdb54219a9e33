/*
 * Carries out the SFTP listing, download and upload commands on top of SFTPClient and prints their
 * results. cli_list connects by itself, while cli_download and cli_upload pass a lambda to
 * run_transfer, which parses the remote side, connects and then calls it. During a transfer the
 * client reports back through callbacks from a ProgressLine, which tracks whether a progress line
 * is still open. Standard exceptions end as one error line and exit code 1.
 */
#include "cli/sftp_cli.h"

#include <filesystem>

#include "core/app/console.h"
#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"

namespace orvel::cli {
namespace {

// Progress lines rewrite the current terminal line; a warning between them must begin on a
// line of its own, and the next progress line then starts fresh below it.
struct ProgressLine {
    bool open = false;
    ProgressCallback progress() {
        // Both callbacks capture this, so the ProgressLine must outlive them and stay where it is.
        // run_transfer keeps it on its stack until the transfer returns.
        return [this](const TransferProgress& p) {
            print_progress(p);
            open = true;
        };
    }
    WarningCallback warning() {
        return [this](const std::string& text) {
            // Only the first warning after a progress line needs the line end. A second one
            // straight after finds open false and prints no blank line between them.
            if (open) print_line();
            open = false;
            print_warn(sftp_detail::terminal_safe(text));
        };
    }
};

void print_failure(const std::exception& e) { print_line("❌ Error: " + sftp_detail::terminal_safe(e.what())); }

}  // namespace

int cli_list(const std::string& remote_spec, const std::optional<std::string>& password,
             const std::optional<std::string>& key_file, bool use_proxy, bool long_format) {
    try {
        const RemotePath remote = parse_remote_path(remote_spec);
        // The client lives inside the try block, so it is already destroyed when print_failure
        // runs.
        SFTPClient client(use_proxy);
        client.connect(remote.host, remote.user, password, key_file);
        // A spec without a path lists ".", which an SFTP server normally takes as the login
        // directory.
        for (const RemoteFile& entry : client.listdir(remote.path.empty() ? "." : remote.path)) {
            // The short form marks the kind of entry: a directory "docs" prints as "docs/", a link
            // "latest" as "latest@". The directory test comes first, so an entry with both flags
            // set would get "/".
            const std::string line = long_format ? entry.to_string()
                                                 : entry.name + (entry.is_dir    ? "/"
                                                                 : entry.is_link ? "@"
                                                                                 : "");
            // The names come from the server, so they pass through terminal_safe before they are
            // printed.
            print_line(sftp_detail::terminal_safe(line));
        }
        return 0;
    } catch (const std::exception& e) {
        print_failure(e);
        return 1;
    }
}

namespace {

/// Parses the remote side, logs in and runs `transfer`. A failure is one "❌ Error:" line and
/// exit code 1; once connected, it first ends the progress line the transfer may have left open.
template <class Transfer>
int run_transfer(const std::string& remote_spec, const std::optional<std::string>& password,
                 const std::optional<std::string>& key_file, bool use_proxy, Transfer transfer) {
    RemotePath remote;
    try {
        // Has a try block of its own because nothing has been printed yet: a malformed spec needs
        // no line end before its error.
        remote = parse_remote_path(remote_spec);
    } catch (const std::exception& e) {
        print_failure(e);
        return 1;
    }
    try {
        SFTPClient client(use_proxy);
        client.connect(remote.host, remote.user, password, key_file);
        ProgressLine line;
        transfer(client, remote, line);
        return 0;
    } catch (const std::exception& e) {
        // Printed for each failure after the parsing, a failed login included. The handler cannot
        // ask whether a progress line was open, because `line` went out of scope when the try
        // block was left.
        print_line();
        print_failure(e);
        return 1;
    }
}

}  // namespace

int cli_download(const std::string& remote_spec, const std::string& local_path,
                 const std::optional<std::string>& password, const std::optional<std::string>& key_file, bool use_proxy,
                 bool recursive) {
    // The lambda captures by reference, which holds because run_transfer calls it before returning
    // and does not keep it.
    return run_transfer(remote_spec, password, key_file, use_proxy,
                        [&](SFTPClient& client, const RemotePath& remote, ProgressLine& line) {
                            if (recursive) {
                                print_line("📁 Downloading directory: " + remote.path + " -> " + local_path);
                                // The two callbacks share `line`, so a warning during the download
                                // can end the progress line that progress() left open.
                                const int count =
                                    client.download_directory(remote.path, local_path, line.progress(), line.warning());
                                // Ends the last progress line, so the summary starts on a line of
                                // its own.
                                print_line();
                                print_line("✅ Downloaded " + std::to_string(count) + " files");
                            } else {
                                print_line("📥 Downloading: " + remote.path + " -> " + local_path);
                                client.download(remote.path, local_path, line.progress());
                                print_line();
                                print_line("✅ Download complete");
                            }
                        });
}

int cli_upload(const std::string& local_path, const std::string& remote_spec,
               const std::optional<std::string>& password, const std::optional<std::string>& key_file, bool use_proxy,
               bool recursive) {
    return run_transfer(remote_spec, password, key_file, use_proxy,
                        [&](SFTPClient& client, const RemotePath& remote, ProgressLine& line) {
                            std::error_code ec;
                            // A local directory is uploaded whole even without `recursive`,
                            // whereas cli_download goes by the flag alone. With `ec`, a missing
                            // path gives false instead of throwing, and client.upload is left to
                            // deal with it. Only this test uses the expanded path; the client gets
                            // local_path as typed.
                            if (recursive || std::filesystem::is_directory(sftp_detail::expand_local(local_path), ec)) {
                                print_line("📁 Uploading directory: " + local_path + " -> " + remote.path);
                                const int count = client.upload_directory(local_path, remote.path, line.progress());
                                print_line();
                                print_line("✅ Uploaded " + std::to_string(count) + " files");
                            } else {
                                print_line("📤 Uploading: " + local_path + " -> " + remote.path);
                                client.upload(local_path, remote.path, line.progress());
                                print_line();
                                print_line("✅ Upload complete");
                            }
                        });
}

}  // namespace orvel::cli
