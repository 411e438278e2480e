/*
 * Generates storage and behaviour for a record class from its list of declared field types. The
 * values sit in one tuple, and each operation walks it with forEachField(), leaving the
 * type-specific work to FieldValue of the declared type. ModelObject handles call these overrides
 * through the Data interface: copy() when they detach, compare() and calculateSimpleHash() for
 * equality. Index order matters throughout, as it fixes comparison priority, hash input and
 * visiting order.
 */
#pragma once

#include "Wemba/Model/FieldInfo.h"
#include "Wemba/Model/FieldValue.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/ModelObject.h"
#include "Wemba/Model/ModelVisitor.h"
#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/SimpleHash.h"

#include <QVariant>

#include <array>
#include <tuple>
#include <utility>

// The field storage of record class T, whose fields are declared, in index
// order, by the types Declared (see FieldValue.h). It implements the Data
// operations field by field from those types.
template <typename T, typename... Declared>
class RecordData : public ModelObject::Data {
public:
    using Fields = std::tuple<typename FieldValue<Declared>::Storage...>;
    static constexpr std::size_t FieldCount = sizeof...(Declared);

    explicit RecordData(int count) : Data(count), _fields(FieldValue<Declared>::defaultValue()...) {}

    // The class's static empty Data: never freed.
    static const RecordData* empty()
    {
        // With count -1, acquire() and release() leave the instance alone, and a handle's first
        // write copies it.
        static const RecordData* const instance = new RecordData(-1);
        return instance;
    }

    template <std::size_t I>
    const auto& field() const
    {
        return std::get<I>(_fields);
    }
    template <std::size_t I>
    auto& field()
    {
        return std::get<I>(_fields);
    }

    int typeId() const override { return T::Type; }
    ObjectInfo objectInfo() const override { return T::objectInfo(); }
    const Data* create() const override { return empty(); }
    Data* copy() const override { return new RecordData(*this); }
    QVariant toQVariant() const override { return QVariant::fromValue(T(this)); }

    // An index that matches no field yields an invalid QVariant.
    QVariant get(int index) const override
    {
        QVariant result;
        // The lambda receives i as an integral_constant, so its value can serve as a template
        // argument while the requested index is known only at run time.
        forEachField([&](auto i) {
            if (int(i) == index)
                result = FieldValue<Declared_t<i>>::toVariant(std::get<i>(_fields));
        });
        return result;
    }

    bool set(int index, const QVariant& value) override
    {
        bool stored = false;
        forEachField([&](auto i) {
            if (int(i) != index)
                return;
            // Conversion goes into a temporary, so a value that does not fit leaves the field
            // untouched and set() returns false, as it does for an unknown index.
            auto converted = FieldValue<Declared_t<i>>::defaultValue();
            if (FieldValue<Declared_t<i>>::fromVariant(value, converted)) {
                std::get<i>(_fields) = std::move(converted);
                stored = true;
            }
        });
        return stored;
    }

    int compare(const Data* other, ModelObject::Equals* visited) const override
    {
        if (other == this)
            return 0;
        // Records of different classes are ordered by type name. This check must precede the
        // static_cast below, which is valid only for the same class.
        if (other->typeId() != T::Type)
            return T::objectInfo().compare(other->objectInfo());
        ModelObject::EqualityScope scope(visited, this, other);
        // Treating a known pair as equal ends a cycle; a real difference elsewhere still decides
        // the outer result.
        if (scope.alreadyVisited())
            return 0;
        const auto& theirs = static_cast<const RecordData*>(other)->_fields;
        int result = 0;
        forEachField([&](auto i) {
            // The first differing field decides and later ones are skipped: (1, 5) against (2, 3)
            // is settled by 1 and 2.
            if (result == 0)
                result = FieldValue<Declared_t<i>>::compare(std::get<i>(_fields), std::get<i>(theirs), visited);
        });
        if (result == 0)
            scope.markEqual();
        return result;
    }

    void visit(ModelVisitor& visitor) const override
    {
        if (!visitor.enterObject(T(this)))
            return;
        forEachField([&](auto i) {
            // A refused field gets no exitField(), just as a refused object gets no exitObject(),
            // so enter and exit calls stay paired for the visitor.
            if (!visitor.enterField(unsigned(i)))
                return;
            FieldValue<Declared_t<i>>::visit(visitor, std::get<i>(_fields));
            visitor.exitField();
        });
        visitor.exitObject();
    }

    quint64 calculateSimpleHash(const ModelObject::Visited* visited) const override
    {
        // Starting from the type number brings the class into the hash, not just the field values.
        SimpleHash hash(quint64(T::Type), visited);
        forEachField([&](auto i) { FieldValue<Declared_t<i>>::feed(hash, std::get<i>(_fields)); });
        return hash.state();
    }

    // The field list of T's ObjectInfo from the field names and the source
    // text of the declared types (which names enums and unions).
    static List<FieldInfo> fieldInfos(const std::array<const char*, FieldCount>& names,
                                      const std::array<const char*, FieldCount>& typeNames)
    {
        List<FieldInfo> fields;
        forEachIndex([&](auto i) {
            using Value = FieldValue<Declared_t<i>>;
            // The type text comes from the macro argument, so simplified() trims it and reduces
            // runs of white space to single spaces.
            fields.append(FieldInfo(QString::fromLatin1(names[i]), Value::rank,
                                    Value::elementInfo(QString::fromLatin1(typeNames[i]).simplified()), int(i)));
        });
        return fields;
    }

private:
    // The base is built anew rather than copied, so the copy starts with count 1, no cached hash
    // and unlinked.
    RecordData(const RecordData& other) : Data(1), _fields(other._fields) {}

    template <std::size_t I>
    using Declared_t = std::tuple_element_t<I, std::tuple<Declared...>>;

    // The comma fold calls f strictly from index 0 upwards, and does nothing for a record without
    // fields.
    template <typename F, std::size_t... I>
    static void forEachIndexImpl(F&& f, std::index_sequence<I...>)
    {
        (f(std::integral_constant<std::size_t, I>()), ...);
    }
    template <typename F>
    static void forEachIndex(F&& f)
    {
        forEachIndexImpl(std::forward<F>(f), std::index_sequence_for<Declared...>());
    }
    template <typename F>
    void forEachField(F&& f) const
    {
        forEachIndex(std::forward<F>(f));
    }

    Fields _fields;
};
