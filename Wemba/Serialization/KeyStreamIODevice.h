#pragma once

#include <QIODevice>

class KeyStream;

// A QIODevice over a KeyStream (not owned): reads and writes go to the key
// stream at the device's position. Open it read-write over a stream made for
// writing, read-only otherwise.
class KeyStreamIODevice : public QIODevice {
    Q_OBJECT
public:
    explicit KeyStreamIODevice(KeyStream* keyStream, QObject* parent = nullptr);

    // Opens read-write for a stream made for writing, read-only otherwise.
    bool openForStream();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    KeyStream* _keyStream;
};
