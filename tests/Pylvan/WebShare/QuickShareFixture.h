#pragma once

// One project of this device in a real project database on a temporary data
// directory, with an Administrator (this device), a Participant, an Observer
// and a Facilitator on four device keys; files written into new versions of
// it; tickets for its files, also ones taken apart, changed and signed again.

#include "../ProjectDatabase/DatabaseFixture.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace QuickShareTesting {

// Deterministic bytes that differ from offset to offset, so that a read from
// the wrong place shows.
inline QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 2654435761u;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    return bytes;
}

// The two layers of a ticket as JSON arrays.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline QJsonArray binaryJsonArray(const QByteArray& bytes)
{
    return QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate).array();
}
inline QByteArray binaryJson(const QJsonArray& array)
{
    return QJsonDocument(array).toBinaryData();
}
inline QByteArray binaryJson(const QJsonObject& object)
{
    return QJsonDocument(object).toBinaryData();
}
#pragma GCC diagnostic pop

inline QJsonArray envelopeOf(const QByteArray& ticket)
{
    return binaryJsonArray(ticket);
}
inline QJsonArray payloadOf(const QByteArray& ticket)
{
    return binaryJsonArray(fromBase64Url(envelopeOf(ticket).at(0).toString()));
}

// A ticket with the payload, signed by the key.
inline QByteArray signedTicket(const QJsonArray& payload, const PrivateKey& key)
{
    const QByteArray payloadBytes = binaryJson(payload);
    return binaryJson(QJsonArray{toBase64Url(payloadBytes), toBase64Url(key.sign(payloadBytes)),
                                 toBase64Url(key.publicKey().encode())});
}

class QuickShareTest : public DatabaseFixture::DatabaseTest {
public:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        _settings.setValue("DefaultContentStore", "Memory");
        open();
        ASSERT_NO_FATAL_FAILURE(loadAndWait());
        auto made = database().createNewProject(QStringLiteral("shared"), QStringLiteral("description"), QString(),
                                                StreamChunker::smallChunks(), {}, {});
        ASSERT_TRUE(pumpUntil([&made] { return made.isFinished(); }));
        descriptor = &made.result().get();
        ASSERT_EQ(descriptor->state(), ProjectDescriptor::Active);
        uuid = descriptor->projectUuid();
        administrator = database().deviceKey().publicKey();
        participant = admit(participantKey, AccessControlListRole::Participant);
        observer = admit(observerKey, AccessControlListRole::Observer);
        // A Facilitator whose key the readers' filter does not hold by
        // chance (one key in a thousand would be a false positive).
        const PeerFilter readers(Set<PeerKey>{administrator, participant, observer},
                                 QuickShareTicket::peerFilterFalsePositiveRate);
        while (readers.contains(facilitatorKey.publicKey()))
            facilitatorKey = PrivateKey::random();
        facilitator = admit(facilitatorKey, AccessControlListRole::Facilitator);
    }

    QSharedPointer<Project> project() const { return descriptor->project(); }

    PeerKey admit(const PrivateKey& device, AccessControlListRole role)
    {
        const QSharedPointer<Project> loaded = project();
        AccessControl list = loaded->accessControl();
        const AccessControlListMember invited =
            list.deviceInvitation("user", "project", role, device.publicKey(), database().deviceKey());
        EXPECT_TRUE(list.merge(invited.accept(device)));
        const ProjectVersionPtr version = loaded->updateVersionAccessControl(loaded->headVersion(), list);
        EXPECT_TRUE(version);
        if (version)
            loaded->merge(version);
        return PeerKey(device.publicKey());
    }

    // A new head whose tree has the file with the bytes (directories made as
    // needed, an earlier file replaced); its content is in the content store.
    ProjectVersionPtr writeFile(const QString& path, const QByteArray& bytes)
    {
        const QSharedPointer<Project> loaded = project();
        const QDateTime when = QDateTime::currentDateTimeUtc();
        std::shared_ptr<Dir> root = loaded->headVersion()->root()->copyDir();
        const QString parent = path.section('/', 0, -2);
        if (!parent.isEmpty() && !root->entryFromPath(parent)) {
            EXPECT_TRUE(root->mkPath(parent, when));
        }
        const QString name = path.section('/', -1);
        QByteArray key;
        if (!bytes.isEmpty()) {
            Merkle::Store merkle = descriptor->store()->content(true).merkle();
            key = merkle.put(bytes, loaded->store().contentStreamChunker());
            descriptor->store()->content(false).ciphertext().writer().commit().waitForFinished();
        }
        EXPECT_TRUE(root->updateEntry(path, std::make_shared<File>(name, when, quint64(bytes.size()), key), when));
        return commit(root);
    }

    ProjectVersionPtr makeDirectory(const QString& path)
    {
        std::shared_ptr<Dir> root = project()->headVersion()->root()->copyDir();
        EXPECT_TRUE(root->mkPath(path, QDateTime::currentDateTimeUtc()));
        return commit(root);
    }

    ProjectVersionPtr commit(const std::shared_ptr<Dir>& root)
    {
        const QSharedPointer<Project> loaded = project();
        const ProjectVersionPtr version = loaded->updateVersionRootDir(loaded->headVersion(), root);
        EXPECT_TRUE(version);
        if (version)
            loaded->merge(version);
        return version;
    }

    // The content key of the file in the head version.
    QByteArray contentKeyOf(const QString& path) const
    {
        const EntryPtr entry = project()->headVersion()->root()->entryFromPath(path);
        const File* file = dynamic_cast<const File*>(entry.get());
        EXPECT_TRUE(file) << path.toStdString();
        return file ? file->contentKey() : QByteArray();
    }

    QByteArray ticket(const QString& path, const QDateTime& expiry = QDateTime::currentDateTimeUtc().addSecs(3600))
    {
        return QuickShareTicket::generate(database().deviceKey(), project(), path, expiry);
    }

    ProjectDescriptor* descriptor = nullptr;
    QByteArray uuid;
    PeerKey administrator;
    PrivateKey participantKey = PrivateKey::random();
    PrivateKey observerKey = PrivateKey::random();
    PrivateKey facilitatorKey = PrivateKey::random();
    PeerKey participant;
    PeerKey observer;
    PeerKey facilitator;
};

} // namespace QuickShareTesting
