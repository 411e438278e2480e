/*
 * Pins the text form of records, which names the class and then each field with its value. It
 * covers numbers, bytes, null values, nested records, sets and lists, and fields whose content
 * must not appear.
 */
#include "TestRecords.h"

#include "Wemba/Model/ModelToString.h"
#include "Wemba/Util/PrettyPrint.h"

#include <gtest/gtest.h>

// user and Password have the same type, so hiding can only go by the field name. The mixed
// capitals check that case doesn't matter.
#define SECRET_FIELDS(F) \
    F(user, QString)     \
    F(Password, QString) \
    F(passPhrase, QByteArray)
class Secret : public Record<Secret> {
    WEMBA_RECORD(Secret, SECRET_FIELDS)
};
// Must stand outside any namespace and before the type is first used in a QVariant.
Q_DECLARE_METATYPE(Secret)
WEMBA_RECORD_DEFINE(Secret, "1234567890abcdef1234567890abcdef")

namespace ModelToStringTestLocal {

TEST(ModelToString, Texts)
{
    // Bytes appear as hex and again as text, with a dot for each unprintable byte.
    EXPECT_EQ(ModelToString::convert(Extension("ab", QByteArray::fromHex("0102"), 1)),
              "Extension(name: \"ab\", value: 0102 \"..\", mandatory: +1 0x0000000000000001)");
    EXPECT_EQ(ModelToString::convert(Nothing()), "Nothing()");
    EXPECT_EQ(ModelToString::convert(ModelObject()), "ModelObject()");

    Secret secret;
    secret.user("me").Password("hunter2").passPhrase("words");
    EXPECT_EQ(ModelToString::convert(secret),
              "Secret(user: \"me\", Password: \u226Ahidden\u226B, passPhrase: \u226Ahidden\u226B)");

    // Color(7) has no name and prints as invalid.
    Everything e;
    e.color(Color(7))
        .inner(Inner(5))
        .innerList(List<Inner>{Inner(5), Inner(6)})
        .stringList(List<QString>{"x", "y"})
        .byteSet(Set<QByteArray>{"b", "a"});
    const QString text = ModelToString::convert(e);
    EXPECT_TRUE(text.startsWith("Everything(integer: 0 0x0000000000000000, text: null of QString, bytes: null of "
                                "QByteArray, when: null of QDateTime, ")) << text.toStdString();
    // The two equal Inner(5) records are written out once, labelled 0, and the list refers back
    // with an arrow and that number. The byte set prints in sorted order.
    EXPECT_TRUE(text.contains("color: \u226Ainvalid\u226B, inner: Inner:0(value: +5 0x0000000000000005), either: "
                              "ModelObject(), byteSet: {61 \"a\"62 \"b\"}, innerList: [\u21920Inner(value: +6 "
                              "0x0000000000000006)], innerSet: {}, stringList: [\"x\"\"y\"]"))
        << text.toStdString();
    e.color(Color::Green);
    EXPECT_TRUE(ModelToString::convert(e).contains("color: Green,"));
}

TEST(ModelToString, PrettyPrintShowsRecordsAsText)
{
    EXPECT_EQ(prettyPrint(QVariant(Inner(1))), "Inner(value: +1 0x0000000000000001)");
    EXPECT_EQ(prettyPrint(QVariantList{QVariant(Nothing())}), "[Nothing()]");
}

} // namespace ModelToStringTestLocal
