#pragma once

// What the crash harness and its workers agree on: the account they work in and how every
// stored message names itself, so that a record or file holding pieces of two messages, or
// sitting under another message's id, is told from a whole one.

#include "platform/foundation/File.h"

#include <array>
#include <cstdint>
#include <string>

namespace quilm::crash {

constexpr int kAccount = 1;
constexpr std::int32_t kUserFolderA = 1;
constexpr std::int32_t kUserFolderB = 2;
// Every folder that holds messages; the root holds none.
constexpr std::array<std::int32_t, 6> kMessageFolders{-1, -2, -3, -5, kUserFolderA, kUserFolderB};
// The flags the journal follows.
constexpr std::int32_t kTrackedFlags = 0x01 | 0x04; // unseen, replied

std::string subjectFor(std::int32_t id);
std::string fromFor(std::int32_t id);
// Received messages carry this UID; messages made for sending get a temporary one.
std::string uIdFor(std::int32_t id);
// How the body text (and so the list record's preview) starts.
std::string bodyPrefixFor(std::int32_t id);
// Received messages have 0, 1 or 2 parts, fixed by the id so the check knows how many.
int partCountFor(std::int32_t id);
std::string partNameFor(std::int32_t id, int part);
Bytes partContentFor(std::int32_t id, int part);
// The shape of the temporary UID a message made for sending gets.
bool isTemporaryUId(const std::string& uId);

} // namespace quilm::crash
