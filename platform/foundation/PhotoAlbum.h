#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm {

// The device's photo album: a folder "Photos" in the application home. Saved images keep their
// bytes; each gets a fresh name, so saving never replaces an earlier picture.
class PhotoAlbum {
public:
    static std::string path();
    // Copies the image at `sourcePath` into the album under a name made from `fileName` (its
    // last path component only). The saved file's path; nothing when it could not be written,
    // in which case no partial file is left.
    static std::optional<std::string> saveImage(const std::string& sourcePath,
                                                std::string_view fileName);
};

} // namespace quilm
