/*
 * Keeps one process-wide log behind a mutex. record() masks every registered secret in the text,
 * appends the formatted line to the log file when one is set, and then pushes the entry onto a
 * queue that keeps at most kKept entries. A count of entries ever recorded lets mark() and
 * entriesSince() address entries by position even after old ones are dropped. addSecret() also
 * masks the entries already kept, and formatLine() builds each file line with control bytes
 * escaped.
 */
#include "platform/foundation/Diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace quilm {

namespace {

// All fields are read and written only under `mutex`; `fd` is -1 while no log file is set.
struct Log {
    std::mutex mutex;
    std::deque<Diagnostics::Entry> entries;
    std::uint64_t recorded = 0; // entries ever recorded; entries.front() is recorded - size
    std::vector<std::string> secrets;
    int fd = -1;
};

// A function-local static, so it is built once on first use and initialized safely even when
// threads race to use it.
Log& log() {
    static Log instance;
    return instance;
}

// Each match becomes "****", and the search resumes after the mask, so the inserted stars are
// never rescanned.
void maskSecrets(std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        std::size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), "****");
            at += 4;
        }
    }
}

// Log lines end up in terminals: C0 controls, DEL and the UTF-8 C1 controls become \xNN.
std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buffer[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // For example, the bytes C2 85 come out as the text "\xC2\x85".
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            out += buffer;
        } else if (c1) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X",
                          static_cast<unsigned char>(text[i + 1]) & 0xFF);
            out += "\\xC2";
            out += buffer;
            // The second byte is already written, so it is skipped.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

void Diagnostics::record(Area area, Severity severity, std::string_view text, std::int64_t offset) {
    Entry entry{now(), area, severity, std::string(text), offset};
    Log& l = log();
    std::lock_guard lock(l.mutex);
    // Masking comes before both the file write and the push, so neither the file nor the queue
    // sees the secret.
    maskSecrets(entry.text, l.secrets);
    if (l.fd >= 0) {
        const std::string line = formatLine(entry) + "\n";
        // A log that cannot be written must not stop the work it describes.
        std::size_t done = 0;
        // Partial writes are continued; a failed or zero-byte write drops the rest of the line.
        while (done < line.size()) {
            const ssize_t n = ::write(l.fd, line.data() + done, line.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    l.entries.push_back(std::move(entry));
    ++l.recorded;
    // The oldest entry goes once the queue exceeds kKept, while `recorded` keeps counting so
    // earlier marks stay meaningful.
    if (l.entries.size() > kKept) {
        l.entries.pop_front();
    }
}

void Diagnostics::addSecret(std::string_view secret) {
    if (secret.empty()) {
        return;
    }
    Log& l = log();
    std::lock_guard lock(l.mutex);
    // A secret that is already registered is ignored. Kept entries already had the earlier secrets
    // masked, so only the new one is applied to them.
    if (std::find(l.secrets.begin(), l.secrets.end(), secret) == l.secrets.end()) {
        l.secrets.emplace_back(secret);
        for (Entry& entry : l.entries) {
            maskSecrets(entry.text, {std::string(secret)});
        }
        // A longer secret that contains a shorter one must be masked whole.
        std::sort(l.secrets.begin(), l.secrets.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
}

std::vector<Diagnostics::Entry> Diagnostics::recent() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    return {l.entries.begin(), l.entries.end()};
}

std::uint64_t Diagnostics::mark() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    return l.recorded;
}

std::vector<Diagnostics::Entry> Diagnostics::entriesSince(std::uint64_t mark) {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    // Worked example: with recorded 1500 and 1000 kept, first is 500. A mark of 200 gives
    // everything kept, because older entries are gone, and a mark of 1499 gives only the last
    // entry.
    const std::uint64_t first = l.recorded - l.entries.size();
    const std::uint64_t from = std::max(mark, first);
    if (from >= l.recorded) {
        return {};
    }
    return {l.entries.begin() + static_cast<std::ptrdiff_t>(from - first), l.entries.end()};
}

bool Diagnostics::setLogFile(const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
        // The file is opened before the lock is taken, and O_NOFOLLOW refuses a symlink at `path`.
        // On failure, the current file stays in use.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return false;
        }
    }
    Log& l = log();
    std::lock_guard lock(l.mutex);
    // The previous file is closed. An empty path leaves fd at -1, so writing stops.
    if (l.fd >= 0) {
        ::close(l.fd);
    }
    l.fd = fd;
    return true;
}

const char* Diagnostics::areaName(Area area) {
    switch (area) {
    case Area::Store:
        return "store";
    case Area::Parser:
        return "parser";
    case Area::Net:
        return "net";
    case Area::Ops:
        return "ops";
    case Area::App:
        return "app";
    }
    // Reached only for a value outside the enumerators.
    return "app";
}

const char* Diagnostics::severityName(Severity severity) {
    switch (severity) {
    case Severity::Info:
        return "info";
    case Severity::Warning:
        return "warning";
    case Severity::Error:
        return "error";
    }
    return "info";
}

std::string Diagnostics::formatLine(const Entry& entry) {
    // "?" stays as the stamp when gmtime_r fails.
    char stamp[32] = "?";
    // Clamping keeps the time_t conversion in range; a time before 1970 prints as
    // 1970-01-01T00:00:00Z.
    const double clamped = std::clamp(entry.time, 0.0, 253402300799.0); // up to 9999-12-31
    const std::time_t seconds = static_cast<std::time_t>(clamped);
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    std::string line =
        std::string(stamp) + " " + severityName(entry.severity) + " " + areaName(entry.area);
    // An offset of -1 leaves out the " @N" part.
    if (entry.offset >= 0) {
        line += " @" + std::to_string(entry.offset);
    }
    line += ": ";
    line += escapeControls(entry.text);
    return line;
}

void Diagnostics::resetForTesting() {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.entries.clear();
    l.recorded = 0;
    l.secrets.clear();
    // The log file is closed as well, so later records are no longer written anywhere.
    if (l.fd >= 0) {
        ::close(l.fd);
        l.fd = -1;
    }
}

} // namespace quilm
