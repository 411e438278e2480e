/*
 * Judges a JSON store template without making the store, and answers with a sentence about the
 * first problem found, or an empty string when there is none. There are three separate questions:
 * whether the template is valid, whether it would keep content in memory only, and whether it sets
 * members that have no effect. Each is answered by a walk that descends into the children of a
 * Partition with a growing depth, and two of them carry the path of the current template for their
 * messages. The last two questions read wrongly typed members as empty, so they rely on problem()
 * to report malformed templates.
 */
#include "Pylvan/ProjectDatabase/StoreTemplateCheck.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/PartitionFactory.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/Swift/Credentials.h"
#include "Wemba/Util/Aws/AWSProvider.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

#include <cmath>

namespace {

// Partitions of partitions: deeper than this no template goes.
constexpr int storeTemplateMaxDepth = 8;

// Extends the path shown in messages: "type" at the top stays "type", and inside the second child
// it becomes "children[1].type".
QString memberName(const QString& where, const QString& name)
{
    return where.isEmpty() ? name : where + QLatin1Char('.') + name;
}

QString quoted(const QString& where, const QString& name)
{
    return QLatin1Char('"') + memberName(where, name) + QLatin1Char('"');
}

// A member that must be a string that is not empty.
QString textProblem(const QJsonObject& object, const QString& where, const QString& name, bool mayBeEmpty)
{
    if (!object.contains(name))
        return QStringLiteral("The store template has no %1").arg(quoted(where, name));
    // A member set to null is present, so it is reported as not a string rather than as absent.
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return QStringLiteral("The store template's %1 is not a string").arg(quoted(where, name));
    if (!mayBeEmpty && value.toString().isEmpty())
        return QStringLiteral("The store template's %1 is empty").arg(quoted(where, name));
    return QString();
}

bool isWebUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

QString StoreTemplateCheck::problem(const QJsonObject& storeTemplate, const StoreFactory& factory)
{
    if (storeTemplate.isEmpty())
        return QStringLiteral("The store template is empty");
    // The search comes first and covers the whole template, including members that no later check
    // looks at.
    const QString nul = nulPlace(storeTemplate, QString(), 0);
    // The path itself holds the NUL when it was found in a member's name, so it is made visible as
    // \0 before it goes into the message.
    if (!nul.isEmpty())
        return QStringLiteral("The store template holds a NUL character in \"%1\"")
            .arg(QString(nul).replace(QChar(0), QLatin1String("\\0")));
    return problemAt(storeTemplate, factory, 0, QString());
}

// Searches depth first and returns the path of the first NUL, for example "children[0].type". An
// empty result means there is none, which is why a string whose path is empty, such as a top-level
// member named "", is reported as "(value)".
QString StoreTemplateCheck::nulPlace(const QJsonValue& value, const QString& where, int depth)
{
    if (value.isString())
        return value.toString().contains(QChar(0)) ? (where.isEmpty() ? QStringLiteral("(value)") : where)
                                                   : QString();
    // The JSON reader nests no deeper than this either.
    if (depth > 1024)
        return QString();
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString name = memberName(where, it.key());
            // Names are checked as well as values, and before the value, so the path ends at the
            // offending name.
            if (it.key().contains(QChar(0)))
                return name;
            const QString inner = nulPlace(it.value(), name, depth + 1);
            if (!inner.isEmpty())
                return inner;
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            // An index is appended without a dot, so memberName() is not used here.
            const QString inner = nulPlace(array.at(i), QStringLiteral("%1[%2]").arg(where).arg(i), depth + 1);
            if (!inner.isEmpty())
                return inner;
        }
    }
    return QString();
}

// The checks run from general to specific: depth, type, members common to the types, then the
// rules of the one type. The later steps count on a type that is a non-empty string and known to
// the factory.
QString StoreTemplateCheck::problemAt(const QJsonObject& storeTemplate, const StoreFactory& factory, int depth,
                                      const QString& where)
{
    // The outermost template has depth 0, so templates at depth 8 still pass and one at depth 9 is
    // refused. This also bounds the recursion through partitionProblem().
    if (depth > storeTemplateMaxDepth)
        return QStringLiteral("The store template nests more than %1 stores deep").arg(storeTemplateMaxDepth);
    const QString typeProblem = textProblem(storeTemplate, where, QStringLiteral("type"), false);
    if (!typeProblem.isEmpty())
        return typeProblem;
    const QString type = storeTemplate.value(QStringLiteral("type")).toString();
    try {
        // The returned factory is not used; the call is made for its exception, whose message
        // becomes the answer.
        factory.getFactory(type);
    } catch (const RuntimeException& e) {
        return e.message();
    }
    // The comparisons below ignore case, so "partition" and "Partition" are held to the same
    // rules.
    const QString upper = type.toUpper();

    // Each factory's own rules for what it is given, as far as they can be
    // judged without making the store.
    if (upper == QLatin1String("DARA")) {
        // Dara is the exception to that: "dara" is refused. An exact "Dara" is accepted at once,
        // without the version and storage limit checks below.
        if (type != QLatin1String("Dara"))
            return QStringLiteral("A Dara store template must name its type \"Dara\"");
        return QString();
    }
    // Refused here although the factory lookup let the type through.
    if (upper == QLatin1String("TESTTHROW"))
        return QStringLiteral("No store of type %1 can be created").arg(type);
    if (storeTemplate.contains(QStringLiteral("version")))
        return QStringLiteral("The store template's %1 is not supported").arg(quoted(where, QStringLiteral("version")));
    try {
        // Called for its exception too, but here the message is replaced by one that names the
        // member with its path.
        KeyValueFactory::getStorageLimit(storeTemplate);
    } catch (const RuntimeException&) {
        return QStringLiteral("The store template's %1 is not a whole number of bytes written as a string")
            .arg(quoted(where, QStringLiteral("storageLimit")));
    }
    if (upper == QLatin1String("PARTITION"))
        return partitionProblem(storeTemplate, factory, depth, where);
    if (upper == QLatin1String("S3"))
        return s3Problem(storeTemplate);
    if (upper == QLatin1String("SWIFT"))
        return swiftProblem(storeTemplate);
    // Forest, Memory, MemoryAsync: the type is all they need.
    return QString();
}

