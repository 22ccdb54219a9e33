/*
 * Builds the texts of a help dialog as HTML strings, with no widgets and no state kept between
 * calls. Small helpers turn plain values into escaped fragments (code, bold text, links) and wrap
 * finished fragments in paragraphs and lists. The page functions nest these helpers and pass the
 * result to a Page, which adds the headings and dividers. help_topics() runs the page functions
 * with one divider colour and returns the pages in the order the button grid refers to by index.
 * The quick start and feature columns use the same helpers without a Page. Values are escaped
 * once, in the innermost helper; literals beside them are read as HTML.
 */
#include "desktop/help/help_topics.h"

#include <QStringList>

#include "core/app/lab_settings.h"
#include "core/update/version_check.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {
namespace {

// Web addresses outside the lab that the topics name.
constexpr const char* GIT_FOR_WINDOWS_URL = "https://git-scm.com/download/win";
// Written as plain text: link() escapes the address on its way into a page, so an ampersand in a
// query string would stand here as it is and not as an entity.
constexpr const char* NMAP_DOWNLOAD_URL = "https://nmap.org/download.html";
constexpr const char* THINCAST_URL = "https://thincast.com/";

// Turns <, >, & and the double quote into entities, so "lab-<uuid>" becomes "lab-&lt;uuid&gt;" and
// shows as typed instead of vanishing as an unknown tag. Call it once per value: a second pass
// would turn "&lt;" into "&amp;lt;" and the reader would see the entity itself.
QString esc(const QString& text) { return text.toHtmlEscaped(); }

/// A command line or path, shown as code.
QString cmd(const QString& text) { return "<code>" + esc(text) + "</code>"; }

// Without a label the address doubles as the visible text. Both parts are escaped separately; for
// the address this also covers the double quote, which would otherwise end the href attribute
// early. The label is plain text, so markup passed in it would show as characters.
QString link(const QString& url, const QString& label = QString()) {
    return "<a href=\"" + esc(url) + "\">" + esc(label.isEmpty() ? url : label) + "</a>";
}

// Items are finished HTML and are not escaped here, which is what lets them hold cmd(), bold() and
// link() results. The separator closes one item and opens the next, so {"a", "b"} gives
// <ul><li>a</li><li>b</li></ul>. An empty list still yields one empty bullet.
QString bullets(const QStringList& items) { return "<ul><li>" + items.join("</li><li>") + "</li></ul>"; }
// The same joining as in bullets(), but the numbers come from the ordered list when it is
// rendered. Items therefore carry no numbers of their own, and a step can be inserted or moved
// without renumbering the rest.
QString steps(const QStringList& items) { return "<ol><li>" + items.join("</li><li>") + "</li></ol>"; }
// Takes finished HTML. Lists and <pre> blocks are added beside a paragraph with + and not passed
// in here, since HTML does not allow them inside <p>.
QString para(const QString& text) { return "<p>" + text + "</p>"; }
// Takes plain text and escapes it, so helpers must not be nested inside it: bold(cmd("x")) would
// show the code tags as characters. To mix styles, join the fragments with + instead.
QString bold(const QString& text) { return "<b>" + esc(text) + "</b>"; }

/// A page: the heading, then its sections with a divider between each two.
class Page final {
public:
    // The heading is plain text and is escaped later, in html(). The divider goes into a style
    // attribute unchanged, so it has to be a valid CSS colour such as "#999999".
    Page(QString heading, QString divider) : heading_(std::move(heading)), divider_(std::move(divider)) {}

    // The title is plain text and is escaped, so titles may contain quotes, as several in
    // troubleshooting() do. The body is taken as finished HTML. Returning the page itself allows
    // the chained calls; the page functions chain on a temporary Page, which lives until the full
    // expression ends, so html() has to close the chain and the reference must not be kept for
    // later.
    Page& section(const QString& title, const QString& body) {
        // Heading and body are stored as one entry. The divider is left out here because a section
        // cannot know whether another one follows; html() places it between entries.
        sections_.push_back("<h3 style=\"margin-top: 18px;\">" + esc(title) + "</h3>" + body);
        return *this;
    }

