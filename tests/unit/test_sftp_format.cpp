/*
 * Compares the SFTP helpers for sizes, times, paths, listings and names with exact expected
 * results, mostly through tables. Nothing here reaches a server: the client test uses an object
 * that was never connected and expects its remote operations to refuse. Progress lines show sizes
 * and times in the same form as format_size and format_time, so a change of format there would
 * touch several tables. Many rows sit at a limit, such as a unit step, the largest 64-bit size or
 * malformed UTF-8.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"

using orvel::format_size;
using orvel::format_time;
using orvel::TransferProgress;

TEST(SftpFormat, Sizes) {
    const double KiB = 1024.0;
    const struct {
        // The value is divided by 1024 until it fits a unit, and PB is the last one, so 1024 PB is
        // printed as such. 3.25 GB shows as 3.2 because an exact half rounds to the even digit.
        double size;
        const char* text;
    } cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1023.96, "1024.0 B"},  // below the step, so still bytes, rounded for show
        {KiB, "1.0 KB"},
        {1.5 * KiB, "1.5 KB"},
        {512 * KiB, "512.0 KB"},
        {KiB * KiB, "1.0 MB"},
        {KiB * KiB * KiB * 3.25, "3.2 GB"},
        {KiB * KiB * KiB * KiB, "1.0 TB"},
        {KiB * KiB * KiB * KiB * KiB, "1.0 PB"},
        {KiB * KiB * KiB * KiB * KiB * KiB, "1024.0 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.size), c.text) << c.size;
}

TEST(SftpFormat, Times) {
    const struct {
        // Fractions are cut off, not rounded: 59.9 stays 59s and does not become 1:00. From 60 s
        // the form has minutes, so 125.5 is 2 minutes and 5 seconds, and an hours field appears at
        // 3600.
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0s"},         {0.7, "0s"},       {59.9, "59s"},
        {60, "1:00"},      {125.5, "2:05"},   {3599, "59:59"},
        {3600, "1:00:00"}, {3725, "1:02:00"}, {36000 + 59 * 60 + 59, "10:59:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(c.seconds), c.text) << c.seconds;
}

// Whatever a server claims or the clock says, the text stays defined: nothing overflows a cast.
TEST(SftpFormat, TimesOutsideAnyRealRange) {
    const struct {
        // Converting NaN or 1e300 to an integer is undefined in C++, so such values must be dealt
        // with before the cast. NaN and negatives count as 0, and large values are capped: 1e15 s
        // is 277777777777 whole hours, and infinity gives the same text.
        double seconds;
        const char* text;
    } cases[] = {
        {-5, "0s"},
        {std::nan(""), "0s"},
        {1e15, "277777777777:46:00"},
        {1e300, "277777777777:46:00"},
        {std::numeric_limits<double>::infinity(), "277777777777:46:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(c.seconds), c.text) << c.seconds;
}

TEST(SftpFormat, RemotePaths) {
    const struct {
        // The first @ ends the user and the next colon ends the host; the rest is the path,
        // whatever it contains. So u@h@x:/p has the host h@x, and /a:b@c survives as a path. Any
        // of the three parts may be empty.
        const char* spec;
        const char* user;
        const char* host;
        const char* path;
    } good[] = {
        {"trainee@workstation:/home/trainee", "trainee", "workstation", "/home/trainee"},
        {"trainee@workstation:", "trainee", "workstation", ""},
        {"@workstation:/tmp", "", "workstation", "/tmp"},
        {"trainee@:rel/dir", "trainee", "", "rel/dir"},
        {"u@h:/a:b@c", "u", "h", "/a:b@c"},
        {"u@h@x:/p", "u", "h@x", "/p"},
    };
    for (const auto& c : good) {
        const auto r = orvel::parse_remote_path(c.spec);
        EXPECT_EQ(r.user, c.user) << c.spec;
        EXPECT_EQ(r.host, c.host) << c.spec;
        EXPECT_EQ(r.path, c.path) << c.spec;
    }
    // A colon has to follow the @, which is why host:/a@b is refused although it has both signs.
    for (const char* bad : {"host:/a@b", "trainee@workstation", "", "/local/path"}) {
        try {
            orvel::parse_remote_path(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid remote path format: ") + bad + ". Expected: user@host:/path");
        }
    }
}

TEST(SftpFormat, Permissions) {
    const struct {
        // The low nine bits alone count: set-user-ID, sticky and file type bits leave no trace, so
        // 04755 reads like 0755.
        std::uint32_t mode;
        const char* text;
    } cases[] = {
        {0755, "rwxr-xr-x"},  {0640, "rw-r-----"},           {04755, "rwxr-xr-x"},
        {01777, "rwxrwxrwx"}, {S_IFDIR | 0700, "rwx------"}, {0, "---------"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::permissions_to_string(c.mode), c.text) << std::oct << c.mode;
}

TEST(SftpFormat, ProgressLines) {
    const std::uint64_t MiB = 1024 * 1024;
    // Shown as 16384.0 PB, since 2^64 bytes divided by 2^50 is 2^14.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The longest estimate still shown, in seconds. At 1 B/s, century bytes left give 876000
    // hours, and one byte more turns the estimate into dashes.
    const std::uint64_t century = 100 * 365 * 24 * 3600ull;
    const struct {
        // The speed is done divided by elapsed, and the estimate is what remains divided by that
        // speed. For 32 KB of 200 MB in 0.25 s this is 128 KB/s, and the remaining 204768 KB take
        // 1599.75 s, shown as 26:39.
        std::uint64_t done;
        // May be 0, which gives 0.0% with no division, or less than done, where an unsigned total
        // - done would wrap to a huge remainder.
        std::uint64_t total;
        double elapsed;
        const char* text;
    } cases[] = {
        {MiB, 2 * MiB, 2.0, "report.pdf: 50.0% (1.0 MB/2.0 MB) 512.0 KB/s ETA: 2s"},
        {2 * MiB, 2 * MiB, 4.0, "report.pdf: 100.0% (2.0 MB/2.0 MB) 512.0 KB/s ETA: --:--"},  // last report
        {2 * MiB - 1024, 2 * MiB, 4.0, "report.pdf: 100.0% (2.0 MB/2.0 MB) 511.8 KB/s ETA: 0s"},
        {0, 0, 0.0, "report.pdf: 0.0% (0.0 B/0.0 B) 0.0 B/s ETA: --:--"},
        {32768, 200 * MiB, 0.25, "report.pdf: 0.0% (32.0 KB/200.0 MB) 128.0 KB/s ETA: 26:39"},
        // Sizes no file has, and files that grew past their size: the estimate is unknown.
        {32768, huge, 1.0, "report.pdf: 0.0% (32.0 KB/16384.0 PB) 32.0 KB/s ETA: --:--"},
        {1, huge, 1e6, "report.pdf: 0.0% (1.0 B/16384.0 PB) 0.0 B/s ETA: --:--"},
        {huge, huge, 1.0, "report.pdf: 100.0% (16384.0 PB/16384.0 PB) 16384.0 PB/s ETA: --:--"},
        {3 * MiB, 2 * MiB, 1.0, "report.pdf: 150.0% (3.0 MB/2.0 MB) 3.0 MB/s ETA: --:--"},
        {1, century + 1, 1.0, "report.pdf: 0.0% (1.0 B/2.9 GB) 1.0 B/s ETA: 876000:00:00"},
        {1, century + 2, 1.0, "report.pdf: 0.0% (1.0 B/2.9 GB) 1.0 B/s ETA: --:--"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferProgress::make("report.pdf", c.done, c.total, c.elapsed).to_string(), c.text) << c.done;
    }
    // With no time elapsed there is no speed to compute, so speed and eta are 0 and not infinite,
    // while the percentage is still right.
    const auto p = TransferProgress::make("f", 10, 40, 0.0);
    EXPECT_EQ(p.speed, 0.0);
    EXPECT_EQ(p.eta, 0.0);
    EXPECT_EQ(p.percent, 25.0);
}

TEST(SftpFormat, ListingLines) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected times are in UTC, hence the time zone set above, which stays in force for the
    // rest of the process.
    orvel::RemoteFile f;
    f.name = "notes.txt";
    f.permissions = "rw-r--r--";
    f.size = 1234;
    f.mtime = 1709283900;  // 2024-03-01 09:05 UTC
    // The size is right-aligned in ten columns.
    EXPECT_EQ(f.to_string(), "-rw-r--r--       1234 2024-03-01 09:05 notes.txt");
    f.is_link = true;
    f.size = 12345678901ULL;  // wider than the field: kept whole
    f.mtime = 0;
    EXPECT_EQ(f.to_string(), "lrw-r--r-- 12345678901 1970-01-01 00:00 notes.txt");
    // The link flag is still set, so this shows that a directory takes precedence in the first
    // letter.
    f.is_dir = true;
    EXPECT_EQ(f.to_string().substr(0, 1), "d");
}

TEST(SftpFormat, RemoteJoinsAndLocalNames) {
    using orvel::sftp_detail::join_remote;
    // A slash is added only where the directory does not already end in one, and "." is kept as a
    // prefix.
    EXPECT_EQ(join_remote(".", "a"), "./a");
    EXPECT_EQ(join_remote("/", "a"), "/a");
    EXPECT_EQ(join_remote("/home/t/", "a"), "/home/t/a");
    EXPECT_EQ(join_remote("dir", "a"), "dir/a");

    const struct {
        // A name sent by the server must remain one entry of the local target directory, so
        // separators of either kind and the two dot entries are refused; names that merely begin
        // with dots pass. The NUL row needs an explicit length, as the string would otherwise end
        // at "a", just as a C path call would end it.
        std::string name;
        bool safe;
    } names[] = {
        {"file.txt", true},
        {"..hidden", true},
        {".profile", true},
        {"a b", true},
        {".", false},
        {"..", false},
        {"", false},
        {"../etc", false},
        {"a/b", false},
        {"/abs", false},
        {"a\\b", false},
        {"..\\x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : names) EXPECT_EQ(orvel::sftp_detail::safe_local_name(c.name), c.safe) << c.name;
}

TEST(SftpClient, RemoteOperationsNeedAConnection) {
    orvel::SFTPClient client;
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.has_session());
    EXPECT_TRUE(client.use_proxy());
    EXPECT_EQ(client.socks_host(), "127.0.0.1");
    EXPECT_EQ(client.socks_port(), 1080);
    // Some local paths here do not exist, yet the connection error is expected, so that check must
    // come before local files are opened.
    const std::function<void()> operations[] = {
        [&] { client.listdir(); },
        [&] { client.stat("/"); },
        [&] { client.exists("/"); },
        [&] { client.mkdir("x"); },
        [&] { client.makedirs("x/y"); },
        [&] { client.rename("a", "b"); },
        [&] { client.download("a", "/nonexistent/b"); },
        [&] { client.upload("/etc/hostname", "b"); },
        [&] { client.download_directory("a", "/nonexistent/b"); },
        [&] { client.upload_directory("/etc", "b"); },
        [&] { client.read_file("a"); },
    };
    for (const auto& op : operations) {
        try {
            op();
            ADD_FAILURE() << "no error";
        } catch (const orvel::SFTPConnectionError& e) {
            EXPECT_STREQ(e.what(), "Not connected. Call connect() first.");
        }
    }
    // Closing must be harmless for a client that never connected.
    client.close();
    EXPECT_FALSE(client.connected());
}

TEST(SftpFormat, ListingOrder) {
    const struct {
        // Directories come first, then names compare without regard to case, beyond ASCII too:
        // Ärger follows äpfel because r comes after p, and both follow zebra because ä has a
        // higher code point than z.
        std::vector<std::pair<std::string, bool>> server;  // name, is a directory
        std::vector<std::string> shown;
    } cases[] = {
        {{{"B", false}, {"a", false}, {"Z", true}, {"c", false}}, {"Z", "a", "B", "c"}},
        {{{"b", true}, {"A", true}, {"a", false}}, {"A", "b", "a"}},
        {{{"x", false}, {"X", false}, {"x", false}}, {"x", "X", "x"}},  // equal keys keep the server's order
        {{{"Ärger", false}, {"zebra", false}, {"apfel", false}, {"äpfel", false}},
         {"apfel", "zebra", "äpfel", "Ärger"}},
        {{{"\xff", false}, {"\xc3", false}, {"Y", false}}, {"Y", "\xc3", "\xff"}},  // not UTF-8: bytes as they are
    };
    for (const auto& c : cases) {
        std::vector<orvel::RemoteFile> entries;
        for (const auto& [name, dir] : c.server) {
            entries.emplace_back();
            entries.back().name = name;
            entries.back().is_dir = dir;
        }
        // Sorts in place and must be stable, or x, X, x could come back in another order.
        orvel::sftp_detail::sort_listing(entries);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, c.shown);
    }
}

TEST(SftpFormat, ServerTextCannotDriveTheTerminal) {
    using orvel::sftp_detail::terminal_safe;
    const struct {
        // Each control character becomes one question mark, counted by character and not by byte:
        // C2 9B is the single control U+009B. Filtering single bytes would damage Ä, whose second
        // byte is 84. That literal is split before 2J because the 2 would otherwise be read as
        // part of the hex escape.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"Ärger ✓", "Ärger ✓"},
        {"\x1b]0;owned\x07x", "?]0;owned?x"},
        {"line\nbreak\rtab\t", "line?break?tab?"},
        {"del\x7f", "del?"},
        {"c1\xc2\x9b"
         "2J",
         "c1?2J"},
        {std::string("nul\0x", 5), "nul?x"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}
