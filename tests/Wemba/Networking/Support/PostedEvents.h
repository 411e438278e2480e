#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

// Grows the calling thread's queue of posted events to room for count
// events, on that thread.
//
// Threads that post to one thread append to its queue under a lock that Qt
// takes inside its own library, where ThreadSanitizer cannot see it; when
// such an append grows the queue, the receiving thread's compaction of it
// shows up as a race between two places inside Qt. Tests that make many
// threads post to the hub's thread at once call this first, so that the
// queue never grows on another thread.
inline void reservePostedEvents(int count)
{
    QObject sink;
    for (int i = 0; i < count; ++i)
        QCoreApplication::postEvent(&sink, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents(&sink, QEvent::User);
}
