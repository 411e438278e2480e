#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QString>

// Bix values written to and read from a device (not owned). The first failed
// read or write spends the stream: from then on every operation does nothing
// and returns 0, a null array or string, or the invalid date-time.
class BixStream {
public:
    explicit BixStream(QIODevice* device);

    bool ok() const { return _ok; }
    QIODevice* device() const { return _device; }
    bool isReadable() const { return _device->isReadable(); }
    bool isWritable() const { return _device->isWritable(); }
    // True when the device has nothing more to read (or the stream is spent).
    bool atEnd() const;

    // Each returns the number of bytes written, 0 once the stream is spent.
    int writeUint(quint64 value);
    int writeSint(qint64 value);
    int writeDateTime(const QDateTime& value);
    int writeFixedSize(const QByteArray& bytes);
    int writeByteArray(const QByteArray& bytes);
    int writeString(const QString& text);

    quint64 readUint();
    qint64 readSint();
    QDateTime readDateTime();
    QByteArray readFixedSize(quint64 size);
    QByteArray readByteArray(quint64 maxSize);
    // The text up to the first byte 00.
    QString readString(quint64 maxSize);

private:
    int writeRaw(const char* data, int size);

    QIODevice* _device;
    bool _ok = true;
};
