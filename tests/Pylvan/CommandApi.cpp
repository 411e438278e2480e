/*
 * Calls the command API of a test's daemons by running curl in the daemon's network namespace. One
 * method builds the command line, passes request and answer through numbered files and returns the
 * status and body; the others are built on it and turn an answer into a state, a list, a yes or
 * no, or a checked registration.
 */
#include "CommandApi.h"

#include "CommandServer/DaemonShell.h"
#include "Daemon.h"
#include "RealmStandIn.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <utility>

namespace DaemonSupport {

CommandApi::CommandApi(const QString& password, const QString& directory,
                       std::function<Place(const QString& name)> place)
    : _password(password), _directory(directory), _place(std::move(place))
{
}

Answer CommandApi::call(const QString& name, const QString& method, const QString& target, const QByteArray& body)
{
    // A new number for each call, so a failed curl cannot leave an older answer to be read as this
    // one. The count is per object: two objects sharing a directory would use the same names.
    const QString stem = QDir(_directory).filePath(QStringLiteral("call-%1").arg(++_calls));
    QString data;
    // Null and empty differ here: an empty body that is not null is still sent, with its content
    // type.
    if (!body.isNull()) {
        // The file is closed at the end of this block, so its bytes are written out before curl
        // reads them.
        QFile file(stem + ".body");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(body) == body.size())
            << file.fileName().toStdString();
        data = QStringLiteral("-H 'Content-Type: application/json' --data-binary '@%1.body' ").arg(stem);
    }
    const Place place = _place(name);
    // The first four markers are filled in one step, then the port takes %5 and the target %6. The
    // status goes to standard output, apart from the body, which goes to the answer file.
    const ApiTest::ShellResult result = ApiTest::shellIn(
        place.namespaceOf, QStringLiteral("curl -s -m 60 -u 'admin:%1' -X %2 %3-o '%4.answer' -w '%{http_code}' "
                                          "'http://127.0.0.1:%5%6'")
                               .arg(_password, method, data, stem)
                               .arg(place.port)
                               .arg(target));
    Answer answer;
    answer.status = result.out.trimmed().toInt();
    QFile file(stem + ".answer");
    if (file.open(QIODevice::ReadOnly))
        answer.body = file.readAll();
    return answer;
}

QString CommandApi::stateOf(const QString& name, const QString& uuid)
{
    const Answer answer = call(name, "GET", "/projects/" + uuid + "/state");
    return answer.status == 200 ? answer.json().object().value("state").toString() : QString();
}

QJsonArray CommandApi::headsOf(const QString& name, const QString& uuid)
{
    const Answer answer = call(name, "GET", "/projects/" + uuid);
    return answer.status == 200 ? answer.json().object().value("head_versions").toArray() : QJsonArray();
}

bool CommandApi::downloadsDone(const QString& name, const QString& uuid)
{
    const Answer answer = call(name, "GET", "/projects/" + uuid + "/downloads");
    // The status has to be checked: the body of a failed call would also give an empty array and
    // pass for finished.
    return answer.status == 200 && answer.json().object().value("downloads").toArray().isEmpty();
}

void CommandApi::registerAtRealm(const QString& name, RealmStandIn& realm, const Node& node)
{
    const QByteArray body = QJsonDocument(QJsonObject{{"realm_key", realm.key()},
                                                      {"peer_certificate", realm.certificate()}})
                                .toJson(QJsonDocument::Compact);
    const Answer answer = call(name, "PUT", "/realm/register", body);
    // A refused registration returns here, without waiting for a call the realm would not get.
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString() << node.log().toStdString();
    EXPECT_TRUE(realm.waitForCalls("RegisterPersistentPeer", node.key(), 1)) << realm.output().toStdString();
}

} // namespace DaemonSupport
