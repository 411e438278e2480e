#pragma once

#include "Wemba/Model/Identifier.h"
#include "Wemba/Model/ModelInfoRegistry.h"
#include "Wemba/Model/RecordData.h"
#include "Wemba/Model/Union.h"

#include <QMetaType>

/*
 * The record class pattern. A record is declared by its fields in index
 * order, each as (name, declared type), where the declared type is qint64, an
 * enum with WEMBA_ENUM_NAMES and Q_DECLARE_METATYPE, QString, QByteArray,
 * QDateTime, a record class, Union<R1, ...>, or Set<E> / List<E> of bytes,
 * strings, integers or records:
 *
 *   #define EXTENSION_FIELDS(F) \
 *       F(name, QString)        \
 *       F(value, QByteArray)    \
 *       F(mandatory, qint64)
 *
 *   class Extension : public Record<Extension> {
 *       WEMBA_RECORD(Extension, EXTENSION_FIELDS)
 *   public:
 *       Extension(const QString& n, const QByteArray& v, qint64 m) { name(n); value(v); mandatory(m); }
 *   };
 *   Q_DECLARE_METATYPE(Extension)
 *
 * and, in the class's source file, with its 16-byte type identifier:
 *
 *   WEMBA_RECORD_DEFINE(Extension, "5e355010642608ac47cbf5cc8d4ce9b8")
 *
 * Every constructor starts from the class's static empty record, so the one
 * above allocates a single Data on its first setter call and writes the
 * others in place. WEMBA_RECORD gives Extension() (the static empty record),
 * Extension(const Data*),
 * the statics Type, TypeIdentifier and objectInfo(), data() (writable) and
 * data() const, and per field a getter name() and the setters
 * name(const QString&) and name(QString&&), which return the record.
 */

// The base of record classes: a handle (adding nothing to ModelObject) that
// starts from T's static empty Data.
template <typename T>
class Record : public ModelObject {
protected:
    Record() : ModelObject(T::Data::empty()) {}
    explicit Record(const ModelObject::Data* data) : ModelObject(data) {}
};

#define WEMBA_RECORD(Class, FIELDS)                                                        \
public:                                                                                    \
    using Data = ::RecordData<Class FIELDS(WEMBA_RECORD_TYPE_)>;                           \
    static const int Type;                                                                 \
    static const QByteArray TypeIdentifier;                                                \
    Class() = default;                                                                     \
    explicit Class(const Data* data) : ::Record<Class>(data) {}                            \
    static ::ObjectInfo objectInfo()                                                       \
    {                                                                                      \
        static const ::ObjectInfo info(QStringLiteral(#Class), Class(), TypeIdentifier,    \
                                       Data::fieldInfos({{FIELDS(WEMBA_RECORD_NAME_)}},    \
                                                        {{FIELDS(WEMBA_RECORD_TYPENAME_)}})); \
        return info;                                                                       \
    }                                                                                      \
    ::ModelObject::RefCntPointer<Data> data() { return ::ModelObject::data().cast<Data>(); } \
    ::ModelObject::RefCntPointer<const Data> data() const { return constData().cast<const Data>(); } \
    enum FieldIndex : int { FIELDS(WEMBA_RECORD_INDEX_) };                                 \
    FIELDS(WEMBA_RECORD_ACCESSORS_)                                                        \
                                                                                           \
private:

#define WEMBA_RECORD_DEFINE(Class, hexIdentifier)                                          \
    const int Class::Type = ::ModelInfoRegistry::registerType<Class>();                    \
    const QByteArray Class::TypeIdentifier = [] {                                          \
        static constexpr ::Identifier<16> identifier(hexIdentifier);                       \
        return identifier.toByteArray();                                                   \
    }();

#define WEMBA_RECORD_TYPE_(name, ...) , __VA_ARGS__
#define WEMBA_RECORD_NAME_(name, ...) #name,
#define WEMBA_RECORD_TYPENAME_(name, ...) #__VA_ARGS__,
#define WEMBA_RECORD_INDEX_(name, ...) Field_##name,
#define WEMBA_RECORD_ACCESSORS_(name, ...)                                                 \
    typename ::FieldValue<__VA_ARGS__>::Storage name() const { return data()->field<Field_##name>(); } \
    auto& name(typename ::FieldValue<__VA_ARGS__>::Storage&& value)                        \
    {                                                                                      \
        data()->field<Field_##name>() = std::move(value);                                  \
        return *this;                                                                      \
    }                                                                                      \
    auto& name(const typename ::FieldValue<__VA_ARGS__>::Storage& value)                   \
    {                                                                                      \
        data()->field<Field_##name>() = value;                                             \
        return *this;                                                                      \
    }
