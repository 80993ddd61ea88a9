/*
 * Replays worker journals into the placement every message should have, keyed by folder and
 * message id with its tracked flag bits, and judges the store's observed placement against it.
 * follow walks one journal, holding a begun but unfinished call in inFlight_ and handing each
 * finished call to apply, which adds, moves, removes or reflags entries of expected_. compare
 * holds every other message to its exact expected flags, gives the in-flight call's messages their
 * before or after state, and reports messages the journal cannot account for. adopt then takes the
 * observed placement as the new expectation.
 */
#include "JournalModel.h"

#include "store/MessageListInformation.h"

#include <algorithm>

namespace quilm::crash {

namespace {

using MLI = MessageListInformation;
using Key = std::pair<std::int32_t, std::int32_t>; // folder, message

std::string str(std::int32_t n) {
    return std::to_string(n);
}

std::string at(const Key& key) {
    return "message " + str(key.second) + " in folder " + str(key.first);
}

// Gives the tracked flags stored for the key, or nullopt when the message is not placed in that
// folder.
std::optional<std::int32_t> lookup(const Placement& placement, const Key& key) {
    const auto it = placement.find(key);
    return it == placement.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
}

// Example: unseen and replied with bit unseen and value false gives replied alone; with value true
// the bit is set whether it was before or not.
std::int32_t withBit(std::int32_t flags, std::int32_t bit, bool value) {
    return value ? (flags | bit) : (flags & ~bit);
}

} // namespace

void JournalModel::follow(const std::vector<std::string>& lines, Findings& findings) {
    // Each journal starts with no call in flight, so a call left over from an earlier journal is
    // not matched against this one's lines.
    inFlight_.reset();
    for (const auto& text : lines) {
        const auto line = parseJournalLine(text);
        if (!line) {
            // An unreadable line is reported and skipped; the rest of the journal is still
            // followed.
            findings.push_back({"journal", "unreadable journal line \"" + text + "\""});
            continue;
        }
        const Operation& op = line->operation;
        switch (line->kind) {
        case JournalLine::Kind::Start:
        case JournalLine::Kind::Ready:
        case JournalLine::Kind::Stop:
            break;
        case JournalLine::Kind::Begin:
            // A second begin before the first one's done means the first has no outcome in the
            // journal; the new call then replaces it as the one in flight.
            if (inFlight_) {
                findings.push_back({"journal", "\"" + format(*inFlight_) + "\" has no outcome"});
            }
            // issued_ holds every id created so far plus every id seen in the files at adopt, so a
            // creation reusing any of them is reported.
            if (op.creates() && issued_.contains(op.id())) {
                findings.push_back({"id-reissued", format(op) + " issues message id " +
                                                       str(op.id()) + ", which was used before"});
            }
            inFlight_ = op;
            break;
        case JournalLine::Kind::Done:
            // Done must repeat the begun operation field for field; a mismatch is reported, yet
            // the done operation is still applied because the worker reported success for it.
            if (!inFlight_ || !(*inFlight_ == op)) {
                findings.push_back({"journal", "done but not begun: " + format(op)});
            }
            apply(op, findings);
            inFlight_.reset();
            ++done_;
            break;
        case JournalLine::Kind::Failed:
            // The worker stops here; whatever the call did is judged like a killed call.
            ++failed_;
            break;
        }
    }
}

// Changes expected_ as a successful call of op would; an operation on a key that expected_ lacks
// is reported and leaves expected_ unchanged.
void JournalModel::apply(const Operation& op, Findings& findings) {
    const Key key{op.folder, op.id()};
    auto requireKnown = [&](const Key& k) {
        if (!expected_.contains(k)) {
            findings.push_back({"journal", "\"" + format(op) + "\" acts on " + at(k) +
                                               ", which the journal does not have there"});
            return false;
        }
        return true;
    };
    switch (op.kind) {
    case Operation::Kind::Receive:
    case Operation::Kind::Create:
        issued_.insert(op.id());
        // A received message starts unseen; one made for sending starts with no tracked flags.
        expected_[key] = op.kind == Operation::Kind::Receive ? MLI::FlagUnseen : 0;
        break;
    case Operation::Kind::Move:
        if (requireKnown(key)) {
            // Move carries the flags over: message 7 unseen at (1, 7) becomes (2, 7) unseen, and
            // (1, 7) is gone.
            const std::int32_t flags = expected_[key];
            expected_.erase(key);
            expected_[{op.target, op.id()}] = flags;
        }
        break;
    case Operation::Kind::Remove:
    case Operation::Kind::RemoveSeveral:
        // Each id is checked on its own, so one unknown id is reported while the others are still
        // removed.
        for (std::int32_t id : op.ids) {
            if (requireKnown({op.folder, id})) {
                expected_.erase({op.folder, id});
            }
        }
        break;
    case Operation::Kind::Flag:
        if (requireKnown(key)) {
            // value 1 sets unseen and 0 clears it; the replied bit is kept either way.
            expected_[key] = withBit(expected_[key], MLI::FlagUnseen, op.value == 1);
        }
        break;
    case Operation::Kind::Replied:
        if (requireKnown(key)) {
            // Replied only ever sets its bit; nothing clears it.
            expected_[key] = withBit(expected_[key], MLI::FlagReplied, true);
        }
        break;
    }
}

void JournalModel::compare(const Observation& seen, Findings& findings) const {
    const Placement& actual = seen.placement;
    // judged collects the keys the in-flight call decides; both loops below skip them, so those
    // keys are held neither to the strict rule nor reported twice.
    std::set<Key> judged;
    auto report = [&](const std::string& text) {
        // Only called inside the in-flight branch, where inFlight_ holds a value.
        findings.push_back({"journal", text + " (" + format(*inFlight_) + " was in flight)"});
    };
    if (inFlight_) {
        const Operation& op = *inFlight_;
        const Key source{op.folder, op.id()};
        switch (op.kind) {
        case Operation::Kind::Receive:
        case Operation::Kind::Create: {
            judged.insert(source);
            const std::int32_t initial = op.kind == Operation::Kind::Receive ? MLI::FlagUnseen : 0;
            // A creation killed midway may have left no message at all; if it is there, it must
            // carry exactly its initial flags.
            const auto got = lookup(actual, source);
            if (got && *got != initial) {
                report(at(source) + " has flags " + flagNames(*got));
            }
            break;
        }
        case Operation::Kind::Move: {
            const Key target{op.target, op.id()};
            judged.insert(source);
            judged.insert(target);
            const auto before = lookup(expected_, source);
            const auto inSource = lookup(actual, source);
            const auto inTarget = lookup(actual, target);
            // A moved message must be in exactly one of the two folders, and whichever one holds
            // it must show the flags the journal had before the move.
            if (inSource && inTarget) {
                report("message " + str(op.id()) + " is in both folder " + str(op.folder) +
                       " and folder " + str(op.target));
            } else if (!inSource && !inTarget) {
                report("message " + str(op.id()) + " is in neither folder " + str(op.folder) +
                       " nor folder " + str(op.target));
            } else if (before && *before != *(inSource ? inSource : inTarget)) {
                report(at(inSource ? source : target) + " has flags " +
                       flagNames(*(inSource ? inSource : inTarget)) + ", the journal says " +
                       flagNames(*before));
            }
            break;
        }
        case Operation::Kind::Remove:
        case Operation::Kind::RemoveSeveral:
            // A removed message may still be there or be gone; if it is still there, its flags
            // must be unchanged.
            for (std::int32_t id : op.ids) {
                const Key key{op.folder, id};
                judged.insert(key);
                const auto before = lookup(expected_, key);
                const auto got = lookup(actual, key);
                if (got && before && *got != *before) {
                    report(at(key) + " has flags " + flagNames(*got) + ", the journal says " +
                           flagNames(*before));
                }
            }
            break;
        case Operation::Kind::Flag:
        case Operation::Kind::Replied: {
            judged.insert(source);
            const auto before = lookup(expected_, source);
            const auto got = lookup(actual, source);
            // A flag change neither moves nor removes, so the message must be present. Example:
            // before unseen and "flag 7 1 0" in flight, so after is none; "unseen" or "none" pass,
            // "replied" is reported.
            if (!got) {
                report(at(source) + " is missing");
            } else if (before) {
                const std::int32_t after = op.kind == Operation::Kind::Flag
                                               ? withBit(*before, MLI::FlagUnseen, op.value == 1)
                                               : withBit(*before, MLI::FlagReplied, true);
                if (*got != *before && *got != after) {
                    report(at(source) + " has flags " + flagNames(*got));
                }
            }
            break;
        }
        }
    }

    // Every other expected message must be present with exactly the expected flags.
    for (const auto& [key, flags] : expected_) {
        if (judged.contains(key)) {
            continue;
        }
        const auto got = lookup(actual, key);
        if (!got) {
            findings.push_back({"journal", at(key) + " is missing"});
        } else if (*got != flags) {
            findings.push_back({"journal", at(key) + " has flags " + flagNames(*got) +
                                               ", the journal says " + flagNames(flags)});
        }
    }
    // Any observed message that neither the in-flight call nor expected_ accounts for is reported
    // with the folders where the journal has that id, e.g. "in folder 1,2", or "nowhere".
    for (const auto& [key, flags] : actual) {
        if (judged.contains(key) || expected_.contains(key)) {
            continue;
        }
        std::string elsewhere;
        for (const auto& [other, otherFlags] : expected_) {
            if (other.second == key.second) {
                elsewhere += (elsewhere.empty() ? "" : ",") + str(other.first);
            }
        }
        findings.push_back({"journal", at(key) + " is there, but the journal has it " +
                                           (elsewhere.empty() ? std::string("nowhere")
                                                              : "in folder " + elsewhere)});
    }
}

void JournalModel::adopt(const Observation& seen) {
    // Takes the files as they are, faults included, so a fault is reported once; issued_ keeps
    // earlier ids and gains every observed one, and the in-flight call is dropped.
    expected_ = seen.placement;
    for (const auto& entry : seen.placement) {
        issued_.insert(entry.first.second);
    }
    inFlight_.reset();
}

} // namespace quilm::crash
