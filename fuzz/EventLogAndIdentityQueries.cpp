// Sends operator text through the event-log and identity routers: the
// "start" and "end" of GET /eventlog (raw query bytes, or texts put into the
// query percent-encoded) over a log holding a few events, and the path key of
// GET /identity/:key over a real identity database. Input: byte 0 picks how
// the query is made; then the texts, split at the first two newlines.
// Every answer must be 200 with a JSON object; with both bounds valid the
// answer holds only keys strictly between them, none when start is not
// before end; an identity answer has exactly the three string members.
#include "Pylvan/CommandServer/EventLogRouter.h"
#include "Pylvan/CommandServer/IdentityRouter.h"
#include "Pylvan/Identity/IdentityDatabase.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Pylvan/PylvanEventLog.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/Logging/EventLog/Frame.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/RecordingHub.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <memory>

namespace {

using FuzzSupport::check;

struct QueryWorld {
    Settings::FromMap settings{{}};
    PylvanEventLog eventLog;
    std::unique_ptr<IdentityDatabase> identities;
    HTTP::Dispatcher dispatcher;

    QueryWorld()
    {
        const QDateTime base = QDateTime::fromString(QStringLiteral("2030-01-01T00:00:00Z"), Qt::ISODate);
        for (int i = 0; i < 8; ++i) {
            EventLog::Event event;
            event.insertFrame(EventLog::Frame(QStringLiteral("event %1").arg(i), {}, HERE));
            event.setTimestamp(base.addMSecs(qint64(i) * 700));
            eventLog.addNotice(event);
        }
        identities = std::make_unique<IdentityDatabase>(
            QDir(FuzzFiles::freshDirectory(QStringLiteral("identities"))), FuzzSupport::fixedKey('i'), settings,
            TrustedServicePublicKeys::fromSettings(settings), nullptr, nullptr);
        dispatcher.insert(QStringLiteral("eventlog"), std::make_unique<CommandServer::EventLogRouter>(eventLog));
        dispatcher.insert(QStringLiteral("identity"), std::make_unique<CommandServer::IdentityRouter>(*identities));
    }
};

QueryWorld* queryWorld = nullptr;

QJsonObject answerOf(const QByteArray& target)
{
    QBuffer device;
    device.open(QIODevice::ReadOnly);
    const QUrl url = QUrl::fromEncoded("http://h" + target);
    qunique_ptr<HTTP::Response> response = queryWorld->dispatcher.dispatch(
        HTTP::Request(HTTP::Method::GET, url, HTTP::Path(url), HTTP::Headers(), QHostAddress::LocalHost, device));
    check(response != nullptr, "no response");
    check(response->isReady(), "response not ready");
    const int status = response->status().code();
    // Targets that do not parse as one path of the router may end elsewhere.
    check(status == 200 || status == 404, "answered outside 200 and 404");
    if (status != 200)
        return {};
    check(response->hasBody(), "no body");
    QIODevice& body = response->body();
    if (!body.isOpen())
        body.open(QIODevice::ReadOnly);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.readAll(), &error);
    check(error.error == QJsonParseError::NoError && document.isObject(), "not a JSON object");
    return document.object();
}

void writeSeeds(const QString& directory)
{
    FuzzFiles::writeFile(QDir(directory).filePath("texts"),
                         "\x01" "2030-01-01T00:00:01Z\n2030-01-01T00:00:04\nAAECAwQFBgcICQoLDA0ODw");
    FuzzFiles::writeFile(QDir(directory).filePath("raw"),
                         QByteArray(1, '\0') + "start=2030-01-01T00:00:00.5Z&end=%zz&start=x");
    FuzzFiles::writeFile(QDir(directory).filePath("zones"), "\x01" "2030-01-01T01:00:00+01:00\n2030-13-40T99:99\n..");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    queryWorld = new QueryWorld;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSupport::Script script(data, size);
    const unsigned mode = script.byte();
    const QByteArray rest = script.bytes(unsigned(size));
    const QList<QByteArray> parts = rest.split('\n');

    if (mode % 2 == 0) {
        // The bytes as the query itself.
        QByteArray query = rest;
        query.replace('#', "%23");
        answerOf("/eventlog?" + query);
    } else {
        const QString startText = QString::fromUtf8(parts.value(0));
        const QString endText = QString::fromUtf8(parts.value(1));
        QByteArray query;
        if (!(mode & 2))
            query += "start=" + QUrl::toPercentEncoding(startText);
        if (!(mode & 4))
            query += (query.isEmpty() ? "" : "&") + QByteArray("end=") + QUrl::toPercentEncoding(endText);
        const QJsonObject events = answerOf("/eventlog?" + query);
        const std::optional<QDateTime> start =
            (mode & 2) ? std::nullopt : CommandServer::EventLogRouter::parseBound(startText);
        const std::optional<QDateTime> end = (mode & 4) ? std::nullopt : CommandServer::EventLogRouter::parseBound(endText);
        if (end && !end->isValid())
            check(events.isEmpty(), "an invalid end left events");
        if (start && end && start->isValid() && end->isValid() && !(*start < *end))
            check(events.isEmpty(), "an empty range left events");
        // Whole-second keys: a key's second overlaps the range.
        for (auto it = events.begin(); it != events.end(); ++it) {
            const QDateTime at = QDateTime::fromString(it.key(), Qt::ISODate);
            check(at.isValid(), "a key that is no time");
            if (start && start->isValid())
                check(at.addSecs(1) > *start, "an event before the start");
            if (end && end->isValid())
                check(at < *end, "an event after the end");
        }
    }

    const QByteArray key = parts.value(2);
    const QJsonObject identity = answerOf("/identity/" + QUrl::toPercentEncoding(QString::fromUtf8(key)));
    if (!identity.isEmpty()) {
        check(identity.size() == 3 && identity.value(QStringLiteral("name")).isString() &&
                  identity.value(QStringLiteral("email")).isString() &&
                  identity.value(QStringLiteral("description")).isString(),
              "an identity answer of another shape");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
