/*
 * Encodes a record as Bix by visiting it and writing a number or value at each callback. Records
 * and back references share one header number whose lowest bit tells them apart, in the layout
 * that ModelFromBix decodes. The static overloads build a stream over their target and report
 * whether it took everything; writeFile and convert collect the bytes in memory first.
 */
#include "Wemba/Serialization/ModelToBix.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Model/UnionInfo.h"
#include "Wemba/Serialization/BixStream.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/KeyStreamIODevice.h"
#include "Wemba/Util/DurableFile.h"

#include <QBuffer>

ModelToBix::ModelToBix(BixStream* stream) : _stream(stream)
{
    WEMBA_ASSERT(_stream);
    WEMBA_ASSERT(_stream->isWritable());
}

QByteArray ModelToBix::documentTypeIdentifier(const ObjectInfo& info)
{
    return info.typeIdentifier();
}

void ModelToBix::write(const ModelObject& record, bool withTypeIdentifier)
{
    if (withTypeIdentifier)
        _stream->writeFixedSize(documentTypeIdentifier(record.constData()->objectInfo()));
    // The callbacks run inside visit and ask for the current field and object, so the root is set
    // beforehand.
    setRoot(record);
    record.constData()->visit(*this);
}

void ModelToBix::onEnterObject()
{
    // Zero stands for no anchor, hence the plus one. For a union the number is multiplied to make
    // room for the type: anchor 2 and the second of 3 types give 3 * 4 + 2 = 14, written as 28.
    // The order of the union's types is thus part of the format, and changing it changes what
    // stored documents mean.
    quint64 c = currentAnchor() < 0 ? 0 : quint64(currentAnchor()) + 1;
    const QVariant& elementType = currentField().elementType();
    if (elementType.userType() == qMetaTypeId<UnionInfo>()) {
        const List<ObjectInfo> validTypes = elementType.value<UnionInfo>().types();
        c *= quint64(validTypes.size()) + 1;
        const ModelObject& record = currentObject();
        // An untyped record adds nothing, leaving the type part 0, which the reader turns back
        // into an empty record.
        if (record.constData()->typeId() != ModelObject::Type) {
            WEMBA_ASSERT(validTypes.contains(objectInfo()));
            c += quint64(validTypes.indexOf(objectInfo())) + 1;
        }
    }
    _stream->writeUint(2 * c);
}

void ModelToBix::onReference(const ModelObject&, unsigned anchor)
{
    // Odd marks a reference: anchor 3 is written as 7.
    _stream->writeUint(2 * quint64(anchor) + 1);
}

void ModelToBix::onEnterSet()
{
    // The size goes before the elements, as the reader needs it to know when to stop. Lists use
    // the same form.
    _stream->writeUint(collectionSize());
}

void ModelToBix::onEnterList()
{
    _stream->writeUint(collectionSize());
}

void ModelToBix::onInteger(qint64 value)
{
    _stream->writeSint(value);
}

void ModelToBix::onByteArray(const QByteArray& value)
{
    _stream->writeByteArray(value);
}

void ModelToBix::onString(const QString& value)
{
    _stream->writeString(value);
}

void ModelToBix::onDateTime(const QDateTime& value)
{
    _stream->writeDateTime(value);
}

void ModelToBix::onEnum(unsigned value)
{
    // Written unsigned, unlike integers, which go through writeSint; the reader makes the same
    // distinction.
    _stream->writeUint(value);
}

bool ModelToBix::write(BixStream* stream, const ModelObject& record, bool withTypeIdentifier)
{
    if (!stream)
        return false;
    ModelToBix writer(stream);
    writer.write(record, withTypeIdentifier);
    // A device that took less than it was given spends the stream.
    return stream->ok() && stream->isWritable();
}

bool ModelToBix::write(QIODevice* device, const ModelObject& record, bool withTypeIdentifier)
{
    if (!device)
        return false;
    BixStream stream(device);
    return write(&stream, record, withTypeIdentifier);
}

bool ModelToBix::write(KeyStream& keyStream, const ModelObject& record, bool withTypeIdentifier)
{
    KeyStreamIODevice device(&keyStream);
    // The device must be open before the stream is built, since the constructor asserts a writable
    // stream.
    device.openForStream();
    return write(&device, record, withTypeIdentifier);
}

bool ModelToBix::writeFile(const QString& path, const ModelObject& record, bool withTypeIdentifier)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The whole document is encoded in memory first, so a record that fails to encode never
    // touches the file at path.
    if (!write(&buffer, record, withTypeIdentifier))
        return false;
    // Every write checked, synced before the rename and the directory after:
    // a failure (a full disk) leaves the old file.
    const QString error = DurableFile::replace(path, buffer.data(), 0666);
    if (!error.isEmpty()) {
        LOG_ERROR("Could not write {path}: {error}", path, error);
        return false;
    }
    return true;
}

bool ModelToBix::writeFile(const QFileInfo& file, const ModelObject& record, bool withTypeIdentifier)
{
    return writeFile(file.absoluteFilePath(), record, withTypeIdentifier);
}

QByteArray ModelToBix::convert(const ModelObject& record, bool withTypeIdentifier)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    // Kept outside the assertion so that the write does not depend on how the macro treats its
    // argument. Unlike the write overloads, this method has no failure result for the caller.
    const bool ok = write(&buffer, record, withTypeIdentifier);
    WEMBA_ASSERT(ok);
    return buffer.data();
}
