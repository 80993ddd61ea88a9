// Transfer encodings on 8 MiB inputs, against a plain memcpy of the same size. Rates are
// input bytes per second.
#include "BenchHome.h"
#include "codec/Base64Encoding.h"
#include "store/FileUtil.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quilm {
namespace {

using B64 = Base64Encoding;
// 8 MiB (8 << 20 = 8388608 bytes), the size of every generated input.
constexpr std::size_t kSize = 8 << 20;

// Reports iterations times the bytes of one pass, so rates are per input byte and comparable with
// the memcpy baseline.
void setBytes(benchmark::State& state, std::size_t perIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(perIteration));
}

const std::string& binary() {
    static const std::string data = [] {
        // A fixed seed makes the random bytes, and so every figure's input, the same on each run;
        // each draw keeps only its low byte.
        std::mt19937 rng(1);
        std::string s(kSize, '\0');
        for (char& c : s) {
            c = static_cast<char>(rng());
        }
        return s;
    }();
    return data;
}

// 76-column Base64 text of about 8 MiB, zero-terminated.
const std::string& wrappedText() {
    static const std::string text = [] {
        // 57 input bytes make one 76-character line; counting 78 bytes per line, 8388608 / 78 =
        // 107546 lines of 57 bytes, 6130122 input bytes, keep the encoded text near kSize.
        const std::size_t n = kSize / 78 * 57;
        const Bytes b = B64::dataEncodedWithBase64_2(
            reinterpret_cast<const std::uint8_t*>(binary().data()), n, true);
        // Drops the terminating zero, so the string's size counts only the Base64 text.
        return std::string(b.begin(), b.end() - 1);
    }();
    return text;
}

// Mail text of random words on CR LF lines of at most 68 characters.
std::string wordText(const std::vector<std::string>& words) {
    // A fixed seed of its own gives the same word sequence for every text on each run.
    std::mt19937 rng(2);
    std::string s;
    std::size_t line = 0;
    while (s.size() < kSize) {
        const std::string& w = words[rng() % words.size()];
        // Breaks the line before a word that would pass column 68; line counts each word with its
        // trailing space.
        if (line + w.size() > 68) {
            s += "\r\n";
            line = 0;
        }
        s += w + " ";
        line += w.size() + 1;
    }
    // Cuts to exactly kSize, even in the middle of a word or a CR LF.
    s.resize(kSize);
    return s;
}

// German with many umlauts and "=" signs: an escape every 12 encoded bytes or so.
const std::string& germanText() {
    // Built once; the UTF-8 literals are split so that a following hex digit, as the c of
    // ckmelden, is not read into the preceding escape.
    static const std::string text =
        wordText({"Die", "Sitzung", "wurde", "auf", "Donnerstag", "verlegt", "bitte",
                  "r\xC3\xBC"
                  "ckmelden",
                  "danke",
                  "f\xC3\xBC"
                  "r",
                  "Ihre", "Antwort", "=",
                  "Gr\xC3\xBC\xC3\x9F"
                  "e"});
    return text;
}

// English: plain ASCII, escapes only for the odd "=" sign.
const std::string& englishText() {
    static const std::string text =
        wordText({"The", "meeting", "has", "been", "moved", "to", "Thursday", "please", "reply",
                  "thanks", "for", "your", "answer", "regards", "a=b"});
    return text;
}

// Japanese UTF-8: every byte but the line ends is escaped.
const std::string& japaneseText() {
    // One sentence repeated and cut to kSize, so the text may end inside a multi-byte character.
    static const std::string text = [] {
        const std::string sentence = "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAF\xE6\x9C\xA8\xE6\x9B\x9C"
                                     "\xE6\x97\xA5\xE3\x81\xAB\xE5\xA4\x89\xE6\x9B\xB4\xE3\x81\x97"
                                     "\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82\r\n";
        std::string s;
        while (s.size() < kSize) {
            s += sentence;
        }
        s.resize(kSize);
        return s;
    }();
    return text;
}

