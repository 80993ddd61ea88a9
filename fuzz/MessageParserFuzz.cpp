// Received messages from arbitrary bytes: parse, interpret and choose the text, checking that
// no part ever holds an LF (lines are joined by CR) and the caps hold.
#include "mime/CompositeMessage.h"
#include "mime/MessageComponent.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using quilm::AttachmentList;
using quilm::CompositeMessage;
using quilm::MessageParseState;

namespace {

std::size_t check(const AttachmentList& parts, int depth) {
    if (depth > MessageParseState::kMaxDepth) {
        std::abort();
    }
    std::size_t count = 0;
    for (const auto& part : parts) {
        if (!part || std::find(part->body.begin(), part->body.end(), '\n') != part->body.end()) {
            std::abort();
        }
        count += 1 + check(part->attachmentInfoArray, depth + 1);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    CompositeMessage top;
    MessageParseState state(raw);
    top.parse(state);
    const auto message = top.interpretMessage();
    if (check(message->attachmentInfoArray, 1) > MessageParseState::kMaxParts) {
        std::abort();
    }
    message->moveUpToBodyFromChildren();
    return 0;
}
