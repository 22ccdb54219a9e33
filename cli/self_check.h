#pragma once

namespace orvel {

/// `orvel self-check`: proves that the libraries the SFTP, OpenVPN-download and SOCKS features
/// need work inside this build and that an ssh ProxyCommand helper is installed. 0 when every
/// check passed, else 1. `sftp_only` stops after the SFTP checks.
int cmd_self_check(bool sftp_only = false);

}  // namespace orvel
