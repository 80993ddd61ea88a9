// SMTP replies from arbitrary bytes: when the reader takes a reply as complete, fed whole and in
// pieces, and the reply code it reads.
#include "net/SmtpClient.h"

#include <cstdint>
#include <string>
#include <string_view>

using quilm::SmtpClient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the size of the pieces the rest arrives in.
    const std::size_t piece = data[0] % 17 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    if (SmtpClient::isIncludedLastLine(input)) {
        // A complete reply ends a line, and that line is long enough to hold a code.
        const auto lineStart = input.find_last_of('\n', input.size() - 2);
        const std::size_t start =
            input.size() < 2 || lineStart == std::string_view::npos ? 0 : lineStart + 1;
        if (input.back() != '\n' || input.size() - start < 4) {
            __builtin_trap();
        }
    }
    if (const auto code = SmtpClient::replyCode(input); code && (*code < 0 || *code > 999)) {
        __builtin_trap();
    }

    // As the reader accumulates it: the reply it settles on is complete, and no shorter prefix
    // ending at an earlier piece was.
    std::string buffer;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        buffer.append(input.substr(at, piece));
        if (SmtpClient::isIncludedLastLine(buffer)) {
            (void)SmtpClient::replyCode(buffer);
            break;
        }
    }
    return 0;
}
