#pragma once

#include <QtGlobal>

#include <array>
#include <mutex>

// The totals of the projects one project database holds, kept as they
// change rather than counted per question: how many projects are in each
// state (the values of ProjectDescriptor::State), how many have their
// Project loaded and how many of those cannot decrypt the contents (a
// Facilitator's), and a number that changes whenever a project is counted
// in or out or a project's store is made or dropped, under which a sum over
// the stores stays valid. Descriptors report here from whatever thread
// changes them; any thread reads a consistent set.
class ProjectTotals {
public:
    static constexpr int states = 6;

    // What one project adds to the totals.
    struct Entry {
        int state = 0;
        bool loaded = false;
        bool facilitated = false;
    };

    struct Counts {
        // In state order.
        std::array<qint64, states> byState{};
        qint64 loaded = 0;
        qint64 facilitated = 0;
    };

    // A project is counted in, or out.
    void add(const Entry& entry);
    void remove(const Entry& entry);
    // A counted project changed.
    void change(const Entry& from, const Entry& to);
    // A counted project's store was made or dropped.
    void storesChanged();

    Counts counts() const;
    quint64 storeGeneration() const;

private:
    void applyLocked(const Entry& entry, qint64 sign);

    mutable std::mutex _mutex;
    Counts _counts;
    quint64 _storeGeneration = 0;
};
