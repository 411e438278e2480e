/*
 * Packs one shared file of a project into a signed, self-describing byte string and reads it back.
 * generate() builds an inner array, signs its bytes and wraps them in an outer array; each static
 * reader starts with ticketOpenEnvelope(), so no payload is parsed before its signature has been
 * verified. deserialize() goes on to the payload and needs the local project database, while
 * author() and peerFilter() work from the bytes alone. The position of an entry in the two arrays
 * is its only label, so writer and readers must change together. Refusals found here leave as
 * RuntimeException through ticketRefuse().
 */
#include "Pylvan/WebShare/QuickShareTicket.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

// Qt's binary JSON is deprecated, but it is the ticket's wire form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QByteArray ticketBinaryJson(const QJsonArray& array)
{
    return QJsonDocument(array).toBinaryData();
}

// Null for bytes that are no valid binary JSON document.
QJsonDocument ticketParseBinaryJson(const QByteArray& bytes)
{
    return QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate);
}
#pragma GCC diagnostic pop

void ticketRefuse(const char* message)
{
    throw RuntimeException(QString::fromLatin1(message), {}, HERE);
}

// The payload bytes and the key that verifiably signed them.
struct TicketEnvelope {
    QByteArray payload;
    PeerKey author;
};

// The verification key is taken from the envelope itself, so success shows that the holder of that
// key signed the payload. Whether that author may share the project is not decided here.
TicketEnvelope ticketOpenEnvelope(const QByteArray& bytes)
{
    const QJsonDocument document = ticketParseBinaryJson(bytes);
    if (document.isNull() || document.isEmpty())
        ticketRefuse("Invalid json document.");
    // An object reads as an empty array, whose missing key fails below.
    const QJsonArray outer = document.array();
    // QJsonArray::at() past the end gives an undefined value and toString() of a non-string gives
    // an empty string, so short or mistyped envelopes need no length check: they end up as empty
    // bytes and fail in the key or signature checks.
    const PublicKey key = PublicKey::from(fromBase64Url(outer.at(2).toString()));
    if (!key.isValid())
        ticketRefuse("Invalid signature public key.");
    TicketEnvelope envelope;
    envelope.payload = fromBase64Url(outer.at(0).toString());
    if (!key.verify(envelope.payload, fromBase64Url(outer.at(1).toString())))
        ticketRefuse("Invalid signature.");
    envelope.author = key;
    return envelope;
}

// The time of a payload entry: a decimal string of milliseconds since the
// epoch and nothing else.
bool ticketReadTime(const QJsonValue& value, QDateTime& time)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return false;
    // toLongLong() would skip surrounding white space and QChar::isDigit() accepts digits of other
    // scripts, so the form is checked first: "-5" passes, " 5" and "5-" do not. A lone "+" passes
    // this loop and is refused by the conversion below.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && (c == '-' || c == '+')))
            return false;
    }
    bool ok = false;
    const qint64 milliseconds = text.toLongLong(&ok, 10);
    if (!ok)
        return false;
    // The output is written only on success; on a false return the caller's value is untouched.
    time = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
    return true;
}

} // namespace

// Takes the values as given and checks nothing; deserialize() gets here only after its own checks
// have passed.
QuickShareTicket::QuickShareTicket(const PeerKey& author, const QDateTime& creationDate,
                                   const QDateTime& expirationDate, const QString& filePath,
                                   const QByteArray& projectUuid, const PeerFilter& peerFilter)
    : _author(author),
      _creationDate(creationDate),
      _expirationDate(expirationDate),
      _filePath(filePath),
      _projectUuid(projectUuid),
      _peerFilter(peerFilter)
{
}

bool QuickShareTicket::isExpired(const QDateTime& now) const
{
    return _expirationDate < now;
}

