/*
 * Turns operations into journal text and back. format writes the operation word and its numbers in
 * the order the journal header gives, parseOperation reads such text into an Operation, and
 * parseJournalLine splits off a line's first word and hands the rest to parseOperation. format and
 * parseOperation share kShapes for the mapping between words and kinds.
 */
#include "Journal.h"

#include <charconv>

namespace quilm::crash {

namespace {

// Splits on single spaces and drops the empty pieces that runs of spaces or a leading or trailing
// space leave, so "move  7 1 2" still gives four words.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        // When no space is left, end is text.size(), so start passes the end and the loop stops.
        start = end + 1;
    }
    return out;
}

std::optional<std::int32_t> number(std::string_view word) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // A word counts only if all of it is a decimal int32: "-3" parses, while "7x", "+7" and values
    // beyond the int32 range give nullopt.
    if (error != std::errc() || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

struct Shape {
    const char* name;
    Operation::Kind kind;
};

constexpr Shape kShapes[] = {
    {"receive", Operation::Kind::Receive},
    {"create", Operation::Kind::Create},
    {"move", Operation::Kind::Move},
    {"remove", Operation::Kind::Remove},
    {"removes", Operation::Kind::RemoveSeveral},
    {"flag", Operation::Kind::Flag},
    {"replied", Operation::Kind::Replied},
};

} // namespace

// Example: a Move of message 7 from folder 1 to folder 2 gives "move 7 1 2", and a RemoveSeveral
// in folder -1 of ids 4 and 9 gives "removes -1 4 9".
std::string format(const Operation& op) {
    const char* name = "";
    for (const auto& shape : kShapes) {
        if (shape.kind == op.kind) {
            name = shape.name;
        }
    }
    std::string text = name;
    auto add = [&text](long long value) { text += " " + std::to_string(value); };
    if (op.kind == Operation::Kind::RemoveSeveral) {
        add(op.folder);
        for (std::int32_t id : op.ids) {
            add(id);
        }
        return text;
    }
    add(op.id());
    add(op.folder);
    if (op.kind == Operation::Kind::Move) {
        add(op.target);
    } else if (op.kind == Operation::Kind::Flag) {
        add(op.value);
    }
    return text;
}

std::optional<Operation> parseOperation(std::string_view text) {
    const auto w = words(text);
    if (w.empty()) {
        return std::nullopt;
    }
    Operation op;
    bool known = false;
    for (const auto& shape : kShapes) {
        if (w[0] == shape.name) {
            op.kind = shape.kind;
            known = true;
        }
    }
    if (!known) {
        return std::nullopt;
    }
    // Every word after the first must be a number; one bad word rejects the whole text.
    std::vector<std::int32_t> n;
    for (std::size_t i = 1; i < w.size(); ++i) {
        const auto value = number(w[i]);
        if (!value) {
            return std::nullopt;
        }
        n.push_back(*value);
    }
    switch (op.kind) {
    case Operation::Kind::RemoveSeveral:
        // "removes" needs a folder and at least one id.
        if (n.size() < 2) {
            return std::nullopt;
        }
        op.folder = n[0];
        op.ids.assign(n.begin() + 1, n.end());
        return op;
    case Operation::Kind::Move:
        // Move reads id, source folder, target: "move 7 1 2" gives ids {7}, folder 1, target 2.
        if (n.size() != 3) {
            return std::nullopt;
        }
        op.target = n[2];
        break;
    case Operation::Kind::Flag:
        // The flag value must be 0 or 1: "flag 7 -1 1" marks message 7 in folder -1 unseen, while
        // "flag 7 -1 2" is rejected.
        if (n.size() != 3 || (n[2] != 0 && n[2] != 1)) {
            return std::nullopt;
        }
        op.value = n[2];
        break;
    default:
        // Receive, Create, Remove and Replied take exactly an id and a folder.
        if (n.size() != 2) {
            return std::nullopt;
        }
    }
    // For every kind but RemoveSeveral the first number is the message and the second its folder.
    op.ids = {n[0]};
    op.folder = n[1];
    return op;
}

std::optional<JournalLine> parseJournalLine(std::string_view line) {
    const auto space = line.find(' ');
    // head is the text before the first space, or the whole line when there is none.
    const std::string_view head = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    JournalLine out;
    const struct {
        const char* word;
        JournalLine::Kind kind;
    } bare[] = {{"start", JournalLine::Kind::Start},
                {"ready", JournalLine::Kind::Ready},
                {"stop", JournalLine::Kind::Stop}};
    for (const auto& b : bare) {
        if (head == b.word) {
            // "start", "ready" and "stop" must stand alone, so "stop 1" is rejected.
            if (!rest.empty()) {
                return std::nullopt;
            }
            out.kind = b.kind;
            return out;
        }
    }
    if (head == "begin") {
        out.kind = JournalLine::Kind::Begin;
    } else if (head == "done") {
        out.kind = JournalLine::Kind::Done;
    } else if (head == "failed") {
        out.kind = JournalLine::Kind::Failed;
    } else {
        return std::nullopt;
    }
    // An unknown head or an unreadable operation rejects the line; the caller reports it.
    auto op = parseOperation(rest);
    if (!op) {
        return std::nullopt;
    }
    out.operation = std::move(*op);
    return out;
}

} // namespace quilm::crash
