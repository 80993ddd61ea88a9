/*
 * Copies an image into a Photos folder under the application home. The given name is reduced to a
 * single harmless component, and the first unused variant of it is created exclusively; if the
 * copy or the close fails, the new file is unlinked.
 */
#include "platform/foundation/PhotoAlbum.h"

#include "platform/foundation/ApplicationHome.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quilm {

namespace {

// A name that stays inside the album: no directories, no leading dot, no control bytes.
std::string safeName(std::string_view fileName) {
    // Only the last path component is kept; for "a/b/.x" this gives ".x", which the dot stripping
    // below turns into "x".
    auto slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) {
        fileName.remove_prefix(slash + 1);
    }
    std::string name;
    for (char c : fileName) {
        // Control bytes and backslashes become '_'; bytes of 0x80 and above are kept, so UTF-8
        // names pass through.
        name += static_cast<unsigned char>(c) < 0x20 || c == '\\' ? '_' : c;
    }
    while (!name.empty() && name.front() == '.') {
        name.erase(0, 1);
    }
    if (name.empty()) {
        name = "image";
    }
    // The last 200 bytes are kept, so the extension survives.
    if (name.size() > 200) {
        name.erase(0, name.size() - 200);
    }
    return name;
}

bool copyInto(int from, int to) {
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            done += put;
        }
    }
}

} // namespace

std::string PhotoAlbum::path() {
    return ApplicationHome::path() + "/Photos";
}

std::optional<std::string> PhotoAlbum::saveImage(const std::string& sourcePath,
                                                 std::string_view fileName) {
    if (!ApplicationHome::makeDirectories(path(), 0700)) {
        return std::nullopt;
    }
    const int from = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return std::nullopt;
    }
    const std::string name = safeName(fileName);
    std::string target;
    int to = -1;
    // O_EXCL fails with EEXIST on an existing file, so "photo.jpg" is followed by "1-photo.jpg",
    // "2-photo.jpg" and so on, up to 9999; any other error ends the search.
    for (int n = 0; n < 10000 && to < 0; ++n) {
        target = path() + "/" + (n == 0 ? name : std::to_string(n) + "-" + name);
        to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (to < 0 && errno != EEXIST) {
            break;
        }
    }
    if (to < 0) {
        ::close(from);
        return std::nullopt;
    }
    const bool copied = copyInto(from, to);
    ::close(from);
    // A failed close counts as a failed copy, since buffered write errors can first show up there.
    if (::close(to) != 0 || !copied) {
        ::unlink(target.c_str());
        return std::nullopt;
    }
    return target;
}

} // namespace quilm
