#pragma once
#include <QString>
#include <QTime>
#include <optional>
#include <string>

#include "core/app/platform.h"
#include "core/openvpn/dns_status.h"
#include "core/openvpn/openvpn_manager.h"

// The OpenVPN dialog's texts for each platform, as plain functions, so that the macOS and
// Windows ones are checked on any machine.
namespace orvel::gui::openvpn_texts {

/// "Error: " and the first `length` characters of `error` (the status labels), with "..." when
/// `ellipsis` (the progress line).
QString short_error(const QString& error, int length, bool ellipsis = false);

/// The grey note above the DNS controls.
QString dns_note(Platform platform);
QString configure_dns_tooltip(Platform platform, const QString& vpn_dns);
QString restore_dns_tooltip(Platform platform);
/// The macOS hint above the connect buttons (three lines).
QString macos_info(Platform platform = Platform::MacOS);
/// The Windows steps (rich text).
QString windows_instructions();
/// The line that points to Tunnelblick on macOS.
QString tunnelblick_line();

QString download_complete(const QString& path, const std::optional<QString>& detected_dns,
                          const QString& configured_dns, const QString& instructions);
QString config_not_found(const QString& config_path, const QString& legacy_path);

/// The "VPN Not Connected" box of Configure DNS.
QString vpn_not_connected(Platform platform);
QString dns_already_configured(const QString& resolver_dns, const QString& vpn_dns);
QString dns_conflict(const QString& resolver_dns, const QString& vpn_dns);
QString configure_dns_question(Platform platform, const QString& vpn_dns);
QString dns_configured(Platform platform, const QString& vpn_dns);
QString restore_dns_question(Platform platform);

/// The "DNS Status" report at `now`.
QString dns_status_report(Platform platform, const lab_dns::DNSStatus& status, const QTime& now);
/// The "Connectivity Test" text.
QString connectivity_test(const VPNTestReport& report);

}  // namespace orvel::gui::openvpn_texts
