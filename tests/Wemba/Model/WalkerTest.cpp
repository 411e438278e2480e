#include "TestRecords.h"

#include "Wemba/Model/ModelAnchoredDepthFirstWalker.h"

#include <gtest/gtest.h>

namespace WalkerTestLocal {

namespace {

// Writes down the hooks an anchored walk calls.
class Trace : public ModelAnchoredDepthFirstWalker {
public:
    QStringList calls;
    void onEnterObject() override { calls << QString("enter %1 %2").arg(objectInfo().name()).arg(currentAnchor()); }
    void onExitObject() override { calls << "exit"; }
    void onReference(const ModelObject& record, unsigned anchor) override
    {
        calls << QString("ref %1 %2").arg(record.constData()->objectInfo().name()).arg(anchor);
    }
    void onInteger(qint64 value) override { calls << QString::number(value); }
};

class Edges : public ModelDepthFirstWalker {
public:
    QStringList calls;
    void onCrossEdge(const ModelObject&, unsigned number) override { calls << QString("cross %1").arg(number); }
    void onBackEdge(const ModelObject&, unsigned position) override { calls << QString("back %1").arg(position); }
    void onExitObject() override { calls << "exit " + objectInfo().name(); }
};

QStringList walk(const ModelObject& root)
{
    Trace trace;
    trace.setRoot(root);
    root.constData()->visit(trace);
    return trace.calls;
}

} // namespace

TEST(Walker, RecordWithoutNestedRecords)
{
    EXPECT_EQ(walk(Inner(3)), (QStringList{"enter Inner -1", "3", "exit"}));
}

TEST(Walker, RepeatedValuesBecomeAnchors)
{
    Everything e;
    e.inner(Inner(5)).innerList(List<Inner>{Inner(5), Inner(5), Inner(6)}).either(Inner(6));
    const QStringList calls = walk(e);
    // inner is entered with anchor 0; either (Inner 6, met again in the list)
    // is anchor 1 and entered at its first place in walk order.
    const QStringList expected{"enter Inner 0", "5", "enter Inner 1", "6", "ref Inner 0", "ref Inner 0",
                               "ref Inner 1"};
    QStringList nested = calls.filter(QRegExp("Inner|^[56]$"));
    EXPECT_EQ(nested, expected) << calls.join(" | ").toStdString();
}

TEST(Walker, EmptyUnionValuesAndPostOrderNumbers)
{
    Everything e;
    e.inner(Inner(1));
    Edges edges;
    e.constData()->visit(edges);
    // inner (Inner 1) finishes first, the empty union value second; the empty
    // Inner records of innerList/innerSet are absent, so no edges.
    EXPECT_EQ(edges.calls, (QStringList{"exit Inner", "exit ModelObject", "exit Everything"}));

    Everything twice;
    twice.innerList(List<Inner>{Inner(1), Inner(2), Inner(1)});
    Edges more;
    twice.constData()->visit(more);
    EXPECT_EQ(more.calls, (QStringList{"exit Inner", "exit ModelObject", "exit Inner", "exit Inner", "cross 2",
                                       "exit Everything"}));
}

} // namespace WalkerTestLocal
