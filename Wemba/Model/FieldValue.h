/*
 * Gives each kind of declared field type the same group of static functions, so that generic code
 * can store, convert, compare, visit and hash a field without knowing its kind. The compiler picks
 * the specialisation from the declared type; sets and lists then pass each element on to the
 * FieldValue of their element type. Values coming in from a QVariant go through fromVariant, which
 * returns false for a variant it cannot take and then leaves its output as it was. No
 * specialisation keeps state of its own.
 */
#pragma once

#include "Wemba/Model/ByteArrayInfo.h"
#include "Wemba/Model/Compare.h"
#include "Wemba/Model/ElementOps.h"
#include "Wemba/Model/DateTimeInfo.h"
#include "Wemba/Model/FieldInfo.h"
#include "Wemba/Model/IntegerInfo.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/ModelEnumInfo.h"
#include "Wemba/Model/ModelObject.h"
#include "Wemba/Model/ModelVisitor.h"
#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/SimpleHash.h"
#include "Wemba/Model/StringInfo.h"
#include "Wemba/Model/Union.h"
#include "Wemba/Model/UnionInfo.h"
#include "Wemba/Util/Enum.h"

#include <QDateTime>
#include <QVariant>

#include <type_traits>
#include <vector>

// What a record does with a field value of one kind: its storage and default,
// its type information, the QVariant bridge, comparison, the visit and the
// simple hash. Declared types are qint64, an enum, QString, QByteArray,
// QDateTime, a record class, Union<R...>, Set<E> and List<E>.
//
// (Declared only for those kinds.)
template <typename T, typename = void>
struct FieldValue;

// The plain value kinds below take the same arguments as the nested ones, although they ignore the
// type name in elementInfo, and most have no use for the Equals argument of compare.
template <>
struct FieldValue<qint64> {
    using Storage = qint64;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return 0; }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(IntegerInfo()); }
    static QVariant toVariant(qint64 value) { return QVariant(qlonglong(value)); }
    static bool fromVariant(const QVariant& v, qint64& out)
    {
        // canConvert judges the type of the variant and not its content: a string passes, and
        // toLongLong then gives 0 if the text is not a number.
        if (!v.canConvert<qlonglong>())
            return false;
        out = v.toLongLong();
        return true;
    }
    // Two comparisons instead of a subtraction, whose result could overflow. For 2 and 5 the
    // answer is -1, for 5 and 2 it is 1, and for equal values 0.
    static int compare(qint64 a, qint64 b, ModelObject::Equals*) { return a < b ? -1 : (b < a ? 1 : 0); }
    static bool less(qint64 a, qint64 b) { return a < b; }
    static void visit(ModelVisitor& visitor, qint64 value) { visitor.visitInteger(value); }
    static void feed(SimpleHash& hash, qint64 value) { hash.feed(value); }
};

template <>
struct FieldValue<QString> {
    using Storage = QString;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return QString(); }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(StringInfo()); }
    static QVariant toVariant(const QString& value) { return QVariant(value); }
    static bool fromVariant(const QVariant& v, QString& out)
    {
        if (!v.canConvert<QString>())
            return false;
        out = v.toString();
        return true;
    }
    static int compare(const QString& a, const QString& b, ModelObject::Equals*) { return cmp<QString>(a, b); }
    static bool less(const QString& a, const QString& b) { return a < b; }
    static void visit(ModelVisitor& visitor, const QString& value) { visitor.visitString(value); }
    static void feed(SimpleHash& hash, const QString& value) { hash.feed(value); }
};

template <>
struct FieldValue<QByteArray> {
    using Storage = QByteArray;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return QByteArray(); }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(ByteArrayInfo()); }
    static QVariant toVariant(const QByteArray& value) { return QVariant(value); }
    static bool fromVariant(const QVariant& v, QByteArray& out)
    {
        if (!v.canConvert<QByteArray>())
            return false;
        out = v.toByteArray();
        return true;
    }
    static int compare(const QByteArray& a, const QByteArray& b, ModelObject::Equals*)
    {
        return cmp<QByteArray>(a, b);
    }
    static bool less(const QByteArray& a, const QByteArray& b) { return a < b; }
    static void visit(ModelVisitor& visitor, const QByteArray& value) { visitor.visitByteArray(value); }
    static void feed(SimpleHash& hash, const QByteArray& value) { hash.feed(value); }
};

template <>
struct FieldValue<QDateTime> {
    using Storage = QDateTime;
    static constexpr FieldRank rank = FieldRank::Single;
    // An invalid date-time that is marked as UTC; a plain QDateTime() would be marked as local
    // time.
    static Storage defaultValue() { return QDateTime(QDate(), QTime(), Qt::UTC); }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(DateTimeInfo()); }
    static QVariant toVariant(const QDateTime& value) { return QVariant(value); }
    static bool fromVariant(const QVariant& v, QDateTime& out)
    {
        if (!v.canConvert<QDateTime>())
            return false;
        out = v.toDateTime();
        return true;
    }
    static int compare(const QDateTime& a, const QDateTime& b, ModelObject::Equals* visited)
    {
        // Lists compare their elements through ElementOps too, so date-times order alike as a
        // field and inside a list.
        return ElementOps<QDateTime>::compare(a, b, visited);
    }
    static void visit(ModelVisitor& visitor, const QDateTime& value) { visitor.visitDateTime(value); }
    static void feed(SimpleHash& hash, const QDateTime& value) { hash.feed(value); }
};

