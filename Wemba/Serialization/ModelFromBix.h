#pragma once

#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Serialization/ModelConstructor.h"

#include <QFileInfo>
#include <QMap>
#include <QSet>

class BixStream;
class KeyStream;
class QIODevice;

// Reads a Bix document of a known record type. Short input is no failure:
// values past its end read as zero or empty. Malformed input fails with an
// Error line and leaves the fields read so far.
class ModelFromBix : private ModelConstructor {
public:
    // The deepest nesting of records a document may have.
    static constexpr int MaxDepth = 256;
    // The longest string or byte array a record may hold.
    static constexpr quint64 MaxValueSize = 33554432;

    ModelFromBix(const ObjectInfo& info, BixStream* stream);

    ModelObject read(bool withTypeIdentifier);

    // Each gives the untyped empty record when nothing could be read.
    static ModelObject read(const ObjectInfo& info, BixStream* stream, bool withTypeIdentifier);
    static ModelObject read(const ObjectInfo& info, QIODevice* device, bool withTypeIdentifier);
    static ModelObject read(const ObjectInfo& info, KeyStream& keyStream, bool withTypeIdentifier);
    static ModelObject read(const ObjectInfo& info, const QByteArray& bytes, bool withTypeIdentifier);
    static ModelObject readFile(const ObjectInfo& info, const QString& path, bool withTypeIdentifier);
    static ModelObject readFile(const ObjectInfo& info, const QFileInfo& file, bool withTypeIdentifier);
    // The record as a T, or T() when the file holds something else.
    template <typename T>
    static T readFile(const QString& path, bool withTypeIdentifier)
    {
        const ModelObject record = readFile(T::objectInfo(), path, withTypeIdentifier);
        if (record.constData()->typeId() != T::Type)
            return T();
        return T(static_cast<const typename T::Data*>(record.constData().get()));
    }

private:
    QString formatName() const override { return QStringLiteral("Bix"); }
    bool failed() const override { return _failed; }
    ModelObject buildUnion(const UnionInfo& info) override;
    ModelObject buildObject(const ObjectInfo& info) override;
    quint32 readCollectionSize() override;
    qint64 buildInteger(const IntegerInfo& info) override;
    QByteArray buildByteArray(const ByteArrayInfo& info) override;
    QString buildString(const StringInfo& info) override;
    QDateTime buildDateTime(const DateTimeInfo& info) override;
    quint32 buildEnum(const ModelEnumInfo& info) override;
    void fail(const QString& message) override;
    bool exhausted() const override;

    ModelObject readReference(quint64 header);
    // Builds the fields of a record that starts from start and carries
    // anchor (or none when anchor is 0: the anchor number plus one).
    ModelObject buildRecord(ModelObject start, quint64 anchorPlusOne);

    bool _failed = false;
    BixStream* _stream;
    ModelObject _result;
    const ObjectInfo& _objectInfo;
    QMap<quint64, ModelObject> _anchors;
    // Anchors whose records are still being read: references to them would
    // make a record contain itself.
    QSet<quint64> _building;
    // Every record linked while reading, also those whose anchor number a
    // later record took over; all are unlinked when the document ends.
    QList<ModelObject> _linked;
    int _depth = 0;
};
