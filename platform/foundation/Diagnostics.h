#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// What the program did and why, for the user and for bug reports: a damaged record skipped, a
// text the parser had to repair, a connection refused. Lenient code stays lenient and can still
// say what it repaired.
//
// No entry ever holds a secret: code that loads a password registers it with addSecret(), and
// every occurrence is masked before a line is kept or written.
class Diagnostics {
public:
    enum class Area { Store, Parser, Net, Ops, App };
    enum class Severity { Info, Warning, Error };

    struct Entry {
        double time = 0;
        Area area = Area::App;
        Severity severity = Severity::Info;
        std::string text;
        // Byte offset in the input the entry is about, or -1.
        std::int64_t offset = -1;
    };

    static void record(Area area, Severity severity, std::string_view text,
                       std::int64_t offset = -1);
    static void warning(Area area, std::string_view text, std::int64_t offset = -1) {
        record(area, Severity::Warning, text, offset);
    }

    static void addSecret(std::string_view secret);

    // The most recent entries, oldest first (at most kKept).
    static std::vector<Entry> recent();
    // A position in the log; entriesSince(mark) gives what was recorded after it, so a command
    // can report what its own work recorded.
    static std::uint64_t mark();
    static std::vector<Entry> entriesSince(std::uint64_t mark);

    // Also appends every line to `path` (created 0600); an empty path stops. False if the
    // file cannot be opened for appending.
    [[nodiscard]] static bool setLogFile(const std::string& path);

    static const char* areaName(Area area);
    static const char* severityName(Severity severity);
    // "2026-12-13T05:03:49Z warning parser @120: text", with control characters escaped.
    static std::string formatLine(const Entry& entry);

    // Forgets entries and secrets; for tests.
    static void resetForTesting();

    static constexpr std::size_t kKept = 1000;
};

} // namespace quilm
