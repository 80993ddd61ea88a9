#pragma once

#include "platform/foundation/PropertyList.h"

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// A settings record kept as one property-list dictionary (account and outgoing-server
// settings). Each concrete class also has `static std::string getPath(int id)`.
//
// Reading treats a value of the wrong type like a missing key: 0, false or empty. Integers,
// reals and booleans are all numbers and stand in for one another.
class SerializableForPlist {
public:
    virtual ~SerializableForPlist() = default;

    // Writes every field to getPath of the record's id, replacing the file atomically with mode
    // 0600. False, with the file as it was and the serialiser's reason in the diagnostics log,
    // when the fields do not form a valid property list (a NUL in a string) or the file cannot
    // be written. Nothing is thrown: a save may run on the connection thread.
    [[nodiscard]] virtual bool save() = 0;
    // Reads getPath of the record's id and sets every field. A missing file, or one that is not
    // a property-list dictionary, leaves the record as it was and returns false.
    virtual bool load() = 0;

protected:
    [[nodiscard]] static bool saveDictionary(const PropertyList::Dictionary& dictionary,
                                             const std::string& path);
    static std::optional<PropertyList::Dictionary> loadDictionary(const std::string& path);

    // A number that does not fit an int counts as missing.
    static int intFor(const PropertyList::Dictionary& d, const char* key);
    static bool boolFor(const PropertyList::Dictionary& d, const char* key);
    static double doubleFor(const PropertyList::Dictionary& d, const char* key);
    static std::optional<std::string> optionalStringFor(const PropertyList::Dictionary& d,
                                                        const char* key);
    static std::string stringFor(const PropertyList::Dictionary& d, const char* key);
    // A password: also registered with the diagnostics log, which then never shows it.
    static std::string secretFor(const PropertyList::Dictionary& d, const char* key);
    // The strings of an array; members that are not strings are skipped.
    static std::vector<std::string> stringListFor(const PropertyList::Dictionary& d,
                                                  const char* key);
};

} // namespace quilm
