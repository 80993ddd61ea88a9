/*
 * Writes the UID and then the date, reads them back in that order, and gives the record's size on
 * file.
 */
#include "store/DatedUId.h"

#include "platform/foundation/Text.h"

namespace quilm {

void DatedUId::saveToFile(File& file) {
    writeString(uId, file);
    writeDouble(date, file);
}

void DatedUId::loadFromFile(File& file) {
    uId = readStringFromFile(file);
    date = readDoubleFromFile(file);
}

int DatedUId::sizeOnFile() const {
    // For uId "abc": 12 + 2*3 = 18 bytes.
    return 12 + 2 * static_cast<int>(Text::utf16Length(uId));
}

} // namespace quilm
