#pragma once

// The keys and values of the Dara store kill test (StoreCrashTest.cpp), shared
// by the test, which checks what a killed writer left, and the crash writer
// program (tests/Tools/CrashWriter), which writes them until it is killed.

#include "CrashTestSupport.h"

#include "Wemba/Model/List.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace DaraStoreWorkload {

constexpr int keysPerBatch = 6;
constexpr std::uint64_t maxBatches = 300;

// Key i of batch `batch` of run `run`; the last key of every batch is junk
// that the cleans drop.
inline QByteArray batchKey(std::uint64_t run, std::uint64_t batch, int i)
{
    std::uint64_t state = run * 0x100000001b3ull + batch * 0x9e3779b1ull + std::uint64_t(i) * 0x632be5ab + 1;
    return DaraCrashTest::splitmixBytes(state, 32);
}

inline bool isJunk(int i)
{
    return i == keysPerBatch - 1;
}

// The value follows from the key: 1 byte to about 3 pages.
inline QByteArray valueFor(const QByteArray& key)
{
    std::uint64_t state;
    std::memcpy(&state, key.constData(), 8);
    const int length = int(1 + DaraCrashTest::splitmix(state) % 12000);
    return DaraCrashTest::splitmixBytes(state, length);
}

// The keys the cleans keep: every key but junk of the runs of a store.
inline List<QByteArray> keptKeys(std::uint64_t firstRun, std::uint64_t lastRun)
{
    List<QByteArray> keys;
    for (std::uint64_t run = firstRun; run <= lastRun; ++run)
        for (std::uint64_t batch = 0; batch < maxBatches; ++batch)
            for (int i = 0; i < keysPerBatch; ++i)
                if (!isJunk(i))
                    keys.append(batchKey(run, batch, i));
    return keys;
}

} // namespace DaraStoreWorkload
