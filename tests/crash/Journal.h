#pragma once

// The lines a worker writes to its standard output and the harness reads back:
//   start                      the worker is about to take the writer lock (and so repair)
//   ready                      the worker holds the lock and starts its operations
//   begin <operation>          about to call the store
//   done <operation>           the call returned success
//   failed <operation>         the call failed; the worker stops after it
//   stop                       the worker ended by itself
// An operation is one of
//   receive <id> <folder>      create <id> <folder>       move <id> <from> <to>
//   remove <id> <folder>       removes <folder> <id>...   flag <id> <folder> <0|1>
//   replied <id> <folder>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::crash {

struct Operation {
    enum class Kind { Receive, Create, Move, Remove, RemoveSeveral, Flag, Replied };
    Kind kind = Kind::Receive;
    std::vector<std::int32_t> ids; // one, except for RemoveSeveral
    std::int32_t folder = 0;       // where the message is (or goes, for the creations)
    std::int32_t target = 0;       // Move only
    int value = 0;                 // Flag only: 1 unseen, 0 seen

    std::int32_t id() const { return ids.empty() ? 0 : ids.front(); }
    bool creates() const { return kind == Kind::Receive || kind == Kind::Create; }
    bool operator==(const Operation&) const = default;
};

std::string format(const Operation& operation);
std::optional<Operation> parseOperation(std::string_view text);

struct JournalLine {
    enum class Kind { Start, Ready, Begin, Done, Failed, Stop };
    Kind kind = Kind::Ready;
    Operation operation; // Begin, Done and Failed
};

std::optional<JournalLine> parseJournalLine(std::string_view line);

} // namespace quilm::crash
