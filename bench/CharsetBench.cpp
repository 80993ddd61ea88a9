// Charset conversion of about 1 MiB of Japanese mail text in ISO-2022-JP, against a plain
// memcpy of the same size. Rates are ISO-2022-JP bytes per second.
#include "codec/MimeString.h"
#include "codec/StringEncoding.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quilm {
namespace {

constexpr std::size_t kSize = 1 << 20;

// Mail-like Japanese: kanji, kana, full-width punctuation, some ASCII and CR LF line ends, so
// the text switches character sets as real mail does. Both forms of the same text; lines end
// in ASCII, so their encoded forms simply concatenate.
struct Sample {
    std::string utf8;
    std::string iso2022JP; // about kSize bytes
};

const Sample& sample() {
    static const Sample s = [] {
        const std::string lines[] = {
            "\u304A\u4E16\u8A71\u306B\u306A\u3063\u3066\u304A\u308A\u307E\u3059\u3002\r\n",
            "\u6765\u9031\u306E\u4F1A\u8B70\u306F10\u6642\u304B\u3089\u7B2C3\u4F1A\u8B70"
            "\u5BA4\u3067\u884C\u3044\u307E\u3059\u3002\r\n",
            "\u8CC7\u6599\uFF08PDF\uFF09\u3092\u6DFB\u4ED8\u3057\u307E\u3057\u305F\u306E"
            "\u3067\u3001\u3054\u78BA\u8A8D\u304F\u3060\u3055\u3044\u3002\r\n",
            "\u30B9\u30B1\u30B8\u30E5\u30FC\u30EB\u306E\u5909\u66F4\u304C\u3042\u308C\u3070"
            "\u3001\u30E1\u30FC\u30EB\u3067\u9023\u7D61\u3057\u3066\u304F\u3060\u3055\u3044"
            "\u3002\r\n",
            "\r\n",
            "\u3088\u308D\u3057\u304F\u304A\u9858\u3044\u3044\u305F\u3057\u307E\u3059\u3002"
            "\r\n",
        };
        std::string encodedLines[std::size(lines)];
        for (std::size_t k = 0; k < std::size(lines); ++k) {
            const auto encoded = StringEncoding::iso2022JP().encode(lines[k]);
            if (!encoded) {
                std::abort();
            }
            encodedLines[k].assign(encoded->begin(), encoded->end());
        }
        Sample out;
        for (std::size_t k = 0; out.iso2022JP.size() < kSize; ++k) {
            out.utf8 += lines[k % std::size(lines)];
            out.iso2022JP += encodedLines[k % std::size(lines)];
        }
        return out;
    }();
    return s;
}

void setBytes(benchmark::State& state, std::size_t perIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(perIteration));
}

void BM_CharsetMemcpyBaseline(benchmark::State& state) {
    const std::string& in = sample().iso2022JP;
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, in.size());
}
BENCHMARK(BM_CharsetMemcpyBaseline)->Unit(benchmark::kMicrosecond);

void BM_Iso2022JPToUtf8(benchmark::State& state) {
    const std::string& in = sample().iso2022JP;
    const StringEncoding jis = StringEncoding::iso2022JP();
    for (auto _ : state) {
        auto text = jis.decode(in);
        benchmark::DoNotOptimize(text);
    }
    setBytes(state, in.size());
    state.counters["input_bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_Iso2022JPToUtf8)->Unit(benchmark::kMicrosecond);

// The body path of the message parser: the same text through the transfer-encoding step.
void BM_Iso2022JPBody7bit(benchmark::State& state) {
    const std::string& in = sample().iso2022JP;
    const StringEncoding jis = StringEncoding::iso2022JP();
    for (auto _ : state) {
        auto text = MimeString::stringWithCString(in, jis, "7bit");
        benchmark::DoNotOptimize(text);
    }
    setBytes(state, in.size());
}
BENCHMARK(BM_Iso2022JPBody7bit)->Unit(benchmark::kMicrosecond);

void BM_Utf8ToIso2022JP(benchmark::State& state) {
    const std::string& text = sample().utf8;
    const StringEncoding jis = StringEncoding::iso2022JP();
    for (auto _ : state) {
        auto bytes = jis.encode(text);
        benchmark::DoNotOptimize(bytes);
    }
    setBytes(state, sample().iso2022JP.size());
}
BENCHMARK(BM_Utf8ToIso2022JP)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quilm
