/*
 * Writes a retrieved message's UIDL value and then its date; messageId is not written.
 */
#include "store/PopUId.h"

namespace quilm {

void PopUId::saveToFile(File& file) {
    writeString(uId, file);
    writeDouble(date, file);
}

void PopUId::loadFromFile(File& file) {
    uId = readStringFromFile(file);
    date = readDoubleFromFile(file);
}

} // namespace quilm
