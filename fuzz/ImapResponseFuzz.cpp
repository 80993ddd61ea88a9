// The IMAP response reader on arbitrary server bytes: what comes out must not depend on how the
// bytes were split, no tree nests deeper than the cap, and a stream past the size cap stops
// with one failure and nothing after it.
#include "net/ImapResponse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using quilm::ImapResponse;

namespace {

int depthOf(const ImapResponse::Value& value) {
    int deepest = 0;
    for (const auto& item : value.items) {
        deepest = std::max(deepest, depthOf(item));
    }
    return deepest + (value.isList() ? 1 : 0);
}

std::vector<ImapResponse> readInPieces(std::string_view input, std::size_t step, std::size_t cap,
                                       bool& failed) {
    ImapResponse::Reader reader(cap);
    std::vector<ImapResponse> out;
    for (std::size_t at = 0; at < input.size(); at += step) {
        reader.append(input.substr(at, step));
        while (auto r = reader.next()) {
            out.push_back(std::move(*r));
        }
    }
    failed = reader.failed();
    return out;
}

void check(std::string_view input, std::size_t step, std::size_t cap) {
    bool wholeFailed = false;
    bool piecesFailed = false;
    const auto whole =
        readInPieces(input, std::max<std::size_t>(input.size(), 1), cap, wholeFailed);
    const auto pieces = readInPieces(input, step, cap, piecesFailed);
    if (whole != pieces || wholeFailed != piecesFailed) {
        std::abort();
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& r = whole[i];
        // Only the last response may be the stream's failure.
        if (wholeFailed && i + 1 == whole.size() && r.isValid()) {
            std::abort();
        }
        for (const auto& v : r.values) {
            if (depthOf(v) > ImapResponse::kMaxDepth) {
                std::abort();
            }
        }
        for (const auto& v : r.codeValues) {
            if (depthOf(v) > ImapResponse::kMaxDepth) {
                std::abort();
            }
        }
        if (r.isValid() && r.line.size() > cap) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t step = size > 0 ? 1 + data[0] % 13 : 1;
    // The real cap, and a small one that short inputs can pass.
    check(input, step, quilm::SocketConnection::kMaxReply);
    check(input, step, 64 + (size > 1 ? data[1] : 0));
    return 0;
}
