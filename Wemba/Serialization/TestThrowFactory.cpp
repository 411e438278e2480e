/*
 * Both overrides throw before they use an argument, so create() stores nothing, load() returns no
 * result, and the message names the method called.
 */
#include "Wemba/Serialization/TestThrowFactory.h"

#include "Wemba/Logging/RuntimeException.h"

void TestThrowFactory::create(const QString&, const QJsonValue&)
{
    throw RuntimeException("TestThrowFactory::create() not implemented", {}, HERE);
}

KeyValueFactory::LoadResult TestThrowFactory::load(const QString&, QObject*)
{
    throw RuntimeException("TestThrowFactory::load() not implemented", {}, HERE);
}
