/*
 * Checks that a configuration is an object of type "Dara" before laying out a new store at a path,
 * and opens a store behind a load result that has already succeeded.
 */
#include "Wemba/Serialization/Dara/Factory.h"

#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/Success.h"

#include <QJsonObject>

namespace Dara {

void Factory::create(const QString& path, const QJsonValue& config)
{
    if (!config.isObject())
        throw RuntimeException("Json value is not an object", {}, HERE);
    const QJsonValue type = config.toObject().value(QStringLiteral("type"));
    if (!type.isString() || type.toString() != QLatin1String("Dara"))
        throw RuntimeException("DaraFactory needs a Dara config", {}, HERE);
    // Both checks come first, so a refused config leaves nothing behind at the path.
    Store::initialize(path);
}

KeyValueFactory::LoadResult Factory::load(const QString& path, QObject* parent)
{
    StorePointer store(new Store(path, parent));
    return LoadResult(success(), std::move(store));
}

} // namespace Dara
