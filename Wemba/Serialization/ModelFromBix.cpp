/*
 * Decodes records from a Bix stream by supplying the builders that the base class calls for each
 * field. Each record starts with a header number: odd refers back to an anchored record, even
 * starts a new one and carries its anchor and, in a union, its type. Anchored records are kept in
 * _anchors while the document is read and unlinked at the end. The static overloads wrap their
 * source in a device or stream and end in the same member read.
 */
#include "Wemba/Serialization/ModelFromBix.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Model/UnionInfo.h"
#include "Wemba/Serialization/BixStream.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/KeyStreamIODevice.h"

#include <QBuffer>
#include <QFile>

// The type information is held by reference and the stream by pointer, so both must outlive the
// reader.
ModelFromBix::ModelFromBix(const ObjectInfo& info, BixStream* stream) : _stream(stream), _objectInfo(info)
{
    WEMBA_ASSERT(_stream);
    WEMBA_ASSERT(_stream->isReadable());
}

ModelObject ModelFromBix::read(bool withTypeIdentifier)
{
    if (withTypeIdentifier) {
        const QByteArray expectedDocId = _objectInfo.typeIdentifier();
        WEMBA_ASSERT(expectedDocId.size() >= 16);
        const QByteArray docId = _stream->readFixedSize(quint64(expectedDocId.size()));
        // A wrong or short identifier ends the read before any field is touched, and the result is
        // still the default record.
        if (docId.size() < expectedDocId.size()) {
            fail(QStringLiteral("Could not read document type."));
            return _result;
        }
        if (docId != expectedDocId) {
            fail(QStringLiteral("Document is of incorrect type."));
            return _result;
        }
    }
    _result = buildObject(_objectInfo);
    // Also runs after a failure partway, because failures are flagged and not thrown.
    for (ModelObject& record : _linked)
        record.unlinkAll();
    return _result;
}

ModelObject ModelFromBix::readReference(quint64 header)
{
    const quint64 anchor = header >> 1;
    const auto found = _anchors.constFind(anchor);
    // An anchor is known once its record has begun but may be used only when that record is
    // complete. Header 7 refers to anchor 3.
    if (found == _anchors.constEnd() || _building.contains(anchor)) {
        fail(QStringLiteral("Reference to unknown anchor."));
        return ModelObject();
    }
    return found.value();
}

ModelObject ModelFromBix::buildRecord(ModelObject record, quint64 anchorPlusOne)
{
    // Nested records recurse through buildFields, so this bounds the call stack. The outermost
    // record sees depth 0; 256 levels pass and the next one fails.
    if (_depth >= MaxDepth) {
        fail(QStringLiteral("Maximum nesting depth exceeded."));
        return ModelObject();
    }
    // Wraps around when there is no anchor, but is used only under the tests for anchorPlusOne >
    // 0.
    const quint64 anchor = anchorPlusOne - 1;
    if (anchorPlusOne > 0) {
        record.link();
        _anchors.insert(anchor, record);
        _linked.append(record);
        // Marked before the fields are read and cleared after them, so a field that refers to its
        // own enclosing record is refused.
        _building.insert(anchor);
    }
    ++_depth;
    buildFields(&record, false);
    --_depth;
    if (anchorPlusOne > 0)
        _building.remove(anchor);
    return record;
}

ModelObject ModelFromBix::buildObject(const ObjectInfo& info)
{
    const quint64 header = _stream->readUint();
    if (header & 1)
        return readReference(header);
    // Header 0 means a new record without an anchor; header 8 gives 4, which is anchor 3.
    return buildRecord(info.emptyInstance(), header / 2);
}

ModelObject ModelFromBix::buildUnion(const UnionInfo& info)
{
    const quint64 header = _stream->readUint();
    if (header & 1)
        return readReference(header);
    // The halved header packs two numbers as a * (n + 1) + m. With 3 types, header 28 gives c =
    // 14, a = 3 and m = 2: anchor 2 and the second type. m is at most n, so the index stays in
    // range, and m = 0 means the untyped record.
    const quint64 n = quint64(info.types().size());
    const quint64 c = header / 2;
    const quint64 a = c / (n + 1);
    const quint64 m = c % (n + 1);
    ModelObject start = m == 0 ? ModelObject() : info.types().at(int(m - 1)).emptyInstance();
    return buildRecord(start, a);
}

quint32 ModelFromBix::readCollectionSize()
{
    return quint32(_stream->readUint());
}

qint64 ModelFromBix::buildInteger(const IntegerInfo&)
{
    return _stream->readSint();
}

QByteArray ModelFromBix::buildByteArray(const ByteArrayInfo&)
{
    return _stream->readByteArray(MaxValueSize);
}

QString ModelFromBix::buildString(const StringInfo&)
{
    return _stream->readString(MaxValueSize);
}

QDateTime ModelFromBix::buildDateTime(const DateTimeInfo&)
{
    return _stream->readDateTime();
}

quint32 ModelFromBix::buildEnum(const ModelEnumInfo&)
{
    return quint32(_stream->readUint());
}

// Nothing resets _failed, so after the first failure the loops in the base class stop at their
// next check.
void ModelFromBix::fail(const QString& message)
{
    ModelConstructor::fail(message);
    _failed = true;
}

bool ModelFromBix::exhausted() const
{
    return _stream->atEnd();
}

ModelObject ModelFromBix::read(const ObjectInfo& info, BixStream* stream, bool withTypeIdentifier)
{
    if (!stream)
        return ModelObject();
    ModelFromBix reader(info, stream);
    return reader.read(withTypeIdentifier);
}

ModelObject ModelFromBix::read(const ObjectInfo& info, QIODevice* device, bool withTypeIdentifier)
{
    if (!device)
        return ModelObject();
    BixStream stream(device);
    return read(info, &stream, withTypeIdentifier);
}

ModelObject ModelFromBix::read(const ObjectInfo& info, KeyStream& keyStream, bool withTypeIdentifier)
{
    KeyStreamIODevice device(&keyStream);
    // Opened before the stream is built on it, since the constructor asserts a readable stream.
    device.openForStream();
    return read(info, &device, withTypeIdentifier);
}

ModelObject ModelFromBix::read(const ObjectInfo& info, const QByteArray& bytes, bool withTypeIdentifier)
{
    QBuffer buffer;
    // Must come before open, because QBuffer does not accept new data while it is open.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return read(info, &buffer, withTypeIdentifier);
}

ModelObject ModelFromBix::readFile(const ObjectInfo& info, const QString& path, bool withTypeIdentifier)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    if (INVARIANT_FAILED(!file.isOpen() || !file.isReadable()))
        return ModelObject();
    return read(info, &file, withTypeIdentifier);
}

ModelObject ModelFromBix::readFile(const ObjectInfo& info, const QFileInfo& file, bool withTypeIdentifier)
{
    return readFile(info, file.absoluteFilePath(), withTypeIdentifier);
}
