#include "TestRecords.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <functional>

namespace RecordConcurrencyTestLocal {

namespace {

void runTogether(const std::function<void()>& first, const std::function<void()>& second)
{
    std::unique_ptr<QThread> a(QThread::create(first));
    std::unique_ptr<QThread> b(QThread::create(second));
    a->start();
    b->start();
    a->wait();
    b->wait();
}

} // namespace

// Two threads copy, read, hash and compare one shared record while each
// writes its own copies: the shared Data is never written, its reference
// count and cached hash stay consistent.
TEST(RecordConcurrency, CopyWhileRead)
{
    Everything shared;
    shared.text("shared").innerList(List<Inner>{Inner(1), Inner(2)}).byteSet(Set<QByteArray>{"x", "y"});
    const Everything original = shared;
    std::atomic<int> mismatches{0};

    auto worker = [&](int seed) {
        return [&, seed] {
            for (int i = 0; i < 2000; ++i) {
                Everything copy = shared;
                if (copy.text() != "shared" || copy.innerList().size() != 2)
                    ++mismatches;
                copy.integer(seed * 10000 + i);
                if (copy == shared || qHash(shared) != qHash(original))
                    ++mismatches;
                Inner nested = copy.innerList().first();
                nested.value(i);
            }
        };
    };
    runTogether(worker(1), worker(2));
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(shared, original);
    EXPECT_EQ(shared.constData().get(), original.constData().get());
    // The two handles and the counted pointer of this line.
    EXPECT_EQ(shared.constData()->referenceCount(), 3);
}

// One thread assigns to a handle while another reads it through getters,
// assignment from it and comparison; each read sees one whole value.
TEST(RecordConcurrency, AssignWhileRead)
{
    Extension target("a", "1", 1);
    const Extension a("a", "1", 1);
    const Extension b("b", "2", 2);
    std::atomic<int> torn{0};

    runTogether(
        [&] {
            for (int i = 0; i < 5000; ++i)
                target = (i % 2) ? a : b;
        },
        [&] {
            for (int i = 0; i < 5000; ++i) {
                Extension seen;
                seen = target;
                if (seen != a && seen != b)
                    ++torn;
                const QString name = seen.name();
                if ((name == "a") != (seen.mandatory() == 1))
                    ++torn;
            }
        });
    EXPECT_EQ(torn.load(), 0);
}

} // namespace RecordConcurrencyTestLocal
