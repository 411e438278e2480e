#pragma once

// The operations of the Forest kill test (ForestCrashSafetyTest.cpp), shared
// by the test, which replays them to judge what a killed writer left, and the
// crash writer program (tests/Tools/CrashWriter), which runs them until it is
// killed.

#include "../Dara/CrashTestSupport.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>

namespace ForestCrashWorkload {

using Model = std::map<QByteArray, QByteArray>;

// Each run writes its own 48 keys, so that the runs of a file do not mix.
constexpr int keysPerRun = 48;
constexpr std::uint64_t stepsPerMarker = 64;
constexpr std::uint64_t maxSteps = 1000000;

inline QByteArray runKey(std::uint64_t run, int index)
{
    std::uint64_t state = run * 0x100000001b3ull + std::uint64_t(index) * 0x9e3779b1ull + 7;
    return DaraCrashTest::splitmixBytes(state, 32);
}

// The value written at a step: 1 byte to about two pages.
inline QByteArray valueAt(std::uint64_t run, std::uint64_t step)
{
    std::uint64_t state = run * 0x632be59bd9b4e019ull + step * 0x85ebca6bull + 3;
    const int length = int(1 + DaraCrashTest::splitmix(state) % 9000);
    return DaraCrashTest::splitmixBytes(state, length);
}

struct Op {
    enum Kind { Put, Remove, Commit, CommitAndCompact } kind;
    QByteArray key;
    QByteArray value;
};

// The operation of a step follows from the run, the step and what the run
// has written so far (its model), so that the test can replay it.
inline Op opAt(std::uint64_t run, std::uint64_t step, const Model& model)
{
    std::uint64_t state = run * 0xff51afd7ed558ccdull + step * 0xc4ceb9fe1a85ec53ull + 11;
    const std::uint64_t choice = DaraCrashTest::splitmix(state) % 100;
    if (choice < 9)
        return {Op::Commit, {}, {}};
    if (choice < 11)
        return {Op::CommitAndCompact, {}, {}};
    if (choice < 30 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, long(DaraCrashTest::splitmix(state) % model.size()));
        return {Op::Remove, it->first, {}};
    }
    // Half of the puts overwrite a key of the model, if there is one.
    if (choice < 60 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, long(DaraCrashTest::splitmix(state) % model.size()));
        return {Op::Put, it->first, valueAt(run, step)};
    }
    return {Op::Put, runKey(run, int(DaraCrashTest::splitmix(state) % keysPerRun)), valueAt(run, step)};
}

inline void apply(const Op& op, Model& model)
{
    if (op.kind == Op::Put)
        model[op.key] = op.value;
    else if (op.kind == Op::Remove)
        model.erase(op.key);
}

} // namespace ForestCrashWorkload
