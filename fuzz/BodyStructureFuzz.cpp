// BODYSTRUCTURE replies parsed into element trees and converted into part records.
#include "mime/MimeElement.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using quilm::AttachmentInformation;
using quilm::AttachmentList;
using quilm::MimeElement;

namespace {

// Every leaf of the converted tree carries a placeholder for the given UID.
void checkNumbers(const AttachmentList& parts) {
    for (const auto& part : parts) {
        if (!part) {
            std::abort();
        }
        if (part->attachmentInfoArray.empty()) {
            if (!part->binaryFile.starts_with("9:")) {
                std::abort();
            }
        } else {
            checkNumbers(part->attachmentInfoArray);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto root = MimeElement::constructElementTree2(input, error);
    if (!root) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (const auto parts = MimeElement::convertToAttacmentTree(*root, "9")) {
        checkNumbers(*parts);
    }
    MimeElement::scanString(input, "NAME");
    return 0;
}