    // Changes nothing in the page, so it can be called more than once. Three sections produce two
    // dividers, one section produces none, and a page without sections is just its heading.
    QString html() const {
        // The divider is a full-width table: the first row is a 10 pixel spacer, and the top
        // border of the cell in the second row draws the line. The colour lands between "solid "
        // and the semicolon, so a value with its own semicolon or quote would break the style.
        const QString rule =
            "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">"
            "<tr><td height=\"10\"></td></tr>"
            "<tr><td style=\"border-top: 1px solid " +
            divider_ + "; padding-top: 10px;\"></td></tr></table>";
        // join() puts the divider between the entries only, which keeps it from appearing under
        // the heading or after the last section. The outer div sets the base text size for the
        // whole page and must be closed after the last section.
        return "<div style=\"font-size: 14px;\"><h2>" + esc(heading_) + "</h2>" + sections_.join(rule) + "</div>";
    }

private:
    // Plain text until html() escapes it; escaping it in the constructor as well would escape it
    // twice.
    QString heading_;
    QString divider_;
    // One finished HTML fragment per section() call, title included, in the order of the calls,
    // which is also the order on the page.
    QStringList sections_;
};

// The lab's domain as a QString, taken from the settings constant. The host name, console address
// and DNS notes below are derived from it, so a changed domain reaches those texts without editing
// them.
QString domain() { return QString(VPN_DOMAIN); }
// Full host name of the lab workstation. With a domain of "lab.example" it would read
// "workstation.lab.example". It is plain text, so callers wrap it in cmd() before it goes into a
// page.
QString workstation() { return "workstation." + domain(); }
// Returned as plain text because it is used in two ways: browser_configuration() passes it to
// link() to make it clickable, while the curl examples append it to a command line that cmd() then
// escapes as a whole.
QString web_console() { return "https://" + workstation() + ":9090"; }

// In the item lists of this and the other pages a comma starts a new item, while adjacent string
// literals with no comma between them merge into one. Dropping a comma therefore either joins two
// bullets silently or fails to compile, depending on what stands on each side.
QString connection_management(const QString& divider) {
    // The sections appear in the order of these calls. Button names are repeated here as plain
    // strings and are not tied to the buttons, so renaming a button in the panel means changing
    // its mentions in this and the other pages by hand.
    return Page("Connection Management", divider)
        .section("Panel Buttons",
                 bullets({bold("+ Add Connection") + " adds a classroom; its SKU is optional and generated when "
                                                     "you leave it out.",
                          bold("Disconnect") + " stops the selected connection.",
                          bold("Test") + " checks the selected connection's process, port and remote address.",
                          bold("Refresh") + " reloads the connections and regenerates the SSH entries from " +
                              cmd("settings.conf") + ".",
                          bold("Cleanup") + " removes connections whose processes died.",
                          bold("Export Config") + " writes the FoxyProxy JSON for the selected connection."}))
        .section("Rename Connections",
                 para("Right-click a connection and choose Rename. The SKU names the SSH hosts (for example " +
                      cmd("workstation-qx150") + "); the name is only a label in the list.") +
                     para("On the command line: " + cmd("orvel rename conn-1 --new-sku qx150 --name \"My Lab\"")))
        .section("Auto-Naming", para("A new connection is named by the lab UUID in its URL. Rename it by "
                                     "right-click or with " +
                                     bold("orvel rename") + "."))
        .section("Auto-Selection",
                 para("A new connection becomes the selected, active one. Click another to select it; the "
                      "choice holds until a connection is added."))
        .section("Single vs. Multiple",
                 para("Course participants use one connection and type " + cmd("ssh workstation") + ".") +
                     para("Instructors may run several: " + cmd("ssh workstation-SKU") + " reaches one lab, " +
                          cmd("ssh workstation") + " the active one."))
        .html();
}

// Quick Select and the SFTP host show the full name from workstation(), whereas "workstation-SKU"
// and "servera" are literal examples that do not follow the domain setting. The user name comes
// from DEFAULT_LAB_USER, so it follows that constant too.
QString ssh_rdp_sftp(const QString& divider) {
    // Where a section needs a list and more text, the fragments are joined as siblings: the RDP
    // section is a numbered list, a paragraph and a bulleted list passed as a single body. They
    // share one heading, and no divider falls between them.
    return Page("SSH, RDP, and SFTP", divider)
        .section("SSH Connection",
                 steps({"Click " + bold("SSH Connection") + ".",
                        "With one connection, Quick Select offers " + cmd(workstation()) + "; with several, " +
                            cmd("workstation-SKU") + " for each connection.",
                        "Adjust user, host or port if needed.", "Click OK: SSH opens in a new terminal window."}))
        .section("SSH Hostnames", bullets({cmd("ssh workstation") + " through the active connection",
                                           cmd("ssh " + workstation()) + " the same",
                                           cmd("ssh workstation-qx150") + " through the connection with SKU qx150",
                                           cmd("ssh servera") + " and the other lab hosts by their names"}))
        .section("SSH User/Key and Preferred Terminal",
                 para("The " + bold("Settings") +
                      " button in the header sets the SSH user, the identity file and the terminal without "
                      "editing a file. See the Settings topic on the help's first page."))
        .section(
            "RDP Connection",
            steps({"Click " + bold("RDP Connection") + ".", "Choose the classroom when several are active.",
                   "Enter the target host and ports, then OK.", "Type the password in the console window when asked.",
                   "The RDP client starts by itself.", "Click " + bold("Kill RDP Tunnels") + " when you are done."}) +
                para("Recommended clients:") +
                bullets({bold("Windows:") + " Thincast Client (free), " + link(THINCAST_URL),
                         bold("macOS:") + " Windows App (App Store)",
                         bold("Linux:") + " GNOME Connections or Remmina"}))
        .section("SFTP File Transfer",
                 steps({"Click " + bold("SFTP Transfer") + ": the dual-pane browser opens.",
                        "Choose the classroom when several are active.",
                        "The host is " + cmd(workstation()) + " unless you change it.",
                        "Enter the lab credentials (by default user " + cmd(DEFAULT_LAB_USER) +
                            " with the lab's default password).",
                        "Click " + bold("Connect") + ".", "Local files are on the left, remote files on the right.",
                        "Select files, then " + bold("Upload") + " or " + bold("Download") + "."}))
        .html();
}

// The page mixes fixed and derived addresses: the console is linked once by a literal IP address
// and once through web_console(). Only the second follows a change of the lab domain.
QString browser_configuration(const QString& divider) {
    // Titles and texts contain characters outside ASCII, such as the long dash. Qt reads these
    // literals as UTF-8 when it converts them to QString, so the file has to stay saved in that
    // encoding. The coloured note further down is written as raw markup inside para(), and only
    // the domain in it goes through esc().
    return Page("Browser Configuration", divider)
        .section("FoxyProxy (Chrome — Recommended)",
                 para(bold("Automatic:")) +
                     steps({"Select a connection in the Active Connections panel.",
                            "Click " + bold("Export Config") + " and save the FoxyProxy JSON.",
                            "In Chrome: FoxyProxy icon, Options, Import, and choose the file.",
                            "The proxy shows up as " + bold("ORVEL - SKU") + " and is active."}) +
                     para(bold("Manual:") + " type SOCKS5, host " + cmd("127.0.0.1") +
                          ", the port shown in the Active Connections panel, with Proxy DNS on."))
        .section("Firefox Proxy",
                 steps({"Select a connection and click " + bold("Firefox Proxy") + ".",
                        "Keep " + bold("Proxy DNS through SOCKS5") + " on.",
                        "Click " + bold("Enable Proxy") + ", then restart Firefox.",
                        "Click " + bold("Disable Proxy") + " after the lab."}) +
                     para("<span style=\"color: #ff9800;\"><b>Note:</b> names under " + esc("." + domain()) +
                          " do not resolve without DNS through the proxy.</span>"))
        .section("Test in Browser",
                 bullets({"The lab's web console (Cockpit): " + link("https://172.25.250.9:9090") + " or " +
                              link(web_console()),
                          "A what-is-my-IP service, which should show the lab's address: " + link(EGRESS_CHECK_URL)}))
        .html();
}

// The page heading differs from the topic title that help_topics() gives it, "VPN (OpenVPN +
// SSHuttle)". The two strings are independent: one is the button's text and the other stands at
// the top of the page.
QString vpn_access(const QString& divider) {
    // Only the Linux instructions are a numbered list; macOS and Windows are single paragraphs
    // joined after it. Each part is complete HTML on its own, so a platform can be added or moved
    // as long as the + signs between the parts stay.
    return Page("VPN Access", divider)
        .section(
            "OpenVPN (Recommended)",
            para("Full VPN access to the lab through the SOCKS5/WSTunnel connection.") + para(bold("Linux:")) +
                steps({"Click " + bold("OpenVPN Config") + ", then " + bold("Download Configuration") + ".",
                       "Connect: " + cmd("sudo openvpn --config ~/.config/openvpn/orvel-vpn.ovpn"),
                       "Click " + bold("Configure DNS") + " for the lab's names."}) +
                para(bold("macOS:") + " " + cmd("brew install openvpn") +
                     ", then Download Configuration, Connect VPN and Configure DNS.") +
                para(bold("Windows:") + " install OpenVPN Community Edition, download the configuration, and connect "
                                        "through the tray icon.") +
                para(bold("Note:") + " the SOCKS5 tunnel must keep running while OpenVPN is in use."))
        .section(
            "SSHuttle VPN",
            steps({"Click " + bold("SSHuttle VPN") + ".", "Switch on " + bold("Tessiro Network") + " for ZQP courses.",
                   "Choose the DNS server: utility for new courses, bastion for older ones.",
                   "Click OK: a terminal opens and asks for your sudo password."}) +
                para("Subnets: lab " + cmd("172.25.0.0/16") + ", ZQP " + cmd("192.168.50.0/16") + "."))
        .html();
}

// Other pages send the reader here by name: the Windows entry in troubleshooting() and the
// requirements in network_reference() both say "Prerequisites". Those mentions are plain words and
// not links, so a new title for this topic has to be carried over to them.
QString prerequisites(const QString& divider) {
    // The Windows helpers are alternatives although they are listed as numbered steps; the
    // paragraph before them says that one is enough. The error text quoted at the end of that
    // section is also the title of an entry in troubleshooting(), so the two should keep the same
    // wording.
    return Page("Prerequisites", divider)
        .section("All platforms", bullets({"The ORVEL command-line or desktop program (wstunnel ships inside it).",
                                           "The OpenSSH client (for SSH, RDP tunnels and SSHuttle)."}))
        .section("Windows — SOCKS proxy helper (required for SSH)",
                 para("SSH goes through the OpenSSH " + cmd("ProxyCommand") +
                      ", so Windows needs ONE of these helpers (the installer looks for them too):") +
                     steps({bold("Git for Windows") + " (recommended) provides " + cmd("connect.exe") + ": " +
                                link(GIT_FOR_WINDOWS_URL),
                            bold("Nmap") + " provides " + cmd("ncat.exe") + ": " + link(NMAP_DOWNLOAD_URL) + ", or " +
                                cmd("winget install Nmap.Nmap") + " or " + cmd("choco install nmap")}) +
                     para("Also switch on the OpenSSH Client feature: Settings, Apps, Optional Features, OpenSSH "
                          "Client.") +
                     para("Check with " + cmd("orvel self-check") + ", which should report " +
                          bold("SOCKS proxy helper OK") + ". Without a helper SSH fails with " +
                          cmd("CreateProcessW failed error:2") + "."))
        .section("macOS / Linux", bullets({"macOS has BSD " + cmd("nc") + " already.",
                                           "Tovanel/VOSK: " + cmd("sudo dnf install nmap-ncat openssh-clients"),
                                           "Ubuntu/Debian: " + cmd("sudo apt install netcat-openbsd openssh-client")}))
        .html();
}

// Each section is titled with a symptom or the message the user sees, so the titles should match
// the messages they quote. Those titles contain double quotes, which section() escapes, so they
// are written here as plain text.
QString troubleshooting(const QString& divider) {
    // A sample address held as plain text. The angle brackets around uuid survive only because the
    // command that contains it goes through cmd(), which turns them into entities; added to a
    // paragraph directly, "<uuid>" would be read as a tag and disappear.
    const QString lab_url = "https://lab-<uuid>.labs.example.com/lab?token=...";
    // The command that uses lab_url is assembled first and escaped as a whole, so the quotes
    // around the address and the brackets inside it are treated together. Wrapping lab_url in
    // esc() beforehand would escape the brackets twice.
    return Page("Troubleshooting", divider)
        .section(
            "\"SKU already exists\" / cannot reconnect after sleep",
            para("Closing the laptop lid or letting the lab time out kills the tunnel but leaves the SKU in " +
                 cmd("~/.orvel/config") + ", so a new connect fails with \"SKU already exists\".") +
                para(bold("In the window:") + " " + bold("Cleanup") + " in the Active Connections panel, then " +
                     bold("+ Add Connection") + ".") +
                para(bold("On the command line:")) +
                bullets({cmd("orvel list"), cmd("orvel disconnect --sku QX150") + " (preferred when you know the SKU)",
                         cmd("orvel cleanup") + " (kills leftovers and clears the SSH entries)",
                         cmd("orvel connect --sku QX150 \"" + lab_url + "\"")}) +
                para("There is no need to delete the registry file by hand: cleanup, reset and disconnect all "
                     "remove stale entries."))
        .section("Port 1080 not available",
                 para("An earlier connection was not cleaned up. Click " + bold("Cleanup") + " in the panel, or run " +
                      cmd("orvel cleanup") + ". As a last resort: " + cmd("pkill -f wstunnel")))
        .section("SSH returns immediately with no output",
                 para("Test the path through the proxy: " +
                      cmd("curl --socks5-hostname 127.0.0.1:1080 -k " + web_console()) +
                      ". When that fails, the tunnel may be down."))
        .section("\"Please connect to SOCKS5 proxy first\"",
                 para("Create a connection first with " + bold("+ Add Connection") + "."))
        .section(
            "SOCKS5 / tunnel verification failed",
            para("Success is reported only when a real SOCKS5 path works: an SSH banner from " + cmd(workstation()) +
                 " port 22 through the local proxy. A running wstunnel process alone "
                 "is not enough.") +
                bullets(
                    {"Look for " + cmd("[SOCKS5-REMOTE]") + " in the window's log and in " +
                         cmd("~/.wstunnel-socks5.log") + ".",
                     "On the lab workstation (console or VNC): " + cmd("systemctl status socks5-wstunnel-service") +
                         "; when it is inactive or failed: " + cmd("sudo systemctl restart socks5-wstunnel-service"),
                     "Check that the lab URL is still valid, and connect again."}))
        .section("SSH terminal does not open",
                 para("After a start through an " + cmd("orvel://") + " link, use the " + bold("SSH Connection") +
                      " button instead. On Linux at least one supported terminal must be installed (Ptyxis, "
                      "GNOME Console, GNOME Terminal, Konsole, xterm; the Settings topic lists all)."))
        .section("\"orvel: command not found\"",
                 para("The command-line program is not on your PATH. Click " + bold("Install CLI") +
                      " in the toolbar, or add its folder to PATH."))
        .section("ORVEL will not start after a crash",
                 para("Delete the stale endpoint: " + cmd("rm ~/.orvel/gui.sock") + " on Linux and macOS, " +
                      cmd("del %USERPROFILE%\\.orvel\\gui.port") + " on Windows."))
        .section("OpenVPN download or SFTP says the SSH library is missing (Intel Macs)",
                 para("In the packaged program that hint misleads: the library ships with the program, and a "
                      "broken crypto library can stop it from loading. Upgrade or reinstall the program at "
                      "version 5.1.1 or later (Homebrew or the binary repository); installing packages by hand "
                      "does not repair it.") +
                     para("Test the SFTP stack inside the installed program: " + cmd("orvel self-check --sftp")))
        .section("FoxyProxy import does not work",
                 para("Use the FoxyProxy extension of Chrome and import through Options, Import (not Firefox's)."))
        .section(
            "OpenVPN TLS certificate error",
            para("Every classroom has its own certificates, so download the configuration again. In the "
                 "window: select the classroom, then " +
                 bold("Download Configuration") + ". On the command line: " + cmd("orvel openvpn download --sku SKU")))
        .section(
            "Windows: \"CreateProcessW failed error:2\"",
            para("OpenSSH finds no SOCKS5 helper. Install ONE of Git for Windows (" + cmd("connect.exe") + ", " +
                 link(GIT_FOR_WINDOWS_URL) + ") or Nmap (" + cmd("ncat.exe") + ", " + cmd("winget install Nmap.Nmap") +
                 "), then run " + cmd("orvel self-check") + " in a new terminal. See Prerequisites."))
        .section("macOS: \"App is damaged and can't be opened\"",
                 para("Run in Terminal: " + cmd("xattr -cr /path/to/ORVEL-GUI.app")))
        .html();
}

// Unlike the other pages, most of this one is a table of command and meaning, so a local helper
// formats the pairs, and the sections that need more text join a paragraph to its result.
QString cli_commands(const QString& divider) {
    // Both halves of a pair are plain text. The conversion from the nested braces works because
    // the parameter names the full vector type; with a deduced parameter type the braced lists
    // would not compile.
    auto rows = [](const std::vector<std::pair<QString, QString>>& lines) {
        QStringList items;
        // {"orvel list", "detailed list"} becomes <code>orvel list</code> — detailed list. The
        // description is escaped as well, so bold() or cmd() cannot be used inside a pair; such
        // text belongs in a para() beside the rows.
        for (const auto& [line, what] : lines) items << cmd(line) + " — " + esc(what);
        // The entries are already HTML by now, and bullets() adds only the list tags, so nothing
        // is escaped twice. Each call returns a complete list that can be joined with paragraphs.
        return bullets(items);
    };
    // A row is an inner pair of braces and a section's rows are the outer pair, hence the doubled
    // braces at both ends. Adding a command takes one more inner pair; its place in the list is
    // its place on the page.
    return Page("CLI Commands", divider)
        .section("Connection", para("Install the command-line program with the " + bold("Install CLI") +
                                    " button, then use it in any terminal.") +
                                   rows({{"orvel connect URL", "single connection"},
                                         {"orvel connect --sku QX150 URL", "named connection"},
                                         {"orvel disconnect", "all connections, active and stale"},
                                         {"orvel disconnect --sku QX150", "one connection"},
                                         {"orvel cleanup", "kill leftovers and clear the SSH entries (after sleep)"},
                                         {"orvel reset", "the same as cleanup, ready to connect again"}}))
        .section("Status", rows({{"orvel status", "all connections"},
                                 {"orvel list", "detailed list"},
                                 {"orvel test", "connectivity"},
                                 {"orvel self-check", "SFTP stack and SOCKS proxy helper (ncat or connect.exe)"}}))
        .section("Manage", rows({{"orvel rename conn-1 --new-sku qx150", "new SKU"},
                                 {"orvel rename qx150 --name \"My Lab\"", "new name"},
                                 {"orvel refresh", "apply settings.conf changes"}}))
        .section("Updates", rows({{"orvel check-update", "compare the installed version with the published one"}}) +
                                para("Connections made on the command line appear in the window; generated SKUs "
                                     "such as conn-1 can be changed with " +
                                     bold("orvel rename") + "."))
        .html();
}

// The curl example starts from an explicit QString so that + joins text; two C string literals or
// pointers cannot be added to each other. The same care is needed wherever a line would begin with
// two plain literals.
QString network_reference(const QString& divider) {
    // Ports, paths and network ranges are literals, and several also appear on other pages: port
    // 1080 in troubleshooting(), the two subnets in vpn_access(). A changed value has to be
    // updated in each of those places.
    return Page("Network Reference", divider)
        .section(
            "Ports and Paths",
            bullets({"SOCKS5 ports: " + cmd("1080-1099") + " (allocated automatically)",
                     "Active configuration: " + cmd("~/.orvel/active"),
                     "Per-SKU configuration: " + cmd("~/.orvel/config"), "Settings: " + cmd("~/.orvel/settings.conf"),
                     "Lab network: " + cmd("172.25.0.0/16"), "ZQP network: " + cmd("192.168.50.0/16"),
                     "DNS (utility): " + cmd("172.25.250.220"), "DNS (bastion): " + cmd("172.25.250.254")}))
        .section("SOCKS5 Proxy Verification",
                 bullets({cmd("nc -z 127.0.0.1 1080") + " — port check",
                          cmd(QString("curl --socks5 127.0.0.1:1080 ") + EGRESS_CHECK_URL) + " — remote address",
                          cmd("curl --socks5-hostname 127.0.0.1:1080 -k " + web_console()) +
                              " — the workstation's web console (Cockpit)"}) +
                     para(bold("Tip:") + " " + cmd("--socks5-hostname") + " for names under " + esc("." + domain()) +
                          " (the proxy resolves them), " + cmd("--socks5") + " for addresses."))
        .section("Requirements",
                 bullets({"wstunnel (shipped, or on PATH)", "the OpenSSH client",
                          "a SOCKS proxy helper for " + cmd("ProxyCommand") + ": " + cmd("nc") + " or " + cmd("ncat") +
                              " on macOS and Linux, Git's " + cmd("connect.exe") + " or Nmap's " + cmd("ncat.exe") +
                              " on Windows"}) +
                     para("Check with " + cmd("orvel self-check") + "; install links are under Prerequisites."))
        .html();
}

// The page that others point to for terminals: ssh_rdp_sftp() refers to it for the settings, and
// troubleshooting() says it lists all supported terminals. The list of Linux values here therefore
// has to stay complete.
QString settings(const QString& divider) {
    // The sample settings are raw <pre> blocks, because the line breaks in them must survive and
    // cmd() would let them collapse into spaces. They bypass esc(), so a < or & added to a sample
    // has to be written as an entity. The braces in {cmd} are ordinary text and nothing is filled
    // in here.
    return Page("Settings", divider)
        .section("Settings Dialog",
                 para("The " + bold("Settings") +
                      " button in the header edits the SSH and terminal preferences. "
                      "Changes go to " +
                      cmd("~/.orvel/settings.conf") +
                      " at once and apply to the next SSH or SSHuttle connection without a restart. You may also "
                      "edit the file by hand."))
        .section("SSH Settings (~/.orvel/settings.conf)",
                 para("The file is made at the first connection. Example:") +
                     "<pre>[ssh]\nuser = instructor\nidentity_file = ~/.ssh/qmt_instructor_id_rsa</pre>" +
                     bullets({cmd("user") + " — the SSH user (default " + cmd(DEFAULT_LAB_USER) + ")",
                              cmd("identity_file") + " — the key's path"}) +
                     para("Apply with " + cmd("orvel refresh") + " or the " + bold("Refresh") + " button."))
        .section(
            "Terminal Settings (~/.orvel/settings.conf)",
            para("A terminal is found automatically. To choose one: Settings, Terminal, or the lines") +
                "<pre>[terminal]\napp = ptyxis</pre>" +
                para(bold("Linux values:") +
                     " gnome-terminal, konsole, xfce4-terminal, mate-terminal, ptyxis, gnome-console, "
                     "terminator, tilix, kitty, alacritty, foot, wezterm, lxterminal, xterm (program names on "
                     "PATH).") +
                para(bold("macOS values:") + " " + cmd("Terminal") + " (default) and " + cmd("iterm") +
                     " (iTerm2 must be installed). These are setting keywords, not commands; iTerm2 is "
                     "started with " +
                     cmd("open -a iTerm") + " and AppleScript.") +
                para(bold("Advanced:") + " " + cmd("custom_command = my-terminal -e {cmd}") +
                     " for any other terminal, also settable in the dialog's " + bold("Custom command") + " field.") +
                para(bold("macOS note:") + " use " + cmd("app = iterm") +
                     " rather than a custom command, "
                     "because " +
                     cmd("open -a iTerm") + " starts the application without handing it the SSH command."))
        .html();
}

// Describes the update check only in words. Nothing on this page runs a check or compares
// versions, so a change in that behaviour has to be repeated in these paragraphs.
QString software_updates(const QString& divider) {
    // The repository address is converted with to_qt() first, because link() takes a QString. No
    // label is given, so the reader sees the address itself and can copy it.
    return Page("Software Updates", divider)
        .section("Automatic Check",
                 para("At start ORVEL compares the version file published on the binary repository with its own "
                      "version and shows a banner at the top of the main window when a newer one exists."))
        .section("Manual Check", para("Click " + bold("Check for Updates") + " on the help's first page, or run " +
                                      cmd("orvel check-update") + " in a terminal."))
        .section("How to Update",
                 para(bold("How to Update") + " on the update banner (or on the help's first page) opens the full "
                                              "update guide. The steps depend on how ORVEL was installed (VRAD, "
                                              "Homebrew, Windows installer or standalone program).") +
                     para("Installers and standalone programs are published in the binary repository: " +
                          link(to_qt(BINARY_REPO_BROWSE_URL))) +
                     para("A check that fails at start (no network) is ignored without a message, so ORVEL starts "
                          "offline too."))
        .html();
}

}  // namespace

