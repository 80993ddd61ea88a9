/*
 * Classifies attachments by lower-cased MIME type and, as a fallback, by the extension of the file
 * name with bidirectional controls stripped. One rule table maps types and extensions to row
 * icons; mimeTypeIcon searches every rule by type first, then by extension, and the office checks
 * and officeMimeType follow from the icon it picks. The image, text and HTML checks use their own
 * lists and look at the extension only for application/octet-stream.
 */
#include "ops/AttachedFileUtil.h"

#include "platform/foundation/BidiControls.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace quilm {

namespace {

constexpr std::string_view kDefaultIcon = "small_icon20.png";
constexpr std::string_view kWordIcon = "small_icon26.png";
constexpr std::string_view kExcelIcon = "small_icon24.png";
constexpr std::string_view kPowerPointIcon = "small_icon25.png";
constexpr std::string_view kPdfIcon = "small_icon27.png";

using Names = std::vector<std::string_view>;

struct IconRule {
    Names mimeTypes;
    Names extensions;
    std::string_view icon;
};

const std::array<IconRule, 8>& iconRules() {
    // Order matters: the first rule listing the value wins. The text rule has no extensions and
    // yields the default icon, so a text/plain or text/html attachment keeps that icon even when
    // its name ends in .pdf.
    static const std::array<IconRule, 8> rules = {{
        {{"image/gif"}, {"gif"}, "small_icon21.png"},
        {{"image/jpeg"}, {"jpg", "jpeg"}, "small_icon22.png"},
        {{"image/png", "image/x-png"}, {"png"}, "small_icon23.png"},
        {{"application/msword"}, {"doc", "docx"}, kWordIcon},
        {{"application/vnd.ms-excel"}, {"xls", "xlsx"}, kExcelIcon},
        {{"application/vnd.ms-powerpoint"}, {"ppt", "pptx"}, kPowerPointIcon},
        {{"application/pdf"}, {"pdf"}, kPdfIcon},
        {{"text/plain", "text/html"}, {}, kDefaultIcon},
    }};
    return rules;
}

// MIME types and extensions are ASCII tokens; other bytes never match anything.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

bool isOneOf(const std::string& value, const Names& candidates) {
    return std::find(candidates.begin(), candidates.end(), value) != candidates.end();
}

std::string mimeType(const AttachmentInformation& attachment) {
    return lower(attachment.mimeType);
}

// By the name as it reads: "invoice<RLO>fdp.exe" is an .exe, whatever it looks like.
std::string extension(const AttachmentInformation& attachment) {
    return lower(AttachedFileUtil::getExt(BidiControls::strip(attachment.fileName)));
}

// The MIME type, or "application/octet-stream" with one of the extensions.
bool isKind(const AttachmentInformation& attachment, const Names& mimeTypes,
            const Names& extensions) {
    const std::string type = mimeType(attachment);
    // Narrower than mimeTypeIcon: type image/tiff on a.png is not a readable image here, though
    // its icon comes from the png extension.
    return isOneOf(type, mimeTypes) ||
           (type == "application/octet-stream" && isOneOf(extension(attachment), extensions));
}

} // namespace

std::string AttachedFileUtil::getExt(const std::string& fileName) {
    // The last dot decides: "a.tar.gz" gives "gz".
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(dot + 1);
}

std::string AttachedFileUtil::mimeTypeIcon(const AttachmentInformation& attachment) {
    const std::string type = mimeType(attachment);
    for (const auto& rule : iconRules()) {
        if (isOneOf(type, rule.mimeTypes)) {
            return std::string(rule.icon);
        }
    }
    // Reached only when no rule lists the type: application/zip named report.DOCX gives docx and
    // the Word icon.
    const std::string ext = extension(attachment);
    for (const auto& rule : iconRules()) {
        if (isOneOf(ext, rule.extensions)) {
            return std::string(rule.icon);
        }
    }
    return std::string(kDefaultIcon);
}

bool AttachedFileUtil::isReadableImage(const AttachmentInformation& attachment) {
    return isKind(attachment, {"image/gif", "image/jpeg", "image/x-png", "image/png"},
                  {"gif", "jpg", "jpeg", "png"});
}

bool AttachedFileUtil::isPlainText(const AttachmentInformation& attachment) {
    return isKind(attachment, {"text/plain"}, {"txt"});
}

bool AttachedFileUtil::isHtmlFile(const AttachmentInformation& attachment) {
    return isKind(attachment, {"text/html"}, {"html", "htm"});
}

bool AttachedFileUtil::isOfficeFile(const AttachmentInformation& attachment) {
    const std::string icon = mimeTypeIcon(attachment);
    // Decided by the icon, so a known type beats the name: application/pdf named photo.jpg is an
    // office file, image/jpeg named x.pdf is not.
    return isOneOf(icon, {kWordIcon, kExcelIcon, kPowerPointIcon, kPdfIcon});
}

std::string AttachedFileUtil::officeMimeType(const AttachmentInformation& attachment) {
    if (!isOfficeFile(attachment)) {
        return "";
    }
    const std::string icon = mimeTypeIcon(attachment);
    for (const auto& rule : iconRules()) {
        if (rule.icon == icon) {
            // Each office icon belongs to exactly one rule, so this is that rule's first type:
            // octet-stream x.pptx gives application/vnd.ms-powerpoint.
            return std::string(rule.mimeTypes.front());
        }
    }
    return "";
}

bool AttachedFileUtil::isViewableFile(const AttachmentInformation& attachment) {
    // The text checks are needed because text types get the default icon; octet-stream notes.txt
    // is viewable only through isPlainText, since no rule lists txt.
    return mimeTypeIcon(attachment) != kDefaultIcon || isHtmlFile(attachment) ||
           isPlainText(attachment);
}

} // namespace quilm
