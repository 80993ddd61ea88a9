// The message index on a 10,000-record folder, against one plain read of the same file.
#include "BenchHome.h"
#include "store/MessageListInformation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

namespace quilm {
namespace {

using MLI = MessageListInformation;
constexpr int kAccount = 1;
constexpr int kRecords = 10000;

// Every field follows from id and date, so a record can be rebuilt later to get its uId: id 7
// gives uId 1100007; the body is 300 bytes of p.
MLI makeEntry(int id, double date) {
    MLI e;
    e.messageId = id;
    e.receiveDate = date;
    e.sentDate = date;
    e.flag = MLI::FlagUnseen;
    e.uId = std::to_string(1100000 + id);
    e.from =
        "Sender Number " + std::to_string(id) + " <sender" + std::to_string(id) + "@example.org>";
    e.subject = "A subject line of typical length, message " + std::to_string(id);
    e.body = std::string(300, 'p');
    return e;
}

// A folder holding `records` records in ascending order; built once per folder id.
int fullFolder(int folderId, int records = kRecords) {
    // Folder ids already written in this process; a later call for a built id returns it as is,
    // whatever records asks for.
    static std::vector<int> built;
    if (std::find(built.begin(), built.end(), folderId) == built.end()) {
        MessageList list;
        for (int i = 1; i <= records; ++i) {
            // Dates 1.7e9 + i rise with i, so the list is saved already in ascending order.
            list.push_back(std::make_shared<MLI>(makeEntry(i, 1.7e9 + i)));
        }
        if (!MLI::saveAll(list, kAccount, folderId)) {
            std::abort(); // no figure is worth anything without the folder
        }
        built.push_back(folderId);
    }
    return folderId;
}

// Rates use the list file's size at the end of the run, times iterations; the second argument is a
// folder id.
void setBytes(benchmark::State& state, int folderId) {
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations()) *
        static_cast<int64_t>(std::filesystem::file_size(MLI::getPath(kAccount, folderId))));
}

// The reference: the same file read into a buffer sized once, looping over short reads and
// stopping at end of file or error.
void BM_BaselineReadWholeFile(benchmark::State& state) {
    bench::home();
    const std::string path = MLI::getPath(kAccount, fullFolder(1));
    std::vector<char> buffer(std::filesystem::file_size(path));
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Folder 1, the same file the loop read.
    setBytes(state, 1);
}
BENCHMARK(BM_BaselineReadWholeFile)->Unit(benchmark::kMillisecond);

void BM_LoadAll(benchmark::State& state) {
    bench::home();
    const int folder = fullFolder(1);
    for (auto _ : state) {
        auto list = MLI::loadAll(kAccount, folder);
        benchmark::DoNotOptimize(list);
    }
    setBytes(state, folder);
}
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMillisecond);

void BM_FlagUpdateOfLastRecord(benchmark::State& state) {
    bench::home();
    const int folder = fullFolder(1);
    for (auto _ : state) {
        // Updates the flag of message id kRecords, the record written last, which sits at the end
        // of the ascending list.
        benchmark::DoNotOptimize(MLI::updateFlag(kAccount, folder, kRecords, MLI::FlagReplied, -1));
    }
    setBytes(state, folder);
}
BENCHMARK(BM_FlagUpdateOfLastRecord)->Unit(benchmark::kMillisecond);

void BM_GetMessageIdArray(benchmark::State& state) {
    bench::home();
    const int folder = fullFolder(1);
    std::vector<std::string> uIds;
    // Every tenth uId, 1, 11, ..., 9991: 1000 lookups per call.
    for (int i = 1; i <= kRecords; i += 10) {
        uIds.push_back(makeEntry(i, 0).uId);
    }
    for (auto _ : state) {
        auto ids = MLI::getMessageIdArray(kAccount, folder, uIds);
        // One id must come back for each uId asked for.
        if (ids.size() != uIds.size()) {
            state.SkipWithError("lookup missed records");
        }
    }
    setBytes(state, folder);
}
BENCHMARK(BM_GetMessageIdArray)->Unit(benchmark::kMillisecond);

// Fills a fresh folder with kRecords ascending inserts, one call each.
void BM_AscendingInserts(benchmark::State& state) {
    bench::home();
    // Static, so ids keep rising across repetitions: each iteration fills a new empty folder, from
    // 101 upwards.
    static int folder = 100; // a fresh folder for every iteration of every repetition
    for (auto _ : state) {
        ++folder;
        for (int i = 1; i <= kRecords; ++i) {
            if (MLI::saveInAscendingOrder(makeEntry(i, 1.7e9 + i), kAccount, folder) < 0) {
                state.SkipWithError("insert failed");
            }
        }
    }
    // Items are single inserts, kRecords per iteration.
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_AscendingInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Inserts with random dates into a folder of range(0) records: each writes a new list file
// beside the old one (the records before the new one, then it, then the rest) and swaps it in.
void BM_RandomInsertIntoFullList(benchmark::State& state) {
    bench::home();
    const auto records = static_cast<int>(state.range(0));
    // Folder 1200 or 10200, one per size, built once and shared by all repetitions of that size.
    const int folder = fullFolder(200 + records, records);
    std::mt19937 random(42);
    // Random dates spread over the existing records' range, so each insert can land anywhere in
    // the list.
    std::uniform_real_distribution<double> date(1.7e9, 1.7e9 + records);
    int id = records;
    for (auto _ : state) {
        // Ids continue past records, so the new uIds differ from the built ones.
        if (MLI::saveInAscendingOrder(makeEntry(++id, date(random)), kAccount, folder) < 0) {
            state.SkipWithError("insert failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
// A bounded number of inserts, so that the folder stays near its size over the 5 repetitions.
BENCHMARK(BM_RandomInsertIntoFullList)
    ->Arg(1000)
    ->Arg(kRecords)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

void BM_Compaction(benchmark::State& state) {
    bench::home();
    // Folder 3 with every odd id's record removed before timing: 5000 of the 10000.
    const int source = fullFolder(3);
    std::vector<std::string> half;
    for (int i = 1; i <= kRecords; i += 2) {
        half.push_back(makeEntry(i, 0).uId);
    }
    if (!MLI::removeMessages(kAccount, source, half)) {
        state.SkipWithError("removal failed");
    }
    const std::string sourcePath = MLI::getPath(kAccount, source);
    const int folder = 4;
    for (auto _ : state) {
        // The copy to folder 4 is not timed; it gives every compaction the same file to start
        // from.
        state.PauseTiming();
        std::filesystem::copy_file(sourcePath, MLI::getPath(kAccount, folder),
                                   std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        if (!MLI::compressFileByDeletingInvalidMessages(kAccount, folder, kRecords / 2)) {
            state.SkipWithError("compaction failed");
        }
    }
    // Bytes count the source file, the size before compaction.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(sourcePath)));
}
BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quilm
