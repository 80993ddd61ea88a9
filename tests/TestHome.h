/*
 * Declares the temporary home that HomeTest holds as a member, so each test starts from a new home
 * and leaves none behind.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quilm::test {

// A fresh application home in a temporary directory, removed afterwards.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    // Not copyable: two copies would both remove the same directory.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    const std::string& path() const { return path_; }
    std::string documents() const { return path_ + "/Documents"; }

private:
    std::string path_;
};

class HomeTest : public ::testing::Test {
protected:
    ScopedHome home;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

} // namespace quilm::test
