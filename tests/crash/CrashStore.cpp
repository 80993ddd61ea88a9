/*
 * Derives every field a worker stores for a message from its id alone, so the checker can rebuild
 * the expected subject, sender, UID, body start, part count, part names and part bytes and compare
 * them with the files without a shared record.
 */
#include "CrashStore.h"

#include <cctype>

namespace quilm::crash {

std::string subjectFor(std::int32_t id) {
    return "subject " + std::to_string(id);
}

std::string fromFor(std::int32_t id) {
    return "sender" + std::to_string(id) + "@example.org";
}

std::string uIdFor(std::int32_t id) {
    return "uid-" + std::to_string(id);
}

std::string bodyPrefixFor(std::int32_t id) {
    return "body " + std::to_string(id) + " ";
}

int partCountFor(std::int32_t id) {
    // The count cycles with the id: id 6 gets no parts, id 7 gets one and id 8 gets two.
    return static_cast<int>(id % 3);
}

std::string partNameFor(std::int32_t id, int part) {
    return "part" + std::to_string(part) + "-" + std::to_string(id) + ".pdf";
}

Bytes partContentFor(std::int32_t id, int part) {
    // The second part is large enough that copying it takes a while.
    const std::string line =
        "part " + std::to_string(part) + " of message " + std::to_string(id) + "\n";
    // Example: message 5, part 1 is "part 1 of message 5\n" three times over.
    const int lines = part == 2 ? 400 : 3;
    Bytes content;
    for (int i = 0; i < lines; ++i) {
        content.insert(content.end(), line.begin(), line.end());
    }
    return content;
}

bool isTemporaryUId(const std::string& uId) {
    // "l" and the seconds since the epoch with six decimals.
    const auto dot = uId.find('.');
    // Needs "l", at least one digit before the dot and exactly six characters after it:
    // "l12.345678" passes, with the dot at 3 and 10 - 3 - 1 = 6 after it, while "l.123456" fails
    // on dot < 2.
    if (uId.size() < 4 || uId[0] != 'l' || dot == std::string::npos || dot < 2 ||
        uId.size() - dot - 1 != 6) {
        return false;
    }
    for (std::size_t i = 1; i < uId.size(); ++i) {
        if (i != dot && !std::isdigit(static_cast<unsigned char>(uId[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace quilm::crash
