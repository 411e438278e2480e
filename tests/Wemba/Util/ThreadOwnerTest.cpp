#include "Wemba/Util/ThreadOwner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

namespace ThreadOwnerTestLocal {

namespace {

struct Record {
    std::atomic<int> handled{0};
    std::atomic<int> handledBeforeDestruction{-1};
    QString destroyedOnThread;
    QThread* destroyedOn = nullptr;
};

class Worker : public QObject {
public:
    explicit Worker(Record& record) : _record(record) {}
    ~Worker() override
    {
        _record.destroyedOn = QThread::currentThread();
        _record.destroyedOnThread = QThread::currentThread()->objectName();
        _record.handledBeforeDestruction = _record.handled.load();
    }
    void work()
    {
        QThread::msleep(1);
        ++_record.handled;
    }

private:
    Record& _record;
};

TEST(ThreadOwner, objectLivesAndDiesOnItsOwnNamedThread)
{
    Record record;
    QThread* thread = nullptr;
    {
        ThreadOwner<Worker> owner(make_qunique<Worker>(record), "Synchronization client");
        thread = owner->thread();
        EXPECT_NE(thread, QThread::currentThread());
        EXPECT_TRUE(thread->isRunning());
        // Queued work is handled before the object goes.
        for (int i = 0; i < 20; ++i)
            QMetaObject::invokeMethod(owner.get(), [worker = owner.get()] { worker->work(); }, Qt::QueuedConnection);
    }
    EXPECT_EQ(record.destroyedOnThread, "Synchronization client");
    EXPECT_EQ(record.destroyedOn, thread);
    EXPECT_EQ(record.handledBeforeDestruction, 20);
    // The thread object itself is deleted later on this thread.
    QPointer<QThread> threadObject(thread);
    ASSERT_FALSE(threadObject.isNull());
    EXPECT_TRUE(threadObject->isFinished());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(threadObject.isNull());
}

TEST(ThreadOwner, constructAndDestroyAtOnce)
{
    Record record;
    {
        ThreadOwner<Worker> owner(make_qunique<Worker>(record), "Cleaner");
    }
    EXPECT_EQ(record.destroyedOnThread, "Cleaner");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ThreadOwner, refusesNull)
{
    QObject parent;
    try {
        ThreadOwner<Worker> owner(qunique_ptr<Worker>(), "Nothing", &parent);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Nullptr passed to ThreadOwner");
    }
    const QList<QThread*> threads = parent.findChildren<QThread*>();
    ASSERT_EQ(threads.size(), 1);
    EXPECT_FALSE(threads.first()->isRunning());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(parent.findChildren<QThread*>().isEmpty());
}

} // namespace

} // namespace ThreadOwnerTestLocal
