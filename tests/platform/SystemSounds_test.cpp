/*
 * Tests the SystemSounds registry. createSystemSoundID turns a readable wave file into a sound id,
 * and play calls append numbered requests for a renderer to collect with requestsSince(). The
 * registry is static and shared. The fixture resets it before and after each test so ids and
 * sequence numbers never carry over between tests.
 */
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemSounds.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <string>

namespace quilm {
namespace {

class SystemSoundsTest : public test::HomeTest {
protected:
    void SetUp() override { SystemSounds::resetForTesting(); }
    void TearDown() override { SystemSounds::resetForTesting(); }
};

TEST_F(SystemSoundsTest, OnlyReadableWaveFilesBecomeSounds) {
    const std::string notWave = home.path() + "/text.wav";
    test::writeFile(notWave, "plain text, not audio");
    // Failed creates leave id at 0, as checked after both error cases.
    SystemSounds::SoundId id = 0;
    EXPECT_EQ(SystemSounds::createSystemSoundID(home.path() + "/missing.wav", id),
              SystemSounds::kStatusFileNotFound);
    EXPECT_EQ(SystemSounds::createSystemSoundID(notWave, id),
              SystemSounds::kStatusUnsupportedFormat);
    EXPECT_EQ(id, 0u);

    for (const char* name : {"recieve", "send"}) {
        const auto path = Bundle::pathForResource(name, "wav");
        ASSERT_TRUE(path) << name;
        // Bundle resources are looked up by name and extension; a status of 0 means success.
        EXPECT_EQ(SystemSounds::createSystemSoundID(*path, id), 0) << name;
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, SystemSounds::kVibrate);
    }
}

TEST_F(SystemSoundsTest, PlayRequestsAreQueuedForTheRenderer) {
    const auto path = Bundle::pathForResource("send", "wav");
    ASSERT_TRUE(path);
    SystemSounds::SoundId sent = 0;
    ASSERT_EQ(SystemSounds::createSystemSoundID(*path, sent), 0);
    // Capturing the sequence first makes requestsSince() return only this test's requests.
    const auto before = SystemSounds::lastSequence();

    SystemSounds::playAlertSound(sent);
    SystemSounds::playSystemSound(SystemSounds::kVibrate);
    SystemSounds::playAlertSound(sent + 1000); // never created: ignored
    SystemSounds::disposeSystemSoundID(sent);
    SystemSounds::playAlertSound(sent); // disposed: ignored

    const auto requests = SystemSounds::requestsSince(before);
    // Only the alert and the vibrate are queued; playing an unknown or disposed id adds nothing.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].soundId, sent);
    EXPECT_EQ(requests[0].path, *path);
    EXPECT_TRUE(requests[0].isAlert);
    EXPECT_EQ(requests[1].soundId, SystemSounds::kVibrate);
    EXPECT_TRUE(requests[1].path.empty());
    // requestsSince() excludes the given sequence, so asking after the first request returns just
    // the vibrate.
    EXPECT_EQ(SystemSounds::requestsSince(requests[0].sequence).size(), 1u);
    EXPECT_EQ(SystemSounds::lastSequence(), requests[1].sequence);
}

TEST_F(SystemSoundsTest, OnlyTheLatestRequestsAreKept) {
    const auto before = SystemSounds::lastSequence();
    for (std::size_t i = 0; i < SystemSounds::kKept + 10; ++i) {
        SystemSounds::playSystemSound(SystemSounds::kVibrate);
    }
    const auto requests = SystemSounds::requestsSince(before);
    ASSERT_EQ(requests.size(), SystemSounds::kKept);
    EXPECT_EQ(requests.back().sequence, SystemSounds::lastSequence());
    // Plays take before+1 through before+kKept+10; the oldest ten are dropped, so the first kept
    // one is before+11.
    EXPECT_EQ(requests.front().sequence, before + 11);
}

} // namespace
} // namespace quilm
