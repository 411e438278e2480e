#pragma once

// The realm database double of the command API's tests: realms known only by
// their server keys (with a current user's name of the test's choosing),
// guest invitations recorded and answered when the test says so, and
// registrations at a realm that run until the test accepts or fails them,
// at most one per realm at a time.

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QList>
#include <QMap>

#include <map>
#include <memory>

namespace ApiTest {

class RealmDouble : public Realm::DatabaseInterface {
public:
    struct GuestInvitation {
        Realm::Realm* realm;
        QString name;
        QString email;
        QString company;
        QString description;
        UnencryptedInvitation invitation;
        Promise<void> answer;
    };

    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey& peerKey) const override
    {
        const auto it = _realms.find(peerKey);
        if (it == _realms.end())
            return std::nullopt;
        return std::ref(*it->second);
    }

    QFuture<void> inviteGuestUser(Realm::Realm& realm, const QString& name, const QString& email,
                                  const QString& company, const QString& description,
                                  const UnencryptedInvitation& invitation) override
    {
        if (!refuseGuests.isEmpty())
            throw RuntimeException(refuseGuests, {}, HERE);
        const Promise<void> answer;
        guests.append(GuestInvitation{&realm, name, email, company, description, invitation, answer});
        if (answerGuestsAtOnce)
            answer.setResult();
        return answer.future();
    }

    QFuture<std::reference_wrapper<Realm::Realm>> registerAtRealmAsPersistentPeer(const PeerKey& realmKey) override
    {
        registrationCalls.append(realmKey);
        if (_registrations.count(realmKey))
            return failure<std::reference_wrapper<Realm::Realm>>(
                QStringLiteral("There is already a registration running for this realm."));
        const Promise<std::reference_wrapper<Realm::Realm>> promise;
        _registrations.emplace(realmKey, promise);
        return promise.future();
    }

    Realm::Realm& add(const PeerKey& key, const QString& userName = QStringLiteral("Ann Admin"))
    {
        auto made = std::make_unique<Realm::Realm>(key);
        made->setCurrentUserName(userName);
        Realm::Realm& realm = *made;
        _realms[key] = std::move(made);
        return realm;
    }

    // Ends the running registration at the realm: accepted (the realm is
    // added) or failed with the message.
    void acceptRegistration(const PeerKey& key)
    {
        const auto it = _registrations.find(key);
        ASSERT_NE(it, _registrations.end());
        const Promise<std::reference_wrapper<Realm::Realm>> promise = it->second;
        _registrations.erase(it);
        promise.setResult(std::ref(add(key)));
    }
    void failRegistration(const PeerKey& key, const QString& message)
    {
        const auto it = _registrations.find(key);
        ASSERT_NE(it, _registrations.end());
        const Promise<std::reference_wrapper<Realm::Realm>> promise = it->second;
        _registrations.erase(it);
        promise.setException(RuntimeException(message, {}, HERE));
    }
    bool registrationRunning(const PeerKey& key) const { return _registrations.count(key) > 0; }

    QList<GuestInvitation> guests;
    QList<PeerKey> registrationCalls;
    bool answerGuestsAtOnce = false;
    // When set, inviteGuestUser throws a RuntimeException of that message.
    QString refuseGuests;

private:
    std::map<PeerKey, std::unique_ptr<Realm::Realm>> _realms;
    std::map<PeerKey, Promise<std::reference_wrapper<Realm::Realm>>> _registrations;
};

} // namespace ApiTest