// The result has the form that Page expects for its divider, a CSS colour, so it can be passed
// straight to help_topics().
QString help_divider_colour(bool dark) { return dark ? "#6e7681" : "#999999"; }

// Builds every page anew on each call, with the colour fixed into the HTML. After a theme change
// the pages have to be fetched again, since the old strings keep the old line colour.
std::vector<HelpTopic> help_topics(const QString& divider_colour) {
    // Positions matter: HELP_BUTTON_ORDER in the header refers to topics by index from 0. Its cell
    // {7, 0, 1}, for example, puts "Network Reference", the eighth entry, at row 0, column 1.
    // Inserting or moving an entry shifts the later ones, so the grid has to change together with
    // this list.
    return {
        {"Connection Management", connection_management(divider_colour)},
        {"SSH, RDP, and SFTP", ssh_rdp_sftp(divider_colour)},
        {"Browser Configuration", browser_configuration(divider_colour)},
        {"VPN (OpenVPN + SSHuttle)", vpn_access(divider_colour)},
        {"Prerequisites", prerequisites(divider_colour)},
        {"Troubleshooting", troubleshooting(divider_colour)},
        {"CLI Commands", cli_commands(divider_colour)},
        {"Network Reference", network_reference(divider_colour)},
        {"Settings", settings(divider_colour)},
        {"Software Updates", software_updates(divider_colour)},
    };
}

