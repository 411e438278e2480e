/*
 * Resolves column names to members of a row and writes a row as JSON; filters and groupings use
 * the resolved member to read the same field from row after row.
 */
#include "Wemba/Networking/Latency/Row.h"

#include "Wemba/Networking/Latency/InvalidInput.h"

namespace RPC::Latency {

Row::TextField Row::column(const QString& name)
{
    // Yields a pointer to member, so the name is compared once and not again for each row.
    if (name == QLatin1String("peerkey"))
        return &Row::peerKey;
    if (name == QLatin1String("direction"))
        return &Row::direction;
    if (name == QLatin1String("protocol"))
        return &Row::protocol;
    if (name == QLatin1String("status"))
        return &Row::status;
    throw InvalidInput(QStringLiteral("Invalid latency column: ") + name, {}, HERE);
}

QJsonObject Row::toJson() const
{
    return QJsonObject{{QStringLiteral("peerkey"), peerKey},
                       {QStringLiteral("direction"), direction},
                       {QStringLiteral("protocol"), protocol},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("time"), static_cast<qint64>(time)}};
}

} // namespace RPC::Latency
