#pragma once

#include "Pylvan/Sync/HeadLog.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QHash>
#include <QMutex>

namespace TestSupport {

// A head log kept in memory, with the refusals of the real one: an older
// signature time or the same ids leave the log untouched. forceRefusal makes
// every update refuse, as for a clock set back.
class MemoryHeadLog : public HeadLog {
public:
    DeviceHead head(const PeerKey& device) override
    {
        QMutexLocker locker(&_mutex);
        const List<DeviceHead> heads = _heads.value(device.encode());
        return heads.isEmpty() ? DeviceHead() : heads.last();
    }
    List<DeviceHead> history(const PeerKey& device) override
    {
        QMutexLocker locker(&_mutex);
        List<DeviceHead> newestFirst;
        for (const DeviceHead& head : _heads.value(device.encode()))
            newestFirst.prepend(head);
        return newestFirst;
    }
    Set<DeviceHead> deviceHeads() override
    {
        QMutexLocker locker(&_mutex);
        Set<DeviceHead> result;
        for (const List<DeviceHead>& heads : _heads)
            result.insert(heads.last());
        return result;
    }
    bool updateHead(const DeviceHead& head) override
    {
        if (!head.isValid())
            throw RuntimeException("Invalid DeviceHead given.", {}, HERE);
        QMutexLocker locker(&_mutex);
        if (forceRefusal)
            return false;
        List<DeviceHead>& heads = _heads[head.deviceId()];
        if (!heads.isEmpty() && (heads.last().signature().timestamp() > head.signature().timestamp() ||
                                 heads.last().versionIds() == head.versionIds()))
            return false;
        heads.append(head);
        ++lines;
        return true;
    }

    // Appends without any check, as an old file would hold it.
    void append(const DeviceHead& head)
    {
        QMutexLocker locker(&_mutex);
        _heads[head.deviceId()].append(head);
    }

    int lines = 0;
    bool forceRefusal = false;

private:
    QMutex _mutex;
    QHash<QByteArray, List<DeviceHead>> _heads;
};

} // namespace TestSupport
