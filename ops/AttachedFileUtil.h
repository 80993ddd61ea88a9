#pragma once

#include "store/AttachmentInformation.h"

#include <string>

namespace quilm {

// How an attachment is shown: the icon of its row, and whether the viewer opens it as an
// image, plain text, HTML or an office document. MIME types and extensions compare ignoring
// case; a known MIME type decides before the file name does.
class AttachedFileUtil {
public:
    // The text after the last "."; the whole name when there is no "."; empty when the name
    // ends in ".".
    static std::string getExt(const std::string& fileName);
    static std::string mimeTypeIcon(const AttachmentInformation& attachment);
    static bool isReadableImage(const AttachmentInformation& attachment);
    static bool isPlainText(const AttachmentInformation& attachment);
    static bool isHtmlFile(const AttachmentInformation& attachment);
    // Word, Excel, PowerPoint or PDF.
    static bool isOfficeFile(const AttachmentInformation& attachment);
    // The MIME type an office file is shown as: the one of its kind ("application/pdf" for a
    // PDF), whatever type the message gave it, so that a file named "x.pdf" but typed as an
    // image or as markup is never shown as one. Empty when it is no office file.
    static std::string officeMimeType(const AttachmentInformation& attachment);
    static bool isViewableFile(const AttachmentInformation& attachment);
};

} // namespace quilm
