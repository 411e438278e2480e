#pragma once

#include "Wemba/Model/ModelAnchoredDepthFirstWalker.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>

class BixStream;
class KeyStream;
class QIODevice;

// Writes a record as a Bix document: optionally the 16-byte type identifier
// of its type, then the record (header, fields in index order; record values
// met again written as references to their anchors).
class ModelToBix : private ModelAnchoredDepthFirstWalker {
public:
    explicit ModelToBix(BixStream* stream);

    void write(const ModelObject& record, bool withTypeIdentifier);

    static QByteArray documentTypeIdentifier(const ObjectInfo& info);

    // Each returns true when the whole document was written.
    static bool write(BixStream* stream, const ModelObject& record, bool withTypeIdentifier);
    static bool write(QIODevice* device, const ModelObject& record, bool withTypeIdentifier);
    static bool write(KeyStream& keyStream, const ModelObject& record, bool withTypeIdentifier);
    // Replaces the file atomically.
    static bool writeFile(const QString& path, const ModelObject& record, bool withTypeIdentifier);
    static bool writeFile(const QFileInfo& file, const ModelObject& record, bool withTypeIdentifier);
    static QByteArray convert(const ModelObject& record, bool withTypeIdentifier);

private:
    void onEnterObject() override;
    void onReference(const ModelObject& record, unsigned anchor) override;
    void onEnterSet() override;
    void onEnterList() override;
    void onInteger(qint64 value) override;
    void onByteArray(const QByteArray& value) override;
    void onString(const QString& value) override;
    void onDateTime(const QDateTime& value) override;
    void onEnum(unsigned value) override;

    BixStream* _stream;
};
