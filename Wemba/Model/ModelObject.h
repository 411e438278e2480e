#pragma once

#include <QAtomicInt>
#include <QMetaType>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QVariant>

#include <atomic>

class ObjectInfo;
class ModelVisitor;
template <typename T>
class Set;
template <typename T>
class List;

// The handle of a record: a pointer to shared, copy-on-write field storage
// (Data) and a mutex that guards that pointer. Every record class derives from
// it and adds no data members, so any record can be read as a ModelObject.
class ModelObject {
public:
    class Data;
    class EmptyData;
    struct Visited;
    class EqualityScope;
    using Equals = QSet<QPair<const Data*, const Data*>>;

    // A counted pointer to a Data: copying acquires, destroying releases.
    template <typename D>
    class RefCntPointer {
    public:
        RefCntPointer() = default;
        explicit RefCntPointer(D* data) : _data(data)
        {
            if (_data)
                _data->acquire();
        }
        // Takes over a reference the caller already holds.
        static RefCntPointer adopt(D* data)
        {
            RefCntPointer p;
            p._data = data;
            return p;
        }
        RefCntPointer(const RefCntPointer& other) : RefCntPointer(other._data) {}
        RefCntPointer(RefCntPointer&& other) noexcept : _data(other._data) { other._data = nullptr; }
        RefCntPointer& operator=(RefCntPointer other) noexcept
        {
            std::swap(_data, other._data);
            return *this;
        }
        ~RefCntPointer()
        {
            if (_data)
                _data->release();
        }
        void reset() { *this = RefCntPointer(); }
        D* get() const { return _data; }
        D* operator->() const { return _data; }
        D& operator*() const { return *_data; }
        explicit operator bool() const { return _data != nullptr; }
        // The same reference seen as a derived Data class.
        template <typename E>
        RefCntPointer<E> cast() const
        {
            return RefCntPointer<E>(static_cast<E*>(_data));
        }

    private:
        D* _data = nullptr;
    };

    // The untyped empty record.
    ModelObject();
    ModelObject(const Data* data);
    ModelObject(const ModelObject& other);
    ModelObject(ModelObject&& other) noexcept;
    ModelObject& operator=(const ModelObject& other);
    ModelObject& operator=(ModelObject&& other) noexcept;
    ~ModelObject();

    // Writable Data: shared or static Data is copied first, a Data that only
    // this handle holds (or a linked one) is handed out as it is.
    RefCntPointer<Data> data();
    // The current Data, without detaching.
    RefCntPointer<const Data> constData() const;

    // The static empty record of the same class.
    ModelObject empty() const;
    bool isEmpty() const;

    // While linked, handles copied from this one share its Data and writes
    // through any of them reach all of them.
    ModelObject& link();
    ModelObject& unlink();
    ModelObject& unlinkAll();
    bool linksTo(const ModelObject& other) const;

    int compare(const ModelObject& other) const;
    int compare(const ModelObject& other, Equals* visited) const;
    bool operator==(const ModelObject& other) const;
    bool operator!=(const ModelObject& other) const { return !(*this == other); }
    bool operator<(const ModelObject& other) const { return compare(other) < 0; }

    operator QVariant() const;
    static ModelObject fromQVariant(const QVariant& value);
    static bool inQVariant(const QVariant& value);

    // The type information of the untyped record.
    static ObjectInfo info();

    template <typename T>
    static int compare(const List<T>& left, const List<T>& right, Equals* visited);
    template <typename T>
    static int compare(const Set<T>& left, const Set<T>& right, Equals* visited);

    static const int Type;

private:
    Data* loadData() const;

    Data* _data;
    mutable QMutex _mutex;
};

// The shared field storage of one record value.
class ModelObject::Data {
public:
    explicit Data(int count);
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    virtual ~Data();

    virtual int typeId() const = 0;
    virtual ObjectInfo objectInfo() const = 0;
    // The class's static empty Data.
    virtual const Data* create() const = 0;
    // A fresh Data (count 1) with the same field values.
    virtual Data* copy() const = 0;
    virtual QVariant toQVariant() const = 0;
    virtual QVariant get(int index) const = 0;
    virtual bool set(int index, const QVariant& value) = 0;
    virtual int compare(const Data* other, Equals* visited) const = 0;
    virtual void visit(ModelVisitor& visitor) const = 0;
    // Never 0.
    virtual quint64 calculateSimpleHash(const Visited* visited) const = 0;

    void acquire() const;
    void release() const;
    int referenceCount() const { return _referenceCount.loadAcquire(); }

    quint64 simpleHash(const Visited* visited) const;
    void resetSimpleHash() const { _simpleHash.store(0, std::memory_order_relaxed); }

    int compare(const Data* other) const;

    bool isLinked() const { return _linked; }
    void setLinked(bool linked) { _linked = linked; }

private:
    mutable QAtomicInt _referenceCount;
    mutable std::atomic<quint64> _simpleHash{0};
    bool _linked = false;
};

// The untyped empty record; also the value of a union that holds nothing.
class ModelObject::EmptyData : public ModelObject::Data {
public:
    explicit EmptyData(int count) : Data(count) {}
    static const EmptyData* instance();

    int typeId() const override;
    ObjectInfo objectInfo() const override;
    const Data* create() const override;
    Data* copy() const override;
    QVariant toQVariant() const override;
    QVariant get(int index) const override;
    bool set(int index, const QVariant& value) override;
    int compare(const Data* other, Equals* visited) const override;
    void visit(ModelVisitor& visitor) const override;
    quint64 calculateSimpleHash(const Visited* visited) const override;
};

// One node of the chain of Data on the current hashing path.
struct ModelObject::Visited {
    const Visited* parent;
    const Data* data;
};

// Keeps one pair of Data in the comparison set while it is compared, and
// afterwards when it was found equal, so that cycles end and equal pairs are
// compared once per top-level comparison.
class ModelObject::EqualityScope {
public:
    EqualityScope(Equals* visited, const Data* left, const Data* right);
    ~EqualityScope();
    EqualityScope(const EqualityScope&) = delete;
    EqualityScope& operator=(const EqualityScope&) = delete;

    bool alreadyVisited() const { return _alreadyVisited; }
    void markEqual() { _equal = true; }

private:
    Equals* _visited;
    QPair<const Data*, const Data*> _pair;
    bool _alreadyVisited;
    bool _equal = false;
};

uint qHash(const ModelObject& record, uint seed = 0);

Q_DECLARE_METATYPE(ModelObject)