QString StoreTemplateCheck::transientProblem(const QJsonObject& storeTemplate)
{
    return transientProblemAt(storeTemplate, 0);
}

// One memory store anywhere makes the whole template transient: a Partition with a Forest and a
// Memory child is reported because of the Memory child.
QString StoreTemplateCheck::transientProblemAt(const QJsonObject& storeTemplate, int depth)
{
    // No answer is given below this depth, as problem() already refuses such a template.
    if (depth > storeTemplateMaxDepth)
        return QString();
    const QString type = storeTemplate.value(QStringLiteral("type")).toString();
    const QString upper = type.toUpper();
    if (upper == QLatin1String("MEMORY") || upper == QLatin1String("MEMORYASYNC"))
        return QStringLiteral("A %1 store keeps its content in memory only, so it is lost when the daemon stops; "
                              "a project's content store must keep it on disk or on a server")
            .arg(type);
    if (upper == QLatin1String("PARTITION")) {
        // A missing or wrongly typed "children" gives an empty array, and a child that is no
        // object gives an empty type; both pass here without a report.
        const QJsonArray children = storeTemplate.value(QStringLiteral("children")).toArray();
        for (const QJsonValue& child : children) {
            const QString problem = transientProblemAt(child.toObject(), depth + 1);
            if (!problem.isEmpty())
                return problem;
        }
    }
    return QString();
}

QString StoreTemplateCheck::ignoredMember(const QJsonObject& storeTemplate)
{
    return ignoredMemberAt(storeTemplate, 0, QString());
}

// Finds members that problemAt() lets pass without a word although they change nothing. A
// template's own members are reported before those of its children, and those special to its type
// before the shared ones.
QString StoreTemplateCheck::ignoredMemberAt(const QJsonObject& storeTemplate, int depth, const QString& where)
{
    if (depth > storeTemplateMaxDepth)
        return QString();
    const QString upper = storeTemplate.value(QStringLiteral("type")).toString().toUpper();
    if (upper == QLatin1String("SWIFT") && storeTemplate.contains(QStringLiteral("container")))
        return QStringLiteral("The store template's %1 is not used: every project's content store is made with a "
                              "Swift container of its own, which no other store shares")
            .arg(quoted(where, QStringLiteral("container")));
    if (upper == QLatin1String("S3")) {
        for (const QString& name : {QStringLiteral("bucket"), QStringLiteral("prefix")}) {
            if (storeTemplate.contains(name))
                return QStringLiteral("The store template's %1 is not used: the S3 bucket is named after the "
                                      "device's key, and every project's content store is made with a prefix of "
                                      "its own, which no other store shares")
                    .arg(quoted(where, name));
        }
    }
    // "uuid" is reported for every type, a Partition included. The other two are added for Swift
    // and S3 alone, so "credentials" in a Forest template is not reported.
    QStringList stored{QStringLiteral("uuid")};
    if (upper == QLatin1String("SWIFT") || upper == QLatin1String("S3"))
        stored << QStringLiteral("credentials") << QStringLiteral("key_encoding");
    for (const QString& name : stored) {
        if (storeTemplate.contains(name))
            return QStringLiteral("The store template's %1 is not used: it belongs to the \"store.json\" of a store "
                                  "already made, and every project's content store is made with its own")
                .arg(quoted(where, name));
    }
    if (upper == QLatin1String("PARTITION")) {
        const QJsonArray children = storeTemplate.value(QStringLiteral("children")).toArray();
        for (int i = 0; i < children.size(); ++i) {
            // The child's path goes along, so a uuid in the second child is reported as
            // "children[1].uuid".
            const QString problem =
                ignoredMemberAt(children.at(i).toObject(), depth + 1,
                                QStringLiteral("%1[%2]").arg(memberName(where, QStringLiteral("children"))).arg(i));
            if (!problem.isEmpty())
                return problem;
        }
    }
    return QString();
}

