/*
 * Stores one outgoing server's settings as a property-list dictionary in the file named by its id;
 * save and load use the same keys.
 */
#include "store/SMTPInformation.h"

#include "store/StorePath.h"

namespace quilm {

std::string SMTPInformation::getPath(int smtpId) {
    return StorePath::smtpSettings(smtpId);
}

bool SMTPInformation::save() {
    const PropertyList::Dictionary d{
        {"Smtp Id", smtpId},
        {"Enable", enable},
        {"Host Name", hostName},
        {"User Name", userName},
        {"Password", password},
        {"Use SSL", useSSL},
        {"Authentication Type", authenticationType},
        {"Port", port},
    };
    return saveDictionary(d, getPath(smtpId));
}

bool SMTPInformation::load() {
    const auto loaded = loadDictionary(getPath(smtpId));
    if (!loaded) {
        return false;
    }
    const PropertyList::Dictionary& d = *loaded;
    // The id used to find the path is replaced by the stored one, or by 0 when the key is missing.
    smtpId = intFor(d, "Smtp Id");
    enable = boolFor(d, "Enable");
    hostName = stringFor(d, "Host Name");
    userName = stringFor(d, "User Name");
    // Read through secretFor so that the diagnostics log hides the password.
    password = secretFor(d, "Password");
    useSSL = boolFor(d, "Use SSL");
    authenticationType = intFor(d, "Authentication Type");
    port = intFor(d, "Port");
    return true;
}

} // namespace quilm
