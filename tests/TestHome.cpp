/*
 * Makes each test's application home inside a fresh mkdtemp directory, which is removed with
 * everything in it on destruction, and adds byte-for-byte whole-file read and write helpers.
 */
#include "TestHome.h"

#include "platform/foundation/ApplicationHome.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quilm::test {

ScopedHome::ScopedHome() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer and
    // then holds the directory's real name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilm-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern + "/home";
    if (!ApplicationHome::setUp(path_)) {
        throw std::runtime_error("cannot set up the test home");
    }
}

ScopedHome::~ScopedHome() {
    std::error_code ec;
    // The parent is the mkdtemp directory, so files made beside the home go too; the error_code
    // overload keeps the destructor from throwing.
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace quilm::test
