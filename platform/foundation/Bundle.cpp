/*
 * Finds the resources directory and the files inside it. locateResources tries candidate
 * directories in order and accepts the first one that holds en.lproj/Localizable.strings.
 * resourcePath runs that search once under pathMutex and caches the answer in chosenPath, a failed
 * search included, until setResourcePath changes it. pathForResource first checks that each part
 * stays below its base. It then tries the path outside any language directory, and after that each
 * language from searchLanguages through localizationPath. File system queries use the error_code
 * overloads, so an error reads as "not there" instead of throwing.
 */
#include "platform/foundation/Bundle.h"

#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace quilm {

namespace {

namespace fs = std::filesystem;

// Guards chosenPath and searched, which resourcePath and setResourcePath read and write.
std::mutex pathMutex;
std::optional<std::string> chosenPath;
// Tells "not searched yet" apart from "searched and found nothing", which chosenPath alone cannot.
bool searched = false;

bool holdsStringTable(const fs::path& directory) {
    std::error_code error;
    // An error while checking counts as no string table.
    return fs::is_regular_file(directory / "en.lproj" / "Localizable.strings", error);
}

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A single path component or a relative path that stays below its base.
bool staysInside(const std::string& part) {
    // A NUL byte would cut the path short when it is handed to the operating system.
    if (part.find('\0') != std::string::npos) {
        return false;
    }
    const fs::path path(part);
    if (path.is_absolute()) {
        return false;
    }
    for (const auto& component : path) {
        // Any ".." component is refused, even one that would stay inside, such as "a/../b".
        if (component == "..") {
            return false;
        }
    }
    return true;
}

std::string executablePath() {
    std::error_code error;
    // On an error the result is empty, and the candidates relative to the binary are skipped.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace

std::optional<std::string> Bundle::locateResources(const std::optional<std::string>& environment,
                                                   const std::string& executable) {
    if (environment && !environment->empty()) {
        // An explicit choice is taken or refused, never silently replaced by another tree.
        return holdsStringTable(*environment) ? std::optional<std::string>(*environment)
                                              : std::nullopt;
    }
    if (!executable.empty()) {
        fs::path directory = fs::path(executable).parent_path();
        constexpr int kLevels = 3;
        // Level 0 through 3 covers four directories. For /src/build/bin/app they are
        // /src/build/bin, /src/build, /src and /, each with "resources" appended.
        for (int level = 0; level <= kLevels && !directory.empty(); ++level) {
            if (holdsStringTable(directory / "resources")) {
                return (directory / "resources").string();
            }
            // At the root parent_path() returns the same path, so the loop stops instead of
            // checking it again.
            if (directory == directory.parent_path()) {
                break;
            }
            directory = directory.parent_path();
        }
        const fs::path installed =
            fs::path(executable).parent_path().parent_path() / "share" / "quilmmail" / "resources";
        if (holdsStringTable(installed)) {
            return installed.string();
        }
    }
    // This file sits at <source>/platform/foundation/Bundle.cpp.
    const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
    // A relative __FILE__ would depend on the working directory, so only an absolute one is used.
    if (source.is_absolute() && holdsStringTable(source / "resources")) {
        return (source / "resources").string();
    }
    return std::nullopt;
}

std::optional<std::string> Bundle::resourcePath() {
    std::lock_guard guard(pathMutex);
    if (!searched) {
        const char* environment = std::getenv("QUILM_RESOURCES");
        chosenPath = locateResources(
            environment ? std::optional<std::string>(environment) : std::nullopt, executablePath());
        searched = true;
    }
    return chosenPath;
}

void Bundle::setResourcePath(const std::string& path) {
    std::lock_guard guard(pathMutex);
    // An empty path clears searched, so the next resourcePath() call searches again.
    searched = !path.empty();
    chosenPath = path.empty() ? std::nullopt : std::optional<std::string>(path);
}

std::vector<std::string> Bundle::searchLanguages(const std::vector<std::string>& preferred) {
    std::vector<std::string> languages;
    const auto add = [&](const std::string& language) {
        if (!language.empty() &&
            std::find(languages.begin(), languages.end(), language) == languages.end()) {
            languages.push_back(language);
        }
    };
    for (const std::string& language : preferred) {
        add(language);
        // The prefix before the first "-" or "_" is the base language. When there is none, the
        // whole string comes back and add skips it as a duplicate.
        add(language.substr(0, language.find_first_of("-_")));
    }
    add("en");
    return languages;
}

std::optional<std::string> Bundle::localizationPath(const std::string& language) {
    const auto root = resourcePath();
    // staysInside alone would allow "a/b", so a "/" is refused too; the language must be a single
    // path component.
    if (!root || language.empty() || !staysInside(language) ||
        language.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const fs::path directory = fs::path(*root) / (language + ".lproj");
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return std::nullopt;
    }
    return directory.string();
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdir) {
    return pathForResource(
        name, type, subdir,
        UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages"));
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                   const std::string& subdir,
                                                   const std::vector<std::string>& languages) {
    const auto root = resourcePath();
    // name and type must be single components, while subdir may be a relative path of several
    // components below the root.
    if (!root || name.empty() || name.find('/') != std::string::npos || !staysInside(name) ||
        !staysInside(type) || type.find('/') != std::string::npos || !staysInside(subdir)) {
        return std::nullopt;
    }
    // An empty type gives the bare name with no dot.
    const std::string file = type.empty() ? name : name + "." + type;
    const fs::path plain = fs::path(*root) / subdir / file;
    if (isRegularFile(plain)) {
        return plain.string();
    }
    // English is always tried last, because searchLanguages appends it.
    for (const std::string& language : searchLanguages(languages)) {
        if (const auto directory = localizationPath(language)) {
            const fs::path localized = fs::path(*directory) / subdir / file;
            if (isRegularFile(localized)) {
                return localized.string();
            }
        }
    }
    return std::nullopt;
}

} // namespace quilm
