#pragma once

#include "platform/foundation/File.h"

#include <chrono>
#include <memory>
#include <string>

namespace quilm {

// Opens store files under advisory whole-file locks: "r" shared; anything else exclusive,
// creating the file first. A mode with "w" rewrites the whole file atomically.
class FileUtil {
public:
    [[nodiscard]] static std::unique_ptr<File> open(const std::string& path,
                                                    const std::string& mode);
    // Releases the lock and closes; false when written content did not reach the file.
    [[nodiscard]] static bool close(std::unique_ptr<File> file);
    // Size in bytes; 0 when the file cannot be examined.
    static long long getFileSize(const std::string& path);
    static bool fileExists(const std::string& path);
    // Removing a file that does not exist is not an error.
    [[nodiscard]] static bool removeFile(const std::string& path);
    // Pushes written store files to the disk; used where a server is about to forget mail.
    static bool synchronizeToDisk();

    // How long open waits for a lock, and how often it retries one held by another process.
    static void setLockTiming(std::chrono::milliseconds deadline, std::chrono::milliseconds retry);
    static std::chrono::milliseconds lockDeadline();
};

} // namespace quilm
