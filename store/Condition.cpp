/*
 * Stores a condition as field, value and view order, read back in the same order they are written.
 */
#include "store/Condition.h"

#include "platform/foundation/Text.h"

namespace quilm {

void Condition::saveToFile(File& file) {
    writeInt(field, file);
    writeString(value, file);
    writeInt(viewOrder, file);
}

void Condition::loadFromFile(File& file) {
    field = readIntFromFile(file);
    value = readStringFromFile(file);
    viewOrder = readIntFromFile(file);
}

std::int32_t Condition::sizeOnFile() const {
    // Example: a value of three UTF-16 units gives 12 + 6 = 18.
    return 12 + 2 * static_cast<std::int32_t>(Text::utf16Length(value));
}

} // namespace quilm
