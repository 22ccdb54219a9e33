// The classroom registry: what is parsed, written back as blocks and parsed again gives the same
// entries; adding, removing, renaming and renaming a name in place never lose or change another
// entry, and an edit that fails or finds nothing leaves the file as it was.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/platform.h"
#include "core/registry/config_text.h"
#include "core/registry/connection_manager.h"
#include "core/registry/ssh_entries.h"
#include "core/text/strings.h"
#include "fuzz_support.h"

namespace {

namespace stdfs = std::filesystem;
using orvel::ConnectionManager;
using orvel::ConnectionRecord;
using orvel::fuzz::check;
using orvel::fuzz::fail;

// Binary mode keeps every byte, "\r" included, so comparing two results compares the files byte
// for byte. A file that cannot be opened reads as an empty string and so equals an empty file.
std::string slurp(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole content. The stream's destructor flushes and closes the file on return, so a
// parse right after the call sees the full text.
void spill(const stdfs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// This text is also the equality test: same() compares these strings, so a field left out here
// would no longer be compared anywhere. A missing pid prints as "-", which no number does, so it
// stays distinct from pid 0.
std::string describe(const ConnectionRecord& r) {
    return "[" + r.sku + "|" + r.name + "|" + r.url + "|" + std::to_string(r.socks5_port) + "|" +
           (r.pid ? std::to_string(*r.pid) : "-") + "|" + r.created + "|" + r.last_connected + "|" + r.status + "]";
}

std::string describe(const std::vector<ConnectionRecord>& records) {
    std::string out;
    for (const auto& r : records) out += describe(r);
    return out;
}

bool same(const ConnectionRecord& a, const ConnectionRecord& b) { return describe(a) == describe(b); }

bool same(const std::vector<ConnectionRecord>& a, const std::vector<ConnectionRecord>& b) {
    return describe(a) == describe(b);
}

// The vector is taken by value because the kept records are moved out of it. Order is preserved,
// so callers also detect entries that swapped places. SKUs match exactly, so they must be passed
// in the form the file holds.
std::vector<ConnectionRecord> without(std::vector<ConnectionRecord> records, const std::vector<std::string>& skus) {
    std::vector<ConnectionRecord> kept;
    for (auto& r : records) {
        bool drop = false;
        for (const auto& sku : skus) drop = drop || r.sku == sku;
        if (!drop) kept.push_back(std::move(r));
    }
    return kept;
}

// Turns a refusal into "" because one_edit calls this outside its try block, where an exception
// would be reported as a finding.
std::string valid_or_empty(const std::string& sku) {
    try {
        return orvel::validate_sku(sku);
    } catch (const std::invalid_argument&) {
        return "";
    }
}

/// Parsed entries written back through the block writer, then parsed again.
void check_round_trip(const std::vector<ConnectionRecord>& records) {
    std::string text;
    for (const auto& r : records) {
        orvel::ConnectionBlock block;
        block.sku = r.sku;
        block.name = r.name;
        block.url = r.url;
        block.port = r.socks5_port;
        block.pid = r.pid;
        block.created = r.created;
        block.status = r.status;
        text += orvel::connection_block_text(orvel::Platform::Linux, block, orvel::SSHSettings{},
                                             "nc -X 5 -x 127.0.0.1:1080 %h %p");
    }
    const auto dir = orvel::fuzz::fresh_dir("round-trip");
    ConnectionManager manager(dir);
    // Written after the manager is constructed, so the text replaces any config file the
    // constructor may have left.
    spill(manager.config_file(), text);
    auto expected = records;
    // A written block's LastConnected is its Created: it was connected when it was written.
    for (auto& r : expected) r.last_connected = r.created;
    const auto again = manager._parse_orvel_config();
    check(same(again, expected),
          "parsed, written and parsed again differs:\n" + describe(expected) + "\n" + describe(again));
}

/// A SKU to edit: often one of the file's own, sometimes as the user might type it.
std::string pick_sku(FuzzedDataProvider& in, const std::vector<ConnectionRecord>& records) {
    // 0 takes a listed SKU as it is, 1 the same in lower case with a space before and a tab after,
    // 2 one of lab0 to lab3, 3 any text. With no records, 0 and 1 fall through to any text, which
    // also keeps size() - 1 from wrapping below zero.
    const int how = in.ConsumeIntegralInRange(0, 3);
    if (how < 2 && !records.empty()) {
        std::string sku = records[in.ConsumeIntegralInRange<std::size_t>(0, records.size() - 1)].sku;
        if (how == 1) sku = " " + orvel::text::to_lower(sku) + "\t";
        return sku;
    }
    if (how == 2) return "lab" + std::to_string(in.ConsumeIntegralInRange(0, 3));
    return in.ConsumeRandomLengthString(80);
}

// No value and an empty string are different results, and both can come out. The expectations in
// one_edit treat them alike, as "not given".
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(80);
}

// Runs one random operation and compares the file before and after. expected_last is set only when
// the edit must leave a new block at the end; touched lists the SKUs whose entries are left out of
// the comparison on both sides.
void one_edit(FuzzedDataProvider& in, ConnectionManager& manager) {
    const auto before = manager._parse_orvel_config();
    const std::string bytes_before = slurp(manager.config_file());
    const int op = in.ConsumeIntegralInRange(0, 3);
    const std::string sku = pick_sku(in, before);
    const std::string valid = valid_or_empty(sku);
    bool changed = false;
    std::vector<std::string> touched = {valid};
    std::optional<ConnectionRecord> expected_last;
    try {
        if (op == 0) {
            const std::string url = in.ConsumeRandomLengthString(80);
            const int port = in.ConsumeIntegralInRange(0, 65535);
            const auto name = maybe_text(in);
            std::optional<pid_t> pid;
            if (in.ConsumeBool()) pid = in.ConsumeIntegralInRange<pid_t>(1, 4194304);
            const ConnectionRecord added = manager.add_connection(sku, url, port, name, pid);
            // Reached only if the call did not throw; a refused add goes to the handler below,
            // which demands an unchanged file.
            changed = true;
            ConnectionRecord expected;
            expected.sku = valid;
            // A missing or empty name falls back to the validated SKU. Line breaks are deleted
            // before trimming, so spaces that stood next to a break at either end are trimmed too.
            expected.name =
                orvel::text::trim(orvel::config_text::delete_line_breaks(name && !name->empty() ? *name : valid));
            expected.url = orvel::text::trim(orvel::config_text::delete_line_breaks(url));
            expected.socks5_port = port;
            expected.pid = pid;
            // The creation time cannot be predicted, so it is taken from the returned record; the
            // check below ties last_connected to it.
            expected.created = added.created;
            expected.last_connected = added.created;
            expected.status = "active";
            check(added.last_connected == added.created, "added entry's times differ");
            expected_last = expected;
            // With the list empty, even an older entry under the same SKU must survive the add.
            touched.clear();  // nothing but the new entry may change
        } else if (op == 1) {
            changed = manager.remove_connection(sku);
        } else if (op == 2) {
            changed = manager.update_connection_metadata(sku, in.ConsumeRandomLengthString(80));
        } else {
            const auto new_name = maybe_text(in);
            const auto new_sku = maybe_text(in);
            // Must be read before the rename, since afterwards the entry may no longer be found
            // under its old SKU.
            const auto current = manager.get_connection(sku);
            changed = manager.rename_connection(sku, new_name, new_sku);
            // Without a new SKU the name is changed in place: expected_last stays empty and the
            // other entries are compared in the last branch.
            if (changed && new_sku && !new_sku->empty()) {
                // The manager has already accepted this SKU. Should validation throw here, the
                // handler below would compare the file with its old bytes and report the
                // difference.
                const std::string target = orvel::validate_sku(*new_sku);
                touched.push_back(target);
                // The stored SKU may be spelled differently from the validated one, so both are
                // left out of the comparison.
                if (current) touched.push_back(current->sku);
                check(current.has_value(), "renamed an entry that was not found");
                // Starting from the old record means that port and pid must survive the rename.
                ConnectionRecord expected = *current;
                expected.sku = target;
                const bool has_name = new_name && !new_name->empty();
                // The new name wins, then the current one, then the new SKU: with no new name, an
                // empty current name and target "lab2", the entry must be named "lab2".
                expected.name = orvel::text::trim(orvel::config_text::delete_line_breaks(
                    has_name ? *new_name : (current->name.empty() ? target : current->name)));
                expected.url = orvel::text::trim(current->url);
                expected.status = "active";
                expected_last = expected;
            }
        }
    } catch (const std::invalid_argument&) {
        check(slurp(manager.config_file()) == bytes_before, "a refused edit changed the file");
        return;
    }
    const auto after = manager._parse_orvel_config();
    if (!changed) check(slurp(manager.config_file()) == bytes_before, "an edit that found nothing changed the file");
    if (expected_last) {
        check(!after.empty(), "the edit left no entry at the end");
        auto last = after.back();
        // Both times are copied from the parsed entry, so same() judges the other fields and the
        // next check alone judges the times.
        expected_last->created = last.created;
        expected_last->last_connected = last.created;
        check(last.last_connected == last.created, "new entry's times differ");
        check(same(last, *expected_last), "new entry is " + describe(last) + ", expected " + describe(*expected_last));
        auto rest = after;
        // The new entry was checked above; what remains must equal the old list in content and
        // order, apart from the touched SKUs.
        rest.pop_back();
        check(same(without(rest, touched), without(before, touched)),
              "entries changed by an edit:\n" + describe(before) + "\n" + describe(after));
    } else {
        check(same(without(after, touched), without(before, touched)),
              "entries changed by an edit:\n" + describe(before) + "\n" + describe(after));
    }
}

}  // namespace

// Runs once, before the first input. setenv copies the value, so the temporary path may die at the
// end of the statement.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No ProxyCommand helper to search for: the blocks get the fall-back form at once.
    ::setenv("PATH", orvel::fuzz::fresh_dir("empty-path").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The file text is taken from the front of the input and the integers from its end, so the
    // fuzzer can vary the edits without disturbing the text.
    const std::string text = in.ConsumeRandomLengthString(size);
    try {
        ConnectionManager manager(orvel::fuzz::fresh_dir("registry"));
        spill(manager.config_file(), text);
        const auto records = manager._parse_orvel_config();
        check_round_trip(records);
        const int edits = in.ConsumeIntegralInRange(0, 4);
        // The edits share one manager and one file, so each starts from what the previous one
        // left.
        for (int i = 0; i < edits; ++i) one_edit(in, manager);
    } catch (const std::exception& e) {
        // Refusals of type std::invalid_argument are handled inside one_edit, so an edit's
        // exception that arrives here is of another kind.
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
