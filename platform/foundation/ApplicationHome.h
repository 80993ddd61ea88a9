#pragma once

#include <optional>
#include <string>

namespace quilm {

// The application's home: it holds Documents/, the preference store and the address book.
class ApplicationHome {
public:
    // --home, else $QUILM_HOME, else $XDG_DATA_HOME/quilmmail, else ~/.local/share/quilmmail.
    static std::string resolve(const std::optional<std::string>& homeOption);
    // Creates the home (mode 0700) and its Documents/ directory and makes it current.
    static bool setUp(const std::string& path, std::string* error = nullptr);
    // Makes an existing home current without touching it (for read-only use).
    static bool useExisting(const std::string& path);
    static std::string path();
    static std::string documentsPath();
    // Creates a directory and its missing parents with the given mode.
    static bool makeDirectories(const std::string& path, unsigned mode);
};

} // namespace quilm
