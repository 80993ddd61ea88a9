/*
 * Checks how Bundle finds its resources directory and the files in it. locateResources takes an
 * explicit choice and the running binary's path and returns a directory marked by an English
 * string table. pathForResource then looks in the root, a subdirectory or a language folder
 * ordered by searchLanguages, and refuses names that climb out of the root. The resource path is
 * global state in Bundle, so the fixture clears it after each test.
 */
#include "platform/foundation/Bundle.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quilm {
namespace {

namespace fs = std::filesystem;

class BundleTest : public test::HomeTest {
protected:
    // An empty path clears the choice, so later tests locate resources afresh instead of seeing
    // this test's home.
    void TearDown() override { Bundle::setResourcePath(""); }

    // A resources tree under `directory` with the English table that marks it.
    std::string makeResources(const std::string& directory) {
        fs::create_directories(directory + "/en.lproj");
        test::writeFile(directory + "/en.lproj/Localizable.strings", "\"k\" = \"v\";\n");
        return directory;
    }
};

TEST_F(BundleTest, FindsTheResourcesByEnvironmentNextToOrAboveTheBinaryOrInstalled) {
    const std::string base = home.path();
    const std::string explicitDir = makeResources(base + "/chosen");
    const std::string tree = makeResources(base + "/src/resources");
    fs::create_directories(base + "/src/build/tests");
    const std::string installed = makeResources(base + "/prefix/share/quilmmail/resources");
    fs::create_directories(base + "/prefix/bin");

    EXPECT_EQ(Bundle::locateResources(explicitDir, base + "/src/build/tests/x"), explicitDir);
    // An explicit choice that is no resources directory is refused, not replaced.
    EXPECT_EQ(Bundle::locateResources(base + "/nowhere", base + "/src/build/tests/x"),
              std::nullopt);
    // With no explicit choice and a binary in src/build/tests, the search climbs from the binary
    // until it meets src/resources. The empty string in the next call is taken as no choice at
    // all.
    EXPECT_EQ(Bundle::locateResources(std::nullopt, base + "/src/build/tests/x"), tree);
    EXPECT_EQ(Bundle::locateResources(std::string(), base + "/src/build/x"), tree);
    // A binary in prefix/bin leads to the installed tree under prefix/share/quilmmail/resources.
    EXPECT_EQ(Bundle::locateResources(std::nullopt, base + "/prefix/bin/x"), installed);
}

TEST_F(BundleTest, PathForResourceLooksInTheRootThenTheLanguages) {
    const std::string root = makeResources(home.path() + "/resources");
    fs::create_directories(root + "/ja.lproj");
    fs::create_directories(root + "/images");
    test::writeFile(root + "/sound.wav", "x");
    test::writeFile(root + "/images/icon.png", "x");
    test::writeFile(root + "/en.lproj/help.html", "x");
    test::writeFile(root + "/ja.lproj/help.html", "x");
    Bundle::setResourcePath(root);

    struct Case {
        std::string name, type, subdir;
        std::vector<std::string> languages;
        std::optional<std::string> expected;
    };
    // ja_JP falls back to its base language ja, and fr falls back to English. Names or
    // subdirectories with .. or / yield nothing, and a language of ../en finds only what the
    // English fallback gives.
    const std::vector<Case> cases = {
        {"sound", "wav", "", {}, root + "/sound.wav"},
        {"icon", "png", "images", {}, root + "/images/icon.png"},
        {"help", "html", "", {"ja"}, root + "/ja.lproj/help.html"},
        {"help", "html", "", {"ja_JP"}, root + "/ja.lproj/help.html"},
        {"help", "html", "", {"fr"}, root + "/en.lproj/help.html"},
        {"missing", "wav", "", {}, std::nullopt},
        {"images", "", "", {}, std::nullopt}, // a directory is no resource
        {"../resources/sound", "wav", "", {}, std::nullopt},
        {"sound", "wav", "..", {}, std::nullopt},
        {"sound", "wav", "/", {}, std::nullopt},
        {"help", "html", "", {"../en"}, root + "/en.lproj/help.html"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bundle::pathForResource(c.name, c.type, c.subdir, c.languages), c.expected)
            << c.name << "." << c.type << " in '" << c.subdir << "'";
    }
}

TEST(BundleSearchLanguages, AddsBaseLanguagesAndEnglishOnce) {
    // en is added after en_GB as its base language, ja is not repeated, and English ends the list
    // just once.
    EXPECT_EQ(Bundle::searchLanguages({"ja-JP", "ja", "en_GB"}),
              (std::vector<std::string>{"ja-JP", "ja", "en_GB", "en"}));
    EXPECT_EQ(Bundle::searchLanguages({}), std::vector<std::string>{"en"});
}

} // namespace
} // namespace quilm
