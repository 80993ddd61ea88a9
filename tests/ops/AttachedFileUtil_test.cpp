/*
 * Table-driven tests for AttachedFileUtil. They cover extension extraction, how MIME type and file
 * name together choose an icon and the image, text, HTML, office and viewable flags, and which
 * type an office file is shown as. Matching ignores case in both the MIME type and the name.
 */
#include "ops/AttachedFileUtil.h"

#include <gtest/gtest.h>

#include <tuple>

namespace quilm {
namespace {

TEST(AttachedFileUtilTest, Extension) {
    // The extension is the text after the last dot. A name with no dot gives the whole name, a
    // trailing dot gives empty, and a leading dot gives the rest.
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "pdf"}, {"archive.tar.gz", "gz"}, {"gif", "gif"},
        {"trailing.", ""},     {".profile", "profile"},  {"", ""},
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_EQ(AttachedFileUtil::getExt(name), ext) << name;
    }
}

TEST(AttachedFileUtilTest, Classification) {
    struct Case {
        const char* mimeType;
        const char* fileName;
        const char* icon;
        bool image, plain, html, office, viewable;
    };
    // Rows cover types that decide alone, generic types where the extension decides, and types
    // that override a contradicting name. The last row shows text/richtext with a .txt name
    // counting as neither plain text nor viewable.
    const Case cases[] = {
        {"application/octet-stream", "Report.PDF", "small_icon27.png", false, false, false, true,
         true},
        {"application/octet-stream", "Main.java", "small_icon20.png", false, false, false, false,
         false},
        {"text/plain", "notes", "small_icon20.png", false, true, false, false, true},
        {"application/x-unknown", "blob.bin", "small_icon20.png", false, false, false, false,
         false},
        {"application/octet-stream", "gif", "small_icon21.png", true, false, false, false, true},
        {"IMAGE/JPEG", "photo", "small_icon22.png", true, false, false, false, true},
        {"image/x-png", "", "small_icon23.png", true, false, false, false, true},
        {"application/octet-stream", "shot.PNG", "small_icon23.png", true, false, false, false,
         true},
        // A known MIME type decides before the name; the name decides for any other type.
        {"text/plain", "actually.pdf", "small_icon20.png", false, true, false, false, true},
        {"image/tiff", "scan.jpeg", "small_icon22.png", false, false, false, false, true},
        {"application/msword", "letter", "small_icon26.png", false, false, false, true, true},
        {"application/zip", "sheet.XLSX", "small_icon24.png", false, false, false, true, true},
        {"application/vnd.ms-powerpoint", "", "small_icon25.png", false, false, false, true, true},
        {"text/html", "page", "small_icon20.png", false, false, true, false, true},
        {"application/octet-stream", "page.HTM", "small_icon20.png", false, false, true, false,
         true},
        {"application/octet-stream", "readme.txt", "small_icon20.png", false, true, false, false,
         true},
        {"text/richtext", "readme.txt", "small_icon20.png", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        AttachmentInformation a;
        a.mimeType = c.mimeType;
        a.fileName = c.fileName;
        const std::string where = std::string(c.mimeType) + " " + c.fileName;
        // Every row checks all six functions, so one attachment must get consistent answers across
        // them.
        EXPECT_EQ(AttachedFileUtil::mimeTypeIcon(a), c.icon) << where;
        EXPECT_EQ(AttachedFileUtil::isReadableImage(a), c.image) << where;
        EXPECT_EQ(AttachedFileUtil::isPlainText(a), c.plain) << where;
        EXPECT_EQ(AttachedFileUtil::isHtmlFile(a), c.html) << where;
        EXPECT_EQ(AttachedFileUtil::isOfficeFile(a), c.office) << where;
        EXPECT_EQ(AttachedFileUtil::isViewableFile(a), c.viewable) << where;
    }
}

TEST(AttachedFileUtilTest, OfficeFilesAreShownAsTheTypeOfTheirKind) {
    // The name makes "x.pdf" a PDF whatever unknown type it came with; it must never be shown
    // as that type (an SVG or XML document would be read as markup).
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"image/svg+xml", "x.pdf", "application/pdf"},
        {"text/xml", "slides.ppt", "application/vnd.ms-powerpoint"},
        {"application/octet-stream", "Report.PDF", "application/pdf"},
        {"application/zip", "sheet.XLSX", "application/vnd.ms-excel"},
        {"APPLICATION/MSWORD", "letter", "application/msword"},
        {"image/png", "x.doc", ""},
        {"text/html", "x.pdf", ""},
    };
    // Only the last two rows give empty: a known image or HTML type stops an office-looking name
    // from making the file an office file.
    for (const auto& [mimeType, fileName, shownAs] : cases) {
        AttachmentInformation a;
        a.mimeType = mimeType;
        a.fileName = fileName;
        EXPECT_EQ(AttachedFileUtil::officeMimeType(a), shownAs) << mimeType << " " << fileName;
    }
}

} // namespace
} // namespace quilm
