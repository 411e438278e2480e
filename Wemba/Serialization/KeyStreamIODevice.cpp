/*
 * Adapts a key stream to Qt's device interface, passing each read and write on at the device's
 * current position. The stream's exceptions are logged and become -1, the error result QIODevice
 * expects.
 */
#include "Wemba/Serialization/KeyStreamIODevice.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"

KeyStreamIODevice::KeyStreamIODevice(KeyStream* keyStream, QObject* parent)
    : QIODevice(parent), _keyStream(keyStream)
{
}

bool KeyStreamIODevice::openForStream()
{
    // Unbuffered, so that every read and write reaches the key stream at pos().
    return open((_keyStream->isMadeForWriting() ? QIODevice::ReadWrite : QIODevice::ReadOnly)
                | QIODevice::Unbuffered);
}

qint64 KeyStreamIODevice::readData(char* data, qint64 maxSize)
{
    try {
        // pos() is still the start of this transfer here; QIODevice advances it by the returned
        // count afterwards.
        return qint64(_keyStream->read(data, quint64(pos()), quint64(maxSize)));
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to read from KeyStream.", e.message());
        return -1;
    }
}

qint64 KeyStreamIODevice::writeData(const char* data, qint64 maxSize)
{
    try {
        return qint64(_keyStream->write(data, quint64(pos()), quint64(maxSize)));
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to write to KeyStream.", e.message());
        return -1;
    }
}
