/*
 * Holds a file record, a directory record or nothing in one handle, and moves values between that
 * handle, the two record classes and variants. The type id of the held record decides what it is:
 * assignment from a general record filters by it, and the accessors pick their cast by it. A
 * default entry has the untyped record, so it is neither file nor directory.
 */
#include "Pylvan/Model/ArchivedEntry.h"

#include "Pylvan/Model/ArchivedDir.h"
#include "Pylvan/Model/ArchivedFile.h"

namespace Archived {

Entry::Entry(const File& file) : ModelObject(file) {}

Entry::Entry(const Dir& dir) : ModelObject(dir) {}

Entry& Entry::operator=(const File& file)
{
    ModelObject::operator=(file);
    return *this;
}

Entry& Entry::operator=(const Dir& dir)
{
    ModelObject::operator=(dir);
    return *this;
}

bool Entry::isEntryRecord(const ModelObject& record)
{
    const int type = record.constData()->typeId();
    return type == File::Type || type == Dir::Type;
}

Entry& Entry::operator=(const ModelObject& record)
{
    if (isEntryRecord(record))
        ModelObject::operator=(record);
    else
        ModelObject::operator=(ModelObject());
    return *this;
}

Entry& Entry::operator=(ModelObject&& record)
{
    if (isEntryRecord(record))
        ModelObject::operator=(std::move(record));
    else
        ModelObject::operator=(ModelObject());
    return *this;
}

bool Entry::isFile() const
{
    return constData()->typeId() == File::Type;
}

bool Entry::isDir() const
{
    return constData()->typeId() == Dir::Type;
}

File Entry::toFile() const
{
    // Keeps a reference to the record while its raw pointer is cast and handed to the File
    // constructor; the type check is what makes the static_cast valid.
    const auto data = constData();
    if (data->typeId() != File::Type)
        return File();
    return File(static_cast<const File::Data*>(data.get()));
}

Dir Entry::toDir() const
{
    const auto data = constData();
    if (data->typeId() != Dir::Type)
        return Dir();
    return Dir(static_cast<const Dir::Data*>(data.get()));
}

Entry::operator File() const
{
    return toFile();
}

Entry::operator Dir() const
{
    return toDir();
}

QString Entry::name() const
{
    const auto data = constData();
    if (data->typeId() == File::Type)
        return static_cast<const File::Data*>(data.get())->field<File::Field_name>();
    if (data->typeId() == Dir::Type)
        return static_cast<const Dir::Data*>(data.get())->field<Dir::Field_name>();
    return QString();
}

UnionInfo Entry::unionInfo()
{
    static const UnionInfo info(QStringLiteral("Entry"), List<ObjectInfo>{File::objectInfo(), Dir::prototypeInfo()});
    return info;
}

int Entry::metaTypeId()
{
    static const int id = qRegisterMetaType<Entry>("Archived::Entry");
    return id;
}

bool Entry::fromVariant(const QVariant& value, Entry& out)
{
    // Exact type matches come first and conversion last. out is written only on the paths that
    // return true, so a refused value leaves it as it was.
    const int type = value.userType();
    if (type == metaTypeId()) {
        out = value.value<Entry>();
        return true;
    }
    if (type == File::Type || type == Dir::Type) {
        out = ModelObject::fromQVariant(value);
        return true;
    }
    if (ModelObject::inQVariant(value)) {
        // The untyped empty record is the empty entry; other records are refused.
        if (ModelObject::fromQVariant(value).constData()->typeId() != ModelObject::Type)
            return false;
        out = Entry();
        return true;
    }
    if (!value.canConvert(metaTypeId()))
        return false;
    // QVariant::convert changes the variant it is called on, and value is const, so the conversion
    // runs on a copy.
    QVariant converted(value);
    if (!converted.convert(metaTypeId()))
        return false;
    out = converted.value<Entry>();
    return true;
}

} // namespace Archived
