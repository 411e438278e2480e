#pragma once

// The writes of the Dara files kill test (CrashSafetyTest.cpp), shared by the
// test, which checks what a killed writer left, and the crash writer program
// (tests/Tools/CrashWriter), which writes them until it is killed.

#include "CrashTestSupport.h"

#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace DaraFilesWorkload {

// The keys of batch `batch` of writer run `run`.
inline std::vector<Dara::Key> batchKeys(std::uint64_t run, std::uint64_t batch)
{
    std::uint64_t state = run * 0x100000001b3ull + batch * 0x9e3779b1ull + 1;
    const int count = int(1 + DaraCrashTest::splitmix(state) % 24);
    std::vector<Dara::Key> keys;
    for (int i = 0; i < count; ++i) {
        QByteArray bytes(32, '\0');
        for (int word = 0; word < 4; ++word) {
            std::uint64_t value = DaraCrashTest::splitmix(state);
            for (int b = 0; b < 8; ++b, value >>= 8)
                bytes[word * 8 + b] = char(value & 0xff);
        }
        keys.emplace_back(bytes);
    }
    return keys;
}

// The value stored under a key follows from the key: 1 byte to 2 pages, now
// and then 100 KiB.
inline QByteArray valueFor(const Dara::Key& key)
{
    std::uint64_t state = key.numeric();
    const std::uint64_t pick = DaraCrashTest::splitmix(state);
    const int length = pick % 32 == 0 ? 100 * 1024 + int(pick % 1000) : int(1 + (pick >> 8) % 6000);
    return DaraCrashTest::splitmixBytes(state, length);
}

// Writes batch `batch` of run `run` as the store engine does: room in the
// index first, then all values with one append, then the index entries.
inline void writeBatch(Dara::Index& index, Dara::ValuesFile& values, std::uint64_t run, std::uint64_t batch)
{
    std::list<Dara::Key> keys;
    std::list<std::shared_ptr<Dara::PutQueueEntry>> entries;
    for (const Dara::Key& key : batchKeys(run, batch)) {
        keys.push_back(key);
        entries.push_back(std::make_shared<Dara::PutQueueEntry>(Dara::PutQueueEntry{key, valueFor(key)}));
    }
    index.prepare(keys);
    const std::list<std::uint64_t> offsets = values.put(entries);
    auto offset = offsets.begin();
    for (const auto& entry : entries)
        index.insert(entry->key, *offset++, 0, std::uint32_t(entry->value.size()));
}

} // namespace DaraFilesWorkload
