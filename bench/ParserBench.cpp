// Parsing received messages as a receive stores them: the MIME tree, the decoded header
// fields, and every part's transfer encoding undone. Input bytes per second. `parse_peak_x` is
// the most memory held at once while the message is parsed into its records, the message text
// included, as a multiple of the message's size (1 would be the text alone); `peak_x` also
// counts the largest part decoded in memory (a receive decodes from the stored record instead).
#include "HeapCount.h"
#include "codec/Base64Encoding.h"
#include "mime/CompositeMessage.h"
#include "mime/MessageComponent.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

namespace quilm {
namespace {

// Turns every LF into CR LF; the reserve allows about one added byte per 40 characters.
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A fixed seed gives the same random bytes each time, so sizes and figures repeat.
std::string base64Lines(std::size_t bytes) {
    std::mt19937 random(1);
    Bytes data(bytes);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    Bytes encoded = Base64Encoding::dataEncodedWithBase64_2(data.data(), data.size(), false);
    return std::string(encoded.begin(), encoded.end());
}

// About 5 KB: a long trace of Received lines and encoded words, a short text.
std::string headerHeavy() {
    std::string m;
    // Thirty Received fields, each folded over three lines by tab-indented continuations.
    for (int i = 0; i < 30; ++i) {
        m += "Received: from relay" + std::to_string(i) + ".example.net (relay" +
             std::to_string(i) + ".example.net [192.0.2." + std::to_string(i) +
             "])\n\tby mx.example.org with ESMTPS id " + std::to_string(100000 + i) +
             "\n\tfor <me@example.org>; Tue, 2 Jan 2024 10:00:00 +0000\n";
    }
    // Encoded words in both B and Q forms and in two charsets, as the header fields' decoding must
    // handle.
    m += "From: =?UTF-8?B?5bGx55Sw5aSq6YOO?= <yamada@example.jp>\n"
         "To: me@example.org, =?ISO-2022-JP?B?GyRCOjRGIxsoQg==?= <sato@example.jp>\n"
         "Cc: team@example.org\n"
         "Subject: =?UTF-8?Q?Quartalsbericht_f=C3=BCr_M=C3=A4rz?= =?UTF-8?B?44Gu5Lya6K2w?=\n"
         "Date: Tue, 2 Jan 2024 10:00:00 +0000\n"
         "Message-ID: <20240102100000.12345@example.jp>\n"
         "MIME-Version: 1.0\n"
         "Content-Type: text/plain; charset=UTF-8\n"
         "Content-Transfer-Encoding: quoted-printable\n\n";
    for (int i = 0; i < 8; ++i) {
        m += "Gr=C3=BC=C3=9Fe aus M=C3=BCnchen, hier ist der Bericht f=C3=BCr das Quartal.\n";
    }
    // The message ends with a line holding only a dot.
    return crlf(m + ".\n");
}

std::string bigAttachment(std::size_t bytes) {
    std::string m =
        "From: a@example.org\nTo: b@example.org\nSubject: photos\n"
        "Date: Tue, 2 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
        "Content-Type: text/plain; charset=us-ascii\n\nSee attached.\n--b1\n"
        "Content-Type: image/jpeg; name=\"photo.jpg\"\nContent-Transfer-Encoding: base64\n\n";
    // The Base64 body is appended as the encoder gives it, outside crlf, so its line ends are not
    // converted.
    return crlf(m) + base64Lines(bytes) + crlf("--b1--\n.\n");
}

// A forward of a forward, each with an alternative body and a small attachment.
std::string deepForward() {
    std::string inner =
        "From: c@example.org\nSubject: inner\nContent-Type: text/plain\n\nThe innermost text.\n";
    // Twelve levels, each wrapping the message so far as a message/rfc822 part after a plain and
    // HTML alternative and a 4096-byte Base64 attachment; boundaries lvlN and altlvlN differ per
    // level, so no inner boundary closes an outer part.
    for (int level = 0; level < 12; ++level) {
        const std::string b = "lvl" + std::to_string(level);
        inner = "From: f" + std::to_string(level) +
                "@example.org\nSubject: Fwd\n"
                "Content-Type: multipart/mixed; boundary=\"" +
                b + "\"\n\n--" + b + "\nContent-Type: multipart/alternative; boundary=\"alt" + b +
                "\"\n\n--alt" + b +
                "\nContent-Type: text/plain\nContent-Transfer-Encoding: "
                "quoted-printable\n\nForwarded =E2=80=94 see below.\n"
                "--alt" +
                b + "\nContent-Type: text/html\n\n<p>Forwarded</p>\n--alt" + b + "--\n--" + b +
                "\nContent-Type: application/octet-stream; "
                "name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n" +
                base64Lines(4096) + "\n--" + b + "\nContent-Type: message/rfc822\n\n" + inner +
                "--" + b + "--\n";
    }
    return crlf(inner + ".\n");
}

// Walks the part tree depth first and decodes only base64, in two spellings, and quoted-printable;
// other encodings are left as they are and the results are discarded.
void undoTransferEncodings(const AttachmentList& parts) {
    for (const auto& part : parts) {
        if (part->encodeType == "base64" || part->encodeType == "BASE64") {
            benchmark::DoNotOptimize(Base64Encoding::dataWithBase64EncodedString(std::string_view(
                reinterpret_cast<const char*>(part->body.data()), part->body.size())));
        } else if (part->encodeType == "quoted-printable") {
            benchmark::DoNotOptimize(
                Base64Encoding::dataWithQuotedPrintableEncodedString(std::string_view(
                    reinterpret_cast<const char*>(part->body.data()), part->body.size())));
        }
        undoTransferEncodings(part->attachmentInfoArray);
    }
}

void parseAndDecode(benchmark::State& state, const std::string& raw) {
    std::size_t parseExtra = 0;
    std::size_t extra = 0;
    for (auto _ : state) {
        // Bytes held before the parse, the raw text included; after resetHeapPeak, peak minus
        // before is what this iteration added.
        const std::size_t before = bench::heapLive();
        bench::resetHeapPeak();
        CompositeMessage top;
        MessageParseState parse(raw);
        top.parse(parse);
        auto message = top.interpretMessage();
        // Taken before any part is decoded, so parse_peak_x leaves out the decoded parts.
        parseExtra = std::max(parseExtra, bench::heapPeak() - before);
        undoTransferEncodings(message->attachmentInfoArray);
        message->moveUpToBodyFromChildren();
        benchmark::DoNotOptimize(message->body.data());
        // Both maxima are kept over all iterations, so the counters show the largest seen.
        extra = std::max(extra, bench::heapPeak() - before);
    }
    const auto ratio = [&](std::size_t held) {
        // The raw text adds 1: a 10 MiB message whose parse held 20 MiB more at its peak gives 1 +
        // 20 / 10 = 3.
        return 1.0 + static_cast<double>(held) / static_cast<double>(raw.size());
    };
    state.counters["parse_peak_x"] = ratio(parseExtra);
    state.counters["peak_x"] = ratio(extra);
    // Rates count raw message bytes per iteration, the decoded output not included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(raw.size()));
}

void BM_ParseHeaderHeavy(benchmark::State& state) {
    // Static: built once before the first timed iteration and kept for every repetition.
    static const std::string raw = headerHeavy();
    parseAndDecode(state, raw);
    state.counters["bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_ParseHeaderHeavy)->Unit(benchmark::kMicrosecond);

void BM_ParseTenMegabyteAttachment(benchmark::State& state) {
    // 10 MiB of random bytes, about 13.3 MiB once in Base64.
    static const std::string raw = bigAttachment(10 * 1024 * 1024);
    parseAndDecode(state, raw);
}
BENCHMARK(BM_ParseTenMegabyteAttachment)->Unit(benchmark::kMillisecond);

void BM_ParseFiftyMegabyteAttachment(benchmark::State& state) {
    // 50 MiB of random bytes, about 66.7 MiB in Base64; set beside the 10 MiB case it shows how
    // time and peak grow with message size.
    static const std::string raw = bigAttachment(50 * 1024 * 1024);
    parseAndDecode(state, raw);
}
BENCHMARK(BM_ParseFiftyMegabyteAttachment)->Unit(benchmark::kMillisecond);

void BM_ParseDeepForward(benchmark::State& state) {
    static const std::string raw = deepForward();
    parseAndDecode(state, raw);
    state.counters["bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_ParseDeepForward)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quilm
