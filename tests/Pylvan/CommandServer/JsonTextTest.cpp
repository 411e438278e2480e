/*
 * Checks that CommandServer::JsonText::stringArray writes a list of strings byte for byte as Qt
 * does, by building the same list as a QJsonArray and comparing the two texts.
 */
#include "Pylvan/CommandServer/JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace JsonTextTestLocal {

namespace {

QByteArray jsonTextReference(const std::vector<QString>& members)
{
    QJsonArray array;
    for (const QString& member : members)
        array.append(member);
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

// The text is QJsonDocument's, byte for byte, for lists written directly and
// for those with a member that needs escaping or is not ASCII.
TEST(JsonTextTest, StringArrayIsTheIndentedDocument)
{
    std::vector<QString> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(QStringLiteral("Xb2kLqv9JdR4yFw8cT1nPz6sHm0aUe3g-_%1").arg(i));
    // The first case has no member and the second has one empty member, which are different texts.
    // Plain members stand before and after one that needs escaping, so either order is met.
    const std::vector<std::vector<QString>> cases{
        {},
        {QString()},
        {QStringLiteral("a")},
        {QStringLiteral("AAECAwQFBgcICQoLDA0ODw"), QStringLiteral("x y ~ {} [] / :")},
        many,
        {QStringLiteral("plain"), QStringLiteral("quote \" inside")},
        {QStringLiteral("back\\slash"), QStringLiteral("plain")},
        {QStringLiteral("tab\tand line\nfeed"), QString(QChar(0x1f))},
        {QStringLiteral("delete \x7f")},
        {QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xe2\x80\xa8 separator")},
    };
    for (const std::vector<QString>& members : cases) {
        // front() on an empty vector is undefined, so emptiness is tested first.
        SCOPED_TRACE(members.empty() ? std::string("empty") : members.front().toStdString());
        EXPECT_EQ(CommandServer::JsonText::stringArray(members), jsonTextReference(members));
    }
}

} // namespace

} // namespace JsonTextTestLocal
