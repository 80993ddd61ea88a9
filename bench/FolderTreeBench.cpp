// The first mirroring of a server's folder tree onto an account's local folders, at 1,000 and
// 5,000 folders, next to one write of a folder list of the same size (the least the mirroring
// must do). The tree is built in memory as a listing would leave it, so the figures are the
// client's own work: the reflection, the folder records and their files, without the network.
#include "BenchHome.h"
#include "core/ConnectionThread.h"
#include "core/ImapFlows.h"
#include "net/Folder.h"
#include "net/ImapClient.h"
#include "ops/FolderUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/StateInformation.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace quilm {
namespace {

constexpr int kAccount = 1;
// Top-level folders with this many sub-folders each.
constexpr int kChildren = 9;

// A fresh IMAP account whose special folders exist and which has no other folder yet.
AccountInformation freshAccount() {
    std::filesystem::remove_all(ApplicationHome::documentsPath());
    std::filesystem::create_directories(ApplicationHome::documentsPath());
    CachedInformation::cachedInformation().reset();
    AccountInformation a;
    a.accountId = kAccount;
    a.protocolType = AccountInformation::kImap4;
    a.hostName = "127.0.0.1";
    a.address = "user@example.org";
    a.imapDrafts = "Drafts";
    a.imapSentMessage = "Sent";
    a.imapDeletedMessage = "Trash";
    a.imapSeparator = "/";
    a.maxFolderId = 5;
    StateInformation state;
    state.accountArray = {{kAccount, 0}};
    if (!a.save() || !state.saveAll() ||
        !FolderInformation::saveAll(FolderUtil::createDefaultFolders(), kAccount)) {
        std::abort(); // no figure is worth anything without the account
    }
    CachedInformation::cachedInformation().reset();
    return a;
}

// A listed tree of `count` folders: top-level ones with kChildren sub-folders each.
std::unique_ptr<Folder> listedTree(int count) {
    auto root = std::make_unique<Folder>();
    const auto add = [](Folder& parent, const std::string& path, int identity) -> Folder& {
        auto node = std::make_unique<Folder>();
        node->folderName = path;
        node->uIdValidity = std::to_string(1000 + identity);
        node->hasChildren = false;
        node->parent = &parent;
        node->setFolderNameAndPathDecoded();
        parent.children.push_back(std::move(node));
        return *parent.children.back();
    };
    for (int made = 0; made < count;) {
        Folder& top = add(*root, "Project " + std::to_string(made), made);
        top.hasChildren = true;
        ++made;
        for (int k = 0; k < kChildren && made < count; ++k, ++made) {
            add(top, *top.folderName + "/Part " + std::to_string(k), made);
        }
    }
    return root;
}

void BM_MirrorFolderTree(benchmark::State& state) {
    bench::home();
    const int count = static_cast<int>(state.range(0));
    ImapClient& client = ImapClient::instance();
    for (auto _ : state) {
        state.PauseTiming();
        const AccountInformation account = freshAccount();
        ConnectionThread thread(nullptr, nullptr);
        ImapFlows flows(thread, account);
        client.accountId = kAccount;
        client.imapDrafts = account.imapDrafts;
        client.imapSentMessage = account.imapSentMessage;
        client.imapDeletedMessage = account.imapDeletedMessage;
        client.imapPathPrefix.clear();
        client.folder = listedTree(count);
        state.ResumeTiming();
        flows.mirrorFolderTree();
        state.PauseTiming();
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto folders = CachedInformation::cachedInformation().getAllFolders(kAccount);
        if (!folders || folders->size() < static_cast<std::size_t>(count)) {
            state.SkipWithError("the tree was not mirrored");
        }
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_MirrorFolderTree)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Complexity(benchmark::oN);

// The baseline: one write of a folder list as long as the mirrored one.
void BM_BaselineWriteFolderList(benchmark::State& state) {
    bench::home();
    const int count = static_cast<int>(state.range(0));
    FolderList folders = FolderUtil::createDefaultFolders();
    for (int k = 0; k < count; ++k) {
        auto record = std::make_shared<FolderInformation>();
        record->folderId = 6 + k;
        record->uId = std::to_string(1000 + k);
        record->folderNameOnLocal = "Part " + std::to_string(k);
        record->folderPathOnServer =
            "Project " + std::to_string(k / 10) + "/Part " + std::to_string(k);
        folders.push_back(record);
    }
    for (auto _ : state) {
        if (!FolderInformation::saveAll(folders, kAccount)) {
            state.SkipWithError("the folder list could not be written");
        }
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_BaselineWriteFolderList)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
} // namespace quilm