QByteArray QuickShareTicket::generate(const PrivateKey& deviceKey, const QSharedPointer<Project>& project,
                                      const QString& filePath, const QDateTime& expiration)
{
    if (!project)
        ticketRefuse("Project not found.");
    // A fresh salt for each ticket keeps two tickets of the same project from showing the same
    // project hash. deserialize() must build its Hash with the same length and flag, or no project
    // would match.
    const QByteArray salt = EntropyPool::randomBytes(saltBytes);
    const QByteArray projectHash = Hash(salt, projectHashBytes, false).hash(project->uuid());
    const std::optional<SymmetricKey> contentKey = project->store().contentKey();
    if (!contentKey)
        ticketRefuse("Content key required bot not set.");

    // Facilitators and uninvited members are left out of the filter, as is a member whose device
    // key is not valid. An unknown role is logged and skipped too, so it narrows the filter but
    // does not stop the ticket from being made.
    Set<PeerKey> readers;
    for (const AccessControlListMember& member : project->accessControl().activeMembers()) {
        switch (member.role()) {
        case AccessControlListRole::Uninvited:
        case AccessControlListRole::Facilitator:
            break;
        case AccessControlListRole::Observer:
        case AccessControlListRole::Participant:
        case AccessControlListRole::Administrator: {
            const PublicKey device = member.deviceKey();
            if (device.isValid())
                readers.insert(PeerKey(device));
            break;
        }
        default:
            LOG_ERROR("Unhandled member role, assuming < observer.");
            break;
        }
    }

    // The order of the appends is the wire layout: deserialize() reads entries 0 to 6 by index,
    // and peerFilter() reads entry 6.
    QJsonArray inner;
    inner.append(formatVersion);
    inner.append(QString::number(QDateTime::currentMSecsSinceEpoch()));
    inner.append(QString::number(expiration.toUTC().toMSecsSinceEpoch()));
    inner.append(toBase64Url(projectHash));
    inner.append(toBase64Url(salt));
    inner.append(toBase64Url(contentKey->encrypt(filePath.toUtf8())));
    inner.append(toBase64Url(PeerFilter(readers, peerFilterFalsePositiveRate).serialize()));
    const QByteArray payload = ticketBinaryJson(inner);

    // The signature covers the raw payload bytes, not their base64url text, which is why the
    // reader decodes entry 0 before verifying it.
    QJsonArray outer;
    outer.append(toBase64Url(payload));
    outer.append(toBase64Url(deviceKey.sign(payload)));
    outer.append(toBase64Url(deviceKey.publicKey().encode()));
    return ticketBinaryJson(outer);
}

QuickShareTicket QuickShareTicket::deserialize(const QByteArray& bytes, const ProjectDatabase& projectDatabase)
{
    const TicketEnvelope envelope = ticketOpenEnvelope(bytes);
    const QJsonDocument document = ticketParseBinaryJson(envelope.payload);
    if (document.isNull() || document.isEmpty())
        ticketRefuse("Invalid json document.");
    const QJsonArray inner = document.array();
    // A missing or non-numeric version reads as -1 and is refused like any other version than 3.
    if (inner.at(0).toInt(-1) != formatVersion)
        ticketRefuse("Invalid json document.");
    QDateTime creation;
    if (!ticketReadTime(inner.at(1), creation))
        ticketRefuse("Invalid creation date.");
    QDateTime expiration;
    if (!ticketReadTime(inner.at(2), expiration))
        ticketRefuse("Invalid expiration date.");

    const QByteArray projectHash = fromBase64Url(inner.at(3).toString());
    const Hash hash(fromBase64Url(inner.at(4).toString()), projectHashBytes, false);
    QSharedPointer<Project> project;
    // The salted hash cannot be turned back into a uuid, so each local project's uuid is hashed
    // with the ticket's salt until one matches; the cost grows with the number of projects. A
    // match whose project() is null ends in the same refusal as no match.
    for (const ProjectDescriptor& descriptor : projectDatabase.projectDescriptors()) {
        if (hash.hash(descriptor.projectUuid()) == projectHash) {
            project = descriptor.project();
            break;
        }
    }
    if (!project)
        ticketRefuse("Project not found.");
    const std::optional<SymmetricKey> contentKey = project->store().contentKey();
    if (!contentKey)
        ticketRefuse("Content key required bot not set.");

    // A path that does not decrypt is the empty path, which names no file.
    QByteArray path = contentKey->decrypt(fromBase64Url(inner.at(5).toString()));
    // The path ends at its first zero byte, so the bytes of "/a.txt", a zero and "xyz" read as
    // "/a.txt".
    const int end = path.indexOf('\0');
    if (end >= 0)
        path.truncate(end);
    const PeerFilter filter = PeerFilter::deserialize(fromBase64Url(inner.at(6).toString()));
    return QuickShareTicket(envelope.author, creation, expiration, QString::fromUtf8(path), project->uuid(), filter);
}

PeerKey QuickShareTicket::author(const QByteArray& bytes)
{
    return ticketOpenEnvelope(bytes).author;
}

PeerFilter QuickShareTicket::peerFilter(const QByteArray& bytes)
{
    // Beyond the signature nothing in the payload is checked: bytes that do not parse give an
    // empty array, and the filter is then read from empty bytes.
    const TicketEnvelope envelope = ticketOpenEnvelope(bytes);
    const QJsonArray inner = ticketParseBinaryJson(envelope.payload).array();
    return PeerFilter::deserialize(fromBase64Url(inner.at(6).toString()));
}
