#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// The program's resources: string tables, sounds, images and the help page, in one resources/
// directory laid out as <name>.<type>, <subdir>/<name>.<type> and <lang>.lproj/... .
class Bundle {
public:
    // The resources directory, found once: $QUILM_RESOURCES; else a "resources" directory next
    // to the binary or up to three levels above it (a build directory inside the source tree);
    // else <binary>/../share/quilmmail/resources (an installed binary); else the source tree
    // this program was built from. Nothing when none holds the English string table.
    static std::optional<std::string> resourcePath();
    // Uses `path` from now on (an empty one: look again). For tests and the command line.
    static void setResourcePath(const std::string& path);

    // Where the directory would be found for these inputs; nothing when no candidate holds the
    // English string table. Separate from resourcePath() so the search can be tested.
    static std::optional<std::string> locateResources(const std::optional<std::string>& environment,
                                                      const std::string& executable);

    // resources/<subdir>/<name>.<type>, else the same inside <lang>.lproj for each language of
    // `languages` in turn and then English. Nothing when no such regular file exists. A name,
    // type or subdirectory that would leave the resources directory is refused.
    static std::optional<std::string> pathForResource(const std::string& name,
                                                      const std::string& type,
                                                      const std::string& subdir = {});
    static std::optional<std::string> pathForResource(const std::string& name,
                                                      const std::string& type,
                                                      const std::string& subdir,
                                                      const std::vector<std::string>& languages);

    // The languages to look in, in order: each of `preferred` ("ja-JP" and "ja_JP" also give
    // "ja"), then English; no language twice.
    static std::vector<std::string> searchLanguages(const std::vector<std::string>& preferred);

    // The string table's language directory for `language` ("ja" gives ".../ja.lproj").
    static std::optional<std::string> localizationPath(const std::string& language);
};

} // namespace quilm
