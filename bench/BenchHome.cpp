/*
 * Gives the benchmarks one fresh directory, created on the first call to home() under TMPDIR (or
 * /tmp when unset or empty), set up as the application home, and removed with its contents at
 * exit.
 */
#include "BenchHome.h"

#include "platform/foundation/ApplicationHome.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quilm::bench {

namespace {

struct Home {
    std::string path;
    Home() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilm-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()) || !ApplicationHome::setUp(pattern)) {
            throw std::runtime_error("cannot make the benchmark home");
        }
        path = pattern;
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::string& home() {
    static Home h;
    return h.path;
}

} // namespace quilm::bench
