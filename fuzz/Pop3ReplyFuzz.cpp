// The POP3 reply readers on arbitrary server text: the end of a multi-line reply fed in pieces,
// STAT counts, UIDL listings and identifiers from headers.
#include "net/PopClient.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using quilm::PopClient;
using quilm::SocketConnection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Growing the reply piece by piece must decide as looking at it whole does.
    std::size_t from = 0;
    SocketConnection::ReplyEnd pieces = SocketConnection::ReplyEnd::NotYet;
    const std::size_t step = size > 0 ? 1 + data[0] % 17 : 1;
    for (std::size_t end = 0; pieces == SocketConnection::ReplyEnd::NotYet;) {
        end = std::min(size, end + step);
        pieces = SocketConnection::multiLineEnd(std::string_view(input).substr(0, end), from);
        if (end == size) {
            break;
        }
    }
    std::size_t whole = 0;
    const auto atOnce = SocketConnection::multiLineEnd(input, whole);
    if ((pieces == SocketConnection::ReplyEnd::NotYet) !=
        (atOnce == SocketConnection::ReplyEnd::NotYet)) {
        std::abort();
    }

    (void)PopClient::parseStatCount(input);
    const int last = size > 1 ? data[1] * 20 : 0;
    const auto lines = PopClient::parseNumberedListing(input, 1, last);
    if (!lines.empty() && (lines.begin()->first < 1 || lines.rbegin()->first > last)) {
        std::abort();
    }
    (void)PopClient::identifierFromHeader(input);
    return 0;
}