// Enums are stored as their value, which is the position of their name in
// Enum::names<E>().
template <typename E>
struct FieldValue<E, std::enable_if_t<std::is_enum<E>::value>> {
    using Storage = E;
    static constexpr FieldRank rank = FieldRank::Single;
    // Value 0 is the first entry of Enum::names<E>().
    static Storage defaultValue() { return E(0); }
    // The type name has to come from the caller, because Enum::names<E>() supplies only the names
    // of the values.
    static QVariant elementInfo(const QString& typeName)
    {
        const QStringList& names = Enum::names<E>();
        return QVariant::fromValue(ModelEnumInfo(typeName, std::vector<QString>(names.begin(), names.end())));
    }
    static QVariant toVariant(E value) { return QVariant::fromValue(value); }
    static bool fromVariant(const QVariant& v, E& out)
    {
        // A variant that holds this very enum is read directly. Other variants take the way
        // through uint below, where 2 becomes the enumerator with value 2.
        if (v.userType() == qMetaTypeId<E>()) {
            out = v.value<E>();
            return true;
        }
        if (!v.canConvert<uint>())
            return false;
        out = static_cast<E>(v.toUInt());
        return true;
    }
    // Comparison, visit and hash all use this unsigned number, so values order by their position
    // in the list of names.
    static unsigned number(E value) { return static_cast<unsigned>(value); }
    static int compare(E a, E b, ModelObject::Equals*)
    {
        return number(a) < number(b) ? -1 : (number(b) < number(a) ? 1 : 0);
    }
    static bool less(E a, E b) { return number(a) < number(b); }
    static void visit(ModelVisitor& visitor, E value) { visitor.visitEnum(number(value)); }
    // The cast selects the qint64 overload of feed, so an enum value of 2 is fed just like the
    // integer 2.
    static void feed(SimpleHash& hash, E value) { hash.feed(static_cast<qint64>(number(value))); }
};

// Shared by nested records and unions.
struct RecordFieldValue {
    static QVariant toVariant(const ModelObject& value) { return QVariant(value); }
    static int compare(const ModelObject& a, const ModelObject& b, ModelObject::Equals* visited)
    {
        // Hands visited on, so that the nested comparison works with the same state as the one
        // around it.
        return a.compare(b, visited);
    }
    // Starts a comparison of its own, hence no visited argument.
    static bool less(const ModelObject& a, const ModelObject& b) { return a.compare(b) < 0; }
    static void feed(SimpleHash& hash, const ModelObject& value) { hash.feed(value); }

    // A variant holding an R shares its Data; other convertible values are
    // converted by Qt, and a conversion that yields nothing gives R().
    template <typename R>
    static bool fromVariant(const QVariant& v, ModelObject& out)
    {
        if (v.userType() == R::Type) {
            out = ModelObject::fromQVariant(v);
            return true;
        }
        if (!v.canConvert(R::Type))
            return false;
        // convert changes a variant in place and v is const, so the conversion works on a copy.
        QVariant converted(v);
        if (converted.convert(R::Type) && converted.userType() == R::Type)
            out = ModelObject::fromQVariant(converted);
        else
            out = R();
        return true;
    }
};

// Chosen for classes derived from ModelObject. ModelObject itself is excluded because it stands
// for no particular record type; it serves as the storage of unions.
template <typename R>
struct FieldValue<R, std::enable_if_t<std::is_base_of<ModelObject, R>::value && !std::is_same<ModelObject, R>::value>>
    : RecordFieldValue {
    using Storage = R;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return R(); }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(R::objectInfo()); }
    static bool fromVariant(const QVariant& v, R& out)
    {
        ModelObject record;
        if (!RecordFieldValue::fromVariant<R>(v, record))
            return false;
        // The helper writes to a ModelObject, so the result is assigned through the base part of
        // out. That keeps the type right, since the helper delivers either a value read from a
        // variant of type R or a fresh R().
        static_cast<ModelObject&>(out) = record;
        return true;
    }
    static void visit(ModelVisitor& visitor, const R& value) { visitor.visitObject(value); }
};

