// SELECT, SEARCH and FETCH replies as the receiving code reads them: the folder's identity and
// counts, the UIDs of a SEARCH and of FETCH responses, and UID sets expanded and split. Nothing
// may crash; every UID read is a number; a set split for sending names the same UIDs.
#include "net/Folder.h"
#include "net/ImapClient.h"
#include "net/ImapResponse.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using quilm::Folder;
using quilm::ImapClient;
using quilm::ImapResponse;

namespace {

bool isNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        out += (out.empty() ? "" : ",") + part;
    }
    return out;
}

// The non-empty pieces between commas, joined again: what a split set must come back to.
std::string normalised(std::string_view set) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= set.size()) {
        const auto comma = set.find(',', start);
        const auto end = comma == std::string_view::npos ? set.size() : comma;
        if (end > start) {
            tokens.emplace_back(set.substr(start, end - start));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return joined(tokens);
}

void checkSet(std::string_view set) {
    const auto sets = ImapClient::splitUIdSet(set);
    for (const auto& piece : sets) {
        // Only a single UID range longer than the limit may stand alone past it.
        if (piece.empty() ||
            (piece.size() > ImapClient::kMaxUIdSetLength && piece.find(',') != std::string::npos)) {
            std::abort();
        }
    }
    if (joined(sets) != normalised(set)) {
        std::abort();
    }
    constexpr std::size_t limit = 5000;
    if (const auto uIds = ImapClient::expandUIdSet(set, limit)) {
        if (uIds->empty() || uIds->size() > limit) {
            std::abort();
        }
        for (const auto uId : *uIds) {
            if (uId == 0) {
                std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ImapResponse::Reader reader;
    reader.append(input);

    ImapClient::Reply reply;
    std::optional<ImapResponse> ownTagged;
    std::size_t fetches = 0;
    std::size_t searchNumbers = 0;
    while (auto response = reader.next()) {
        if (response->kind == ImapResponse::Kind::Tagged) {
            ownTagged = std::move(*response);
            continue;
        }
        if (response->name == "FETCH") {
            ++fetches;
        }
        if (response->name == "SEARCH") {
            for (const auto& value : response->values) {
                searchNumbers += value.isNumber() ? 1 : 0;
            }
        }
        reply.untagged.push_back(std::move(*response));
    }

    Folder folder;
    const bool identified = folder.parseLinesFromSelect(reply.untagged);
    if (identified != !folder.uIdValidity.empty() ||
        (identified && !isNumber(folder.uIdValidity)) ||
        (!folder.nextMessageUId.empty() && !isNumber(folder.nextMessageUId)) || folder.exists < 0 ||
        folder.recent < 0) {
        std::abort();
    }

    // The search as the server's own status line ended it, and as a plain OK.
    if (ownTagged) {
        ImapClient::Reply own = reply;
        own.tagged = *ownTagged;
        if (ImapClient::getUIDArrayFromLine(own).has_value() && !own.isOk()) {
            std::abort();
        }
    }
    reply.tagged.kind = ImapResponse::Kind::Tagged;
    reply.tagged.tag = "SEA";
    reply.tagged.status = ImapResponse::Status::Ok;
    reply.tagged.name = "OK";
    const auto uIds = ImapClient::getUIDArrayFromLine(reply);
    if (uIds) {
        if (uIds->size() != searchNumbers) {
            std::abort();
        }
        for (const auto& uId : *uIds) {
            if (!isNumber(uId)) {
                std::abort();
            }
        }
        checkSet(joined(*uIds));
    }

    const auto existing = ImapClient::getExistUIds(reply);
    if (existing.size() > fetches) {
        std::abort();
    }
    for (const auto& uId : existing) {
        if (!isNumber(uId)) {
            std::abort();
        }
    }
    checkSet(input);
    return 0;
}
