/*
 * Reduces byte strings, texts, date-times and nested records to one 64-bit value each and mixes it
 * into the running state through feedRaw, so the order of the feeds changes the result.
 */
#include "Wemba/Model/SimpleHash.h"

#include "Wemba/Util/Utilities.h"

void SimpleHash::feed(const QByteArray& value)
{
    // Null and empty arrays both take this fixed word and skip SipHash.
    feedRaw(value.isEmpty() ? 0x2252d573a0c232eULL : SipHash(value.constData(), size_t(value.size())));
}

void SimpleHash::feed(const QString& value)
{
    feedRaw(value.isEmpty() ? 0x43314f26581b162aULL
                            : SipHash(value.constData(), size_t(value.size()) * sizeof(QChar)));
}

void SimpleHash::feed(const QDateTime& value)
{
    if (!value.isValid())
        feedRaw(InvalidDateTime);
    else
        feed(static_cast<qint64>(value.toMSecsSinceEpoch()));
}

void SimpleHash::feed(const ModelObject& record)
{
    feedRaw(record.constData()->simpleHash(_visited));
}