// The field is held as a plain ModelObject because its alternatives are different classes; the
// untyped empty record stands for no value.
template <typename... Records>
struct FieldValue<Union<Records...>> : RecordFieldValue {
    using Storage = ModelObject;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return ModelObject(); }
    static QVariant elementInfo(const QString& typeName)
    {
        // One ObjectInfo for each alternative, in declared order.
        return QVariant::fromValue(UnionInfo(typeName, List<ObjectInfo>{Records::objectInfo()...}));
    }
    // The alternatives in declared order; then the untyped empty record for no value.
    static bool fromVariant(const QVariant& v, ModelObject& out)
    {
        // The elements of a braced list are evaluated from left to right, and the || skips the
        // remaining attempts once one has succeeded. For Union<A, B> and a variant holding a B, A
        // is tried first and takes the value if Qt can convert B to A; otherwise B takes it. The
        // order of the alternatives therefore matters when a variant converts to more than one.
        bool stored = false;
        (void)std::initializer_list<bool>{
            (stored = stored || RecordFieldValue::fromVariant<Records>(v, out))...};
        if (stored)
            return true;
        if (v.userType() == ModelObject::Type) {
            const ModelObject value = ModelObject::fromQVariant(v);
            // Only a value equal to the empty record is accepted here. Anything else of this type
            // falls through to false, and out stays as it was.
            if (value == ModelObject()) {
                out = value;
                return true;
            }
        }
        return false;
    }
    static void visit(ModelVisitor& visitor, const ModelObject& value) { visitor.visitUnion(value); }
};

template <typename E>
struct FieldValue<Set<E>> {
    using Storage = Set<E>;
    static constexpr FieldRank rank = FieldRank::Set;
    static Storage defaultValue() { return Set<E>(); }
    // Describes the element, not the collection; the rank is what tells a Set<E> field from a
    // List<E> or a plain E field.
    static QVariant elementInfo(const QString& typeName) { return FieldValue<E>::elementInfo(typeName); }
    static QVariant toVariant(const Set<E>& value) { return QVariant(value); }
    static bool fromVariant(const QVariant& v, Set<E>& out)
    {
        if (!v.canConvert<QVariantList>())
            return false;
        // Elements are gathered in a local set and assigned at the end, so an element that does
        // not convert leaves out unchanged. Equal elements fall together: 1, 1, 2 gives a set of
        // two.
        Set<E> result;
        for (const QVariant& element : v.toList()) {
            // Storage and E are different types for a union, whose values are held as ModelObject.
            typename FieldValue<E>::Storage converted = FieldValue<E>::defaultValue();
            if (!FieldValue<E>::fromVariant(element, converted))
                return false;
            result.insert(converted);
        }
        out = result;
        return true;
    }
    static int compare(const Set<E>& a, const Set<E>& b, ModelObject::Equals* visited)
    {
        return ModelObject::compare(a, b, visited);
    }
    static void visit(ModelVisitor& visitor, const Set<E>& value)
    {
        // A visitor that answers false gets neither the elements nor the exitSet call.
        if (!visitor.enterSet(unsigned(value.size())))
            return;
        // Sorted order makes equal sets produce the same sequence of calls, however they were
        // filled.
        for (const E& element : value.sorted())
            FieldValue<E>::visit(visitor, element);
        visitor.exitSet();
    }
    static void feed(SimpleHash& hash, const Set<E>& value)
    {
        // The size goes first so that the borders between neighbouring collections count. The sets
        // {1} and {2, 3} feed 1, 1, 2, 2, 3, while {1, 2} and {3} feed 2, 1, 2, 1, 3; without
        // sizes both would feed 1, 2, 3.
        hash.feed(static_cast<qint64>(value.size()));
        for (const E& element : value.sorted())
            FieldValue<E>::feed(hash, element);
    }
};

template <typename E>
struct FieldValue<List<E>> {
    using Storage = List<E>;
    static constexpr FieldRank rank = FieldRank::List;
    static Storage defaultValue() { return List<E>(); }
    static QVariant elementInfo(const QString& typeName) { return FieldValue<E>::elementInfo(typeName); }
    static QVariant toVariant(const List<E>& value) { return QVariant(value); }
    static bool fromVariant(const QVariant& v, List<E>& out)
    {
        if (!v.canConvert<QVariantList>())
            return false;
        // As with sets, out is replaced only after every element has converted, but here order and
        // repeated elements are kept.
        List<E> result;
        const QVariantList elements = v.toList();
        result.reserve(elements.size());
        for (const QVariant& element : elements) {
            typename FieldValue<E>::Storage converted = FieldValue<E>::defaultValue();
            if (!FieldValue<E>::fromVariant(element, converted))
                return false;
            result.append(converted);
        }
        out = result;
        return true;
    }
    static int compare(const List<E>& a, const List<E>& b, ModelObject::Equals* visited)
    {
        return ModelObject::compare(a, b, visited);
    }
    static void visit(ModelVisitor& visitor, const List<E>& value)
    {
        // As with enterSet, false skips both the elements and the exit call.
        if (!visitor.enterList(unsigned(value.size())))
            return;
        for (const E& element : value)
            FieldValue<E>::visit(visitor, element);
        visitor.exitList();
    }
    static void feed(SimpleHash& hash, const List<E>& value)
    {
        hash.feed(static_cast<qint64>(value.size()));
        // Fed in list order, since the order is part of the value: [1, 2] and [2, 1] feed
        // different sequences, whereas sets with these elements feed the same one.
        for (const E& element : value)
            FieldValue<E>::feed(hash, element);
    }
};