// Returns a bare fragment, without the outer div and the text size that Page::html() adds, so the
// size is left to whatever displays it.
QString help_quick_start() {
    // The top margin of 0 is set here and in help_features() alike, so the two headings line up
    // when the columns stand side by side. The literal can be joined with + because steps()
    // returns a QString.
    return "<h3 style=\"margin-top: 0;\">Quick Start</h3>" +
           steps({"Add a classroom with " + bold("+ Add Connection") + " in the Active Connections panel.",
                  "Enter the VYP lab URL, or click an " + cmd("orvel://") + " link in your browser.",
                  "The connection shows up in the panel.",
                  "Click " + bold("Test") + " to verify it, then use SSH, RDP, SFTP or VPN.",
                  "Type " + cmd("ssh workstation") + " in any terminal."});
}

// A fragment like help_quick_start(), with the same heading style, but bulleted because the
// entries have no order.
QString help_features() {
    // The colon is part of the bold label and the text after it starts with a space. Where a
    // command follows directly, a separate " " keeps it apart from the label, since neither bold()
    // nor cmd() adds spacing.
    return "<h3 style=\"margin-top: 0;\">Features</h3>" +
           bullets({bold("Multi-Classroom:") + " several labs at once",
                    bold("SOCKS5 Proxy:") + " traffic through the WebSocket tunnel",
                    bold("SSH:") + " " + cmd("ssh workstation") + " works after connecting",
                    bold("Browser Config:") + " FoxyProxy export and Firefox proxy",
                    bold("RDP / SFTP:") + " remote desktop and file transfers", bold("VPN:") + " OpenVPN or SSHuttle",
                    bold("URL Protocol:") + " " + cmd("orvel://") + " links connect by themselves",
                    bold("Settings:") + " SSH key and terminal (Settings button; see Settings)",
                    bold("Updates:") + " compared with the published version; upgrade prompt"});
}

}  // namespace orvel::gui
