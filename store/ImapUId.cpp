/*
 * Saves and loads a UID and then its date; the size counts a 4-byte length, the 8-byte date and
 * two bytes per UTF-16 unit.
 */
#include "store/ImapUId.h"

#include "platform/foundation/Text.h"

namespace quilm {

void ImapUId::saveToFile(File& file) {
    writeString(uId, file);
    writeDouble(date, file);
}

void ImapUId::loadFromFile(File& file) {
    uId = readStringFromFile(file);
    date = readDoubleFromFile(file);
}

int ImapUId::sizeOnFile() const {
    return 12 + 2 * static_cast<int>(Text::utf16Length(uId));
}

} // namespace quilm