// Checks the count, then that the array matches it, then each child through problemAt(), which
// comes back here for a nested Partition.
QString StoreTemplateCheck::partitionProblem(const QJsonObject& storeTemplate, const StoreFactory& factory,
                                             int depth, const QString& where)
{
    const QString countName = quoted(where, QStringLiteral("childCount"));
    const QString childrenName = quoted(where, QStringLiteral("children"));
    if (!storeTemplate.contains(QStringLiteral("childCount")) || !storeTemplate.contains(QStringLiteral("children")))
        return QStringLiteral("A Partition store template needs %1 and %2").arg(countName, childrenName);
    const QJsonValue count = storeTemplate.value(QStringLiteral("childCount"));
    const double number = count.toDouble();
    if (!count.isDouble() || !std::isfinite(number) || number != std::floor(number) || number < 1 ||
        number > PartitionFactory::maxChildCount)
        return QStringLiteral("The store template's %1 is not a whole number from 1 to %2")
            .arg(countName)
            .arg(PartitionFactory::maxChildCount);
    const QJsonValue childrenValue = storeTemplate.value(QStringLiteral("children"));
    const QJsonArray children = childrenValue.toArray();
    // The two must agree: a childCount of 3 with two children is refused. The count is known to be
    // whole and in range by now, so the cast in the message is exact.
    if (!childrenValue.isArray() || double(children.size()) != number)
        return QStringLiteral("The store template's %1 is not an array of %2 store templates")
            .arg(childrenName)
            .arg(qint64(number));
    for (int i = 0; i < children.size(); ++i) {
        const QString childName = QStringLiteral("%1[%2]").arg(memberName(where, QStringLiteral("children"))).arg(i);
        if (!children.at(i).isObject())
            return QStringLiteral("The store template's \"%1\" is not an object").arg(childName);
        // Each level adds to the path, so a fault two partitions down is named like
        // "children[0].children[2].type".
        const QString problem = problemAt(children.at(i).toObject(), factory, depth + 1, childName);
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

QString StoreTemplateCheck::s3Problem(const QJsonObject& storeTemplate)
{
    // Serves both as the member's name and as the path of the members inside it, giving names such
    // as "account_details.host".
    const QString where = QStringLiteral("account_details");
    const QJsonValue accountValue = storeTemplate.value(where);
    if (!accountValue.isObject())
        return QStringLiteral("An S3 store template needs \"%1\" as an object").arg(where);
    const QJsonObject account = accountValue.toObject();
    // problemAt() looks for a version beside the type; this one is inside the account details and
    // needs a check of its own.
    if (account.contains(QStringLiteral("version")))
        return QStringLiteral("The store template's %1 is not supported").arg(quoted(where, QStringLiteral("version")));
    // All five must be non-empty strings, and the first that fails in this order is reported. The
    // conversions below can then read them without checking again.
    for (const char* name : {"access_key", "secret_key", "end_point", "host", "provider"}) {
        const QString problem = textProblem(account, where, QLatin1String(name), false);
        if (!problem.isEmpty())
            return problem;
    }
    try {
        // Both the provider's name and the credentials are parsed just to see whether they throw.
        // The results are dropped, and a refusal is passed on with the reason it gave.
        Aws::fromString(account.value(QStringLiteral("provider")).toString());
        const AwsCredentials credentials(accountValue);
        (void)credentials;
    } catch (const RuntimeException& e) {
        return QStringLiteral("The store template's S3 account details are refused: ") + e.message();
    }
    // The rule comes from S3Client itself, so the template is held to the client's own idea of an
    // end point instead of isWebUrl().
    if (!S3Client::isSafeEndPoint(account.value(QStringLiteral("end_point")).toString().toLatin1()))
        return QStringLiteral("The store template's %1 is not an http or https address with a host and no query")
            .arg(quoted(where, QStringLiteral("end_point")));
    return QString();
}

QString StoreTemplateCheck::swiftProblem(const QJsonObject& storeTemplate)
{
    // Swift keeps its account members directly in the template, not in an object of their own as
    // S3 does, so the path is empty.
    for (const char* name : {"AuthURL", "username", "password"}) {
        const QString problem = textProblem(storeTemplate, QString(), QLatin1String(name), false);
        if (!problem.isEmpty())
            return problem;
    }
    // This member must be present and a string, but it may be empty: "" passes, while leaving it
    // out is a problem.
    const QString problem = textProblem(storeTemplate, QString(), QStringLiteral("tennant"), true);
    if (!problem.isEmpty())
        return problem;
    try {
        // Built and dropped, as with S3: what counts is whether the constructor throws.
        const Swift::Credentials credentials(storeTemplate);
        (void)credentials;
    } catch (const RuntimeException& e) {
        return QStringLiteral("The store template's Swift credentials are refused: ") + e.message();
    }
    // AuthURL is known to be a non-empty string here; this refuses one without a scheme or host,
    // or with a scheme other than http and https.
    if (!isWebUrl(storeTemplate.value(QStringLiteral("AuthURL")).toString()))
        return QStringLiteral("The store template's \"AuthURL\" is not an http or https address with a host");
    return QString();
}
