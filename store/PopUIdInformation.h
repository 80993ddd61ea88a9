#pragma once

#include "store/PopUId.h"
#include "store/Serializable.h"

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// The UIDL values of a POP3 account's retrieved messages, Documents/<a>/uidset.dat.
class PopUIdInformation : public Serializable {
public:
    std::int32_t fieldCount = 3;
    std::int32_t uIdMemberCount = 2;
    std::vector<PopUId> popUIdArray;

    // The account directory; the file name is added by loadAll and saveAll.
    static std::string getPath(int accountId);
    // An empty set when the file does not exist; nothing when it exists but cannot be read.
    static std::optional<PopUIdInformation> loadAll(int accountId);
    [[nodiscard]] bool saveAll(int accountId);
    // Saves a set that differs from the file by one entry added at the end: the entry is
    // written behind the others, then the count, instead of the whole set again. Anything else
    // on file (another count, a torn tail) is replaced by a whole rewrite. A kill between the
    // two writes leaves the count without the new entry: the set then lacks it, never holds a
    // torn one.
    [[nodiscard]] bool saveAppended(int accountId);

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    void resetAllMessageId();
    // Drops every entry before the last one dated earlier than `date`.
    void removeUIdBeforeTheDate(double date);
};

} // namespace quilm
