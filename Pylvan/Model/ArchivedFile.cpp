/*
 * Defines the File record type: its identifier, and an object info built on first call that pairs
 * field names with types in field order.
 */
#include "Pylvan/Model/ArchivedFile.h"

WEMBA_RECORD_DEFINE(Archived::File, "f7d4886951a2e5c2a54a8a165e7742a0")

ObjectInfo Archived::File::objectInfo()
{
    static const ObjectInfo info(QStringLiteral("File"), File(), TypeIdentifier,
                                 Data::fieldInfos({{"name", "contentKey", "fileSize", "modificationTime", "extensions"}},
                                                  {{"QString", "QByteArray", "qint64", "QDateTime", "Set<QByteArray>"}}));
    return info;
}