const std::string& quotedPrintable(const std::string& text) {
    // Keyed by the text's address: each text is a function-local static, so its address and the
    // cached encoding stay valid for the whole run, and decoding benchmarks never time the
    // encoding.
    static std::map<const std::string*, std::string> encoded;
    std::string& slot = encoded[&text];
    // An empty slot means not yet encoded; the text is passed as a C string, so it is read up to
    // its terminator.
    if (slot.empty()) {
        const Bytes b = B64::dataEncodedWithQuotedPrintable(text.c_str());
        slot.assign(b.begin(), b.end());
    }
    return slot;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::string& src = binary();
    std::vector<char> dst(src.size());
    // ClobberMemory makes the copy count as written memory, so the compiler cannot drop repeated
    // copies.
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, src.size());
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeWrapped(benchmark::State& state) {
    const std::string& text = wrappedText();
    for (auto _ : state) {
        Bytes out = B64::dataWithBase64EncodedCString(text.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_Base64DecodeWrapped)->Unit(benchmark::kMillisecond);

// Writes the encoded text to a file once before timing; each iteration reopens the input and
// truncates the output with mode w, so open, decode and close are all timed.
void BM_Base64DecodeWrappedFileToFile(benchmark::State& state) {
    const std::string& text = wrappedText();
    const std::string in = bench::home() + "/encoded.b64";
    const std::string out = bench::home() + "/decoded.bin";
    std::ofstream(in, std::ios::binary) << text;
    for (auto _ : state) {
        auto inFile = FileUtil::open(in, "r");
        auto outFile = FileUtil::open(out, "w");
        const bool ok =
            B64::decodeBase64FromFile(inFile.get(), static_cast<off_t>(text.size()), outFile.get());
        const bool inClosed = FileUtil::close(std::move(inFile));
        if (!ok || !inClosed || !FileUtil::close(std::move(outFile))) {
            state.SkipWithError("file decode failed");
        }
    }
    setBytes(state, text.size());
}
BENCHMARK(BM_Base64DecodeWrappedFileToFile)->Unit(benchmark::kMillisecond);

void BM_Base64EncodeWrapped(benchmark::State& state) {
    const std::string& data = binary();
    for (auto _ : state) {
        Bytes out = B64::dataEncodedWithBase64_2(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size(), true);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, data.size());
}
BENCHMARK(BM_Base64EncodeWrapped)->Unit(benchmark::kMillisecond);

// Same input as the wrapped encode without line breaks, so the pair shows what wrapping costs.
void BM_Base64EncodeOneLine(benchmark::State& state) {
    const std::string& data = binary();
    for (auto _ : state) {
        Bytes out = B64::dataEncodedWithBase64(reinterpret_cast<const std::uint8_t*>(data.data()),
                                               data.size());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, data.size());
}
BENCHMARK(BM_Base64EncodeOneLine)->Unit(benchmark::kMillisecond);

void qpEncode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        Bytes out = B64::dataEncodedWithQuotedPrintable(text.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, text.size());
}

// Rates count the encoded bytes, which for the Japanese text are about three times the plain size
// as nearly every byte becomes an escape; a failed decode ends the run with an error.
void qpDecode(benchmark::State& state, const std::string& encoded) {
    for (auto _ : state) {
        auto out = B64::dataWithQuotedPrintableEncodedCString(encoded.c_str());
        if (!out) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out->data());
    }
    setBytes(state, encoded.size());
}

void BM_QPEncodeGerman(benchmark::State& state) {
    qpEncode(state, germanText());
}
BENCHMARK(BM_QPEncodeGerman)->Unit(benchmark::kMillisecond);

void BM_QPDecodeGerman(benchmark::State& state) {
    // The encoding is made outside the loop, through the cache, so only the decode is timed.
    qpDecode(state, quotedPrintable(germanText()));
}
BENCHMARK(BM_QPDecodeGerman)->Unit(benchmark::kMillisecond);

void BM_QPEncodeEnglish(benchmark::State& state) {
    qpEncode(state, englishText());
}
BENCHMARK(BM_QPEncodeEnglish)->Unit(benchmark::kMillisecond);

void BM_QPDecodeEnglish(benchmark::State& state) {
    qpDecode(state, quotedPrintable(englishText()));
}
BENCHMARK(BM_QPDecodeEnglish)->Unit(benchmark::kMillisecond);

void BM_QPEncodeJapanese(benchmark::State& state) {
    qpEncode(state, japaneseText());
}
BENCHMARK(BM_QPEncodeJapanese)->Unit(benchmark::kMillisecond);

void BM_QPDecodeJapanese(benchmark::State& state) {
    qpDecode(state, quotedPrintable(japaneseText()));
}
BENCHMARK(BM_QPDecodeJapanese)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quilm
