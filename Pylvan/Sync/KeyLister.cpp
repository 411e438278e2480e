/*
 * Pages through one version's keys by delegating to a key list, while holding the project store
 * only weakly. Each page request locks the store afresh and renews the time of last use.
 */
#include "Pylvan/Sync/KeyLister.h"

#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/ProjectVersionKeysList.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"

SynchronizationServer::KeyLister::KeyLister(std::weak_ptr<ProjectStore> store, const QByteArray& versionId)
    : _store(std::move(store))
    , _id(EntropyPool::randomBytes(idBytes))
    , _keysList(std::make_unique<ProjectVersionKeysList>(versionId))
    , _lastUse(QDateTime::currentDateTimeUtc())
{
}

// Defined here, where ProjectVersionKeysList is complete, as the unique_ptr needs to destroy it.
SynchronizationServer::KeyLister::~KeyLister() = default;
SynchronizationServer::KeyLister::KeyLister(KeyLister&&) noexcept = default;
SynchronizationServer::KeyLister& SynchronizationServer::KeyLister::operator=(KeyLister&&) noexcept = default;

Set<QByteArray> SynchronizationServer::KeyLister::nextKeys(unsigned int n)
{
    const std::shared_ptr<ProjectStore> store = _store.lock();
    if (!store)
        throw RuntimeException(QStringLiteral("Can't get a pointer to the ProjectStore"), {}, HERE);
    // Set before listing, so an empty or failing page also counts as use.
    _lastUse = QDateTime::currentDateTimeUtc();
    return _keysList->nextKeys(*store, n);
}

QByteArray SynchronizationServer::KeyLister::versionId() const
{
    return _keysList->versionId();
}
