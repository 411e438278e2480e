#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PeerFilter.h"

#include <QByteArray>
#include <QDateTime>
#include <QSharedPointer>
#include <QString>

class PrivateKey;
class Project;
class ProjectDatabase;

// The signed token behind a shared-file link. It names one file of one
// project without showing either: the project only as a salted keyed hash of
// its uuid, the path encrypted with the project's content key. It also
// carries a Bloom filter of the device keys of the project's readers, so that
// a device without the project can find peers that may serve the file, and
// its author's signature, which anyone can check.
//
// The bytes are a signed envelope around a payload, both JSON arrays in Qt's
// binary JSON form, every byte string in them as base64url text:
//   envelope: [payload, signature over the payload (96 bytes), author key (32 bytes)]
//   payload:  [3, creation ms, expiration ms, project hash, salt, encrypted path, peer filter]
// The two times are decimal strings; the version is a JSON number.
//
//   QByteArray bytes = QuickShareTicket::generate(deviceKey, project, "/docs/plan.txt", expiry);
//   QuickShareTicket ticket = QuickShareTicket::deserialize(bytes, projectDatabase);  // throws
//   PeerKey author = QuickShareTicket::author(bytes);            // needs no project
//   PeerFilter readers = QuickShareTicket::peerFilter(bytes);    // needs no project
//
// A plain immutable value; the static functions keep no state and may run on
// any thread.
class QuickShareTicket {
public:
    // The payload's format version.
    static constexpr int formatVersion = 3;
    // The salt of the project hash.
    static constexpr unsigned saltBytes = 8;
    static constexpr unsigned projectHashBytes = 32;
    static constexpr double peerFilterFalsePositiveRate = 0.001;

    QuickShareTicket(const PeerKey& author, const QDateTime& creationDate, const QDateTime& expirationDate,
                     const QString& filePath, const QByteArray& projectUuid, const PeerFilter& peerFilter);

    PeerKey author() const { return _author; }
    QDateTime creationDate() const { return _creationDate; }
    QByteArray projectUuid() const { return _projectUuid; }
    QString filePath() const { return _filePath; }
    PeerFilter peerFilter() const { return _peerFilter; }

    // True when the expiration date lies strictly before now.
    bool isExpired(const QDateTime& now) const;

    // A ticket for the file of the project, valid until the expiration,
    // signed with the device key; its filter holds the device keys of the
    // project's active Observers, Participants and Administrators. Throws
    // what reading the project's access control or its content key throws
    // ("Content key required bot not set." without the key).
    static QByteArray generate(const PrivateKey& deviceKey, const QSharedPointer<Project>& project,
                               const QString& filePath, const QDateTime& expiration);

    // The full reader: checks the envelope and its signature, the payload's
    // version and times, finds the project among this device's projects and
    // decrypts the path. Throws RuntimeException "Invalid json document.",
    // "Invalid size byte array for public key", "Invalid signature public
    // key.", "Invalid signature.", "Invalid creation date.", "Invalid
    // expiration date.", "Project not found." or "Content key required bot
    // not set.", in that order of checks. A path that does not decrypt reads
    // as the empty path. The expiration is not checked here.
    static QuickShareTicket deserialize(const QByteArray& bytes, const ProjectDatabase& projectDatabase);
    // The verified author; checks the envelope only, with the same messages.
    static PeerKey author(const QByteArray& bytes);
    // The payload's peer filter (invalid when missing or malformed); checks
    // the envelope only, with the same messages.
    static PeerFilter peerFilter(const QByteArray& bytes);

private:
    PeerKey _author;
    QDateTime _creationDate;
    QDateTime _expirationDate;
    QString _filePath;
    QByteArray _projectUuid;
    PeerFilter _peerFilter;
};
